#pragma once
// What the wire side's files share: the timed blocking socket a request
// thread reads and writes through, and the server's state. Only
// http_server*.cpp include it.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http/http_core.hpp"

namespace qm::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// True when the descriptor is ready (or in error, so that the next call
// reports it); false when `timeout_s` passed first.
bool wait_fd(int fd, short events, double timeout_s);

// A request thread's reads and writes of its connection, each waiting at
// most `timeout_s`. Every call tries first (MSG_DONTWAIT, whatever mode the
// descriptor is in) and waits (poll) only when it would block, so a busy
// connection costs no wait per call, and the descriptor may stay blocking
// for the wait for a kept connection's next request.
class TimedSocket {
 public:
  TimedSocket(int fd, double timeout_s) : fd_(fd), timeout_s_(timeout_s) {}
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;
  // For a user of the raw socket beside this one (a WebSocket session),
  // whose blocking calls wait as long as they need: the descriptor blocks
  // without the receive time-out of the next-request wait, and every call
  // here waits first, as that user does.
  void wait_first() {
    int off = 0;
    ::ioctl(fd_, FIONBIO, &off);
    const timeval none{};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    try_first_ = false;
  }
  int native_handle() { return fd_; }
  // How long one call waits for the connection at most.
  double timeout_s() const { return timeout_s_; }
  // Bytes written through this socket so far.
  std::uint64_t written() const { return written_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    IoVectors iov(buffers);
    ec = {};
    if (iov.bytes == 0) return 0;
    for (bool waited = !try_first_;; waited = true) {
      if (waited) {
        double wait = timeout_s_;
        if (read_deadline_) {
          const double left = std::chrono::duration<double>(*read_deadline_ - std::chrono::steady_clock::now()).count();
          wait = std::min(wait, std::max(left, 0.0));
        }
        if (!wait_fd(fd_, POLLIN, wait)) {
          ec = net::error::timed_out;
          return 0;
        }
      }
      msghdr msg{};
      msg.msg_iov = iov.items;
      msg.msg_iovlen = iov.count;
      const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ec = error_code(errno, net::error::get_system_category());
        return 0;
      }
    }
  }
  // Reads from now on end by `deadline` at the latest.
  void set_read_deadline(std::chrono::steady_clock::time_point deadline) { read_deadline_ = deadline; }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    IoVectors iov(buffers);
    ec = {};
    if (iov.bytes == 0) return 0;
    for (bool waited = !try_first_;; waited = true) {
      if (waited && !wait_fd(fd_, POLLOUT, timeout_s_)) {
        ec = net::error::timed_out;
        return 0;
      }
      msghdr msg{};
      msg.msg_iov = iov.items;
      msg.msg_iovlen = iov.count;
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        written_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ec = error_code(errno, net::error::get_system_category());
        return 0;
      }
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // The first buffers of a sequence as the system's vectors (a call moves
  // part of a sequence anyway; the callers go on with the rest).
  struct IoVectors {
    static constexpr std::size_t kMax = 64;
    iovec items[kMax];
    std::size_t count = 0;
    std::size_t bytes = 0;
    template <class Buffers>
    explicit IoVectors(const Buffers& buffers) {
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && count < kMax;
           ++it) {
        const net::const_buffer b(*it);
        if (b.size() == 0) continue;
        items[count].iov_base = const_cast<void*>(b.data());
        items[count].iov_len = b.size();
        ++count;
        bytes += b.size();
      }
    }
  };

  int fd_;
  double timeout_s_;
  bool try_first_ = true;
  std::uint64_t written_ = 0;
  std::optional<std::chrono::steady_clock::time_point> read_deadline_;
};

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// The head of an answer whose body goes in one piece (`body_size` bytes), as
// beast writes it: status line, the route's headers in their order but for
// framing ones, the connection's fate where the version needs it said, the
// length. Not for statuses that carry no body (1xx, 204, 304).
std::string plain_answer_head(int status, unsigned version, const Headers& headers, std::size_t body_size,
                              bool keep_alive);

// Failure texts may carry any bytes a client or a file supplied.
void log_failure(std::string_view what);

// The threads requests run on. Started ones wait for work on a condition
// variable, so an idle pool costs no CPU; a request that finds none free
// starts another, up to `limit`, so that streams, exports and WebSockets,
// which hold their thread for as long as they last, never keep short
// requests waiting. Threads past `keep` end once idle for `spare_idle_s`.
class RequestPool {
 public:
  RequestPool(std::size_t keep, std::size_t limit, double spare_idle_s);
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;
  // False when no thread is free and the system refused a new one (or the
  // pool is closed): the task was not taken.
  bool submit(std::function<void()> task);
  std::size_t threads() const;

 private:
  struct State;
  static void work(std::shared_ptr<State> state);
  // Shared with the threads, which are detached: the last owner of the
  // server state may be a request that ends on one of them.
  std::shared_ptr<State> state_;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  class Connection;

  std::shared_ptr<const App> app;
  ServerOptions options;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_retry{ioc};
  std::atomic<bool> stopping{false};
  std::size_t open_limit = 0;
  std::atomic<std::size_t> open{0};

  std::unique_ptr<RequestPool> pool;

  // Requests being served, counted without a lock: every request takes and
  // gives back a slot, from every request thread at once. The mutex and
  // condition only tell a waiter that the count reached zero.
  std::mutex slots_mutex;
  std::condition_variable slots_cv;
  std::atomic<std::size_t> busy{0};
  // Of those, the ones still waiting for their body.
  std::atomic<std::size_t> bodies_pending{0};

  // Connections the loop holds (waiting for a request, or lingering after a
  // final answer), oldest first. Loop thread only.
  std::list<std::weak_ptr<Connection>> waiting;

  // Whether the loop still takes connections back from request threads.
  std::mutex loop_mutex;
  bool loop_open = true;

  void accept_next();
  void on_accepted(tcp::socket socket);
  bool drop_oldest_waiting();
  void close_all_waiting();
  // A request slot; one whose body is still to come also takes one of the
  // slots bodies may hold.
  bool take_slot(bool body_pending);
  void release_slot();
  void release_body_slot();
  // Runs `step` on the loop; false when the loop has ended.
  bool to_loop(std::function<void()> step);

  bool write_response(TimedSocket& stream, const RequestParser& parser, Response& res, bool keep_alive);
  // A file body: validators, byte ranges, sent in chunks.
  bool write_file_response(TimedSocket& stream, const RequestParser& parser, Response& res, bool keep_alive);
  void serve_websocket(tcp::socket& socket, TimedSocket& stream, RequestParser& parser, Request request);
  void write_simple(TimedSocket& stream, int status, std::string_view text);
};

}  // namespace qm::http
