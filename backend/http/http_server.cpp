// The wire side of the HTTP core, on Boost.Beast. A connection waits for its
// next request on the server's event loop, where it costs a descriptor and a
// buffer but no thread: a client that sends its head slowly, or keeps an idle
// connection, holds nothing that other requests need, and the head as a
// whole must arrive within its deadline. A request whose head is in runs on
// a thread of the request pool with blocking reads and writes (poll() bounds
// each wait), since handlers may block. The thread then waits a moment for
// the connection's next request, in one blocking receive bounded by the
// socket's receive time-out, as a thread-per-connection server waits; when
// none comes the connection returns to the loop. The pool keeps its
// threads: starting one per request cost more than serving a small request.
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/http_layers.hpp"
#include "http/http_server_internal.hpp"
#include "common/background_release.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_guard.hpp"

namespace qm::http {

// True when the descriptor is ready (or in error, so that the next call
// reports it); false when `timeout_s` passed first.
bool wait_fd(int fd, short events, double timeout_s) {
  pollfd p{fd, events, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(timeout_s, 0.0));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int ms = static_cast<int>(std::max<long long>(left.count(), 0));
    int rc = ::poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;
  }
}

struct RequestPool::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::size_t keep = 1;
  std::size_t limit = 1;
  std::chrono::steady_clock::duration spare_idle{};
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closed = false;
  // The last moment the pool had no thread to spare (a task found none
  // idle). Spare threads are needed only while that is recent: a trickle of
  // short requests wakes idle threads in turn and would otherwise keep
  // every one of them alive.
  std::chrono::steady_clock::time_point all_busy_at = std::chrono::steady_clock::now();
};

RequestPool::RequestPool(std::size_t keep, std::size_t limit, double spare_idle_s) : state_(std::make_shared<State>()) {
  state_->keep = std::max<std::size_t>(keep, 1);
  state_->limit = std::max(limit, state_->keep);
  state_->spare_idle = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(spare_idle_s, 0.0)));
}

RequestPool::~RequestPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

bool RequestPool::submit(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  if (state_->closed) return false;
  state_->tasks.push_back(std::move(task));
  // A woken thread counts as idle until it takes its task, so each queued
  // task has an idle thread of its own or starts one.
  if (state_->idle >= state_->tasks.size()) {
    if (state_->idle == state_->tasks.size()) state_->all_busy_at = std::chrono::steady_clock::now();
    lock.unlock();
    state_->cv.notify_one();
    return true;
  }
  state_->all_busy_at = std::chrono::steady_clock::now();
  // At the limit every thread serves a request that holds a slot; the task
  // runs as soon as one of them ends.
  if (state_->threads >= state_->limit) return true;
  ++state_->threads;
  try {
    std::thread(work, state_).detach();
  } catch (const std::system_error&) {
    --state_->threads;
    state_->tasks.pop_back();
    return false;
  }
  return true;
}

std::size_t RequestPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void RequestPool::work(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->tasks.empty()) {
      auto task = std::move(state->tasks.front());
      state->tasks.pop_front();
      lock.unlock();
      // Logging the failure may fail too when memory is what ran out: the
      // request ends, the thread and the process go on.
      qm::run_guarded("a request", task);
      // What the task holds (its connection, the server state) goes before
      // the thread waits again.
      task = nullptr;
      lock.lock();
      continue;
    }
    if (state->closed) break;
    auto ready = [&] { return !state->tasks.empty() || state->closed; };
    if (state->threads > state->keep) {
      // A spare thread ends once the pool has not needed all its threads
      // for `spare_idle`.
      const auto until = state->all_busy_at + state->spare_idle;
      if (std::chrono::steady_clock::now() >= until) {
        // The last spare thread leaving is the end of a load: what its
        // requests freed goes back to the system, or the peak stays held.
        const bool load_ended = --state->threads == state->keep;
        lock.unlock();
        if (load_ended) qm::return_freed_memory();
        return;
      }
      ++state->idle;
      state->cv.wait_until(lock, until, ready);
      --state->idle;
    } else {
      ++state->idle;
      state->cv.wait(lock, ready);
      --state->idle;
    }
  }
  --state->threads;
}

void log_failure(std::string_view what) { qm::log_line("HTTP", qm::utf8_sanitize(what), qm::LogStream::Err); }

namespace {

// A parse error of the message itself, as opposed to a connection that ended
// or timed out.
bool is_framing_error(const error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_chunk).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_buffer;
}

