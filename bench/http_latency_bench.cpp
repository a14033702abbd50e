// Request latency of a small JSON route through the whole request-layer
// stack, against the same server with no layers: the difference is what our
// layers cost per request. Each benchmark reports p50 and p99 in
// microseconds over a keep-alive connection on the loopback interface.
//
// With 500 idle keep-alive connections open the same route must answer as
// fast, and the idle connections must cost the process next to nothing
// (target: under 1% of one core, reported as idle_cpu_pct). The reader of
// JSON bodies must take an object of 100,000 keys in well under a second.
//
// Under load, 64 keep-alive clients at once: our server with every layer
// against a bare Beast server in the same process answering the same route
// (the same JSON, no request path of ours): Beast's asynchronous server on a
// thread per processor and its synchronous one with a thread per connection.
// The clients run in a process of their own. Targets: at least 0.75 times
// the faster one's requests per second, p99 at most twice its p99.
//
// The clients of that comparison are this program's own, and they are the
// limit: a stronger client raises the bare servers' figures and not ours,
// so its ratio is no score. The score is wrk's (-t32 -c64, 5 s a run) on the
// real backend process (what a user runs, every layer and route of the
// application) against a bare Beast server with a thread per connection
// giving the same JSON answer in a process of its own (this program again,
// with --bare-server), in alternating rounds, the medians printed. Each
// round also runs wrk with twice the threads on the bare server: the client
// check, which passes while that leaves the bare server's figure as it was.
// Targets: at least 0.85 times the bare server's requests per second, p99 at
// most 1.5 times its p99. A run in which wrk saw an answer other than 2xx is
// not scored. Each run prints a line with the processors' worth the server,
// wrk and the rest of the machine took meanwhile, and how many were idle.
//
// Every row says in its label what it times and prints the load average.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "../tests/http/http_backend_process.hpp"
#include "app/storage/export_progress.hpp"
#include "http/http_core.hpp"
#include "app/storage/http_export.hpp"
#include "http/http_layers.hpp"
#include "backend_bench_env.hpp"
#include "bench_support.hpp"
#include "common/child_spawn.hpp"
#include "common/json_text.hpp"

extern char** environ;

namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

constexpr const char* kToken = "bench-token";

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

std::shared_ptr<qm::http::App> make_app(bool layers) {
  auto app = std::make_shared<qm::http::App>();
  if (layers) {
    qm::app::LayerSettings s;
    s.auth = qm::app::make_auth_state(kToken, false, std::nullopt);
    s.origins = qm::app::cors_origins(5173, 8000);
    qm::app::install_request_layers(*app, s);
  }
  qm::app::register_export_progress_routes(*app);
  return app;
}

// The Host a request to the server on `port` names: the server refuses a
// Host naming a port it does not listen on.
std::string host_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Opens `count` connections that each make one request and then stay idle.
std::vector<tcp::socket> open_idle_connections(net::io_context& ioc, std::uint16_t port, int count) {
  std::vector<tcp::socket> idle;
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/export/progress", 11};
  req.set(bhttp::field::host, host_of(port));
  req.set(bhttp::field::authorization, std::string("Bearer ") + kToken);
  for (int i = 0; i < count; ++i) {
    idle.emplace_back(ioc);
    idle.back().connect({net::ip::make_address("127.0.0.1"), port});
    bhttp::write(idle.back(), req);
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(idle.back(), buffer, res);
  }
  return idle;
}

