// A stand-in agent for velmorctl's tests: the control interface on loopback, answering from a
// state the test sets, recording what it was asked, and answering actions with a notice as the
// server would.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/control_records.h"
#include "fake_control_server.h"

namespace velmor::velmorctl::testing {

class FakeService {
 public:
  // Serves under root's control.json (root/Orvantis/device/control.json).
  explicit FakeService(const std::string& root);

  void SetState(const desktop::State& s);
  desktop::State State() const;
  // The error "start" answers with (its state then shows it after "Ошибка: ").
  void SetStartError(std::string text);
  void SetNewIPError(std::string text);
  // The notice the server gives the next actions ("Готово" unless set).
  void SetNotice(std::string text);
  // The service's own refusal of actions (none unless set).
  void SetActionError(std::string text);

  std::vector<std::string> Ops() const;
  std::vector<protocol::Action> Actions() const;

 private:
  std::string handle(const agent::testing::ReceivedCall& call);

  mutable std::mutex mu_;
  desktop::State state_;
  std::string startError_, newIPError_, actionError_;
  std::string notice_ = "Готово";
  std::vector<std::string> ops_;
  std::vector<protocol::Action> actions_;
  agent::testing::FakeControlServer server_;  // last: stops before the rest goes
};

}  // namespace velmor::velmorctl::testing