// How long a request body may take in all: `floor_s` plus `per_mib_s` for
// each MiB of `bytes`.
std::chrono::steady_clock::duration body_allowance(const ServerOptions& options, std::uint64_t bytes) {
  const double mib = static_cast<double>(bytes) / 1048576.0;
  const double s = std::max(options.body_deadline_floor_s, 0.0) + std::max(options.body_deadline_per_mib_s, 0.0) * mib;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// One read of a request body as beast's read_some makes it, but of up to
// `most` bytes (beast's own reads 64 KiB at most): a body of megabytes then
// arrives in a handful of reads instead of hundreds, each behind its poll.
std::size_t read_body_some(TimedSocket& stream, beast::flat_buffer& buffer, RequestParser& parser, std::size_t most,
                           error_code& ec) {
  std::size_t total = 0;
  ec = {};
  for (bool parse = buffer.size() > 0;; parse = true) {
    if (parse) {
      const std::size_t used = parser.put(buffer.data(), ec);
      total += used;
      buffer.consume(used);
      if (ec != bhttp::error::need_more) break;
    }
    const std::size_t room = std::min(most, buffer.max_size() - buffer.size());
    if (room == 0) {
      ec = bhttp::error::buffer_overflow;
      return total;
    }
    const std::size_t n = stream.read_some(buffer.prepare(room), ec);
    buffer.commit(n);
    if (ec == net::error::eof) {
      if (parser.got_some()) {
        // The reader sees the end at its next read.
        ec = {};
        parser.put_eof(ec);
        return total;
      }
      ec = bhttp::error::end_of_stream;
      break;
    }
    if (ec) break;
  }
  return total;
}

// The request body straight from the connection, one chunk per read. The
// whole body must be in by a deadline that grows with its declared size (a
// chunked body's with what has arrived): single reads that each succeed in
// time never stretch it.
class SocketBody : public BodySource {
 public:
  SocketBody(TimedSocket& stream, beast::flat_buffer& buffer, RequestParser& parser, bool expect_continue,
             const ServerOptions& options, std::function<void()> on_complete)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        expect_continue_(expect_continue),
        options_(options),
        started_(std::chrono::steady_clock::now()),
        declared_(parser.content_length().value_or(0)),
        on_complete_(std::move(on_complete)) {}

  std::optional<std::string> next_chunk() override {
    if (parser_.is_done()) {
      completed();
      return std::nullopt;
    }
    if (failed_) throw ClientDisconnected();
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
    // A read takes what the connection holds up to a chunk: left at the size
    // the head was read with, a large upload came in a few kilobytes per
    // read, and at beast's 64 KiB a body of megabytes in hundreds of reads.
    // A body that declares a megabyte or more is read a megabyte at a time
    // (the connection gives the buffer back after such a body), any other
    // 64 KiB at a time, so that a small body costs no large buffer.
    constexpr std::size_t kSmallChunk = 64 * 1024, kLargeChunk = 1024 * 1024;
    const std::size_t chunk_size = declared_ >= kLargeChunk ? kLargeChunk : kSmallChunk;
    std::string chunk(chunk_size, '\0');
    for (;;) {
      const auto deadline = started_ + body_allowance(options_, std::max(declared_, received_));
      if (std::chrono::steady_clock::now() >= deadline) {
        failed_ = true;
        timed_out_ = true;
        throw ClientDisconnected("the request body did not arrive in time");
      }
      stream_.set_read_deadline(deadline);
      // Whether this read's wait ends at the body's deadline rather than at
      // the timeout of a single read.
      const bool ends_at_deadline = deadline - std::chrono::steady_clock::now() <
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(options_.io_timeout_s));
      auto& body = parser_.get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      body.more = true;
      error_code ec;
      read_body_some(stream_, buffer_, parser_, chunk_size, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        timed_out_ = ec == net::error::timed_out && ends_at_deadline;
        // Broken chunk framing is the client's fault, not its absence: the
        // route sees the client as gone, the client gets a 400.
        malformed_ = is_framing_error(ec);
        throw ClientDisconnected(ec.message());
      }
      std::size_t n = chunk.size() - parser_.get().body().size;
      if (parser_.is_done()) completed();
      if (n > 0) {
        received_ += n;
        chunk.resize(n);
        return chunk;
      }
      if (parser_.is_done()) return std::nullopt;
    }
  }
  bool complete() const override { return parser_.is_done(); }
  std::uint64_t received() const { return received_; }
  bool malformed() const { return malformed_; }
  bool timed_out() const { return timed_out_; }

 private:
  TimedSocket& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool expect_continue_;
  const ServerOptions& options_;
  std::chrono::steady_clock::time_point started_;
  std::uint64_t declared_;
  std::uint64_t received_ = 0;
  std::function<void()> on_complete_;
  bool failed_ = false;
  bool malformed_ = false;
  bool timed_out_ = false;

  void completed() {
    if (!on_complete_) return;
    auto done = std::move(on_complete_);
    on_complete_ = nullptr;
    // The body is in: the buffer a large one was read through goes back now
    // rather than once the route has answered, unless it holds what the
    // client sent after it. A route that reads a body of a few megabytes
    // would otherwise hold a megabyte for nothing all its way through.
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
    done();
  }
  static constexpr std::size_t kKeptReadBuffer = 64 * 1024;
};