void run_latency(benchmark::State& state, bool layers, int idle_connections = 0) {
  qm::http::ServerOptions options;
  // The idle connections must outlive the measurement; what they cost does
  // not depend on how long they may idle.
  if (idle_connections > 0) options.idle_timeout_s = 600;
  qm::http::Server server(make_app(layers), options);
  server.listen("127.0.0.1", 0);
  std::thread serving([&] { server.run(); });

  net::io_context ioc;
  std::vector<tcp::socket> idle = open_idle_connections(ioc, server.port(), idle_connections);
  if (idle_connections > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // request threads finish
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu = process_cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["idle_cpu_pct"] = 100.0 * cpu / wall;
  }

  tcp::socket socket(ioc);
  socket.connect({net::ip::make_address("127.0.0.1"), server.port()});
  socket.set_option(tcp::no_delay(true));
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/export/progress", 11};
  req.set(bhttp::field::host, host_of(server.port()));
  req.set(bhttp::field::authorization, std::string("Bearer ") + kToken);
  req.set(bhttp::field::origin, "http://localhost:5173");
  boost::beast::flat_buffer buffer;

  // Warm the connection thread and the caches before timing.
  for (int i = 0; i < 500; ++i) {
    bhttp::write(socket, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
  }

  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bhttp::write(socket, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    auto t1 = std::chrono::steady_clock::now();
    if (res.result_int() != 200) {
      state.SkipWithError("unexpected status");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    benchmark::DoNotOptimize(res);
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
      return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  server.stop();
  serving.join();
}

void BM_JsonRouteThroughAllLayers(benchmark::State& state) { run_latency(state, true); }
void BM_JsonRouteWithoutLayers(benchmark::State& state) { run_latency(state, false); }
void BM_JsonRouteWith500IdleKeepAliveConnections(benchmark::State& state) { run_latency(state, true, 500); }

// A JSON body of 100,000 keys (about 1.6 MB), read as the request reader does.
void BM_ParseObjectOf100000Keys(benchmark::State& state) {
  std::string text = "{";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) text += ", ";
    text += "\"key_" + std::to_string(i) + "\": " + std::to_string(i);
  }
  text += "}";
  for (auto _ : state) {
    qm::Json value = qm::parse_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The resident size of this process, from /proc.
double rss_mib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0 : 0;
}

// An export body of 10,999 regions (about 9.7 MB) that the route reads and
// refuses, as an export past the format's limit is refused, ten times over
// one connection: the memory the request took must go back (target: the
// resident size after each request within 30 MB of before the first).
void BM_RssAfterLargeRefusedBodies(benchmark::State& state) {
  auto app = make_app(true);
  app->add_route("POST", "/bench/export", [](qm::http::Request& request) -> qm::http::Response {
    const qm::Json body = request.json_body();
    throw qm::http::HttpError(422, "too many regions: " + std::to_string(body.at("regions").size()));
  });
  qm::http::Server server(app, {});
  server.listen("127.0.0.1", 0);
  std::thread serving([&] { server.run(); });
  std::string text = "{\"regions\": [";
  for (int i = 0; i < 10999; ++i) {
    if (i > 0) text += ", ";
    text += "{\"id\": \"region_" + std::to_string(i) + "\", \"absolute_path\": \"/samples/some/folder/take_" +
            std::to_string(i) + ".wav\", \"lokey\": " + std::to_string(i % 128) +
            ", \"hikey\": " + std::to_string(i % 128) +
            ", \"lovel\": 1, \"hivel\": 127, \"pitch_keycenter\": 60, \"tune\": 0.0, "
            "\"volume\": 0.0, \"pan\": 0.0, \"loop_mode\": \"no_loop\", \"name\": \"Take " +
            std::to_string(i) +
            "\", \"layer\": 0, \"round_robin\": 0, \"sample_rate\": 48000, \"channels\": 2, "
            "\"trim_start\": 0, \"trim_end\": null, \"loop_start\": null, \"loop_end\": null, \"notes\": \"" +
            std::string(500, 'x') + "\"}";
  }
  text += "]}";
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({net::ip::make_address("127.0.0.1"), server.port()});
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/bench/export", 11};
  req.set(bhttp::field::host, host_of(server.port()));
  req.set(bhttp::field::authorization, std::string("Bearer ") + kToken);
  req.set(bhttp::field::content_type, "application/json");
  req.body() = text;
  req.prepare_payload();
  boost::beast::flat_buffer buffer;
  const double before = rss_mib();
  double worst = 0, after = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      bhttp::write(socket, req);
      bhttp::response<bhttp::string_body> res;
      bhttp::read(socket, buffer, res);
      if (res.result_int() != 422) {
        state.SkipWithError("unexpected status");
        break;
      }
      after = rss_mib();
      worst = std::max(worst, after - before);
    }
  }
  state.counters["body_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["rss_before_MiB"] = before;
  state.counters["rss_after_MiB"] = after;
  state.counters["worst_growth_MB"] = worst * 1.048576;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  server.stop();
  serving.join();
}

// The baseline: Beast's own asynchronous server, one strand per
// connection, the loop on one thread per processor.
class BareBeastServer {
 public:
  BareBeastServer() : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    accept();
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~BareBeastServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    bhttp::response<bhttp::string_body> res;
    void read() {
      req = {};
      bhttp::async_read(socket, buffer, req, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
        if (!ec) self->answer();
      });
    }
    void answer() {
      res = {bhttp::status::ok, req.version()};
      res.set(bhttp::field::content_type, "application/json");
      res.body() = qm::to_json_text(qm::app::export_progress::snapshot(), qm::JsonStyle::Http);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      bhttp::async_write(socket, res, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
        if (!ec) self->read();
      });
    }
  };
  void accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<Session>(std::move(socket))->read();
      accept();
    });
  }
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// Beast's synchronous keep-alive serving of one connection, blocking reads
// and writes, the export progress as JSON to every request.
void serve_bare_connection(tcp::socket& socket) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    bhttp::request<bhttp::string_body> req;
    bhttp::read(socket, buffer, req, ec);
    if (ec) return;
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
    res.set(bhttp::field::content_type, "application/json");
    res.body() = qm::to_json_text(qm::app::export_progress::snapshot(), qm::JsonStyle::Http);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    bhttp::write(socket, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

// The other baseline: Beast's synchronous server, a thread per connection
// with blocking reads and writes.
class BareBeastSyncServer {
 public:
  BareBeastSyncServer() : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    accepting_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(ioc_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        socket.set_option(tcp::no_delay(true), ec);
        auto shared = std::make_shared<tcp::socket>(std::move(socket));
        std::lock_guard lock(mutex_);
        sockets_.push_back(shared);
        sessions_.emplace_back([shared] { serve_bare_connection(*shared); });
      }
    });
  }
  ~BareBeastSyncServer() {
    stopping_ = true;
    boost::system::error_code ec;
    {
      // Wakes the accepting thread.
      tcp::socket poke(ioc_);
      poke.connect(acceptor_.local_endpoint(), ec);
    }
    accepting_.join();
    std::lock_guard lock(mutex_);
    for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
    for (auto& t : sessions_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> sessions_;
};

// Requests each client makes before the measured span.
constexpr int kWarmUpExchanges = 200;

struct LoadFigures {
  double requests_per_s = 0;
  double requests = 0;
  double p50_us = 0;
  double p99_us = 0;
  // The serving process's CPU time (user and system) per request: on a
  // loaded machine, where requests per second follow what other programs
  // leave of the processors, what the server spends on each stays its own.
  double server_cpu_us_per_request = 0;
  bool failed = false;
};

// `clients` keep-alive connections, each on a thread of its own, asking the
// route in turn for `seconds` after a warm-up.
LoadFigures drive(std::uint16_t port, int clients, double seconds) {
  std::vector<std::vector<double>> micros(static_cast<std::size_t>(clients));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::chrono::steady_clock::time_point end;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      net::io_context ioc;
      tcp::socket socket(ioc);
      boost::system::error_code ec;
      socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
      bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/export/progress", 11};
      req.set(bhttp::field::host, host_of(port));
      req.set(bhttp::field::authorization, std::string("Bearer ") + kToken);
      req.set(bhttp::field::origin, "http://localhost:5173");
      boost::beast::flat_buffer buffer;
      auto exchange = [&] {
        bhttp::write(socket, req, ec);
        if (ec) return false;
        bhttp::response<bhttp::string_body> res;
        bhttp::read(socket, buffer, res, ec);
        return !ec && res.result_int() == 200;
      };
      bool ok = !ec;
      for (int i = 0; ok && i < kWarmUpExchanges; ++i) ok = exchange();
      ++ready;
      while (!go) std::this_thread::yield();
      auto& mine = micros[static_cast<std::size_t>(c)];
      mine.reserve(1 << 18);
      while (ok) {
        auto t0 = std::chrono::steady_clock::now();
        if (t0 >= end) break;
        ok = exchange();
        mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
      if (!ok) failed = true;
      socket.close(ec);
    });
  }
  while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto t0 = std::chrono::steady_clock::now();
  end = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<double> all;
  for (auto& m : micros) all.insert(all.end(), m.begin(), m.end());
  LoadFigures f;
  f.failed = failed;
  f.requests = static_cast<double>(all.size());
  f.requests_per_s = f.requests / wall;
  f.p50_us = qm::bench::percentile(all, 0.50);
  f.p99_us = qm::bench::percentile(all, 0.99);
  return f;
}

