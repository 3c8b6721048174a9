/*
 * Accepts TCP connections and turns each into a session that reads a request, checks it, calls the
 * one handler and writes the answer. Listen binds the port and queues the first accept, but
 * nothing is served until Run lends threads to the shared io_context. A session keeps itself alive
 * through the shared pointer in its pending operation and runs on its own strand, so its members
 * need no lock. Sessions share the options, the policy text and the connection count in Impl. The
 * helpers that parse listen addresses and query strings stand alone.
 */
#include "cli/dashboard_http.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brenlow::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Scripts, styles, images and requests from this server only; no frames,
// no forms, no plug-ins.
std::string SecurityPolicy(const std::string& styleSources) {
  // Nothing is allowed by default, so a new kind of resource on the page needs its own entry here.
  // `styleSources` is appended to style-src after a space.
  return "default-src 'none'; script-src 'self'; style-src 'self'" +
         (styleSources.empty() ? std::string() : " " + styleSources) +
         "; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none';"
         " frame-ancestors 'none'";
}

bool IsLoopbackHost(std::string_view host) {
  // Host without the port: "name:port", "[v6]:port" or a bare name.
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    name = name.substr(1, close - 1);
    return name == "::1";
  }
  size_t colon = name.rfind(':');
  if (colon != std::string_view::npos) name = name.substr(0, colon);
  if (name == "localhost") return true;
  boost::system::error_code ec;
  asio::ip::address_v4 v4 = asio::ip::make_address_v4(std::string(name), ec);
  return !ec && v4.is_loopback();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns '+' into a space and "%XX" into one byte, so "x%20y" gives "x y". False when fewer than
// two characters follow a '%' or one of them is no hex digit; `out` then holds only the part
// before it. The bytes are not checked as UTF-8.
bool Decode(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return false;
      int high = HexDigit(text[i + 1]);
      int low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0) return false;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return true;
}

}  // namespace

// Walks the pairs between '&' signs and compares decoded names. When the name occurs twice the
// last value wins; a pair without '=' counts as an empty value. A broken name in any pair fails
// the call, while a broken value matters only for the name asked for.
bool QueryValue(const std::string& query, const std::string& name,
                std::optional<std::string>& value) {
  value.reset();
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string key;
    if (!Decode(pair.substr(0, eq), key)) return false;
    if (key != name) continue;
    std::string decoded;
    if (!Decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), decoded)) {
      return false;
    }
    value = std::move(decoded);
  }
  return true;
}

// Splits at the last colon, because an IPv6 address has colons of its own: "[::1]:8333" gives
// "::1" and 8333. The outputs are written only on success. Host names are refused; the address
// must be numeric.
bool ParseListenAddress(const std::string& text, std::string& address, uint16_t& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  std::string host = text.substr(0, colon);
  std::string digits = text.substr(colon + 1);
  // At most five digits, so stoul below can neither throw nor overflow; 65536 to 99999 are caught
  // after it.
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  unsigned long number = std::stoul(digits);
  if (number > 65535) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    asio::ip::make_address_v6(host, ec);
    if (ec) return false;
  } else {
    boost::system::error_code ec;
    asio::ip::make_address_v4(host, ec);
    if (ec) return false;
  }
  address = host;
  port = static_cast<uint16_t>(number);
  return true;
}

class HttpServer::Impl {
 public:
  Impl(HttpServerOptions options, HttpHandler handler)
      : options_(std::move(options)),
        policy_(SecurityPolicy(options_.styleSources)),
        handler_(std::move(handler)) {}

  class Session;

  HttpServerOptions options_;
  const std::string policy_;
  HttpHandler handler_;
  // Counted by the sessions' constructor and destructor. It must be declared before io_: members
  // are destroyed in reverse order, and io_ takes the sessions held by its pending handlers with
  // it, which still count down here.
  std::atomic<size_t> open_{0};
  bool loopback_ = true;
  uint16_t port_ = 0;
  asio::io_context io_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::signal_set> signals_;

  void Accept();
  // Closing the acceptor ends the accept chain; stopping io_ makes run() return on every thread
  // without waiting for answers still being written.
  void Shutdown() {
    boost::system::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
    if (signals_) signals_->cancel(ignored);
    io_.stop();
  }
};