Request make_request(const RequestParser& parser, const std::string& remote) {
  const auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::size_t q = req.target.find('?');
  req.path = percent_decode(std::string_view(req.target).substr(0, q));
  if (q != std::string::npos) req.query_string = req.target.substr(q + 1);
  req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& field : msg) req.headers.emplace_back(field.name_string(), field.value());
  req.remote_address = remote;
  return req;
}

}  // namespace

// ---------------------------------------------------------------------------
// Server

namespace {

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
    "Retry-After: 1\r\nConnection: close\r\n\r\nService Unavailable";
// The answer to a request that ran out of memory before any of its own
// answer went out: made as the program starts, as there may be no memory to
// make it by then.
const std::string kOutOfMemoryAnswer = [] {
  const std::string body = "{\"detail\":\"" + std::string(qm::app::OUT_OF_MEMORY_DETAIL) + "\"}";
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
}();
constexpr std::string_view kBadRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n"
    "Connection: close\r\n\r\nBad Request";
// After a final answer, what the client still sends is read and dropped for
// a moment, so that the answer is not lost to a reset.
constexpr double kLingerSeconds = 2.0;
constexpr std::size_t kLingerBytes = 64u << 20;
// Longest wait for a client to take an answer that the loop writes itself.
constexpr double kLoopWriteSeconds = 5.0;
// How long a pool thread waits for a kept connection's next request before
// the connection goes back to the loop: long enough for a client that asks
// again at once, short enough that idle connections hold no thread. It is
// the socket's receive time-out while a pool thread holds the connection.
constexpr timeval kNextRequestWindow{0, 5000};
// A request that brought or took this much leaves its memory free in the
// allocator's arenas (a large JSON body becomes many small blocks), where it
// would stay as the process's size: after one, the free memory goes back to
// the system. Below it the trim costs more than it returns.
constexpr std::uint64_t kTrimAfterBytes = std::uint64_t{1} << 20;
// A connection's read buffer grown past this by a large head or body is
// given back once its request is done.
constexpr std::size_t kKeptBufferBytes = 64u << 10;

bool is_quiet_end(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted ||
         ec == net::error::connection_reset || ec == bhttp::error::partial_message || ec == net::error::bad_descriptor;
}

// One Content-Length field of plain digits, or none. The parser takes a list
// of equal values ("5, 5") and repeated equal fields, which other servers on
// a request's way may read differently.
bool content_length_is_plain(const RequestParser::value_type& head) {
  auto range = head.equal_range(bhttp::field::content_length);
  int count = 0;
  for (auto it = range.first; it != range.second; ++it) {
    if (++count > 1) return false;
    std::string_view v = it->value();
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return false;
  }
  return true;
}

constexpr std::string_view kNotImplementedAnswer =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n"
    "Connection: close\r\n\r\nNot Implemented";

// A header line that continues the one before it (obs-fold): the parser
// joins it into the previous value, so a token could be split over lines
// that a proxy on the way reads otherwise. `raw` is the head as it came,
// request line and final empty line included.
bool has_folded_line(std::string_view raw) {
  for (std::size_t at = raw.find("\r\n"); at != std::string_view::npos && at + 2 < raw.size();
       at = raw.find("\r\n", at + 2)) {
    if (raw[at + 2] == ' ' || raw[at + 2] == '\t') return true;
  }
  return false;
}

// The codings of a Transfer-Encoding or TE list, lower case, parameters
// dropped.
std::vector<std::string> coding_names(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(start, end - start);
    item = item.substr(0, item.find(';'));
    std::string name;
    for (char c : item) {
      if (c != ' ' && c != '\t') name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (!name.empty()) out.push_back(std::move(name));
    start = end + 1;
  }
  return out;
}

// The port a Host value names, or nullopt when it names none ("[::1]:8000"
// names 8000; a malformed value is left to the trusted-host check).
std::optional<unsigned long> host_port(std::string_view host) {
  std::size_t colon = std::string_view::npos;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':') return std::nullopt;
    colon = close + 1;
  } else {
    colon = host.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
  }
  const std::string_view digits = host.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::stoul(std::string(digits));
}

