#include "agent/names_service.h"

#include <cstdio>

#include "tunnel/adapter_record.h"

namespace velmor::agent {
namespace {

// The engine's own address while it runs: the one the adapter carries.
std::optional<core::IPv4Bytes> engineAddress(const desktop::State& state) {
  if (!state.Busy) return std::nullopt;
  auto address = core::ParseIPv4Bytes(state.Self.IP);
  if (!address || !names::IsVirtualAddress(*address)) return std::nullopt;
  return address;
}

}  // namespace

NameService::NameService(desktop::Client& engine, NamesOptions options)
    : engine_(engine), options_(std::move(options)) {
  resolver_ = names::OpenHostResolver(options_.busAddress);
}

NameService::~NameService() {
  closeAdapter();
  loopback_.reset();
}

void NameService::refresh() {
  const desktop::State state = engine_.State();
  const auto address = engineAddress(state);
  // With the VPN off nothing answers for the zone, so that no stale address is handed out;
  // while the engine reconnects the last member lists stay, since addresses are stable.
  zone_->set(address ? names::Zone::Build(state.Self, state.Networks) : names::Zone());

  if (!loopback_) {
    auto opened = names::DnsListener::Open(options_.loopback, options_.port, zone_);
    if (opened) {
      loopback_ = std::move(*opened);
      lastReport_.erase(Subject::kLoopback);
    } else {
      report(Subject::kLoopback, "names: " + opened.error().text());
    }
  }
  if (address != adapterAddress_) closeAdapter();
  adapterAddress_ = address;
  if (address) serveAdapter(*address);
}

void NameService::serveAdapter(const core::IPv4Bytes& address) {
  if (!adapter_) {
    auto opened = names::DnsListener::Open(address, options_.port, zone_);
    if (!opened) {  // the address may not be on the adapter yet; the next refresh tries again
      report(Subject::kAdapter, "names: " + opened.error().text());
      return;
    }
    adapter_ = std::move(*opened);
    lastReport_.erase(Subject::kAdapter);  // a later failure is news again
  }
  if (pointed_) return;
  auto adapter = tunnel::readAdapter(tunnel::adapterPath());
  if (!adapter) {
    report(Subject::kHost,
           "names: the host is not pointed at the responder: " + adapter.error().text());
    return;
  }
  if (auto err = resolver_->Point(adapter->Interface, address)) {
    report(Subject::kHost, "names: the host is not pointed at the responder: " + err.text());
    return;
  }
  pointed_ = true;
  report(Subject::kHost, "names: answering on " + adapter_->text() +
                             (loopback_ ? " and " + loopback_->text() : std::string()) +
                             ", the host asks through " + resolver_->Describe());
}

void NameService::closeAdapter() {
  if (pointed_) resolver_->Undo();
  pointed_ = false;
  adapter_.reset();
}

void NameService::report(Subject subject, const std::string& line) {
  std::string& last = lastReport_[subject];
  if (line == last) return;
  last = line;
  std::fprintf(stderr, "agent: %s\n", line.c_str());
}

}  // namespace velmor::agent
