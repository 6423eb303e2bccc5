// The check that a connection to the EchoServer carries a stream both ways.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/bytes.h"
#include "core/conn.h"

namespace velmor::testing {

// Writes size bytes and reads them back concurrently (the echo may block on a full window
// otherwise).
inline void ExpectEcho(core::Conn& c, std::size_t size) {
  core::Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  auto writer = std::async(std::launch::async, [&] { return c.Write(data); });
  core::Bytes got(size);
  c.SetReadDeadline(core::Clock::now() + std::chrono::seconds(20));
  auto e = core::ReadFull(c, got);
  ASSERT_FALSE(e) << e.text();
  auto w = writer.get();
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(*w, size);
  EXPECT_TRUE(got == data);
  c.SetReadDeadline({});
}

}  // namespace velmor::testing