// The answer a head gets without being served, or nullopt when it is
// served: a folded line or a Content-Length of another form (400), a
// transfer coding other than chunked (501), or chunked that is not the last
// coding, an unknown coding the client offers to take in the answer (TE), or
// a Host naming a port this server does not listen on (400).
std::optional<std::string_view> head_refusal(const RequestParser::value_type& head, std::string_view raw,
                                             unsigned short local_port) {
  if (has_folded_line(raw) || !content_length_is_plain(head)) return kBadRequestAnswer;
  auto codings = head.equal_range(bhttp::field::transfer_encoding);
  std::vector<std::string> applied;
  for (auto it = codings.first; it != codings.second; ++it) {
    for (auto& name : coding_names(it->value())) applied.push_back(std::move(name));
  }
  for (const auto& name : applied) {
    if (name != "chunked") return kNotImplementedAnswer;
  }
  if (applied.size() > 1) return kBadRequestAnswer;  // chunked twice
  auto offered = head.equal_range(bhttp::field::te);
  for (auto it = offered.first; it != offered.second; ++it) {
    for (const auto& name : coding_names(it->value())) {
      static const char* const kKnown[] = {"trailers", "chunked",  "gzip",       "x-gzip",
                                           "deflate",  "compress", "x-compress", "identity"};
      if (std::none_of(std::begin(kKnown), std::end(kKnown), [&](const char* k) { return name == k; })) {
        return kBadRequestAnswer;
      }
    }
  }
  if (local_port != 0) {
    auto hosts = head.equal_range(bhttp::field::host);
    for (auto it = hosts.first; it != hosts.second; ++it) {
      const auto port = host_port(it->value());
      if (port && *port != local_port) return kBadRequestAnswer;
    }
  }
  return std::nullopt;
}

// Open connections the descriptor limit allows, leaving room for files,
// pipes and worker processes.
std::size_t descriptor_bound(std::size_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return wanted;
  constexpr rlim_t kReserve = 256;
  std::size_t room = lim.rlim_cur > kReserve + 64 ? static_cast<std::size_t>(lim.rlim_cur - kReserve) : 64;
  return std::min(wanted, room);
}

}  // namespace

