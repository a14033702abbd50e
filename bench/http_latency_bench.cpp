// Request latency of a small JSON route through the whole request-layer
// stack, against the same server with no layers: the difference is what our
// layers cost per request. Each benchmark reports p50 and p99 in
// microseconds over a keep-alive connection on the loopback interface.
//
// With 500 idle keep-alive connections open the same route must answer as
// fast, and the idle connections must cost the process next to nothing
// (target: under 1% of one core, reported as idle_cpu_pct). The reader of
// JSON bodies must take an object of 100,000 keys in well under a second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/export_progress.hpp"
#include "app/http_core.hpp"
#include "app/http_export.hpp"
#include "app/http_layers.hpp"
#include "common/json_text.hpp"

namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

constexpr const char* kToken = "bench-token";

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
  req.set(bhttp::field::host, "127.0.0.1:8000");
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
  req.set(bhttp::field::host, "127.0.0.1:8000");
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
    auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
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

BENCHMARK(BM_JsonRouteWithoutLayers)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_JsonRouteThroughAllLayers)->UseRealTime()->MinTime(2.0);
// One run: the idle connections and the CPU measurement are set up once.
BENCHMARK(BM_JsonRouteWith500IdleKeepAliveConnections)->UseRealTime()->Iterations(20000);
BENCHMARK(BM_ParseObjectOf100000Keys)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