// drive() in a process of its own (this program again, with --drive), so
// that the clients' threads, allocations and locks are not the server's and
// the figures are those of a server driven from outside, as by wrk.
LoadFigures drive_from_child(std::uint16_t port, int clients, double seconds) {
  LoadFigures f;
  f.failed = true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return f;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv = {self, "--drive", std::to_string(port), std::to_string(clients),
                                   std::to_string(seconds)};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::fflush(stdout);
  const double cpu0 = process_cpu_seconds();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string text;
  if (pid > 0) {
    char chunk[256];
    for (;;) {
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int failed = 1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        std::sscanf(text.c_str(), "%lf %lf %lf %lf %d", &f.requests_per_s, &f.requests, &f.p50_us, &f.p99_us,
                    &failed) == 5)
      f.failed = failed != 0;
    // The warm-up's requests are served in the same span.
    const double served = f.requests + kWarmUpExchanges * clients;
    if (served > 0) f.server_cpu_us_per_request = 1e6 * (process_cpu_seconds() - cpu0) / served;
  }
  ::close(fds[0]);
  return f;
}

void BM_64ClientsAgainstBareBeast(benchmark::State& state) {
  constexpr int kClients = 64;
  constexpr double kSeconds = 3.0;
  LoadFigures bare_async;
  LoadFigures bare_sync;
  LoadFigures ours;
  for (auto _ : state) {
    {
      BareBeastServer server;
      bare_async = drive_from_child(server.port(), kClients, kSeconds);
    }
    {
      BareBeastSyncServer server;
      bare_sync = drive_from_child(server.port(), kClients, kSeconds);
    }
    qm::http::Server server(make_app(true));
    server.listen("127.0.0.1", 0);
    std::thread serving([&] { server.run(); });
    ours = drive_from_child(server.port(), kClients, kSeconds);
    server.stop();
    serving.join();
  }
  if (bare_async.failed || bare_sync.failed || ours.failed) state.SkipWithError("a request failed");
  // The ratios are taken against the faster of Beast's two servers.
  const LoadFigures& bare = bare_sync.requests_per_s > bare_async.requests_per_s ? bare_sync : bare_async;
  state.counters["bare_async_req_per_s"] = bare_async.requests_per_s;
  state.counters["bare_sync_req_per_s"] = bare_sync.requests_per_s;
  state.counters["ours_req_per_s"] = ours.requests_per_s;
  state.counters["req_per_s_ratio"] = ours.requests_per_s / std::max(bare.requests_per_s, 1.0);
  state.counters["bare_async_p99_us"] = bare_async.p99_us;
  state.counters["bare_sync_p99_us"] = bare_sync.p99_us;
  state.counters["ours_p50_us"] = ours.p50_us;
  state.counters["ours_p99_us"] = ours.p99_us;
  state.counters["p99_ratio"] = ours.p99_us / std::max(bare.p99_us, 1e-9);
  state.counters["bare_sync_cpu_us_per_req"] = bare_sync.server_cpu_us_per_request;
  state.counters["bare_async_cpu_us_per_req"] = bare_async.server_cpu_us_per_request;
  state.counters["ours_cpu_us_per_req"] = ours.server_cpu_us_per_request;
  state.counters["load1"] = load_average();
  state.SetLabel("our server in process, every request layer, vs bare Beast, clients of our own in a child process");
}

