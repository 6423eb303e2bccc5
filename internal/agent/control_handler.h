// One call to /control, independent of the HTTP library: checks the method, the bearer token and
// the body, runs the operation under the host lock and builds the answer.
#pragma once

#include <string>
#include <string_view>

#include "agent/control_records.h"
#include "agent/host.h"

namespace velmor::agent {

struct ControlAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};

class ControlHandler {
 public:
  explicit ControlHandler(Host& h) : host_(h) {}

  // The 64 hex digits published in control.json, never shown anywhere else. Set before serving.
  void setToken(std::string_view token);

  // Any HTTP task; takes the host lock for the operation only.
  ControlAnswer serve(std::string_view method, std::string_view authorization,
                      std::string_view body);
  // A call whose body ran past the limit before it could be decoded.
  ControlAnswer serveOversized(std::string_view method, std::string_view authorization);

 private:
  bool authorized(std::string_view authorization) const;
  core::Error operateLocked(const Request& req);

  Host& host_;
  std::string expected_;  // "Bearer " + token; written before serving, then only read
};

// The whole header value must be exactly "Bearer " + token; compared in time that does not
// depend on where the first difference lies.
bool bearerMatches(std::string_view authorization, std::string_view expected);

}  // namespace velmor::agent
