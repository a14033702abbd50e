// The wire side of the HTTP core: Boost.Beast over blocking sockets, one
// thread per connection, with poll() bounding every wait so that a silent
// client cannot hold a thread for ever.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app/http_core.hpp"
#include "common/log.hpp"

namespace qm::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// True when the descriptor is ready (or in error, so that the next call
// reports it); false when `timeout_s` passed first.
bool wait_fd(int fd, short events, double timeout_s) {
  pollfd p{fd, events, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(timeout_s, 0.0));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at zero because poll() takes a negative timeout as "wait for ever". A timeout of
    // zero or less therefore makes one immediate check.
    int ms = static_cast<int>(std::max<long long>(left.count(), 0));
    int rc = ::poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc == 0) return false;
    // A signal only interrupts the wait: the loop goes round with the time that is left, not with
    // the full timeout again.
    if (errno != EINTR) return true;
  }
}

// A blocking socket whose every read and write waits at most `timeout_s`.
class TimedSocket {
 public:
  // Keeps a reference only, so the socket has to outlive this object; serve() holds both in one
  // frame, the socket first.
  TimedSocket(tcp::socket& socket, double timeout_s) : socket_(socket), timeout_s_(timeout_s) {}
  using executor_type = tcp::socket::executor_type;
  executor_type get_executor() { return socket_.get_executor(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    // The limit counts anew for each call and not for a whole message, so a long upload that keeps
    // moving is not cut off. A timeout comes back as an ordinary error code, which the Beast
    // readers pass up like any other failure.
    if (!wait_fd(socket_.native_handle(), POLLIN, timeout_s_)) {
      ec = net::error::timed_out;
      return 0;
    }
    return socket_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    if (!wait_fd(socket_.native_handle(), POLLOUT, timeout_s_)) {
      ec = net::error::timed_out;
      return 0;
    }
    return socket_.write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  tcp::socket& socket_;
  double timeout_s_;
};

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// The request body straight from the connection, one chunk per read.
class SocketBody : public BodySource {
 public:
  // The stream, buffer and parser belong to the serve() loop, and the parser lasts for one request
  // only. This source must not be read once that request's turn of the loop is over.
  SocketBody(TimedSocket& stream, beast::flat_buffer& buffer, RequestParser& parser, bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}

  std::optional<std::string> next_chunk() override {
    // An empty result means the body ended properly. A broken connection throws instead, and goes
    // on throwing at each later call, so a reader cannot take a cut-off body for a whole one.
    if (parser_.is_done()) return std::nullopt;
    if (failed_) throw ClientDisconnected();
    // The client is told to send its body only when somebody first asks for it. A request that is
    // answered without reading the body never triggers the invitation.
    if (expect_continue_) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code ec;
      net::write(stream_, net::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) {
        failed_ = true;
        throw ClientDisconnected(ec.message());
      }
    }
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      auto& body = parser_.get().body();
      // The parser writes straight into the chunk and lowers body.size to the space still free.
      // After 1000 bytes of a 65536-byte chunk it stands at 64536, so n below is 1000.
      body.data = chunk.data();
      body.size = chunk.size();
      body.more = true;
      error_code ec;
      bhttp::read_some(stream_, buffer_, parser_, ec);
      // need_buffer says that the chunk is full, which is the normal end of one step here and not
      // a failure.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        throw ClientDisconnected(ec.message());
      }
      std::size_t n = chunk.size() - parser_.get().body().size;
      if (n > 0) {
        chunk.resize(n);
        return chunk;
      }
      // A read may consume only framing, such as a chunk header, and yield no body bytes. That is
      // the end only if the parser says so; otherwise the loop reads on, because an empty chunk is
      // never handed out.
      if (parser_.is_done()) return std::nullopt;
    }
  }
  bool complete() const override { return parser_.is_done(); }

 private:
  TimedSocket& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool expect_continue_;
  bool failed_ = false;
};

class ChunkWriter : public StreamWriter {
 public:
  // Without chunked framing (HTTP/1.0) the bytes go out bare and the closing of the connection
  // marks their end.
  ChunkWriter(TimedSocket& stream, bool chunked) : stream_(stream), chunked_(chunked) {}
  void write(std::string_view data) override {
    if (data.empty()) return;  // an empty chunk would end the body
    error_code ec;
    if (chunked_) {
      net::write(stream_, bhttp::make_chunk(net::const_buffer(data.data(), data.size())), ec);
    } else {
      net::write(stream_, net::const_buffer(data.data(), data.size()), ec);
    }
    // Thrown through the code that produces the answer, so that it stops producing; write_response
    // catches it.
    if (ec) throw ClientDisconnected(ec.message());
  }