// One connection. Its loop steps run on the loop thread; serve() runs on a
// pool thread while the loop leaves the connection alone.
class Server::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Impl> impl, tcp::socket socket)
      : impl_(std::move(impl)), socket_(std::move(socket)), timer_(impl_->ioc) {
    ++impl_->open;
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string();
    auto local = socket_.local_endpoint(ec);
    if (!ec) {
      local_port_ = local.port();
      protocol_ = local.protocol();
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
    --impl_->open;
  }

  // Loop: the first request, whose head is due within the header time of
  // the accept.
  void start() { read_head(std::chrono::steady_clock::now() + seconds(impl_->options.header_timeout_s)); }

  // Loop: after an answer on a kept connection.
  void wait_for_request() {
    if (impl_->stopping) return close();
    enter_waiting();
    // The client sent its next request already: read in by the thread that
    // served the last one, or arrived since it stopped waiting. The loop's
    // wait below ends only at the next arrival: a request that came before
    // it is noticed here or not at all, and the connection would idle out
    // with it unanswered (or, had the client closed, stay open until then).
    char probe = 0;
    const ssize_t there = buffer_.size() > 0 ? 1 : ::recv(socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (there > 0) {
      read_head(std::chrono::steady_clock::now() + seconds(impl_->options.header_timeout_s));
      return;
    }
    if (there == 0) return close();
    arm_timer(std::chrono::steady_clock::now() + seconds(impl_->options.idle_timeout_s));
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), phase = phase_](error_code ec) {
      if (phase != self->phase_ || self->impl_->stopping || ec) return self->close();
      self->read_head(std::chrono::steady_clock::now() + seconds(self->impl_->options.header_timeout_s));
    });
  }

  // Loop: the final answer the loop gives itself (400, 503), then close.
  void answer_and_close(std::string_view answer) {
    enter_waiting();
    arm_timer(std::chrono::steady_clock::now() + seconds(kLoopWriteSeconds));
    net::async_write(socket_, net::buffer(answer.data(), answer.size()),
                     [self = shared_from_this(), phase = phase_](error_code ec, std::size_t) {
                       if (phase != self->phase_ || ec) return self->close();
                       self->linger();
                     });
  }

  // Loop: stop sending, read and drop what the client still sends for a
  // moment, then close.
  void linger() {
    if (impl_->stopping) return close();
    enter_waiting();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    buffer_.consume(buffer_.size());
    lingered_ = 0;
    arm_timer(std::chrono::steady_clock::now() + seconds(kLingerSeconds));
    drain();
  }

  // Loop: ends the connection at once.
  void close() {
    ++phase_;
    error_code ec;
    timer_.cancel();
    socket_.close(ec);
    leave_waiting();
  }

  // Pool thread: serves the request whose head is in, and the ones that
  // follow at once; then hands the connection back to the loop (or closes
  // it).
  void serve();

 private:
  static std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(s, 0.0)));
  }

  void enter_waiting() {
    if (in_waiting_) return;
    waiting_pos_ = impl_->waiting.insert(impl_->waiting.end(), weak_from_this());
    in_waiting_ = true;
  }
  void leave_waiting() {
    if (!in_waiting_) return;
    impl_->waiting.erase(waiting_pos_);
    in_waiting_ = false;
  }

  // A deadline for the step now starting; a later step makes it void.
  void arm_timer(std::chrono::steady_clock::time_point deadline) {
    auto phase = ++phase_;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), phase](error_code ec) {
      if (ec || phase != self->phase_) return;
      self->timed_out_ = true;
      error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  void read_head(std::chrono::steady_clock::time_point deadline) {
    if (impl_->stopping) return close();
    enter_waiting();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(impl_->options.header_limit));
    parser_->body_limit(boost::none);  // the size-limit layer decides
    timed_out_ = false;
    arm_timer(deadline);
    read_head_some(phase_);
  }

  // Reads until the whole head is in and parses it in one go, so that the
  // head's own bytes are there to be checked (head_refusal) before the
  // parser's view of them is all that is left.
  void read_head_some(std::uint64_t phase) {
    if (buffer_.size() > 0) {
      error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      if (ec == bhttp::error::need_more) ec = {};
      if (ec || parser_->is_header_done()) {
        head_refused_ = {};
        if (!ec) {
          const auto* bytes = static_cast<const char*>(buffer_.data().data());
          head_refused_ = head_refusal(parser_->get(), std::string_view(bytes, used), local_port_);
        }
        buffer_.consume(used);
        return on_head(ec);
      }
      buffer_.consume(used);
    }
    socket_.async_read_some(buffer_.prepare(16384), [self = shared_from_this(), phase](error_code ec, std::size_t n) {
      if (phase != self->phase_) return;
      self->buffer_.commit(n);
      if (ec) {
        // An end before a whole head is a quiet end.
        if (ec == net::error::eof && self->buffer_.size() > 0) ec = bhttp::error::partial_message;
        return self->on_head(ec);
      }
      self->read_head_some(phase);
    });
  }

  void on_head(error_code ec) {
    ++phase_;
    timer_.cancel();
    leave_waiting();
    if (impl_->stopping || timed_out_) return close();
    if (ec) {
      if (is_quiet_end(ec) || ec == net::error::timed_out) return close();
      return answer_and_close(kBadRequestAnswer);
    }
    if (head_refused_) return answer_and_close(*head_refused_);
    // A request with nothing more to come needs no body slot: however many
    // slow bodies are on their way, it is served.
    const auto length = parser_->content_length();
    body_pending_ = !parser_->is_done() && !(length && buffer_.size() >= *length);
    if (!impl_->take_slot(body_pending_)) return answer_and_close(kBusyAnswer);
    if (!impl_->pool->submit([self = shared_from_this()] { self->serve(); })) {
      release_body_slot();
      impl_->release_slot();
      answer_and_close(kBusyAnswer);
    }
  }

  // What follows an answer on a kept connection.
  enum class Next { Serve, ToLoop, Handled };
  // Pool thread: the next request when its whole head is in within a moment
  // (a client that asks again at once meets the thread that served it, not
  // the loop); its slot is taken. ToLoop leaves the connection to the loop,
  // bytes already read in the buffer; Handled means the loop answers it.
  Next take_next_request();

  // Pool thread, on taking the connection from the loop: the descriptor
  // leaves the loop's event set, where each request arriving while a pool
  // thread serves the connection would wake the loop for nothing; it blocks
  // (the loop makes it non-blocking again when it reads), and a receive
  // waits at most the next-request window, so that the wait for the next
  // request is a single receive. Without the time-out the wait falls back
  // to a poll: a blocking receive must never wait unbounded.
  void take_from_loop() {
    error_code ec;
    fd_ = socket_.release(ec);
    if (ec) fd_ = -1;
    if (fd_ < 0) return;
    if (!window_set_) {
      window_set_ = ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &kNextRequestWindow, sizeof kNextRequestWindow) == 0;
    }
    int off = 0;
    blocking_ = window_set_ && ::ioctl(fd_, FIONBIO, &off) == 0;
  }

  // Pool thread, before the loop or a WebSocket session uses the socket
  // again: the descriptor back in the socket and the loop's event set.
  // False when the socket is closed (it could not be taken back).
  bool rejoin_loop() {
    if (fd_ < 0) return socket_.is_open();
    const int fd = std::exchange(fd_, -1);
    error_code ec;
    socket_.assign(protocol_, fd, ec);
    if (ec) {
      ::close(fd);
      return false;
    }
    return true;
  }

  // The descriptor a pool thread reads and writes.
  int pool_fd() { return fd_ >= 0 ? fd_ : socket_.native_handle(); }

  // Pool thread: what the client sent next within the window, into the
  // buffer; false when nothing came (or the connection ended, which the
  // loop finds as well and closes).
  bool receive_next();

  // After a request of `moved` body bytes in and out: a large one's memory
  // goes back to the system, the read buffer it grew with it.
  void give_back_memory(std::uint64_t moved) {
    if (moved < kTrimAfterBytes) return;
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    qm::return_freed_memory();
  }

  // Once, when the body is in or the request ends.
  void release_body_slot() {
    if (!body_pending_) return;
    body_pending_ = false;
    impl_->release_body_slot();
  }

  void drain() {
    if (lingered_ >= kLingerBytes) return close();
    socket_.async_read_some(buffer_.prepare(16384),
                            [self = shared_from_this(), phase = phase_](error_code ec, std::size_t n) {
                              if (phase != self->phase_ || ec) return self->close();
                              self->lingered_ += n;
                              self->drain();
                            });
  }

  std::shared_ptr<Impl> impl_;  // first: the loop outlives the socket
  tcp::socket socket_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string remote_;
  unsigned short local_port_ = 0;
  std::list<std::weak_ptr<Connection>>::iterator waiting_pos_;
  bool in_waiting_ = false;
  bool timed_out_ = false;
  bool body_pending_ = false;  // holds one of the slots of bodies on their way
  // While a pool thread holds the connection: its descriptor, apart from
  // the socket and the loop (-1 otherwise).
  int fd_ = -1;
  tcp protocol_ = tcp::v4();
  bool window_set_ = false;                       // the receive time-out is the next-request window
  bool blocking_ = false;                         // the held descriptor blocks
  std::optional<std::string_view> head_refused_;  // the answer of a head that is not served
  std::uint64_t phase_ = 0;
  std::size_t lingered_ = 0;
};

