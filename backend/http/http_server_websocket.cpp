// A WebSocket upgrade on the request thread: the connection the handler
// talks through, the signal that wakes a handler waiting on it, and the
// answer to an upgrade no handler takes.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "http/http_server_internal.hpp"

namespace qm::http {

// ---------------------------------------------------------------------------
// WebSocket connection

namespace {

// The deadline of the send in progress: a client that stopped reading fills
// the socket's buffers and a blocking send would wait for it for good, with
// the route's thread. Past the deadline the socket is shut down, which ends
// the send with an error. One thread per connection, started with its
// first send and asleep between deadlines.
class SendWatch {
 public:
  // The floor of one millisecond keeps a zero or negative setting from making a deadline that has
  // already passed.
  SendWatch(int fd, double timeout_s) : fd_(fd), timeout_(std::max(timeout_s, 0.001)) {}
  ~SendWatch() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    // Joined after the lock is released, because run() needs the mutex to see stop_ and leave. A
    // connection that never sent has no thread to join.
    if (thread_.joinable()) thread_.join();
  }
  SendWatch(const SendWatch&) = delete;
  SendWatch& operator=(const SendWatch&) = delete;

  void begin() {
    std::lock_guard lock(m_);
    // The new thread blocks on the mutex held here, so it first looks at the state once this
    // send's deadline is set.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout_);
    ++serial_;
    cv_.notify_all();
  }
  // True when the deadline cut this send off.
  bool end() {
    std::lock_guard lock(m_);
    deadline_.reset();
    // fired_ is never reset, since the shutdown ends the socket for good.
    return fired_;
  }
  double timeout_s() const { return timeout_.count(); }

 private:
  void run() {
    std::unique_lock lock(m_);
    while (!stop_) {
      if (!deadline_) {
        cv_.wait(lock);
        continue;
      }
      const auto due = *deadline_;
      const std::uint64_t serial = serial_;
      // True means stop, a finished send or a newer one, and the loop looks again. The serial is
      // needed because end() and the next begin() may both run before this thread wakes: deadline_
      // is then set again, and only a serial gone from 4 to 5 tells that `due` is stale.
      if (cv_.wait_until(lock, due, [&] { return stop_ || !deadline_ || serial_ != serial; })) continue;
      // The mutex stays held through the shutdown, so end() either comes before the cut or finds
      // fired_ set and the socket already shut.
      fired_ = true;
      deadline_.reset();
      ::shutdown(fd_, SHUT_RDWR);
    }
  }

  int fd_;
  std::chrono::duration<double> timeout_;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::uint64_t serial_ = 0;
  bool fired_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Answered at most once, by accept() or refuse(). Once closed_ is set, receive(), wait() and the
// sends throw ClientDisconnected. The socket, the stream and the upgrade message are held by
// reference and must outlive this object.
class WsConnection : public WebSocket {
 public:
  WsConnection(tcp::socket& socket, TimedSocket& stream, const RequestParser::value_type& upgrade, Request request,
               double send_timeout_s)
      : socket_(socket),
        stream_(stream),
        ws_(socket),
        upgrade_(upgrade),
        request_(std::move(request)),
        send_watch_(socket.native_handle(), send_timeout_s) {}

  const Request& request() const override { return request_; }

  void accept(std::optional<std::string> subprotocol) override {
    if (accepted_ || refused_) throw qm::RuntimeError("WebSocket already answered");
    // Set before accept(), which builds the response and runs this on it.
    ws_.set_option(websocket::stream_base::decorator([sub = subprotocol](websocket::response_type& res) {
      if (sub) res.set(bhttp::field::sec_websocket_protocol, *sub);
    }));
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
    // An empty result means nothing came in time and leaves the connection usable; a failed read
    // below ends it for good.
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

  // Reads neither descriptor: a signal that is not cleared after Woken ends the next wait at once.
  WsReady wait(const WakeSignal& wake, double timeout_s) override {
    if (!accepted_ || closed_) throw ClientDisconnected();
    pollfd fds[2] = {{wake.native_handle(), POLLIN, 0}, {socket_.native_handle(), POLLIN, 0}};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(timeout_s, 0.0));
    for (;;) {
      // Rounded up, so 0.4 ms left polls for 1 ms instead of giving up early. The clamp at zero
      // matters because a negative time-out makes poll wait without end. An interrupted poll goes
      // on towards the same deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int rc = ::poll(fds, 2, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) throw ClientDisconnected(std::strerror(errno));
      // When both are ready the wake wins and the message stays in the socket for a later call.
      // Errors and hang-ups count as ready too, so a lost client is reported as Message and found
      // out by the read.
      if (fds[0].revents != 0) return WsReady::Woken;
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
    std::thread watchdog([&] {
      std::unique_lock lock(m);
      // Testing `done` covers a handshake that finishes before this thread starts to wait. The
      // shutdown makes the blocked close return with an error, which is dropped.
      if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return done; })) ::shutdown(fd, SHUT_RDWR);
    });
    error_code ec;
    ws_.close(websocket::close_reason(static_cast<std::uint16_t>(code)), ec);
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
    // Joined before returning, because the thread uses this call's m, cv and done by reference.
    watchdog.join();
  }

  // The answer to an upgrade that is not accepted (refusal, failure).
  void write_plain(int status, std::string body) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), upgrade_.version()};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    error_code ec;
    bhttp::write(stream_, res, ec);
  }

 private:
  void send(const void* data, std::size_t size, bool text) {
    if (!accepted_ || closed_) throw ClientDisconnected();
    // The stream keeps this setting for later messages, so each send sets it anew.
    ws_.text(text);
    error_code ec;
    send_watch_.begin();
    ws_.write(net::const_buffer(data, size), ec);
    const bool cut_off = send_watch_.end();
    // Looked at before ec, since the shutdown also fails the write and would otherwise pass for an
    // ordinary disconnect.
    if (cut_off) {
      closed_ = true;
      char waited[32];
      std::snprintf(waited, sizeof waited, "%g", send_watch_.timeout_s());
      const std::string why = std::string("WebSocket ") + request_.path + ": a send waited more than " + waited +
                              " s for a client that does not read; the stream is closed";
      log_failure(why);
      throw ClientDisconnected(why);
    }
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
  bool accepted_ = false;
  bool refused_ = false;
  bool closed_ = false;
  SendWatch send_watch_;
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

void WakeSignal::raise() noexcept {
  std::uint64_t one = 1;
  // A full counter (EAGAIN) is raised already.
  ssize_t ignored = ::write(fd_, &one, sizeof one);
  (void)ignored;
}

bool WakeSignal::clear() noexcept {
  // A read takes the whole counter and resets it: after three raises one clear() reads 3 and
  // returns true, and the next finds nothing and returns false.
  std::uint64_t count = 0;
  return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

void Server::Impl::serve_websocket(tcp::socket& socket, TimedSocket& stream, RequestParser& parser, Request request) {
  const WsHandler* handler = app->find_websocket(request);
  // Made before the checks because their refusals are written through it; it gets its own copy of
  // the request.
  WsConnection conn(socket, stream, parser.get(), request, options.ws_send_timeout_s);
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
  // A handler that returned without answering counts as a refusal (403), one that threw as a
  // failure (500).
  if (!conn.accepted() && !conn.refused()) {
    conn.write_plain(failed ? 500 : 403, failed ? "Internal Server Error" : "");
    return;
  }
  // Does nothing when the handler closed the connection itself or a send or read already failed.
  if (conn.accepted()) conn.close(failed ? 1011 : 1000);
}

}  // namespace qm::http
