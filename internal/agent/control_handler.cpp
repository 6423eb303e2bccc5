/*
 * Implements the /control handler. serve answers 403 to anything but a POST with the right bearer
 * header, and 400 when the body's first JSON value is not a Request within kMaxRequestBytes.
 * Otherwise it runs the named operation under the host lock and answers 200 with the engine state
 * and the operation's error as JSON. setToken must run before serving, since until then every call
 * is refused.
 */
#include "agent/control_handler.h"

#include <mutex>
#include <utility>

#include "core/bytes.h"
#include "core/json.h"

namespace velmor::agent {
namespace {

ControlAnswer plainText(int status, std::string_view body) {
  return ControlAnswer{status, "text/plain; charset=utf-8", std::string(body)};
}

}  // namespace

bool bearerMatches(std::string_view authorization, std::string_view expected) {
  // Lengths are checked first, so the constant-time comparison only ever runs on equal-length
  // inputs.
  if (authorization.size() != expected.size()) return false;
  return core::constant_time_equal(core::as_bytes(authorization), core::as_bytes(expected));
}

void ControlHandler::setToken(std::string_view token) {
  expected_ = std::string(kBearerPrefix);
  expected_ += token;
}

bool ControlHandler::authorized(std::string_view authorization) const {
  if (expected_.size() == kBearerPrefix.size()) return false;  // no token yet
  return bearerMatches(authorization, expected_);
}

ControlAnswer ControlHandler::serve(std::string_view method, std::string_view authorization,
                                    std::string_view body) {
  if (method != "POST" || !authorized(authorization)) return plainText(403, kForbiddenBody);
  Request req;
  if (core::json::DecodeFirst(body, req, kMaxRequestBytes))
    return plainText(400, kInvalidRequestBody);

  core::Error opError;
  core::Error lastError;
  {
    std::lock_guard lock(host_.lock());
    opError = operateLocked(req);
    // Read under the same lock as the operation, so it reflects this call's result and not a later
    // one's.
    lastError = host_.lastErrorLocked();
  }
  Response resp;
  // Taken after the lock is released; a host error replaces Status with kStatusErrorPrefix
  // followed by the error text.
  resp.State = host_.engine().State();
  if (lastError) resp.State.Status = std::string(desktop::kStatusErrorPrefix) + lastError.text();
  if (opError) resp.Error = opError.text();
  return ControlAnswer{200, "application/json", core::json::Encode(resp) + "\n"};
}

ControlAnswer ControlHandler::serveOversized(std::string_view method,
                                             std::string_view authorization) {
  // Authorization is checked first, so an unauthorized caller gets 403 whatever the body size.
  if (method != "POST" || !authorized(authorization)) return plainText(403, kForbiddenBody);
  return plainText(400, kInvalidRequestBody);
}

core::Error ControlHandler::operateLocked(const Request& req) {
  if (req.Op == kOpState) return {};
  if (req.Op == kOpStart) return host_.opStartLocked();
  if (req.Op == kOpStop) return host_.opStopLocked();
  if (req.Op == kOpAction) return host_.engine().Action(req.Action);
  if (req.Op == kOpNewIP) return host_.opNewIPLocked();
  if (req.Op == kOpUpdateReady) return host_.opUpdateReadyLocked();
  // serve still answers 200 here, with this text in Response.Error.
  return core::Error::New(std::string(kUnknownOperation));
}

}  // namespace velmor::agent