void Server::Impl::Connection::serve() {
  take_from_loop();
  for (;;) {
    bool keep = false;
    bool answered_bad = false;
    bool body_done = true;
    std::uint64_t moved = 0;
    try {
      TimedSocket stream(pool_fd(), impl_->options.io_timeout_s);
      try {
        Request request = make_request(*parser_, remote_);
        if (websocket::is_upgrade(parser_->get())) {
          // The session reads and writes the socket itself, blocking.
          if (rejoin_loop()) {
            stream.wait_first();
            impl_->serve_websocket(socket_, stream, *parser_, std::move(request));
          }
          release_body_slot();
          impl_->release_slot();
          error_code ec;
          socket_.close(ec);
          return;
        }
        auto expect = request.header("expect");
        bool expect_continue = expect && header_name_equal(*expect, "100-continue");
        // The body reads through this connection's socket, buffer and parser
        // and is of no use once this request is done: `this` outlives it as
        // they do (and, unlike a weak reference, costs no allocation).
        auto body = std::make_shared<SocketBody>(stream, buffer_, *parser_, expect_continue, impl_->options,
                                                 [this] { release_body_slot(); });
        request.body = body;
        Response response;
        bool disconnected = false;
        try {
          response = impl_->app->handle(request);
        } catch (const ClientDisconnected&) {
          disconnected = true;
        } catch (const std::exception& e) {
          // Only an application without the unhandled-error layer gets here.
          log_failure(std::string("unhandled failure: ") + error_type_name(e) + ": " + e.what());
          response = Response::text("Internal Server Error", 500);
        }
        if (body->malformed()) {
          // Whatever the route made of it, the request was never whole.
          impl_->write_simple(stream, 400, "Bad Request");
          answered_bad = true;
        } else if (body->timed_out()) {
          impl_->write_simple(stream, 408, "Request Timeout");
          answered_bad = true;
        } else if (!disconnected) {
          // An unread body stays in the socket: the connection cannot carry the
          // next request, so it ends after this answer.
          body_done = body->complete();
          // Before the answer goes: a client that asks again at once finds
          // the memory back already. Not before a streamed answer (a bank of
          // hundreds of megabytes): the trim held its first byte back by a
          // twentieth of a second, and the one after the answer gives the
          // memory back before this connection reads its next request.
          moved = body->received() + response.body.size();
          if (!response.stream) give_back_memory(moved);
          keep = impl_->write_response(stream, *parser_, response,
                                       parser_->get().keep_alive() && body_done && !impl_->stopping);
        }
      } catch (const std::bad_alloc&) {
        // The memory ran out for this request outside its route (making it
        // of its head, or its answer's head): while none of its answer is
        // out, the client is told so, and the connection ends as after any
        // final answer. The server goes on with the next request.
        keep = false;
        if (stream.written() == 0) {
          error_code ec;
          net::write(stream, net::buffer(kOutOfMemoryAnswer), ec);
          answered_bad = !ec;
        }
        throw;
      }
    } catch (const std::exception& e) {
      // The line itself may find no memory either: the failure still ends
      // this request alone.
      try {
        log_failure(std::string("connection failed: ") + e.what());
      } catch (const std::exception&) {
      }
    }
    // An answer that ends its connection is whole for the client only once
    // the connection ends: it is told so before the trim below, which after
    // a whole bank's export took some 40 ms.
    if (!keep && moved >= kTrimAfterBytes) ::shutdown(pool_fd(), SHUT_WR);
    // The answer itself is free now: a large one stayed in the allocator's
    // arena after the trim above (tens of MiB after a bank's import).
    if (moved >= kTrimAfterBytes) qm::return_freed_memory();
    release_body_slot();
    impl_->release_slot();
    parser_.reset();
    if (keep) {
      const Next next = take_next_request();
      if (next == Next::Serve) continue;
      if (next == Next::Handled) return;
    }
    auto self = shared_from_this();
    bool handed = false;
    const bool rejoined = rejoin_loop();
    if (rejoined && keep) {
      handed = impl_->to_loop([self] { self->wait_for_request(); });
    } else if (rejoined && (answered_bad || !body_done)) {
      handed = impl_->to_loop([self] { self->linger(); });
    }
    if (!handed) {
      error_code ec;
      socket_.shutdown(tcp::socket::shutdown_send, ec);
      socket_.close(ec);
    }
    return;
  }
}

