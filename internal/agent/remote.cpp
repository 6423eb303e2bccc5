/*
 * Implements the control client. Each operation builds a Request and reads the endpoint file
 * again. It then posts the request over loopback HTTP and decodes the JSON Response. Poll loops on
 * the state operation and swaps immutable State objects into the cache under mu_, and Start and
 * NewIP also replace the cache from their answers. epoch_ lets a successful NewIP void a poll
 * already in flight. Stop calls run on stops_, so the destructor can wait for them.
 */
#include "agent/remote.h"

#include "agent/remote_endpoint.h"
#include "agent/remote_http.h"
#include "core/json.h"

namespace velmor::agent {

const core::Error& ErrServiceAccessDenied() {
  static const core::Error e = core::Error::New("service access denied");
  return e;
}

Request controlRequest(std::string_view op, const protocol::Action& action) {
  Request req;
  req.Op = std::string(op);
  req.Action = action;
  return req;
}

Remote::Remote(EndpointPath endpointPath)
    : endpointPath_(std::move(endpointPath)), state_(std::make_shared<const desktop::State>()) {}

Remote::~Remote() { stops_.Wait(); }

// Failures are checked in stage order: endpoint file, then transport, then status, then JSON
// decoding. Any status other than 200 becomes access denied without reading the body. Only a
// decoded response can carry an operation error, built from its Error text.
ControlResult Remote::exchangeContext(const core::Context& ctx, const Request& req) const {
  auto target = readLocalEndpoint(endpointPath_());
  if (!target) return {{}, target.error()};
  HttpPost post;
  post.address = target->address;
  post.path = std::string(kControlPath);
  post.authorization = std::string(kBearerPrefix) + target->token;
  post.body = core::json::Encode(req);
  post.timeLimit = kControlCallLimit;
  post.bodyLimit = kMaxResponseBytes;
  auto answer = PostJSON(ctx, post);
  if (!answer) return {{}, answer.error()};
  if (answer->status != 200) return {{}, ErrServiceAccessDenied()};
  Response decoded;
  if (auto err = core::json::DecodeFirst(answer->body, decoded, kMaxResponseBytes))
    return {{}, err};
  core::Error opError;
  if (!decoded.Error.empty()) opError = core::Error::New(decoded.Error);
  return {std::move(decoded), opError};
}

ControlResult Remote::call(std::string_view op, const protocol::Action& action) const {
  return exchangeContext(core::Context::Background(), controlRequest(op, action));
}

// epoch_ is sampled before the call and compared after it. mu_ is released in between, so other
// callers are never blocked by the network call.
void Remote::Poll(const core::Context& ctx) {
  while (!ctx.Done()) {
    std::uint64_t started;
    {
      std::lock_guard lock(mu_);
      started = epoch_;
    }
    ControlResult result = exchangeContext(ctx, controlRequest(kOpState));
    {
      std::lock_guard lock(mu_);
      // A successful NewIP during this poll makes its answer stale. continue skips the sleep, so
      // the next poll starts at once after the Done check.
      if (epoch_ != started) continue;
      // A call cut short by the end of polling says nothing about the service.
      if (ctx.Done()) return;
      if (result.error) {
        desktop::State failed;
        failed.Status = result.error.text();
        state_ = std::make_shared<const desktop::State>(std::move(failed));
      } else {
        state_ = std::make_shared<const desktop::State>(std::move(result.answer.State));
      }
      answered_ = !result.error;
    }
    ctx.SleepFor(kPollInterval);
  }
}

desktop::State Remote::State() const { return *Snapshot(); }

std::shared_ptr<const desktop::State> Remote::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::shared_ptr<const desktop::State> Remote::Answered() const {
  std::lock_guard lock(mu_);
  return answered_ ? state_ : nullptr;
}

// For a refusal with Error "x", result.error is set but the answer was decoded, so answered_
// becomes true and the service's state is cached. A transport failure leaves answer empty, so the
// cache becomes an empty State and answered_ becomes false.
core::Error Remote::Start(const desktop::Options&) {
  ControlResult result = call(kOpStart);
  // A refusal comes with the service's state; any other error means no answer came.
  const bool decoded = !result.error || !result.answer.Error.empty();
  auto answered = std::make_shared<const desktop::State>(std::move(result.answer.State));
  std::lock_guard lock(mu_);
  state_ = std::move(answered);
  answered_ = decoded;
  return result.error;
}

// The call runs on its own task and its result is dropped. It captures this, which stays valid
// because ~Remote waits on stops_.
void Remote::Stop() {
  stops_.Go([this] { call(kOpStop); });
}

core::Error Remote::Action(const protocol::Action& action) { return call(kOpAction, action).error; }

// A failure leaves the cache and epoch_ as they were. Success bumps epoch_, so any poll that began
// earlier discards its answer.
core::Error Remote::NewIP() {
  ControlResult result = call(kOpNewIP);
  if (result.error) return result.error;
  auto answered = std::make_shared<const desktop::State>(std::move(result.answer.State));
  std::lock_guard lock(mu_);
  ++epoch_;
  state_ = std::move(answered);
  answered_ = true;
  return {};
}

}  // namespace velmor::agent
