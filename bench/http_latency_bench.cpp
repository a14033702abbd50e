// Request latency of a small JSON route through the whole request-layer
// stack, against the same server with no layers: the difference is what our
// layers cost per request. Each benchmark reports p50 and p99 in
// microseconds over a keep-alive connection on the loopback interface.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/export_progress.hpp"
#include "app/http_core.hpp"
#include "app/http_export.hpp"
#include "app/http_layers.hpp"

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

void run_latency(benchmark::State& state, bool layers) {
  qm::http::Server server(make_app(layers));
  server.listen("127.0.0.1", 0);
  std::thread serving([&] { server.run(); });

  net::io_context ioc;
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

BENCHMARK(BM_JsonRouteWithoutLayers)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_JsonRouteThroughAllLayers)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
