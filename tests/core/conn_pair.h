// Two ends of one TCP connection on loopback, for the connection tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/context.h"
#include "core/fd_conn.h"
#include "core/net.h"

namespace velmor::core {

struct Pair {
  std::unique_ptr<FdConn> client, server;
};

inline Pair connected_pair() {
  using namespace std::chrono_literals;
  auto listener = TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(listener);
  Pair p;
  std::thread t([&] {
    auto c = (*listener)->Accept();
    EXPECT_TRUE(c);
    p.server = std::move(*c);
  });
  auto c = DialTcp(Context().WithTimeout(5s), (*listener)->Address());
  EXPECT_TRUE(c) << c.error().text();
  p.client = std::move(*c);
  t.join();
  return p;
}

}  // namespace velmor::core