bool Server::Impl::Connection::receive_next() {
  const int fd = pool_fd();
  auto space = buffer_.prepare(16384);
  ssize_t n = 0;
  if (blocking_) {
    // A request already there is taken at once; otherwise the receive
    // sleeps until one comes or the window passes (EAGAIN). A signal
    // (EINTR) ends the wait early: the loop waits on.
    n = ::recv(fd, space.data(), space.size(), 0);
  } else {
    n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const double window_s = static_cast<double>(kNextRequestWindow.tv_sec) + kNextRequestWindow.tv_usec / 1e6;
      if (!wait_fd(fd, POLLIN, window_s)) return false;
      n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    }
  }
  if (n <= 0) return false;
  buffer_.commit(static_cast<std::size_t>(n));
  return true;
}

Server::Impl::Connection::Next Server::Impl::Connection::take_next_request() {
  if (impl_->stopping) return Next::ToLoop;
  // Only what has arrived: a head that trickles in waits on the loop, which
  // bounds it by its deadline and holds no thread for it.
  if (buffer_.size() == 0 && !receive_next()) return Next::ToLoop;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(impl_->options.header_limit));
  parser_->body_limit(boost::none);
  error_code ec;
  const std::size_t used = parser_->put(buffer_.data(), ec);
  if (ec || !parser_->is_header_done()) {
    // Incomplete or malformed: the loop reads it again from the buffer and
    // answers it as it answers every head.
    parser_.reset();
    return Next::ToLoop;
  }
  const auto refusal = head_refusal(
      parser_->get(), std::string_view(static_cast<const char*>(buffer_.data().data()), used), local_port_);
  buffer_.consume(used);
  auto self = shared_from_this();
  const auto answer = [&](std::string_view text) {
    parser_.reset();
    if (!rejoin_loop() || !impl_->to_loop([self, text] { self->answer_and_close(text); })) {
      error_code ignored;
      socket_.close(ignored);
    }
    return Next::Handled;
  };
  if (refusal) return answer(*refusal);
  const auto length = parser_->content_length();
  body_pending_ = !parser_->is_done() && !(length && buffer_.size() >= *length);
  if (!impl_->take_slot(body_pending_)) {
    body_pending_ = false;
    return answer(kBusyAnswer);
  }
  return Next::Serve;
}

bool Server::Impl::take_slot(bool body_pending) {
  // A count is raised only while it stays under its limit, so two requests
  // never both take the last slot.
  const auto take = [](std::atomic<std::size_t>& count, std::size_t limit) {
    std::size_t now = count.load();
    do {
      if (now >= limit) return false;
    } while (!count.compare_exchange_weak(now, now + 1));
    return true;
  };
  if (body_pending) {
    const std::size_t for_bodies =
        std::max<std::size_t>(1, options.max_connections * std::min<std::size_t>(options.body_slot_quarters, 4) / 4);
    if (!take(bodies_pending, for_bodies)) return false;
  }
  if (take(busy, options.max_connections)) return true;
  if (body_pending) --bodies_pending;
  return false;
}