// One connection: read a request within the deadline, answer, and read the
// next one on the same connection until the client closes it, breaks a
// rule or falls silent.
class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Impl& server) : stream_(std::move(socket)), server_(server) {
    ++server_.open_;
  }
  ~Session() { --server_.open_; }

  void Start() {
    // Moves onto the connection's strand first, since the accept handler runs outside it.
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&Session::Read, shared_from_this()));
  }

 private:
  void Read() {
    // A parser serves one message only, so each request gets a new one. buffer_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options_.headerLimit));
    // No body is accepted; OnRead answers one with 413.
    parser_->body_limit(0);
    stream_.expires_after(server_.options_.requestDeadline);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    // The client has gone, fell silent or was cut off, so there is nobody to answer.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::eof) {
      return Close();
    }
    if (ec) {
      if (ec == http::error::header_limit)
        return Refuse(http::status::request_header_fields_too_large);
      if (ec == http::error::body_limit || ec == http::error::unexpected_body) {
        return Refuse(http::status::payload_too_large);
      }
      return Refuse(http::status::bad_request);
    }
    const auto& request = parser_->get();
    if (request.method() != http::verb::get) {
      return Refuse(http::status::method_not_allowed);
    }
    std::string_view target(request.target().data(), request.target().size());
    if (target.size() > server_.options_.targetLimit) return Refuse(http::status::uri_too_long);
    if (target.empty() || target.front() != '/') return Refuse(http::status::bad_request);
    auto host = request.find(http::field::host);
    if (host == request.end()) return Refuse(http::status::bad_request);
    // Checked only for a loopback listener; on other addresses clients may use whatever name the
    // machine has.
    if (server_.loopback_ &&
        !IsLoopbackHost(std::string_view(host->value().data(), host->value().size()))) {
      return Refuse(http::status::misdirected_request);
    }
    HttpRequest call;
    size_t question = target.find('?');
    call.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) call.query = std::string(target.substr(question + 1));
    HttpResponse answer;
    // An exception that left this function would end run() on this thread, so it becomes a 500 and
    // the connection goes on.
    try {
      answer = server_.handler_(call);
    } catch (const std::exception&) {
      answer = {500, "text/plain; charset=utf-8", "internal error\n"};
    }
    Send(static_cast<http::status>(answer.status), std::move(answer.contentType),
         std::move(answer.body), request.keep_alive());
  }

  // Closes after the answer, because after a broken request the start of the next one is not
  // known. The body repeats the status, as in "405 Method Not Allowed".
  void Refuse(http::status status) {
    Send(status, "text/plain; charset=utf-8",
         std::to_string(static_cast<unsigned>(status)) + " " +
             std::string(http::obsolete_reason(status)) + "\n",
         false);
  }

  // The response is a member because async_write reads it until OnWrite is called; a local would
  // be gone by then.
  void Send(http::status status, std::string contentType, std::string body, bool keepAlive) {
    response_.emplace(status, 11);
    response_->set(http::field::server, "brenlow-dashboard");
    response_->set(http::field::content_type, contentType);
    response_->set(http::field::cache_control, "no-store");
    response_->set("Content-Security-Policy", server_.policy_);
    response_->set("X-Content-Type-Options", "nosniff");
    response_->set("Referrer-Policy", "no-referrer");
    response_->set("X-Frame-Options", "DENY");
    if (status == http::status::method_not_allowed) response_->set(http::field::allow, "GET");
    response_->body() = std::move(body);
    response_->keep_alive(keepAlive);
    // Sets Content-Length from the body, so it must follow the body's assignment.
    response_->prepare_payload();
    stream_.expires_after(server_.options_.writeDeadline);
    http::async_write(stream_, *response_,
                      beast::bind_front_handler(&Session::OnWrite, shared_from_this(), keepAlive));
  }

  void OnWrite(bool keepAlive, beast::error_code ec, std::size_t) {
    if (ec || !keepAlive) return Close();
    response_.reset();
    Read();
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
};

void HttpServer::Impl::Accept() {
  // Only one accept is pending at a time, and the next starts after this handler has counted its
  // session. So the test against maxConnections cannot be passed by two at once. Each socket gets
  // its own strand.
  acceptor_->async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
    // Returning without a new Accept ends the chain; other errors concern one connection and
    // accepting goes on.
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
    if (!ec) {
      if (open_.load() >= options_.maxConnections) {
        // Over the bound: closed at once, the others keep being served.
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Session>(std::move(socket), *this)->Start();
      }
    }
    Accept();
  });
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

// Stop does not wait for the threads, so Run must have returned before the server is destroyed.
HttpServer::~HttpServer() {
  Stop();
}

bool HttpServer::Listen(std::string& error) {
  beast::error_code ec;
  asio::ip::address address = asio::ip::make_address(impl_->options_.address, ec);
  if (ec) {
    error = "not an IP address: " + impl_->options_.address;
    return false;
  }
  impl_->loopback_ = address.is_loopback();
  tcp::endpoint endpoint(address, impl_->options_.port);
  tcp::acceptor& acceptor = impl_->acceptor_.emplace(impl_->io_);
  // Each call returns its error code, so the chain ends at the first failure and `ec` still holds
  // its reason.
  if (acceptor.open(endpoint.protocol(), ec) ||
      acceptor.set_option(asio::socket_base::reuse_address(true), ec) ||
      acceptor.bind(endpoint, ec) ||
      acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    error = "cannot listen on " + impl_->options_.address + ":" +
            std::to_string(impl_->options_.port) + ": " + ec.message();
    impl_->acceptor_.reset();
    return false;
  }
  // Asked from the socket, because with port 0 the system has picked the number.
  impl_->port_ = acceptor.local_endpoint().port();
  impl_->Accept();
  return true;
}

uint16_t HttpServer::Port() const {
  return impl_->port_;
}

bool HttpServer::Loopback() const {
  return impl_->loopback_;
}

// The calling thread works too, so threads = 2 starts one more. All are joined before the return,
// after which the handler is not called again.
void HttpServer::Run(bool stopOnSignals) {
  if (stopOnSignals) {
    impl_->signals_.emplace(impl_->io_, SIGINT, SIGTERM);
    impl_->signals_->async_wait([this](beast::error_code ec, int) {
      if (!ec) impl_->Shutdown();
    });
  }
  std::vector<std::thread> threads;
  for (int i = 1; i < impl_->options_.threads; ++i) {
    threads.emplace_back([this] { impl_->io_.run(); });
  }
  impl_->io_.run();
  for (std::thread& thread : threads) thread.join();
}

void HttpServer::Stop() {
  // The io_context stays stopped, so a Run after this returns at once.
  impl_->io_.stop();
}

size_t HttpServer::OpenConnections() const {
  return impl_->open_.load();
}

}  // namespace brenlow::cli
