/*
 * Runs each lookup on a detached thread and has the caller wait on a shared Lookup until the
 * thread answers or the context is cancelled. Because the caller and the thread both hold the
 * Lookup through a shared_ptr, a thread that finishes after the caller has returned still writes
 * into live memory.
 */
#include "core/resolve.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace velmor::core {
namespace {

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::vector<std::string>> answer = Error::New("lookup did not run");
};

Result<std::vector<std::string>> resolve(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Error::New("lookup " + host + ": " + ::gai_strerror(rc));
  std::vector<std::string> out;
  for (auto* ai = list; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    // Each address is turned back into numeric text; an entry that fails to convert is skipped.
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
        0)
      out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  // This is also reached when every entry failed to convert.
  if (out.empty()) return Error::New("lookup " + host + ": no such host");
  return out;
}

}  // namespace

Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host, int family) {
  if (auto e = ctx.Err()) return e;
  auto job = std::make_shared<Lookup>();
  std::thread([job, h = std::string(host), family] {
    auto answer = resolve(h, family);
    std::lock_guard lock(job->mu);
    job->answer = std::move(answer);
    job->done = true;
    job->cv.notify_all();
  }).detach();
  auto wake = ctx.OnCancel([job] {
    // Locking before notifying stops the wakeup from landing between the waiter's predicate check
    // and its sleep.
    std::lock_guard lock(job->mu);
    job->cv.notify_all();
  });
  std::unique_lock lock(job->mu);
  job->cv.wait(lock, [&] { return job->done || ctx.Done(); });
  // When the answer and the cancellation arrive together, done wins and the answer is returned.
  if (!job->done) return ctx.Err();
  return job->answer;
}

}  // namespace velmor::core
