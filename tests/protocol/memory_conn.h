// A Conn over bytes in memory, with knobs for the ways a real stream misbehaves: reads in small
// pieces, writes that take only part of the buffer, accept nothing, or fail.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "core/conn.h"

namespace velmor::protocol::testing {

class MemoryConn : public core::Conn {
 public:
  explicit MemoryConn(core::Bytes input = {}) : input_(std::move(input)) {}

  // Knobs, set before use.
  std::size_t read_chunk = std::numeric_limits<std::size_t>::max();
  std::size_t write_chunk = std::numeric_limits<std::size_t>::max();
  core::Error read_error;   // returned once the input is used up, instead of EOF
  core::Error write_error;  // returned after write_error_after bytes went out
  std::size_t write_error_after = 0;
  bool zero_writes = false;    // writes accept nothing and report nothing
  core::Error deadline_error;  // returned by SetWriteDeadline

  // What happened.
  core::Bytes written;
  int write_calls = 0;
  std::optional<core::Clock::time_point> write_deadline;

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == input_.size()) return read_error ? read_error : core::ErrEOF();
    std::size_t n = std::min({buf.size(), read_chunk, input_.size() - pos_});
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  core::Result<std::size_t> Write(core::ByteView buf) override {
    ++write_calls;
    if (zero_writes) return std::size_t{0};
    std::size_t n = std::min(buf.size(), write_chunk);
    if (write_error) {
      std::size_t room = write_error_after - std::min(write_error_after, written.size());
      if (n >= room) {
        written.insert(written.end(), buf.begin(), buf.begin() + room);
        return write_error;
      }
    }
    written.insert(written.end(), buf.begin(), buf.begin() + n);
    return n;
  }

  core::Error Close() override { return {}; }
  core::Error SetReadDeadline(core::Clock::time_point) override { return {}; }
  core::Error SetWriteDeadline(core::Clock::time_point t) override {
    if (deadline_error) return deadline_error;
    write_deadline = t;
    return {};
  }
  std::string LocalAddress() const override { return "memory"; }
  std::string RemoteAddress() const override { return "memory"; }

 private:
  core::Bytes input_;
  std::size_t pos_ = 0;
};

}  // namespace velmor::protocol::testing