void Server::Impl::release_body_slot() { --bodies_pending; }

void Server::Impl::release_slot() {
  if (busy.fetch_sub(1) != 1) return;
  // The waiter checks the count under the mutex: taking it here means the
  // waiter either saw zero or is waiting already when the notice comes.
  { std::lock_guard lock(slots_mutex); }
  slots_cv.notify_all();
}

bool Server::Impl::to_loop(std::function<void()> step) {
  std::lock_guard lock(loop_mutex);
  if (!loop_open) return false;
  net::post(ioc, std::move(step));
  return true;
}

void Server::Impl::accept_next() {
  acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
    if (self->stopping || !self->acceptor.is_open()) return;
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory) {
      // Out of descriptors: make room and try again a moment later, rather
      // than spinning on a queue we cannot take from.
      self->drop_oldest_waiting();
      self->accept_retry.expires_after(std::chrono::milliseconds(50));
      self->accept_retry.async_wait([self](error_code wait_ec) {
        if (!wait_ec) self->accept_next();
      });
      return;
    }
    if (!ec) self->on_accepted(std::move(socket));
    self->accept_next();
  });
}

void Server::Impl::on_accepted(tcp::socket socket) {
  if (open.load() >= open_limit && !drop_oldest_waiting()) {
    // Every open connection is busy with a request: answer at once instead
    // of leaving the client in the listen queue.
    error_code ec;
    socket.non_blocking(true, ec);
    ::send(socket.native_handle(), kBusyAnswer.data(), kBusyAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    char sink[4096];
    while (::recv(socket.native_handle(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    socket.close(ec);
    return;
  }
  std::make_shared<Connection>(shared_from_this(), std::move(socket))->start();
}

bool Server::Impl::drop_oldest_waiting() {
  while (!waiting.empty()) {
    auto oldest = waiting.front().lock();
    if (!oldest) {
      waiting.pop_front();
      continue;
    }
    oldest->close();
    return true;
  }
  return false;
}

void Server::Impl::close_all_waiting() {
  while (drop_oldest_waiting()) {
  }
}

Server::Server(std::shared_ptr<const App> app, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->app = std::move(app);
  impl_->options = options;
  impl_->open_limit = std::max<std::size_t>(descriptor_bound(options.max_open_connections), 1);
  const std::size_t keep = options.pool_threads > 0 ? options.pool_threads : 2;
  impl_->pool = std::make_unique<RequestPool>(keep, std::max<std::size_t>(options.max_connections, 1),
                                              options.spare_thread_idle_s);
}

Server::~Server() {
  stop();
  // Give requests a moment to notice; the ones still busy keep their own
  // reference to the server state.
  std::unique_lock lock(impl_->slots_mutex);
  impl_->slots_cv.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->busy == 0; });
}

void Server::listen(const std::string& host, std::uint16_t port) {
  try {
    tcp::endpoint ep(net::ip::make_address(host), port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(net::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(net::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    error_code ec;
    impl_->acceptor.close(ec);
    throw qm::OSError("could not listen on " + host + ":" + std::to_string(port) + ": " + e.code().message(),
                      e.code().value());
  }
}

std::uint16_t Server::port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::run() {
  auto impl = impl_;
  if (!impl->acceptor.is_open()) throw qm::RuntimeError("the server is not listening");
  impl->app->run_startup_hooks();
  impl->accept_next();
  // Returns once stop() has closed the listener and every waiting
  // connection and their last steps have run. A step that fails (an
  // allocation the memory left could not give) costs its own connection,
  // whose state goes with the step; the loop goes on serving the others.
  for (;;) {
    try {
      impl->ioc.run();
      break;
    } catch (...) {
      qm::note_thread_failure("a step of the connection loop", std::current_exception());
    }
  }
  {
    std::lock_guard lock(impl->loop_mutex);
    impl->loop_open = false;
  }
  // Connections handed back just before the loop ended close now.
  impl->ioc.restart();
  impl->ioc.poll();
  error_code ec;
  impl->acceptor.close(ec);
}

void Server::stop() {
  if (impl_->stopping.exchange(true)) return;
  impl_->slots_cv.notify_all();
  // Raw pointer: a step that never runs must not keep the server state alive.
  Impl* impl = impl_.get();
  net::post(impl->ioc, [impl] {
    error_code ec;
    impl->acceptor.close(ec);
    impl->accept_retry.cancel();
    impl->close_all_waiting();
  });
}

std::size_t Server::active_connections() const { return impl_->busy.load(); }

std::size_t Server::open_connections() const { return impl_->open.load(); }

}  // namespace qm::http
