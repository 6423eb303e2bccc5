// A Conn over a fixed byte string for the fuzz targets: reads hand out at most `chunk` bytes at a
// time, as a network stream may; writes are collected.
#pragma once

#include <algorithm>
#include <cstring>

#include "core/conn.h"

namespace velmor::protocol::fuzzing {

class ByteConn : public core::Conn {
 public:
  ByteConn(core::ByteView input, std::size_t chunk) : input_(input), chunk_(chunk) {}

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == input_.size()) return core::ErrEOF();
    const std::size_t n = std::min({buf.size(), chunk_, input_.size() - pos_});
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  core::Result<std::size_t> Write(core::ByteView buf) override {
    written.insert(written.end(), buf.begin(), buf.end());
    return buf.size();
  }
  core::Error Close() override { return {}; }
  core::Error SetReadDeadline(core::Clock::time_point) override { return {}; }
  core::Error SetWriteDeadline(core::Clock::time_point) override { return {}; }
  std::string LocalAddress() const override { return {}; }
  std::string RemoteAddress() const override { return {}; }

  core::Bytes written;

 private:
  core::ByteView input_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace velmor::protocol::fuzzing