// ---------------------------------------------------------------------------
// The backend process against a bare Beast server in a process of its own,
// both driven by wrk.

constexpr int kWrkThreads = 32;
constexpr int kWrkConnections = 64;
constexpr int kWrkSeconds = 5;
constexpr int kWrkRounds = 3;
// The client check passes while wrk with twice the threads raises the bare
// server's figure by less than this share: past it, wrk was the limit.
constexpr double kClientCheckTolerance = 0.10;

// The CPU time of process `pid` so far, in seconds: in its own code and in
// the system's on its behalf.
struct ProcessTimes {
  double user_s = 0, system_s = 0;
  double total() const { return user_s + system_s; }
};
ProcessTimes process_times_of(pid_t pid) {
  ProcessTimes t;
  FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return t;
  char text[2048] = {0};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  const char* after = std::strrchr(text, ')');
  if (after == nullptr || n == 0) return t;
  unsigned long utime = 0, stime = 0;
  // Fields after the name: state, then 10 numbers before utime and stime.
  if (std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return t;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  t.user_s = static_cast<double>(utime) / tick;
  t.system_s = static_cast<double>(stime) / tick;
  return t;
}

// The machine's busy and idle processor time so far (all cores), in seconds,
// from the first line of /proc/stat.
struct MachineTimes {
  double busy_s = 0, idle_s = 0;
};
MachineTimes machine_times() {
  MachineTimes t;
  FILE* stat = std::fopen("/proc/stat", "r");
  if (stat == nullptr) return t;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  const int n = std::fscanf(stat, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle, &iowait,
                            &irq, &softirq, &steal);
  std::fclose(stat);
  if (n != 8) return t;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  t.busy_s = static_cast<double>(user + nice + system + irq + softirq + steal) / tick;
  t.idle_s = static_cast<double>(idle + iowait) / tick;
  return t;
}

// A program of ours, started with a parent-death signal so that it cannot
// outlive this one however this one ends: its output comes through a pipe;
// it is killed (if still running) and reaped when this object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, bool search_path = false) : argv_(std::move(argv)) {
    int out[2], in[2];
    qm::make_cloexec_pipe(out);
    try {
      qm::make_cloexec_pipe(in);
    } catch (...) {
      ::close(out[0]);
      ::close(out[1]);
      throw;
    }
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    qm::ChildPlan plan;
    plan.argv = args.data();
    plan.envp = environ;
    plan.stdio[0] = in[0];
    plan.stdio[1] = out[1];
    plan.stdio[2] = out[1];
    plan.search_path = search_path;
    plan.death_signal = SIGKILL;
    try {
      pid_ = qm::spawn_child(plan, argv_[0]);
    } catch (...) {
      for (int fd : {out[0], out[1], in[0], in[1]}) ::close(fd);
      throw;
    }
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // One line of its output, waiting until `deadline`; nullopt at the end of
  // its output or past the deadline.
  std::optional<std::string> line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string text = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return text;
      }
      if (!read_some(deadline)) return std::nullopt;
    }
  }

  // Everything it writes until it closes its output, at most until
  // `deadline` (after which it is killed); then its exit status (-1 when it
  // did not exit by itself) and its own CPU time.
  std::string rest(std::chrono::steady_clock::time_point deadline, int& status, double& cpu_s) {
    while (read_some(deadline)) {
    }
    if (std::chrono::steady_clock::now() >= deadline) ::kill(pid_, SIGKILL);
    std::string text = std::move(pending_);
    pending_.clear();
    const int raw = reap(&cpu_s);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return text;
  }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }
  int reap(double* cpu_s = nullptr) {
    int status = 0;
    rusage usage{};
    while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (cpu_s != nullptr)
      *cpu_s = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;
    return status;
  }

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  bool reaped_ = false;
  std::string pending_;
};

