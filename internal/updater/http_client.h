// The HTTP client of one update check, over libcurl: GET exchanges with "Cache-Control:
// no-cache", the user's proxy and local bypass, the platform's certificate check (system trust
// store and host name; nothing pinned: the manifest's signature and the installer's digest carry
// the trust), one time limit per exchange, and redirects followed by our rule instead of
// curl's. Made per check and used by one task; idle connections close with it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/bytes.h"
#include "core/context.h"
#include "core/result.h"
#include "dial/dial_server.h"
#include "dial/proxy_settings.h"

namespace velmor::updater {

using namespace std::chrono_literals;

inline constexpr core::Clock::duration kExchangeLimit = 180s;  // request, redirects, whole body
inline constexpr int kMaxRequestsPerExchange = 4;              // the first and 3 redirects

struct ClientSettings {
  std::string updateHost;      // redirects go only to https on exactly this host
  dial::ProxySettings proxy;   // the user's proxy, password open
  dial::HostResolver resolve;  // for the local bypass; empty: the system's resolver
  core::Clock::duration exchangeLimit = kExchangeLimit;
};

struct HttpResponse {
  long status = 0;
  core::Bytes body;  // only for status 200: at most readLimit + 1 bytes
};

class HttpClient {
 public:
  explicit HttpClient(ClientSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const std::string& updateHost() const { return settings_.updateHost; }

  // One exchange. A redirect (301, 302, 303, 307, 308 with a location) is followed while fewer
  // than 4 requests were made and the new address is https on exactly the update host; any
  // other redirect fails with ErrRedirectDenied(). Only a 200 answer's body is read, and of it
  // no more than readLimit + 1 bytes, so that the caller can tell an over-long body.
  core::Result<HttpResponse> Get(const core::Context& ctx, const std::string& url,
                                 std::size_t readLimit);

 private:
  struct Handle;
  core::Result<HttpResponse> request(const core::Context& ctx, const std::string& url,
                                     std::size_t readLimit, core::Clock::time_point deadline,
                                     std::string& redirect);

  ClientSettings settings_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace velmor::updater
