/*
 * Serves a scripted control interface: the constructor writes the endpoint file with the test
 * token, and each incoming call reaches handle. handle checks the bearer token, records the op,
 * changes state_ by the op and answers with the state and an error text. The setters shape later
 * answers, and Ops and Actions return copies of what was recorded; mu_ serializes all of these.
 */
#include "fake_service.h"

#include "core/file.h"

namespace velmor::velmorctl::testing {

FakeService::FakeService(const std::string& root)
    : server_([this](const agent::testing::ReceivedCall& c) { return handle(c); }) {
  const std::string dir = root + "/Orvantis/device";
  if (core::MakeDirectories(dir, 0700)) std::abort();
  server_.WriteEndpoint(dir + "/control.json", agent::testing::TestToken());
}

std::string FakeService::handle(const agent::testing::ReceivedCall& call) {
  std::lock_guard lock(mu_);
  // A refused token returns before anything is recorded, so Ops() never lists it.
  if (call.authorization != "Bearer " + agent::testing::TestToken())
    return agent::testing::TextAnswer(403, "forbidden\n");
  const std::string& op = call.decoded.Op;
  ops_.push_back(op);
  std::string error;
  if (op == "start") {
    if (!startError_.empty()) {
      error = startError_;
      state_.Status = "Ошибка: " + startError_;
    } else {
      state_.Busy = true;
      state_.Status = "Подключение…";
    }
  } else if (op == "stop") {
    state_.Busy = state_.Connected = false;
    state_.Status = "Выключено";
  } else if (op == "action") {
    // Recorded before the checks, so refused actions still show in Actions(); actionError_ wins
    // over the lack of a connection.
    actions_.push_back(call.decoded.Action);
    if (!actionError_.empty()) {
      error = actionError_;
    } else if (!state_.Connected) {
      error = "Нет соединения с сервером";
    } else {
      state_.Notice = notice_;
      // Bumped even when the text repeats, so each successful action gives a new notice.
      ++state_.NoticeID;
    }
  } else if (op == "new-ip") {
    if (!newIPError_.empty())
      error = newIPError_;
    else {
      state_ = desktop::State{};
      state_.Status = "Выключено";
    }
  } else if (op != "state") {
    error = "unknown control operation";
  }
  // Every answer carries the current state, also beside an error.
  return agent::testing::JsonAnswer({state_, error});
}

void FakeService::SetState(const desktop::State& s) {
  std::lock_guard lock(mu_);
  state_ = s;
}

desktop::State FakeService::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void FakeService::SetStartError(std::string text) {
  std::lock_guard lock(mu_);
  startError_ = std::move(text);
}

void FakeService::SetNewIPError(std::string text) {
  std::lock_guard lock(mu_);
  newIPError_ = std::move(text);
}

void FakeService::SetNotice(std::string text) {
  std::lock_guard lock(mu_);
  notice_ = std::move(text);
}

void FakeService::SetActionError(std::string text) {
  std::lock_guard lock(mu_);
  actionError_ = std::move(text);
}

std::vector<std::string> FakeService::Ops() const {
  std::lock_guard lock(mu_);
  return ops_;
}

std::vector<protocol::Action> FakeService::Actions() const {
  std::lock_guard lock(mu_);
  return actions_;
}

}  // namespace velmor::velmorctl::testing
