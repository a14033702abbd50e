// BM_LinuxPickerRoute: POST /api/browse-folder through the route table on a
// keep-alive loopback connection, with a desktop of our own (a Wayland socket
// that accepts) and a fake zenity on PATH that closes its dialog at once, so
// the route runs its whole road (desktop check, dialog start, capture,
// mapping) to a 200 "cancelled" answer; reports p50/p95 in microseconds.
// BM_MacPickerThroughFakeOsascript: mac_picker with a fake osascript on PATH
// that answers at once (process start, capture, mapping); reports p50/p95 in
// milliseconds. Target: p95 under 20 ms (target_met = 1).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "api/desktop/picker_routes.hpp"
#include "platform/pickers/pickers.hpp"
#include "bench_support.hpp"
#include "../tests/runtime/config_support.hpp"

namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

double at(std::vector<double>& v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

// A listening Unix socket at `path`: what the desktop check connects to.
struct FakeWaylandSocket {
  // Stays -1 when any step of the constructor fails, which is how the caller learns of it.
  int fd = -1;
  explicit FakeWaylandSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for a closing zero, which the zeroed address already holds.
    if (path.size() >= sizeof(address.sun_path)) return;
    path.copy(address.sun_path, path.size());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      // Keeps the destructor from closing the descriptor again.
      fd = -1;
    }
  }
  ~FakeWaylandSocket() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice.
  FakeWaylandSocket(const FakeWaylandSocket&) = delete;
  FakeWaylandSocket& operator=(const FakeWaylandSocket&) = delete;
};

void BM_LinuxPickerRoute(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = qm::bench::swept_temp_path("qm_pickers_bench_linux_");
  fs::create_directories(dir);
  // zenity's own exit status for a dialog closed without a choice.
  std::ofstream(dir / "zenity") << "#!/bin/sh\nexit 1\n";
  // Without execute permission the PATH search would pass over the script.
  fs::permissions(dir / "zenity", fs::perms::owner_all);
  const FakeWaylandSocket display((dir / "wayland-bench").string());
  if (display.fd < 0) {
    state.SkipWithError("could not make the fake desktop's socket");
    fs::remove_all(dir);
    return;
  }
  const char* path = std::getenv("PATH");
  // The folder goes first so that the fake hides an installed zenity. All four variables are set
  // before the server thread starts, since changing the environment while another thread reads it
  // is a data race.
  const qm::test::ScopedEnv on_path("PATH", dir.string() + ":" + (path ? path : ""));
  const qm::test::ScopedEnv no_x("DISPLAY", std::nullopt);
  // Wayland looks for a socket of this name inside XDG_RUNTIME_DIR, so it has to match the file
  // name bound above.
  const qm::test::ScopedEnv wayland("WAYLAND_DISPLAY", std::string("wayland-bench"));
  const qm::test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.string());

  auto app = std::make_shared<qm::http::App>();
  qm::api::install_picker_routes();
  qm::app::register_route_table(*app);
  qm::http::Server server(app, {});
  // Port 0 lets the system choose a free port, read back below. Listening before the thread starts
  // means the connect cannot come too early.
  server.listen("127.0.0.1", 0);
  std::thread serving([&] { server.run(); });

  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({net::ip::make_address("127.0.0.1"), server.port()});
  socket.set_option(tcp::no_delay(true));
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/api/browse-folder", 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(server.port()));
  req.set(bhttp::field::content_type, "application/json");
  req.body() = R"({"initial_dir":"~"})";
  // Sets Content-Length from the body, so it has to come after the body is filled.
  req.prepare_payload();
  // Kept across iterations because a read may take in bytes beyond one response, which the next
  // read needs.
  boost::beast::flat_buffer buffer;

  std::vector<double> micros;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bhttp::write(socket, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    // Any other answer means that the route took a different road, and its times would not be
    // comparable.
    if (res.result_int() != 200 || res.body().find("\"cancelled\":true") == std::string::npos) {
      const std::string why = "unexpected answer " + std::to_string(res.result_int()) + ": " + res.body();
      state.SkipWithError(why.c_str());
      // Leaves the loop but not the function, so that the server is still stopped and its thread
      // joined.
      break;
    }
  }
  if (!micros.empty()) {
    state.counters["p50_us"] = at(micros, 0.50);
    state.counters["p95_us"] = at(micros, 0.95);
  }
  // With an error code a failed shutdown does not throw; an exception here would skip the join and
  // end the process.
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  server.stop();
  serving.join();
  fs::remove_all(dir);
}

void BM_MacPickerThroughFakeOsascript(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = qm::bench::swept_temp_path("qm_pickers_bench_");
  fs::create_directories(dir);
  std::ofstream(dir / "osascript") << "#!/bin/sh\nprintf '/Users/me/Samples/\\n'\n";
  fs::permissions(dir / "osascript", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string old_path = path ? path : "";
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  auto runner = qm::pickers::process_dialog_runner();
  const qm::pickers::PickerValues values{"/tmp", "Select", ""};
  std::vector<double> millis;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    qm::Json reply =
        qm::pickers::mac_picker(*runner, qm::pickers::PickerKind::Folder, values, std::chrono::seconds(10));
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // The script prints a trailing slash and a newline; both must be gone from the reply.
    if (reply["path"] != "/Users/me/Samples") {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  if (!millis.empty()) {
    state.counters["p50_ms"] = at(millis, 0.50);
    state.counters["p95_ms"] = at(millis, 0.95);
    state.counters["target_met"] = state.counters["p95_ms"] < 20.0 ? 1 : 0;
  }
  ::setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(dir);
}

}  // namespace

// With 200 samples, nine lie above the p95. Wall time is used because the benchmark thread mostly
// waits for the server thread and the dialog's process.
BENCHMARK(BM_LinuxPickerRoute)->Iterations(200)->UseRealTime();
BENCHMARK(BM_MacPickerThroughFakeOsascript)->Iterations(200)->UseRealTime();
BENCHMARK_MAIN();