 private:
  TimedSocket& stream_;
  bool chunked_;
};

// These headers are set by the writing code from the body and the keep-alive decision. A copy
// taken from the handler's answer could contradict what is really sent.
bool is_framing_header(std::string_view name) {
  return header_name_equal(name, "content-length") || header_name_equal(name, "transfer-encoding") ||
         header_name_equal(name, "connection");
}

template <class Message>
void copy_headers(Message& m, const Response& res) {
  for (const auto& [name, value] : res.headers) {
    if (is_framing_header(name)) continue;
    // insert() adds a line where set() would replace one, so repeated names such as Set-Cookie all
    // reach the client.
    m.insert(name, value);
  }
}

Request make_request(const RequestParser& parser, const std::string& remote) {
  const auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::size_t q = req.target.find('?');
  // The target is split before it is decoded, so an encoded question mark stays part of the path.
  // "/a%20b?x=1" gives the path "/a b" and the query string "x=1", which is left encoded. Without
  // a question mark q is npos and substr takes the whole target.
  std::string raw_path = req.target.substr(0, q);
  req.path = percent_decode(raw_path);
  if (q != std::string::npos) req.query_string = req.target.substr(q + 1);
  for (const auto& field : msg) {
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  req.remote_address = remote;
  return req;
}

void log_failure(std::string_view what) { qm::log_line("HTTP", what, qm::LogStream::Err); }

}  // namespace

// ---------------------------------------------------------------------------
// WebSocket connection

namespace {

class WsConnection : public WebSocket {
 public:
  // ws_ works on the bare socket and not on the timed stream, which is why receive() does its own
  // wait and close() has its own watchdog; only plain answers use stream_. The upgrade request is
  // a reference into the parser, which has to outlive this object.
  WsConnection(tcp::socket& socket, TimedSocket& stream, const RequestParser::value_type& upgrade, Request request)
      : socket_(socket), stream_(stream), ws_(socket), upgrade_(upgrade), request_(std::move(request)) {}

  const Request& request() const override { return request_; }

  void accept(std::optional<std::string> subprotocol) override {
    // An upgrade gets one answer: after an accept or a refusal, a further call to either is an
    // error of the handler.
    if (accepted_ || refused_) throw qm::RuntimeError("WebSocket already answered");
    // The decorator edits the handshake response while accept() builds it, so it has to be set
    // beforehand.
    ws_.set_option(websocket::stream_base::decorator([sub = subprotocol](websocket::response_type& res) {
      if (sub) res.set(bhttp::field::sec_websocket_protocol, *sub);
    }));
    // A message above 16 MiB makes the read fail, which receive() reports as a disconnection.
    ws_.read_message_max(16 * 1024 * 1024);
    error_code ec;
    ws_.accept(upgrade_, ec);
    if (ec) {
      closed_ = true;
      throw ClientDisconnected(ec.message());
    }
    accepted_ = true;
  }

  void refuse() override {
    if (accepted_ || refused_) throw qm::RuntimeError("WebSocket already answered");
    // Set before the write, so that even when the write fails serve_websocket does not send a
    // second answer.
    refused_ = true;
    write_plain(403, "");
  }

  bool accepted() const override { return accepted_; }
  bool refused() const override { return refused_; }

  std::optional<WsMessage> receive(double timeout_s) override {
    if (!accepted_ || closed_) throw ClientDisconnected();
    // An empty result says only that the socket showed no data in time, and the connection stays
    // usable. An ended connection is reported by the exception, so a handler can poll with short
    // waits and do other work between them.
    if (!wait_fd(socket_.native_handle(), POLLIN, timeout_s)) return std::nullopt;
    beast::flat_buffer buffer;
    error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      closed_ = true;
      throw ClientDisconnected(ec.message());
    }
    return WsMessage{ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  void send_text(std::string_view text) override { send(text.data(), text.size(), true); }
  void send_binary(const void* data, std::size_t size) override { send(data, size, false); }

  void close(int code) override {
    if (!accepted_ || closed_) return;
    // Set before the handshake, so that a second close does nothing and a later send or receive
    // throws.
    closed_ = true;
    // The close handshake waits for the peer's answer; a peer that never
    // answers is cut off after two seconds.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int fd = socket_.native_handle();
    // The handshake blocks this thread, so the time limit needs another one. Shutting the
    // descriptor down makes the blocked close() return with an error; the descriptor itself stays
    // open and is closed by its owner.
    std::thread watchdog([&] {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return done; })) ::shutdown(fd, SHUT_RDWR);
    });
    error_code ec;
    ws_.close(websocket::close_reason(static_cast<std::uint16_t>(code)), ec);
    {
      // The flag changes under the mutex so that the watchdog cannot miss it between its check and
      // its sleep.
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
    // The watchdog uses the mutex, the condition and the flag of this frame, so it has to end
    // before they do.
    watchdog.join();
  }

