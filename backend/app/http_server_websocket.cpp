// A WebSocket upgrade on the request thread: the connection the handler
// talks through, the signal that wakes a handler waiting on it, and the
// answer to an upgrade no handler takes.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/http_server_internal.hpp"

namespace qm::http {

// ---------------------------------------------------------------------------
// WebSocket connection

namespace {

// Carries one upgrade request from its first check to the end of the conversation, all with
// blocking calls on the calling thread. serve_websocket builds a WsConnection around the parsed
// request and hands it to the handler, which must accept before it can receive, wait or send.
// Three flags hold the state: an upgrade is answered once, by accept or refuse, and a failed read
// or write marks the connection closed, so that later calls throw ClientDisconnected. A WakeSignal
// is an eventfd that wait polls beside the socket. Once the handler is done, serve_websocket
// answers what it left unanswered or closes what it accepted.
class WsConnection : public WebSocket {
 public:
  WsConnection(tcp::socket& socket, TimedSocket& stream, const RequestParser::value_type& upgrade, Request request)
      : socket_(socket), stream_(stream), ws_(socket), upgrade_(upgrade), request_(std::move(request)) {}

  const Request& request() const override { return request_; }

  void accept(std::optional<std::string> subprotocol) override {
    if (accepted_ || refused_) throw qm::RuntimeError("WebSocket already answered");
    // The decorator runs while accept builds the handshake response, so it has to be set before
    // that call. It holds its own copy of the subprotocol, and without one the header is left out.
    ws_.set_option(websocket::stream_base::decorator([sub = subprotocol](websocket::response_type& res) {
      if (sub) res.set(bhttp::field::sec_websocket_protocol, *sub);
    }));
    // A message over 16 MiB (16777216 bytes) makes the read fail, and receive then treats the
    // connection as closed.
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
    // Set before the write, so that serve_websocket sends no second answer even when this one
    // fails to go out.
    refused_ = true;
    write_plain(403, "");
  }

  bool accepted() const override { return accepted_; }
  bool refused() const override { return refused_; }

  std::optional<WsMessage> receive(double timeout_s) override {
    if (!accepted_ || closed_) throw ClientDisconnected();
    // Running out of time is no error: the caller gets an empty optional and the connection stays
    // usable.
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

  // Tells which came first without taking it: the message is left for receive, and the signal
  // stays raised until clear is called, so a second wait would return Woken at once. When both are
  // ready, Woken wins.
  WsReady wait(const WakeSignal& wake, double timeout_s) override {
    if (!accepted_ || closed_) throw ClientDisconnected();
    pollfd fds[2] = {{wake.native_handle(), POLLIN, 0}, {socket_.native_handle(), POLLIN, 0}};
    // The deadline is fixed once, so a poll restarted after EINTR waits only for what is left. A
    // negative timeout counts as 0 and just looks at the current state.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(timeout_s, 0.0));
    for (;;) {
      // Rounded up, so that 0.4 ms left becomes a 1 ms poll and not a 0 ms one that would end
      // early. The floor of 0 below matters because poll takes a negative timeout as no limit.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int rc = ::poll(fds, 2, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) throw ClientDisconnected(std::strerror(errno));
      if (fds[0].revents != 0) return WsReady::Woken;
      // Any event counts, including a hangup or an error, so the caller goes on to receive and
      // meets the failure there.
      if (fds[1].revents != 0) return WsReady::Message;
      return WsReady::Timeout;
    }
  }

  void send_text(std::string_view text) override { send(text.data(), text.size(), true); }
  void send_binary(const void* data, std::size_t size) override { send(data, size, false); }

  void close(int code) override {
    if (!accepted_ || closed_) return;
    closed_ = true;
    // The close handshake waits for the peer's answer; a peer that never
    // answers is cut off after two seconds.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int fd = socket_.native_handle();
    // The shutdown makes a blocked close return but leaves the descriptor open, since the socket
    // still owns it. Checking done under the lock covers a close that finishes before this thread
    // starts to wait.
    std::thread watchdog([&] {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return done; })) ::shutdown(fd, SHUT_RDWR);
    });
    error_code ec;
    ws_.close(websocket::close_reason(static_cast<std::uint16_t>(code)), ec);
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
    // The thread uses locals of this call by reference, so it must end before they do.
    watchdog.join();
  }

  // The answer to an upgrade that is not accepted (refusal, failure).
  void write_plain(int status, std::string body) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), upgrade_.version()};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.keep_alive(false);
    // Derives Content-Length from the body, so it has to follow the body's assignment.
    res.prepare_payload();
    error_code ec;
    bhttp::write(stream_, res, ec);
  }

 private:
  void send(const void* data, std::size_t size, bool text) {
    if (!accepted_ || closed_) throw ClientDisconnected();
    // Picks the text or binary type of the next message, so it must be set before each write.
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
  // Refers to the message inside the caller's parser, which must outlive this object; socket_ and
  // stream_ are borrowed in the same way, while request_ is the connection's own.
  const RequestParser::value_type& upgrade_;
  Request request_;
  bool accepted_ = false;
  bool refused_ = false;
  bool closed_ = false;
};

}  // namespace
// ---------------------------------------------------------------------------
// Wake signal

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw qm::OSError(std::string("could not make a wake signal: ") + std::strerror(errno), errno);
}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

// Adds 1 to the eventfd's counter without blocking. Raises before a clear merge: three of them
// leave 3, one clear reads the 3 and resets it to 0, and the next clear returns false.
void WakeSignal::raise() noexcept {
  std::uint64_t one = 1;
  // A full counter (EAGAIN) is raised already.
  ssize_t ignored = ::write(fd_, &one, sizeof one);
  (void)ignored;
}

// On a counter of 0 the non-blocking read fails, which gives false instead of a wait.
bool WakeSignal::clear() noexcept {
  std::uint64_t count = 0;
  return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

void Server::Impl::serve_websocket(tcp::socket& socket, TimedSocket& stream, RequestParser& parser, Request request) {
  const WsHandler* handler = app->find_websocket(request);
  WsConnection conn(socket, stream, parser.get(), request);
  // Checked before the missing handler, so a request the app refuses gets that refusal whether or
  // not a handler exists for it.
  if (auto refusal = app->check_websocket(request)) {
    conn.write_plain(refusal->status, refusal->body);
    return;
  }
  if (handler == nullptr) {
    conn.write_plain(404, "Not Found");
    return;
  }
  bool failed = false;
  // A client that goes away is a normal end: failed stays false and nothing is logged. Other
  // standard exceptions are logged and choose the status or close code below.
  try {
    (*handler)(conn);
  } catch (const ClientDisconnected&) {
  } catch (const std::exception& e) {
    failed = true;
    log_failure(std::string("WebSocket handler failed: ") + error_type_name(e) + ": " + e.what());
  }
  // A handler that returned without answering yields an empty 403, one that threw first a 500.
  if (!conn.accepted() && !conn.refused()) {
    conn.write_plain(failed ? 500 : 403, failed ? "Internal Server Error" : "");
    return;
  }
  // 1011 tells the peer of an internal error, 1000 of a normal end. If the connection is closed
  // already, close returns at once.
  if (conn.accepted()) conn.close(failed ? 1011 : 1000);
}

}  // namespace qm::http
