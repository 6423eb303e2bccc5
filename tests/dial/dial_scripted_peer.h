// A one-connection TCP peer on loopback that runs a script against whoever connects: stands in
// for proxies that misbehave in exactly one way.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/net.h"

namespace velmor::testing {

class ScriptedPeer {
 public:
  using Script = std::function<void(core::Conn& client)>;

  explicit ScriptedPeer(Script script) {
    auto l = core::TcpListener::Listen("127.0.0.1:0");
    listener_ = std::move(*l);
    address_ = listener_->Address();
    thread_ = std::thread([this, script = std::move(script)] {
      auto c = listener_->Accept(ctx_);
      if (!c) return;
      script(**c);
      (*c)->Close();
    });
  }
  ~ScriptedPeer() {
    ctx_.Cancel();
    thread_.join();
  }
  const std::string& address() const { return address_; }
  std::string port() const { return address_.substr(address_.rfind(':') + 1); }

 private:
  core::Context ctx_ = core::Context().WithCancel();
  std::unique_ptr<core::TcpListener> listener_;
  std::string address_;
  std::thread thread_;
};

// Reads until the bytes so far end with `end` (or the stream ends); returns them.
inline std::string ReadUntil(core::Conn& c, const std::string& end) {
  std::string got;
  std::uint8_t b;
  while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
    auto n = c.Read({&b, 1});
    if (!n) break;
    got.push_back(static_cast<char>(b));
  }
  return got;
}

inline std::string ReadExactly(core::Conn& c, std::size_t n) {
  std::string s(n, '\0');
  if (core::ReadFull(c, {reinterpret_cast<std::uint8_t*>(s.data()), n})) return {};
  return s;
}

inline void WriteText(core::Conn& c, const std::string& s) { (void)c.Write(core::as_bytes(s)); }

}  // namespace velmor::testing