  // The answer to an upgrade that is not accepted (refusal, failure).
  void write_plain(int status, std::string body) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), upgrade_.version()};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    // A failed write is ignored: the connection ends after this answer either way.
    error_code ec;
    bhttp::write(stream_, res, ec);
  }

 private:
  void send(const void* data, std::size_t size, bool text) {
    if (!accepted_ || closed_) throw ClientDisconnected();
    // Chooses the frame type of the next message, so it is set again before every write.
    ws_.text(text);
    error_code ec;
    ws_.write(net::const_buffer(data, size), ec);
    if (ec) {
      closed_ = true;
      throw ClientDisconnected(ec.message());
    }
  }

  tcp::socket& socket_;
  TimedSocket& stream_;
  websocket::stream<tcp::socket&> ws_;
  const RequestParser::value_type& upgrade_;
  Request request_;
  // accepted_ and refused_ are never both true, and serve_websocket reads them to see whether the
  // handler answered at all. closed_ is also set when a read or write fails, after which nothing
  // more is sent.
  bool accepted_ = false;
  bool refused_ = false;
  bool closed_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// Server

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // This state is held by shared pointer by the Server, by the run loop and by every connection
  // thread, so it lasts until the last of them lets go.
  std::shared_ptr<const App> app;
  ServerOptions options;
  // Only supplies the executor that the sockets need. It is never run, since all calls here are
  // synchronous. The acceptor is built from it and so has to be declared after it.
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // Never set back to false: a server that was stopped does not serve again.
  std::atomic<bool> stopping{false};
  // Guards `active`. The condition is notified when a connection ends and when the server stops;
  // run() waits on it for a free slot and the destructor for the last connection.
  std::mutex slots_mutex;
  std::condition_variable slots_cv;
  std::size_t active = 0;

  void serve(tcp::socket socket);
  bool write_response(TimedSocket& stream, const RequestParser& parser, Response& res, bool keep_alive);
  void serve_websocket(tcp::socket& socket, TimedSocket& stream, RequestParser& parser, Request request);
  void write_simple(TimedSocket& stream, int status, std::string_view text);
};

void Server::Impl::write_simple(TimedSocket& stream, int status, std::string_view text) {
  // The version is fixed at 11 (HTTP/1.1) because this answer is also used when no request could
  // be parsed.
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  res.keep_alive(false);
  res.prepare_payload();
  error_code ec;
  bhttp::write(stream, res, ec);
}

// Answers whether the connection may carry another request: true only when everything was written
// and `keep_alive` still holds. The answer comes from the stream if there is one, else from the
// file, else from the body text.
bool Server::Impl::write_response(TimedSocket& stream, const RequestParser& parser, Response& res, bool keep_alive) {
  unsigned version = parser.get().version();
  auto status = static_cast<bhttp::status>(res.status);
  error_code ec;
  if (res.stream) {
    bool chunked = version >= 11;
    // HTTP/1.0 knows no chunks, so the end of such a stream can only be shown by closing the
    // connection.
    if (!chunked) keep_alive = false;
    bhttp::response<bhttp::empty_body> head{status, version};
    copy_headers(head, res);
    head.keep_alive(keep_alive);
    if (chunked) head.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{head};
    bhttp::write_header(stream, sr, ec);
    if (ec) return false;
    ChunkWriter writer(stream, chunked);
    try {
      res.stream(writer);
    } catch (const ClientDisconnected&) {
      return false;
    } catch (const std::exception& e) {
      // The head is out: the answer cannot be replaced, the connection ends.
      log_failure(std::string("streamed answer failed: ") + error_type_name(e) + ": " + e.what());
      return false;
    }
    // Reached only when the stream ran to its end. After a failure the closing chunk is left out,
    // so the client can tell that the body was cut short.
    if (chunked) net::write(stream, bhttp::make_chunk_last(), ec);
    return !ec && keep_alive;
  }
  if (res.file) {
    bhttp::response<bhttp::file_body> m{status, version};
    // Opened before anything is sent, so a file that cannot be opened can still be answered with a
    // 500.
    m.body().open(res.file->c_str(), beast::file_mode::scan, ec);
    if (ec) {
      write_simple(stream, 500, "Internal Server Error");
      return false;
    }
    copy_headers(m, res);
    m.keep_alive(keep_alive);
    // Sets the length from the body, so it has to come after the body is in place.
    m.prepare_payload();
    bhttp::write(stream, m, ec);
    return !ec && keep_alive;
  }
  bhttp::response<bhttp::string_body> m{status, version};
  copy_headers(m, res);
  m.body() = std::move(res.body);
  m.keep_alive(keep_alive);
  m.prepare_payload();
  bhttp::write(stream, m, ec);
  return !ec && keep_alive;
}