// The bare server in a process of its own: this program again, which
// prints its port and serves until its standard input closes.
class BareServerProcess {
 public:
  BareServerProcess() : child_({std::filesystem::read_symlink("/proc/self/exe").string(), "--bare-server"}) {
    const auto text = child_.line(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    port_ = text ? static_cast<std::uint16_t>(std::atoi(text->c_str())) : 0;
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }

 private:
  Child child_;
  std::uint16_t port_ = 0;
};

// One wrk run: requests per second, p50 and p99 in microseconds, the
// serving process's CPU time per request, wrk's own CPU time, and how busy
// the rest of the machine was meanwhile (processors' worth, all programs
// but the server and wrk). `refused`: wrk saw answers other than 2xx or
// 3xx, socket errors, or no answer at all, or did not end in time.
struct WrkFigures {
  double requests_per_s = 0, p50_us = 0, p99_us = 0, cpu_us_per_request = 0, user_us_per_request = 0;
  double wrk_cores = 0, server_cores = 0, others_cores = 0, idle_cores = 0;
  bool refused = true;
  std::string why;
};

double wrk_duration_us(const std::string& text) {
  double v = 0;
  char unit[8] = {0};
  if (std::sscanf(text.c_str(), "%lf%7s", &v, unit) != 2) return 0;
  const std::string u(unit);
  return u == "us" ? v : u == "ms" ? v * 1e3 : u == "s" ? v * 1e6 : 0;
}

// wrk's report read into `f`; false when it is not whole.
bool read_wrk_report(const std::string& text, WrkFigures& f, std::size_t& total) {
  total = 0;
  bool rate = false;
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    char what[64] = {0}, value[32] = {0};
    std::size_t count = 0;
    char tail[16] = {0};
    if (std::sscanf(line.c_str(), " %63[0-9]%% %31s", what, value) == 2) {
      if (std::strcmp(what, "50") == 0) f.p50_us = wrk_duration_us(value);
      if (std::strcmp(what, "99") == 0) f.p99_us = wrk_duration_us(value);
    } else if (std::sscanf(line.c_str(), " Requests/sec: %lf", &f.requests_per_s) == 1) {
      rate = true;
    } else if (std::sscanf(line.c_str(), " %zu requests %15s", &count, tail) == 2 && std::strcmp(tail, "in") == 0) {
      total = count;
    }
  }
  return rate && total > 0 && f.p99_us > 0;
}

