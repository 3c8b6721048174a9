// The dashboard's HTTP server (Boost.Beast): GET only, one handler for
// every request, hardened for a station's network.
//
// - Bounded: at most `maxConnections` at once (a connection beyond them is
//   closed at once); each request must arrive whole within
//   `requestDeadline` from the start of its connection or from the end of
//   the previous answer, so a client that trickles its bytes or sits idle is
//   cut off; each answer must be taken within `writeDeadline`.
// - Malformed or oversized requests get a 4xx (400, 405, 413, 414, 431) and
//   the connection is closed; the server goes on serving.
// - A server on a loopback address answers only requests whose Host is a
//   loopback name, so a web page from elsewhere cannot read it through a
//   rebound DNS name.
// - Every answer carries a content security policy that allows scripts,
//   styles and requests from this server alone (and the style elements
//   the options name by hash), and no sniffing of types.
//
// Threading: Run() drives the server on the calling thread and
// `threads - 1` more; the handler is called on any of them, at once for
// several connections. Stop() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brenlow::cli {

struct HttpRequest {
  std::string path;   // the target's path, not decoded
  std::string query;  // after '?', not decoded; empty when none
};

struct HttpResponse {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 8333;  // 0: any free port (Port() says which)
  size_t maxConnections = 64;
  std::chrono::milliseconds requestDeadline{10000};
  std::chrono::milliseconds writeDeadline{10000};
  size_t headerLimit = 8192;  // request line and header fields
  size_t targetLimit = 2048;
  int threads = 2;
  // More sources of styles besides this server's files, for the policy's
  // style-src (a style element's hash: "'sha256-...'").
  std::string styleSources;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; false with the reason (a bad address, a port in
  // use).
  bool Listen(std::string& error);
  uint16_t Port() const;
  bool Loopback() const;

  // Serves until Stop(), or until SIGINT or SIGTERM when `stopOnSignals`.
  void Run(bool stopOnSignals);
  void Stop();

  // Connections open now (for tests of the bound).
  size_t OpenConnections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// "a.b.c.d:port" or "[v6]:port"; false when it is neither.
bool ParseListenAddress(const std::string& text, std::string& address, uint16_t& port);

// Decodes the value of `name` in a query string ("a=1&q=x%20y", '+' is a
// space). Nothing when the name is absent; false when the encoding is broken.
bool QueryValue(const std::string& query, const std::string& name,
                std::optional<std::string>& value);

}  // namespace brenlow::cli