void Server::Impl::serve_websocket(tcp::socket& socket, TimedSocket& stream, RequestParser& parser, Request request) {
  const WsHandler* handler = app->find_websocket(request);
  // The connection gets its own copy of the request, because the check below still needs this one.
  WsConnection conn(socket, stream, parser.get(), request);
  // The refusal comes before the test for a missing handler, so a request that fails the check
  // gets the same answer whether or not its path exists.
  if (auto refusal = app->check_websocket(request)) {
    conn.write_plain(refusal->status, refusal->body);
    return;
  }
  if (handler == nullptr) {
    conn.write_plain(404, "Not Found");
    return;
  }
  bool failed = false;
  try {
    (*handler)(conn);
  } catch (const ClientDisconnected&) {
  } catch (const std::exception& e) {
    failed = true;
    log_failure(std::string("WebSocket handler failed: ") + error_type_name(e) + ": " + e.what());
  }
  // The handler ended without answering the upgrade, so the client still waits for a plain HTTP
  // answer: 500 if the handler threw, 403 if it simply returned.
  if (!conn.accepted() && !conn.refused()) {
    conn.write_plain(failed ? 500 : 403, failed ? "Internal Server Error" : "");
    return;
  }
  // Does nothing when the connection has already ended, as after a disconnection seen by receive()
  // or a send.
  if (conn.accepted()) conn.close(failed ? 1011 : 1000);
}

// Runs on the connection's own thread for its whole life. Each turn of the loop waits for a
// request, reads its head, has the application answer and writes the result; leaving the loop
// leads to the closing steps at the end.
void Server::Impl::serve(tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::string remote;
  auto ep = socket.remote_endpoint(ec);
  if (!ec) remote = ep.address().to_string();
  TimedSocket stream(socket, options.io_timeout_s);
  // Outlives the single request because a read may take in bytes of the next one too.
  beast::flat_buffer buffer;
  bool drain = false;
  for (;;) {
    // Bytes already in the buffer would not make the socket readable, so waiting for it could
    // stall a request that has arrived.
    if (buffer.size() == 0) {
      // Idle keep-alive wait, in slices so that a stopping server lets go.
      bool ready = false;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.idle_timeout_s);
      while (!stopping && std::chrono::steady_clock::now() < deadline) {
        if (wait_fd(socket.native_handle(), POLLIN, 0.1)) {
          ready = true;
          break;
        }
      }
      if (!ready) break;
    }
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(boost::none);  // the size-limit layer decides
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) {
      // A client that closed, reset or fell silent gets no answer and no log line. Anything else,
      // such as a malformed head or one above the header limit, is answered with 400.
      bool quiet = ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::timed_out ||
                   ec == net::error::connection_reset || ec == bhttp::error::partial_message;
      if (!quiet) write_simple(stream, 400, "Bad Request");
      break;
    }
    Request request = make_request(parser, remote);
    if (websocket::is_upgrade(parser.get())) {
      serve_websocket(socket, stream, parser, std::move(request));
      // The connection has changed protocol, so it skips the lingering close; the socket closes
      // when it goes out of scope.
      return;
    }
    auto expect = request.header("expect");
    bool expect_continue = expect && header_name_equal(*expect, "100-continue");
    auto body = std::make_shared<SocketBody>(stream, buffer, parser, expect_continue);
    request.body = body;
    Response response;
    try {
      response = app->handle(request);
    } catch (const ClientDisconnected&) {
      // The client is gone: nobody to answer.
      break;
    } catch (const std::exception& e) {
      // Only an application without the unhandled-error layer gets here.
      log_failure(std::string("unhandled failure: ") + error_type_name(e) + ": " + e.what());
      response = Response::text("Internal Server Error", 500);
    }
    // An unread body stays in the socket: the connection cannot carry the
    // next request, so it ends after this answer.
    bool body_done = body->complete();
    // When this is false write_response answers false too, and the loop ends after the answer is
    // out.
    bool keep = parser.get().keep_alive() && body_done && !stopping;
    if (!body_done) drain = true;
    if (!write_response(stream, parser, response, keep)) break;
  }
  // Lingering close: stop sending, then read what the client still sends for
  // a moment, so that our answer is not lost to a reset.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (drain) {
    char sink[16384];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t total = 0;
    // Ends after two seconds or 64 MiB, whichever comes first, so a client that keeps sending
    // cannot hold the thread. The wait inside is only 0.2 seconds so that the deadline is looked
    // at again.
    while (std::chrono::steady_clock::now() < until && total < (64u << 20)) {
      if (!wait_fd(socket.native_handle(), POLLIN, 0.2)) continue;
      std::size_t n = socket.read_some(net::buffer(sink), ec);
      if (ec || n == 0) break;
      total += n;
    }
  }
  socket.close(ec);
}

