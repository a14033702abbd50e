// An allocation that fails while a connection is served costs that request
// alone: the server goes on, and the next client is answered. A replaced
// operator new refuses one allocation of a chosen size, on the thread that
// is told to, at the step of the connection the test aims at.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "http/http_core.hpp"
#include "http/http_layers.hpp"
#include "http_test_client.hpp"
#include "http_test_server.hpp"

namespace {

// An allocation of a size in [g_refused_from, g_refused_to] is refused once;
// `t_armed` limits it to the thread that armed it (any thread otherwise).
std::atomic<std::size_t> g_refused_from{SIZE_MAX};
std::atomic<std::size_t> g_refused_to{0};
std::atomic<bool> g_any_thread{false};
std::atomic<int> g_refusals{0};
thread_local bool t_armed = false;

void arm(std::size_t from, std::size_t to, bool any_thread) {
  g_any_thread = any_thread;
  t_armed = !any_thread;
  g_refused_to = to;
  g_refused_from = from;
}

void* alloc(std::size_t size) {
  if (size >= g_refused_from.load(std::memory_order_relaxed) && size <= g_refused_to.load() &&
      (t_armed || g_any_thread.load())) {
    // Once: whoever takes the refusal disarms it.
    std::size_t from = g_refused_from.load();
    if (size >= from && g_refused_from.compare_exchange_strong(from, SIZE_MAX)) {
      t_armed = false;
      g_refusals.fetch_add(1);
      throw std::bad_alloc();
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return alloc(size); }
void* operator new[](std::size_t size) { return alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace qm::http {
namespace {

using qm::testing::raw_exchange;
using qm::testing::TestServer;

// A header value of this length is copied into the request as a text of
// one more byte; the answer's own header of this length goes into its head.
constexpr std::size_t kLong = 33'333;

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string get(std::uint16_t port, const std::string& target, const std::string& header = "") {
  return raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: a\r\n" + header + "Connection: close\r\n\r\n");
}

TEST(HttpAllocationFailure, AFailedAllocationCostsOneRequestAndTheServerGoesOn) {
  auto app = std::make_shared<App>();
  app->add_route("GET", "/ok", [](Request&) { return Response::text("ok"); });
  // Its answer carries a long header; the refusal waits for the head that
  // the connection makes of it, after the route is done.
  app->add_route("GET", "/long-head", [](Request&) {
    Response r = Response::text("never sent");
    r.set_header("x-long", std::string(kLong, 'h'));
    arm(kLong + 2, kLong + 1024, false);
    return r;
  });
  // The route's own allocation fails: the unhandled-error layer answers.
  app->add_route("GET", "/big", [](Request&) {
    arm(kLong * 3, kLong * 3, false);
    return Response::text(std::string(kLong * 3 - 1, 'b'));
  });
  app->add_middleware(qm::app::make_unhandled_error_layer());
  TestServer server(app);
  ASSERT_EQ(status_line(get(server.port(), "/ok")), "HTTP/1.1 200 OK");

  struct Case {
    const char* what;
    std::string target, header;
    std::function<void()> before;
    const char* answer;  // its status line
  };
  const std::vector<Case> cases = {
      {"while the request is made of its head", "/ok", "x-long: " + std::string(kLong, 'v') + "\r\n",
       [] { arm(kLong + 1, kLong + 1, true); }, "HTTP/1.1 503 Service Unavailable"},
      {"while the answer's head is made", "/long-head", "", [] {}, "HTTP/1.1 503 Service Unavailable"},
      {"inside the route", "/big", "", [] {}, "HTTP/1.1 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int refusals = g_refusals.load();
    c.before();
    const std::string answer = get(server.port(), c.target, c.header);
    EXPECT_EQ(status_line(answer), c.answer);
    // With the reason, whichever step found no memory.
    EXPECT_NE(answer.find(std::string(qm::app::OUT_OF_MEMORY_DETAIL)), std::string::npos) << answer;
    EXPECT_EQ(g_refusals.load(), refusals + 1);
    g_refused_from = SIZE_MAX;
    // The next client, on a connection of its own, is served.
    EXPECT_EQ(get(server.port(), "/ok").substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(get(server.port(), "/ok", "x-long: " + std::string(kLong, 'v') + "\r\n").substr(0, 15),
              "HTTP/1.1 200 OK");
  }
}

}  // namespace
}  // namespace qm::http
