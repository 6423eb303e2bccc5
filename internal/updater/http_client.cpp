/*
 * Implements the update HTTP client on one curl easy handle reused for every request. Get sets a
 * single deadline for the whole exchange and loops over request. Each request configures the
 * handle for one GET with curl's redirects off, runs it, and hands a redirect location back. Get
 * follows that location only within the request count and onto the update host. The callbacks
 * share a Transfer with request to cap the body and stop on cancellation, and Handle owns the curl
 * resources for the client's lifetime.
 */
#include "updater/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "core/net.h"
#include "updater/errors.h"
#include "updater/proxy_route.h"
#include "updater/update_url.h"

namespace velmor::updater {
namespace {

using namespace std::chrono_literals;

inline constexpr auto kConnectTimeout = 10s;  // as the server dial
inline constexpr long kKeepAliveSeconds = 20;

// The state of one request, shared with curl's callbacks on the requesting task.
struct Transfer {
  CURL* easy = nullptr;
  const core::Context* ctx = nullptr;
  std::size_t readLimit = 0;
  core::Bytes body;
  // Lets request tell a write error caused by onBody's own stop apart from a real failure.
  bool stopped = false;  // we ended the body on purpose
};

// Keeps a 200 answer's body up to readLimit + 1 bytes; the body of any other answer is of no use
// and ends the transfer at once.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  // The status is known before the first body chunk, so a non-200 body ends at once; returning
  // less than n makes curl stop with a write error.
  if (status != 200) {
    t.stopped = true;
    return 0;
  }
  // Takes only what fits within readLimit + 1: with readLimit 100 and 98 bytes kept, a 10-byte
  // chunk adds 3, the body reaches 101 and the transfer stops.
  const std::size_t take = std::min(n, t.readLimit + 1 - t.body.size());
  t.body.insert(t.body.end(), data, data + take);
  if (t.body.size() > t.readLimit) {
    t.stopped = true;
    return 0;
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer, so cancellation takes effect during the download and not
  // only after it.
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string getPrefix(const std::string& url) { return "Get \"" + url + "\""; }

// host:port of an https address, for the proxy decision.
std::string targetAddress(const std::string& url) {
  auto parsed = parseURL(url);
  if (!parsed) return "";
  // A host that already carries a port is kept as is; otherwise ":443" is appended.
  if (core::SplitHostPort(parsed->host)) return parsed->host;
  return parsed->host + ":443";
}

// Where a redirect answer points, as an absolute address; "" without a usable location. An
// absolute location is taken exactly as written, so that the rule judges what the server sent.
std::string redirectTarget(CURL* easy, const std::string& base) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header)
    return "";
  const std::string location = header->value;
  // An empty location comes back empty and counts as no redirect; an absolute one is returned
  // unchanged; a relative one is resolved against the request's address by curl's URL parser.
  if (location.empty() || parseURL(location)) return location;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> resolved(curl_url(), curl_url_cleanup);
  char* text = nullptr;
  if (!resolved || curl_url_set(resolved.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(resolved.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK ||
      curl_url_get(resolved.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
    return "";
  std::string out = text;
  curl_free(text);
  return out;
}

void initCurlOnce() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so it runs exactly once for all clients.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HttpClient::Handle {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  char errors[CURL_ERROR_SIZE] = {};

  Handle() {
    initCurlOnce();
    easy = curl_easy_init();
    headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  }
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);  // closes the idle connections too
    curl_slist_free_all(headers);
    curl_slist_free_all(connectTo);
  }
};

HttpClient::HttpClient(ClientSettings settings)
    : settings_(std::move(settings)), handle_(std::make_unique<Handle>()) {}

HttpClient::~HttpClient() = default;

core::Result<HttpResponse> HttpClient::Get(const core::Context& ctx, const std::string& url,
                                           std::size_t readLimit) {
  // One deadline covers the first request and every redirect, so redirects cannot stretch the
  // exchange past exchangeLimit.
  const core::Clock::time_point deadline = core::Clock::now() + settings_.exchangeLimit;
  std::string current = url;
  for (int requests = 1;; ++requests) {
    std::string redirect;
    auto response = request(ctx, current, readLimit, deadline, redirect);
    // An error or a final answer ends the loop; only a non-empty redirect continues it.
    if (!response || redirect.empty()) return response;
    auto next = parseURL(redirect);
    // requests counts the requests made so far: with a limit of 4, a redirect answering the fourth
    // request is refused, so at most three redirects are followed.
    if (requests >= kMaxRequestsPerExchange || !next || !onHost(*next, settings_.updateHost))
      return ErrRedirectDenied();
    current = std::move(redirect);
  }
}

core::Result<HttpResponse> HttpClient::request(const core::Context& ctx, const std::string& url,
                                               std::size_t readLimit,
                                               core::Clock::time_point deadline,
                                               std::string& redirect) {
  CURL* easy = handle_->easy;
  if (!easy) return core::Error::New("update client: curl_easy_init failed");
  if (auto err = ctx.Err()) return err;
  auto remaining = deadline - core::Clock::now();
  // The tighter of the exchange deadline and the context's own deadline bounds this request.
  if (auto ctxDeadline = ctx.Deadline())
    remaining = std::min(remaining, *ctxDeadline - core::Clock::now());
  const auto remainingMs = std::chrono::duration_cast<std::chrono::milliseconds>(remaining);
  // A remaining time below one millisecond would become a zero timeout, which curl reads as no
  // limit, so the request fails here instead.
  if (remainingMs.count() <= 0)
    return core::Error::Wrap(getPrefix(url), core::Error::New("update exchange timed out"));

  auto route = decideRoute(ctx, settings_.proxy, targetAddress(url), settings_.resolve);
  if (!route) return core::Error::Wrap(getPrefix(url), route.error());
  if (auto err = applyRoute(easy, *route, settings_.proxy, handle_->connectTo))
    return core::Error::Wrap(getPrefix(url), err);

  Transfer t{easy, &ctx, readLimit, {}, false};
  // Clearing the buffer keeps a message from an earlier request from being reported for this one.
  handle_->errors[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle_->headers);
  // Redirects come back to Get, which applies the host rule itself.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, as is required when requests run off the main
  // thread.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle_->errors);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // Turns progress callbacks on so that onProgress can abort on cancellation.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remainingMs.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);

  const CURLcode rc = curl_easy_perform(easy);
  // Cancellation during the transfer is reported as the context's error rather than as curl's
  // abort code.
  if (auto err = ctx.Err()) return err;
  // A write error that onBody caused on purpose is not a failure: the status and the kept body
  // still make the answer.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
    const std::string text = handle_->errors[0] ? handle_->errors : curl_easy_strerror(rc);
    return core::Error::Wrap(getPrefix(url), core::Error::New(text));
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (isRedirect(status)) {
    redirect = redirectTarget(easy, url);
    // A redirect with a usable location returns without a body; one without a location falls
    // through as an ordinary non-200 answer.
    if (!redirect.empty()) return HttpResponse{status, {}};
  }
  if (status != 200) t.body.clear();
  return HttpResponse{status, std::move(t.body)};
}

}  // namespace velmor::updater