WrkFigures run_wrk(std::uint16_t port, pid_t server, int threads) {
  WrkFigures f;
  const ProcessTimes cpu0 = process_times_of(server);
  const MachineTimes m0 = machine_times();
  const auto t0 = std::chrono::steady_clock::now();
  int status = -1;
  double wrk_cpu = 0;
  std::string text;
  {
    Child wrk({"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(kWrkConnections),
               "-d" + std::to_string(kWrkSeconds) + "s", "--timeout", "2s", "--latency", "-H",
               std::string("Authorization: Bearer ") + kToken, "-H", "Origin: http://localhost:5173",
               "http://127.0.0.1:" + std::to_string(port) + "/api/export/progress"},
              true);
    text = wrk.rest(t0 + std::chrono::seconds(kWrkSeconds + 15), status, wrk_cpu);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const ProcessTimes cpu1 = process_times_of(server);
  const double cpu = cpu1.total() - cpu0.total();
  const MachineTimes m1 = machine_times();
  f.wrk_cores = wrk_cpu / wall;
  f.server_cores = cpu / wall;
  f.others_cores = std::max(0.0, (m1.busy_s - m0.busy_s - cpu - wrk_cpu) / wall);
  f.idle_cores = (m1.idle_s - m0.idle_s) / wall;
  std::size_t total = 0;
  if (status != 0) {
    f.why = "wrk ended with status " + std::to_string(status) + ": " + text;
  } else if (!read_wrk_report(text, f, total)) {
    f.why = "wrk's report is not whole: " + text;
  } else if (text.find("Non-2xx or 3xx responses") != std::string::npos ||
             text.find("Socket errors") != std::string::npos) {
    f.why = "wrk saw failed requests: " + text;
  } else {
    f.refused = false;
    f.cpu_us_per_request = 1e6 * cpu / static_cast<double>(total);
    f.user_us_per_request = 1e6 * (cpu1.user_s - cpu0.user_s) / static_cast<double>(total);
  }
  return f;
}

bool wrk_installed() { return std::system("command -v wrk >/dev/null 2>&1") == 0; }

double median_of(const std::vector<WrkFigures>& runs, double WrkFigures::*field) {
  std::vector<double> v;
  for (const WrkFigures& f : runs) v.push_back(f.*field);
  return qm::bench::percentile(v, 0.5);
}

void print_run(int round, const char* who, int threads, const WrkFigures& f) {
  std::fprintf(stderr,
               "round %d %-7s wrk -t%d -c%d: %9.0f req/s  p50 %6.1f us  p99 %6.1f us  server %.2f us CPU/req "
               "(%.2f in its own code, %.1f cores)  wrk %.1f cores  others %.1f cores  idle %.1f cores\n",
               round, who, threads, kWrkConnections, f.requests_per_s, f.p50_us, f.p99_us, f.cpu_us_per_request,
               f.user_us_per_request, f.server_cores, f.wrk_cores, f.others_cores, f.idle_cores);
}

// wrk -t32 -c64 for 5 s on GET /api/export/progress of the backend process
// (every layer and route of the application, as a user runs it) and of a
// bare Beast server with a thread per connection giving the same JSON
// answer, each in a process of its own, in alternating order over three
// rounds; each round also drives the bare server with wrk's threads doubled,
// the client check: while that leaves the bare server's figure as it was,
// wrk is not the limit and the ratios count. Targets: at least 0.85 times
// the bare server's requests per second, p99 at most 1.5 times its p99. A
// run in which wrk saw a failed request is not scored.
void BM_WrkBackendProcessAgainstBareBeastProcess(benchmark::State& state) {
  if (!wrk_installed()) {
    state.SkipWithError("wrk is not installed (the Debian package wrk)");
    return;
  }
  std::vector<WrkFigures> backend_runs, bare_runs, check_runs;
  qm::bench::BackendBenchEnv env("qm_http_wrk_bench", kToken);
  const pid_t backend_pid = env.backend->pid();
  BareServerProcess bare;
  if (bare.port() == 0) {
    state.SkipWithError("the bare server did not start");
    return;
  }
  std::string refusal;
  for (auto _ : state) {
    for (int round = 1; round <= kWrkRounds && refusal.empty(); ++round) {
      const auto backend_run = [&] {
        backend_runs.push_back(run_wrk(env.backend->port(), backend_pid, kWrkThreads));
        print_run(round, "backend", kWrkThreads, backend_runs.back());
      };
      const auto bare_run = [&] {
        bare_runs.push_back(run_wrk(bare.port(), bare.pid(), kWrkThreads));
        print_run(round, "bare", kWrkThreads, bare_runs.back());
        check_runs.push_back(run_wrk(bare.port(), bare.pid(), 2 * kWrkThreads));
        print_run(round, "bare", 2 * kWrkThreads, check_runs.back());
      };
      qm::bench::in_turn(round % 2 == 1, bare_run, backend_run);
      for (const auto* runs : {&backend_runs, &bare_runs, &check_runs})
        if (runs->back().refused && refusal.empty()) refusal = runs->back().why;
    }
  }
  if (!refusal.empty()) {
    state.SkipWithError(("not scored: " + refusal).c_str());
    return;
  }
  const double bare_rps = median_of(bare_runs, &WrkFigures::requests_per_s);
  const double bare_p99 = median_of(bare_runs, &WrkFigures::p99_us);
  const double check_rps = median_of(check_runs, &WrkFigures::requests_per_s);
  const double backend_rps = median_of(backend_runs, &WrkFigures::requests_per_s);
  const double backend_p99 = median_of(backend_runs, &WrkFigures::p99_us);
  const double client_check = check_rps / std::max(bare_rps, 1.0);
  const bool client_limit = client_check > 1.0 + kClientCheckTolerance;
  const double rps_ratio = backend_rps / std::max(bare_rps, 1.0);
  const double p99_ratio = backend_p99 / std::max(bare_p99, 1e-9);
  state.counters["bare_req_per_s"] = bare_rps;
  state.counters["bare_p50_us"] = median_of(bare_runs, &WrkFigures::p50_us);
  state.counters["bare_p99_us"] = bare_p99;
  state.counters["bare_cpu_us_per_req"] = median_of(bare_runs, &WrkFigures::cpu_us_per_request);
  state.counters["bare_user_us_per_req"] = median_of(bare_runs, &WrkFigures::user_us_per_request);
  state.counters["bare_2x_threads_req_per_s"] = check_rps;
  state.counters["client_check_ratio"] = client_check;
  state.counters["backend_req_per_s"] = backend_rps;
  state.counters["backend_p50_us"] = median_of(backend_runs, &WrkFigures::p50_us);
  state.counters["backend_p99_us"] = backend_p99;
  state.counters["backend_cpu_us_per_req"] = median_of(backend_runs, &WrkFigures::cpu_us_per_request);
  state.counters["backend_user_us_per_req"] = median_of(backend_runs, &WrkFigures::user_us_per_request);
  state.counters["req_per_s_ratio"] = rps_ratio;
  state.counters["p99_ratio"] = p99_ratio;
  std::vector<WrkFigures> all = backend_runs;
  all.insert(all.end(), bare_runs.begin(), bare_runs.end());
  state.counters["others_cores"] = median_of(all, &WrkFigures::others_cores);
  state.counters["idle_cores"] = median_of(all, &WrkFigures::idle_cores);
  state.counters["load1"] = load_average();
  char label[512];
  std::snprintf(label, sizeof label,
                "wrk -t%d -c%d, backend process vs bare Beast thread-per-connection process, medians of %d "
                "alternating rounds; client check (wrk -t%d): bare x%.2f, %s; req/s x%.2f (target >= 0.85) %s, "
                "p99 x%.2f (target <= 1.5) %s",
                kWrkThreads, kWrkConnections, kWrkRounds, 2 * kWrkThreads, client_check,
                client_limit ? "WRK IS THE LIMIT, ratios do not count" : "wrk is not the limit", rps_ratio,
                rps_ratio >= 0.85 ? "met" : "MISSED", p99_ratio, p99_ratio <= 1.5 ? "met" : "MISSED");
  state.SetLabel(label);
}

BENCHMARK(BM_WrkBackendProcessAgainstBareBeastProcess)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_64ClientsAgainstBareBeast)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonRouteWithoutLayers)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_JsonRouteThroughAllLayers)->UseRealTime()->MinTime(2.0);
// One run: the idle connections and the CPU measurement are set up once.
BENCHMARK(BM_JsonRouteWith500IdleKeepAliveConnections)->UseRealTime()->Iterations(20000);
BENCHMARK(BM_ParseObjectOf100000Keys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RssAfterLargeRefusedBodies)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The bare server of the wrk comparison, as a program of its own: Beast's
// synchronous server, a thread per connection, the same JSON answer. Its
// port on the first line of its output; it serves until its standard input
// closes (its parent ended it or is gone).
int serve_bare() {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  std::thread([&] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      std::thread([s = std::move(socket)]() mutable { serve_bare_connection(s); }).detach();
    }
  }).detach();
  for (char sink[64];;) {
    const ssize_t n = ::read(STDIN_FILENO, sink, sizeof sink);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  // The connection threads may be in the middle of a request: no teardown.
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--bare-server") == 0) return serve_bare();
  // The load side of the 64-client comparison: its figures on one line.
  if (argc == 5 && std::strcmp(argv[1], "--drive") == 0) {
    const LoadFigures f = drive(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atof(argv[4]));
    std::printf("%.3f %.0f %.3f %.3f %d\n", f.requests_per_s, f.requests, f.p50_us, f.p99_us, f.failed ? 1 : 0);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