Server::Server(std::shared_ptr<const App> app, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->app = std::move(app);
  impl_->options = options;
}

Server::~Server() {
  // Connections notice the flag at their next idle slice or after their current answer, and the
  // run loop within about a tenth of a second when it waits for clients.
  stop();
  // Give connections a moment to notice; the ones still busy keep their own
  // reference to the server state.
  std::unique_lock lock(impl_->slots_mutex);
  impl_->slots_cv.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->active == 0; });
}

void Server::listen(const std::string& host, std::uint16_t port) {
  try {
    tcp::endpoint ep(net::ip::make_address(host), port);
    impl_->acceptor.open(ep.protocol());
    // Lets a restarted backend bind while connections of the previous run still linger in the
    // system.
    impl_->acceptor.set_option(net::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(net::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    error_code ec;
    // Closed again so that run() refuses to start after a failed listen.
    impl_->acceptor.close(ec);
    throw qm::OSError("could not listen on " + host + ":" + std::to_string(port) + ": " + e.code().message(),
                      e.code().value());
  }
}

std::uint16_t Server::port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  // Answers 0 while there is no bound listener.
  return ec ? 0 : ep.port();
}

void Server::run() {
  // A copy of its own, so that the state lasts until this loop ends even if the Server object goes
  // first.
  auto impl = impl_;
  if (!impl->acceptor.is_open()) throw qm::RuntimeError("the server is not listening");
  // The hooks run before the first accept. Clients that connect meanwhile wait in the listen
  // queue, since the port is already open.
  impl->app->run_startup_hooks();
  while (!impl->stopping) {
    if (!wait_fd(impl->acceptor.native_handle(), POLLIN, 0.1)) continue;
    {
      std::unique_lock lock(impl->slots_mutex);
      // Waits for a slot before accepting, so connections above the limit stay in the system's
      // queue and use no thread here.
      impl->slots_cv.wait(lock, [&] { return impl->active < impl->options.max_connections || impl->stopping; });
      if (impl->stopping) break;
    }
    tcp::socket socket(impl->ioc);
    error_code ec;
    impl->acceptor.accept(socket, ec);
    if (ec) continue;
    {
      // Counted before the thread starts, so that the limit and the destructor's wait include a
      // connection that has not begun to run yet.
      std::lock_guard lock(impl->slots_mutex);
      ++impl->active;
    }
    std::thread([impl, s = std::move(socket)]() mutable {
      // An exception that left a thread's function would end the whole process, so it is logged
      // here and the slot is still given back.
      try {
        impl->serve(std::move(s));
      } catch (const std::exception& e) {
        log_failure(std::string("connection failed: ") + e.what());
      }
      {
        std::lock_guard lock(impl->slots_mutex);
        --impl->active;
      }
      impl->slots_cv.notify_all();
    }).detach();
  }
  error_code ec;
  // New clients are turned away from here on. Connections still being served are not waited for;
  // they run on with their own reference to the state.
  impl->acceptor.close(ec);
}

void Server::stop() {
  // Only signals the stop and returns at once; run() returns on its own thread when it sees the
  // flag. A second call changes nothing.
  impl_->stopping = true;
  impl_->slots_cv.notify_all();
}

std::size_t Server::active_connections() const {
  std::lock_guard lock(impl_->slots_mutex);
  return impl_->active;
}

}  // namespace qm::http
