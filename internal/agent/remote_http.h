// One HTTP/1.1 POST on a connection of its own, bounded as a whole: the time limit covers
// dialing, sending and reading, the context can end it at any point, and the response body is
// read only up to a limit. Enough HTTP for a loopback JSON call; no redirects, no keep-alive.
#pragma once

#include <cstddef>
#include <string>

#include "core/conn.h"
#include "core/context.h"
#include "core/result.h"

namespace velmor::agent {

struct HttpPost {
  std::string address;        // numeric host:port to dial; also the Host header
  std::string path;           // "/control"
  std::string authorization;  // the Authorization header's whole value
  std::string body;           // sent as application/json
  core::Clock::duration timeLimit{};
  std::size_t bodyLimit = 0;  // at most this many body bytes are read
};

struct HttpAnswer {
  int status = 0;
  // The first bodyLimit bytes of the body (a 200 answer only; other statuses carry none here).
  std::string body;
};

// Sends the request and reads the answer. Transport errors (refused connection, reset, a time
// limit or the context ending) come back as errors prefixed with the method and URL.
core::Result<HttpAnswer> PostJSON(const core::Context& ctx, const HttpPost& post);

// Reads one answer from conn: the status line and headers (within 1 MiB), then for a 200 answer
// its body up to bodyLimit bytes, by Content-Length, chunked coding or the end of the stream.
core::Result<HttpAnswer> ReadAnswer(core::Conn& conn, std::size_t bodyLimit);

}  // namespace velmor::agent
