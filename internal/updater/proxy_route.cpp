/*
 * Chooses and applies a download route for curl: decideRoute turns the proxy settings into a proxy
 * address or a connect-to pin, and applyRoute writes that onto an easy handle along with the
 * proxy's credentials.
 */
#include "updater/proxy_route.h"

#include "core/net.h"

namespace velmor::updater {
namespace {

core::Error curlError(std::string_view what, CURLcode rc) {
  return core::Error::New(std::string(what) + ": " + curl_easy_strerror(rc));
}

}  // namespace

core::Result<Route> decideRoute(const core::Context& ctx, const dial::ProxySettings& proxy,
                                const std::string& address, const dial::HostResolver& resolve) {
  if (!proxy.Enabled) return Route{};
  if (auto err = proxy.Validate()) return err;
  if (proxy.BypassLocal) {
    auto local = dial::localTarget(ctx, address, resolve);
    if (local.local) {
      // Connect exactly where the decision looked, so that no second lookup can move it.
      return Route{"", address + ":" + local.address};
    }
  }
  // With socks5h the proxy resolves the host name, so a proxied request makes no local lookup.
  const std::string scheme = proxy.Type == "socks5" ? "socks5h://" : "http://";
  return Route{scheme + core::JoinHostPort(proxy.Host, proxy.Port), ""};
}

core::Error applyRoute(CURL* easy, const Route& r, const dial::ProxySettings& proxy,
                       curl_slist*& connectTo) {
  // An empty proxy turns off the proxy variables of the environment as well.
  if (auto rc = curl_easy_setopt(easy, CURLOPT_PROXY, r.proxy.c_str()))
    return curlError("proxy", rc);
  // The caller's list is freed and rebuilt on every call, so the handle never keeps a rule from an
  // earlier route; a null list clears the rule.
  curl_slist_free_all(connectTo);
  connectTo = nullptr;
  if (!r.connectTo.empty()) connectTo = curl_slist_append(nullptr, r.connectTo.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
  if (r.proxy.empty()) return {};
  // Tunnelling makes an http proxy relay the connection with CONNECT instead of fetching the
  // address itself.
  curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (!proxy.Username.empty() || !proxy.Password.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.Username.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.Password.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
  return {};
}

}  // namespace velmor::updater
