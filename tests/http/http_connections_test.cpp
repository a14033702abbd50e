// The HTTP core's connections on a real socket: deadlines for slow heads
// and bodies, kept connections and the threads they hold, the request
// pool, slow peers, the limits on slots and connections, and WebSockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "http/http_core.hpp"
#include "http/http_layers.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "http_test_socket.hpp"
#include "http_test_server.hpp"

namespace qm::app {
namespace {

using qm::testing::http_request;
using qm::testing::TestServer;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// A connection waiting for its next request holds no thread, and the head of
// a request is due as a whole: a client sending a header line now and then
// is cut off at the deadline, on a new connection as on one kept after an
// answer (whose thread waits a moment for the next head and takes its
// first line).
TEST(HttpCore, SlowHeadIsCutAtItsDeadline) {
  auto app = std::make_shared<http::App>();
  app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  http::ServerOptions options;
  options.header_timeout_s = 0.6;
  TestServer server(app, options);
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "after an answer" : "new connection");
    net::io_context ioc;
    auto socket = qm::testing::connect_to(ioc, server.port());
    if (kept) {
      net::write(socket, net::buffer(std::string("GET /n HTTP/1.1\r\nHost: a\r\n\r\n")));
      beast::flat_buffer buffer;
      bhttp::response<bhttp::string_body> first;
      bhttp::read(socket, buffer, first);
      ASSERT_EQ(first.result_int(), 200);
    }
    net::write(socket, net::buffer(std::string("GET /n HTTP/1.1\r\nHost: a\r\n")));
    bool closed = false;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 40 && !closed; ++i) {  // up to 4 s, a line every 100 ms
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      boost::system::error_code ec;
      net::write(socket, net::buffer(std::string("X-Slow: 1\r\n")), ec);
      if (ec) closed = true;
      char c;
      socket.non_blocking(true);
      socket.read_some(net::buffer(&c, 1), ec);
      if (ec && ec != net::error::would_block) closed = true;
    }
    EXPECT_TRUE(closed) << "the slow head was never cut off";
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 2.5);
    EXPECT_EQ(http_request(server.port(), "GET", "/n").status, 200);
  }
}

// One byte at a time, each well within the read timeout: the body as a
// whole is still cut at its deadline and answered 408.
TEST(HttpCore, SlowBodyIsCutAtItsWholeBodyDeadline) {
  auto app = std::make_shared<http::App>();
  app->add_route("POST", "/up",
                 [](http::Request& r) { return http::Response::text(std::to_string(r.read_body().size())); });
  http::ServerOptions options;
  options.body_deadline_floor_s = 0.8;
  options.body_deadline_per_mib_s = 0.0;
  TestServer server(app, options);
  net::io_context ioc;
  auto socket = qm::testing::connect_to(ioc, server.port());
  net::write(socket, net::buffer(std::string("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n")));
  std::string answer;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 50 && answer.empty(); ++i) {  // up to 5 s, a byte every 100 ms
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    boost::system::error_code ec;
    net::write(socket, net::buffer(std::string("x")), ec);
    char buf[256];
    socket.non_blocking(true);
    const std::size_t n = socket.read_some(net::buffer(buf), ec);
    if (!ec) answer.assign(buf, n);
  }
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << "after " << waited << " s: " << answer;
  EXPECT_EQ(http_request(server.port(), "POST", "/up", {}, "abc").body, "3");
}

// Requests waiting for their bodies take at most their share of the slots:
// a complete request is served while they wait, and a further slow one is
// told the server is busy.
TEST(HttpCore, SlowBodiesLeaveSlotsForCompleteRequests) {
  auto app = std::make_shared<http::App>();
  auto entered = std::make_shared<std::atomic<int>>(0);
  app->add_route("POST", "/up", [entered](http::Request& r) {
    ++*entered;
    return http::Response::text(std::to_string(r.read_body().size()));
  });
  app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  http::ServerOptions options;
  options.max_connections = 8;  // 6 of them for bodies on their way
  TestServer server(app, options);
  net::io_context ioc;
  std::vector<tcp::socket> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(qm::testing::connect_to(ioc, server.port()));
    net::write(slow.back(), net::buffer(std::string("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n")));
  }
  for (int i = 0; i < 300 && *entered < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(*entered, 6);
  EXPECT_EQ(http_request(server.port(), "GET", "/n").status, 200);
  // A complete POST is served as well: its body came with its head.
  EXPECT_EQ(http_request(server.port(), "POST", "/up", {}, "abcd").body, "4");
  for (auto& socket : slow) {
    boost::system::error_code ec;
    socket.close(ec);
  }
}

std::size_t thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// 200 connections that each make a request and then idle hold no thread:
// the threads with them open are those once they closed. Spare threads live
// for the whole test, so that the pool's growth (which a busy machine makes
// larger, when the thread that answered is not yet free for the next
// request) is the same on both sides; a thread per connection would be 200.
TEST(HttpCore, IdleKeepAliveConnectionsHoldNoThread) {
  auto app = std::make_shared<http::App>();
  app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  http::ServerOptions options;
  options.pool_threads = 4;
  options.spare_thread_idle_s = 600;
  TestServer server(app, options);
  net::io_context ioc;
  std::vector<tcp::socket> idle;
  const auto request = [](tcp::socket& socket) {
    net::write(socket, net::buffer(std::string("GET /n HTTP/1.1\r\nHost: a\r\n\r\n")));
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    return res.result_int();
  };
  for (int i = 0; i < 200; ++i) {
    idle.push_back(qm::testing::connect_to(ioc, server.port()));
    ASSERT_EQ(request(idle.back()), 200);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t held = thread_count();
  // Each of them still serves its next request.
  for (auto& socket : idle) EXPECT_EQ(request(socket), 200);
  idle.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server sees them close
  const std::size_t freed = thread_count();
  EXPECT_LT(static_cast<long>(held) - static_cast<long>(freed), 100)
      << "threads with 200 idle connections " << held << ", once they closed " << freed;
}

// Requests run on threads the server keeps: one after another on a
// keep-alive connection, most of them find a thread that has served before
// (a thread started per request makes each the first on its own). On a busy
// machine the thread that answered is now and then not yet free for the
// next request, which then starts one: the bound leaves room for that.
TEST(HttpCore, RequestsRunOnKeptPoolThreads) {
  auto app = std::make_shared<http::App>();
  auto reused = std::make_shared<std::atomic<int>>(0);
  app->add_route("GET", "/n", [reused](http::Request&) {
    thread_local int served = 0;
    if (served++ > 0) ++*reused;
    return http::Response::text("n");
  });
  TestServer server(app);
  net::io_context ioc;
  tcp::socket socket = qm::testing::connect_to(ioc, server.port());
  beast::flat_buffer buffer;
  for (int i = 0; i < 100; ++i) {
    net::write(socket, net::buffer(std::string("GET /n HTTP/1.1\r\nHost: a\r\n\r\n")));
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    ASSERT_EQ(res.result_int(), 200);
  }
  EXPECT_GE(*reused, 50);
}

// After an answer on a kept connection, the next head is taken however it
// arrives: at once, in pieces that straddle the moment the serving thread
// waits for it, broken, or with a body behind it.
TEST(HttpCore, KeptConnectionsTakeTheirNextHeadHoweverItArrives) {
  auto app = std::make_shared<http::App>();
  app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  app->add_route("POST", "/up",
                 [](http::Request& r) { return http::Response::text(std::to_string(r.read_body().size())); });
  TestServer server(app);
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // the first at once after the first answer, the rest 30 ms apart
    const char* expected;             // start of the second answer
  };
  const std::vector<Case> cases = {
      {"whole", {"GET /n HTTP/1.1\r\nHost: a\r\n\r\n"}, "HTTP/1.1 200"},
      {"split head", {"GET /n HTTP/1.1\r\nHo", "st: a\r\n", "\r\n"}, "HTTP/1.1 200"},
      {"malformed", {"GET /n HTTP/1.1\r\nBad Header\r\n\r\n"}, "HTTP/1.1 400"},
      {"length twice",
       {"POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab"},
       "HTTP/1.1 400"},
      {"body later", {"POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n", "abc"}, "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net::io_context ioc;
    tcp::socket socket = qm::testing::connect_to(ioc, server.port());
    net::write(socket, net::buffer(std::string("GET /n HTTP/1.1\r\nHost: a\r\n\r\n")));
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> first;
    bhttp::read(socket, buffer, first);
    ASSERT_EQ(first.result_int(), 200);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      net::write(socket, net::buffer(c.pieces[i]));
    }
    bhttp::response<bhttp::string_body> second;
    boost::system::error_code ec;
    bhttp::read(socket, buffer, second, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(second.result_int(), std::stoi(std::string(c.expected).substr(9))) << second;
    if (std::string(c.what) == "body later") {
      EXPECT_EQ(second.body(), "3");
    }
  }
}

// A request thread writes and reads its socket without waiting first, so a
// peer that is slow to take an answer larger than the socket buffers, or to
// send a large body, must still get and give every byte; and after such a
// large request, whose memory the server hands back, the connection goes on.
TEST(HttpCore, LargeBodiesBothWaysToASlowPeerArriveWholeAndTheConnectionGoesOn) {
  auto app = std::make_shared<http::App>();
  app->add_route("POST", "/echo", [](http::Request& r) { return http::Response::text(r.read_body()); });
  app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  TestServer server(app);
  std::string body(6 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919 % 26));
  net::io_context ioc;
  tcp::socket socket = qm::testing::connect_to(ioc, server.port());
  const std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n";
  net::write(socket, net::buffer(head));
  // The body in pieces with pauses, so the server's reads find nothing now
  // and then.
  for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
    net::write(socket, net::buffer(body.data() + at, std::min<std::size_t>(1 << 20, body.size() - at)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Long enough for the answer to fill both socket buffers and the server's
  // writes to find no room.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(body.size() + 1);
  bhttp::read(socket, buffer, parser);
  ASSERT_EQ(parser.get().result_int(), 200);
  EXPECT_TRUE(parser.get().body() == body) << "answer of " << parser.get().body().size() << " bytes";
  net::write(socket, net::buffer(std::string("GET /n HTTP/1.1\r\nHost: a\r\n\r\n")));
  bhttp::response<bhttp::string_body> next;
  bhttp::read(socket, buffer, next);
  EXPECT_EQ(next.result_int(), 200);
  EXPECT_EQ(next.body(), "n");
  // A large body with the next request sent right behind it, in one write:
  // the read buffer that still holds the next request when the body is in
  // is kept, and both are answered.
  const std::string second(2 << 20, 'z');
  net::write(socket, net::buffer("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(second.size()) +
                                 "\r\n\r\n" + second + "GET /n HTTP/1.1\r\nHost: a\r\n\r\n"));
  bhttp::response_parser<bhttp::string_body> echoed;
  echoed.body_limit(second.size() + 1);
  bhttp::read(socket, buffer, echoed);
  ASSERT_EQ(echoed.get().result_int(), 200);
  EXPECT_TRUE(echoed.get().body() == second) << "answer of " << echoed.get().body().size() << " bytes";
  bhttp::response<bhttp::string_body> behind;
  bhttp::read(socket, buffer, behind);
  EXPECT_EQ(behind.result_int(), 200);
  EXPECT_EQ(behind.body(), "n");
}

// A writer that cannot send from a file reads it: the bytes asked for, from
// wherever they start, across the pieces it reads them in; a file that ends
// first, or cannot be read, fails the write rather than pass for it.
TEST(HttpCore, AWriterWithoutFileSendingReadsTheBytesAskedFor) {
  const auto dir = std::filesystem::temp_directory_path() / ("qm_http_read_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "data.bin";
  std::string data((5 << 20) / 2, '\0');  // past two of the pieces it is read in
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
  std::ofstream(path, std::ios::binary) << data;
  struct Collect : http::StreamWriter {
    std::string got;
    void write(std::string_view piece) override { got += piece; }
  };
  const struct {
    std::uint64_t from, length;
  } cases[] = {{0, data.size()}, {12345, (3 << 20) / 2 + 7}, {data.size() - 1, 1}, {77, 0}};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE("from " + std::to_string(c.from) + " length " + std::to_string(c.length));
    Collect out;
    out.write_file(fd, c.from, c.length);
    EXPECT_TRUE(out.got == data.substr(c.from, c.length));
  }
  Collect past;
  EXPECT_THROW(past.write_file(fd, 100, data.size()), qm::RuntimeError);
  ::close(fd);
  const int write_only = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(write_only, 0);
  Collect unreadable;
  EXPECT_THROW(unreadable.write_file(write_only, 0, 10), qm::OSError);
  ::close(write_only);
  std::filesystem::remove_all(dir);
}

// A streamed answer that sends part of an open file: text around it, the
// file's bytes as they are, in a chunked answer (HTTP/1.1) and in one that
// ends with its connection (HTTP/1.0). A file shorter than the bytes asked
// for ends the answer unfinished; a client gone mid-file ends that answer
// only (the file is sent without SIGPIPE reaching this process).
TEST(HttpCore, FileBytesInAStreamedAnswerArriveAsTheyAreOrEndTheAnswerShort) {
  const auto dir = std::filesystem::temp_directory_path() / ("qm_http_stream_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "data.bin";
  std::string data(12 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
  std::ofstream(path, std::ios::binary) << data;
  auto app = std::make_shared<http::App>();
  // /part?from=&length=: "<" + those bytes + ">".
  app->add_route("GET", "/part", [path](http::Request& r) {
    const std::uint64_t from = std::stoull(r.query("from").value_or("0"));
    const std::uint64_t length = std::stoull(r.query("length").value_or("0"));
    return http::Response::streamed("application/octet-stream", [path, from, length](http::StreamWriter& out) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw qm::RuntimeError("no file");
      struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
      } closer{fd};
      out.write("<");
      out.write_file(fd, from, length);
      out.write(">");
    });
  });
  app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  TestServer server(app);

  struct Case {
    std::uint64_t from, length;
    unsigned version;
  } cases[] = {{0, data.size(), 11}, {12345, 3 << 20, 11}, {777, 1, 11}, {0, data.size(), 10}, {99, 0, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE("from " + std::to_string(c.from) + " length " + std::to_string(c.length) + " HTTP/1." +
                 std::to_string(c.version % 10));
    net::io_context ioc;
    tcp::socket socket = qm::testing::connect_to(ioc, server.port());
    bhttp::request<bhttp::empty_body> req{
        bhttp::verb::get, "/part?from=" + std::to_string(c.from) + "&length=" + std::to_string(c.length), c.version};
    req.set(bhttp::field::host, "a");
    bhttp::write(socket, req);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(data.size() + 16);
    bhttp::read(socket, buffer, parser);
    ASSERT_EQ(parser.get().result_int(), 200);
    EXPECT_EQ(parser.get().chunked(), c.version == 11);
    const std::string& body = parser.get().body();
    ASSERT_EQ(body.size(), c.length + 2);
    EXPECT_TRUE(body == "<" + data.substr(c.from, c.length) + ">");
  }

  // Past the file's end: the answer never completes, and the server goes on.
  {
    net::io_context ioc;
    tcp::socket socket = qm::testing::connect_to(ioc, server.port());
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/part?from=100&length=" + std::to_string(data.size()), 11};
    req.set(bhttp::field::host, "a");
    bhttp::write(socket, req);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(data.size() + 16);
    boost::system::error_code ec;
    bhttp::read(socket, buffer, parser, ec);
    EXPECT_TRUE(ec) << "a file cut short passed for a whole answer";
    EXPECT_FALSE(parser.is_done());
  }

  // Gone after the first bytes, by a close, by a reset, and by a close after
  // it ended its own sending (its reset then finds the server's side
  // closing, and the next send raises SIGPIPE, which this program does not
  // ignore): the server goes on.
  enum class Gone { Close, Reset, HalfClosedFirst };
  for (const Gone gone : {Gone::Close, Gone::Reset, Gone::HalfClosedFirst}) {
    net::io_context ioc;
    tcp::socket socket(ioc);
    socket.open(tcp::v4());
    socket.set_option(net::socket_base::receive_buffer_size(16384));
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/part?from=0&length=" + std::to_string(data.size()), 11};
    req.set(bhttp::field::host, "a");
    bhttp::write(socket, req);
    char some[4096];
    std::size_t got = 0;
    while (got < 64 * 1024) got += socket.read_some(net::buffer(some));
    if (gone == Gone::Reset) socket.set_option(net::socket_base::linger(true, 0));
    if (gone == Gone::HalfClosedFirst) socket.shutdown(tcp::socket::shutdown_send);
    socket.close();
  }
  EXPECT_EQ(http_request(server.port(), "GET", "/n").body, "n");
  std::filesystem::remove_all(dir);
}

// An app whose "/block" requests hold their thread until release(), and
// whose "/n" answers at once; `entered` counts the requests inside "/block".
struct GatedApp {
  std::shared_ptr<http::App> app = std::make_shared<http::App>();
  std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<int>> entered = std::make_shared<std::atomic<int>>(0);
  GatedApp() {
    std::shared_future<void> open = gate->get_future().share();
    app->add_route("GET", "/block", [open, count = entered](http::Request&) {
      ++*count;
      open.wait();
      return http::Response::text("done");
    });
    app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  }
  // `n` requests to "/block" on threads of their own, given up to 5 s to
  // be inside it; the caller joins the threads once it has released them.
  std::vector<std::thread> block(std::uint16_t port, int n) const {
    std::vector<std::thread> blocked;
    for (int i = 0; i < n; ++i)
      blocked.emplace_back([port] { EXPECT_EQ(http_request(port, "GET", "/block").status, 200); });
    for (int i = 0; i < 500 && *entered < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return blocked;
  }
  void release() { gate->set_value(); }
};

// Requests that hold their thread (streams, exports) never keep a short one
// waiting: the pool grows past its kept threads, and the extra ones end
// once they have been idle for their time.
TEST(HttpCore, LongRequestsGrowThePoolAndItsSpareThreadsEnd) {
  GatedApp gated;
  http::ServerOptions options;
  options.pool_threads = 2;
  options.spare_thread_idle_s = 0.2;
  TestServer server(gated.app, options);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t before = thread_count();
  std::vector<std::thread> blocked = gated.block(server.port(), 4);
  ASSERT_EQ(*gated.entered, 4);
  EXPECT_EQ(http_request(server.port(), "GET", "/n").status, 200);
  gated.release();
  for (auto& t : blocked) t.join();
  std::size_t now = thread_count();
  for (int i = 0; i < 500 && now > before + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = thread_count();
  }
  EXPECT_LE(now, before + 2) << "threads before " << before << ", after the long requests " << now;
  EXPECT_EQ(http_request(server.port(), "GET", "/n").status, 200);
}

// Holds `n` requests at once in the gated app, then lets them go; `before`
// is the process's thread count from before the burst (the server settled).
void hold_a_burst_of_requests(GatedApp& gated, std::uint16_t port, int n, std::size_t& before) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  before = thread_count();
  std::vector<std::thread> blocked = gated.block(port, n);
  const int entered = *gated.entered;
  gated.release();
  for (auto& t : blocked) t.join();
  ASSERT_EQ(entered, n);
}

// Short requests arriving one after another, each finding an idle thread,
// wake the idle threads in turn: the spare ones end all the same, since the
// pool no longer needs them.
TEST(HttpCore, SpareThreadsEndWhileATrickleOfRequestsGoesOn) {
  GatedApp gated;
  http::ServerOptions options;
  options.pool_threads = 2;
  options.spare_thread_idle_s = 0.3;
  TestServer server(gated.app, options);
  std::size_t before = 0;
  ASSERT_NO_FATAL_FAILURE(hold_a_burst_of_requests(gated, server.port(), 8, before));
  std::size_t now = thread_count();
  for (int i = 0; i < 300 && now > before + 2; ++i) {
    EXPECT_EQ(http_request(server.port(), "GET", "/n").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = thread_count();
  }
  EXPECT_LE(now, before + 2) << "threads before " << before << ", after the long requests " << now;
}

// A burst of sixteen clients (a load of imports and exports) leaves two
// request threads behind by default, however many processors the machine
// has: the rest end once the pool has not needed them for their idle time.
TEST(HttpCore, ABurstLeavesOnlyTheDefaultKeptThreads) {
  GatedApp gated;
  http::ServerOptions options;
  options.spare_thread_idle_s = 0.3;
  TestServer server(gated.app, options);
  std::size_t before = 0;
  ASSERT_NO_FATAL_FAILURE(hold_a_burst_of_requests(gated, server.port(), 16, before));
  std::size_t now = thread_count();
  for (int i = 0; i < 500 && now > before + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = thread_count();
  }
  EXPECT_LE(now, before + 2) << "threads before " << before << ", after the burst " << now;
  EXPECT_EQ(http_request(server.port(), "GET", "/n").status, 200);
}

// All request threads busy: the next request is answered 503 at once, not
// left in the listen queue.
TEST(HttpCore, FullRequestSlotsAnswer503AtOnce) {
  GatedApp gated;
  http::ServerOptions options;
  options.max_connections = 2;
  TestServer server(gated.app, options);
  std::vector<std::thread> blocked = gated.block(server.port(), 2);
  ASSERT_EQ(*gated.entered, 2);
  std::string busy =
      qm::testing::raw_exchange(server.port(), "GET /n HTTP/1.1\r\nHost: a\r\n\r\n", std::chrono::seconds(3));
  EXPECT_EQ(busy.rfind("HTTP/1.1 503", 0), 0u) << busy;
  gated.release();
  for (auto& t : blocked) t.join();
  EXPECT_EQ(http_request(server.port(), "GET", "/n").status, 200);
}

// At the limit of open connections, the oldest one that only waits (here:
// never sent a byte) makes room for the newcomer.
TEST(HttpCore, FullOpenConnectionsDropTheOldestWaitingOne) {
  auto app = std::make_shared<http::App>();
  app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  http::ServerOptions options;
  options.max_open_connections = 3;
  TestServer server(app, options);
  net::io_context ioc;
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(qm::testing::connect_to(ioc, server.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a clear order of age
  }
  EXPECT_EQ(http_request(server.port(), "GET", "/n").status, 200);
  // The server closed the oldest at once (its head would be due only in 10 s).
  auto state = [](tcp::socket& s) {
    char c;
    boost::system::error_code ec;
    s.non_blocking(true);
    s.read_some(net::buffer(&c, 1), ec);
    return ec;
  };
  boost::system::error_code oldest = state(silent.front());
  for (int i = 0; i < 100 && oldest == net::error::would_block; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    oldest = state(silent.front());
  }
  EXPECT_TRUE(oldest == net::error::eof || oldest == net::error::connection_reset) << oldest.message();
  EXPECT_EQ(state(silent.back()), net::error::would_block);  // the youngest still waits
}

// A WebSocket upgrade as the next request of a kept connection, whether it
// comes while the thread that served the first answer still waits for it or
// after the connection went back to the loop: the session's messages, each
// further apart than that wait, go both ways.
TEST(HttpCore, AKeptConnectionUpgradesToAWebSocket) {
  auto app = std::make_shared<http::App>();
  app->add_route("GET", "/n", [](http::Request&) { return http::Response::text("n"); });
  app->add_websocket("/ws/echo", [](http::WebSocket& ws) {
    ws.accept();
    while (auto message = ws.receive(5.0)) ws.send_text("echo " + message->data);
  });
  TestServer server(app);
  for (const int pause_ms : {0, 100}) {
    SCOPED_TRACE("upgrade " + std::to_string(pause_ms) + " ms after the first answer");
    qm::testing::WsClient client;
    auto& socket = client.ws.next_layer();
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    net::write(socket, net::buffer(std::string("GET /n HTTP/1.1\r\nHost: a\r\n\r\n")));
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> first;
    bhttp::read(socket, buffer, first);
    ASSERT_EQ(first.result_int(), 200);
    ASSERT_EQ(buffer.size(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    boost::system::error_code ec;
    client.ws.handshake("127.0.0.1:" + std::to_string(server.port()), "/ws/echo", ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const char* text : {"one", "two", "three"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      client.ws.text(true);
      client.ws.write(net::buffer(std::string(text)), ec);
      ASSERT_FALSE(ec) << ec.message();
      auto echoed = client.read();
      ASSERT_TRUE(echoed.has_value()) << "no echo of " << text;
      EXPECT_EQ(echoed->second, std::string("echo ") + text);
    }
    client.ws.close(boost::beast::websocket::close_code::normal, ec);
  }
}

// A WebSocket client that stops reading: once the socket's buffers are full
// a send waits, and past the send timeout the stream is closed, so the
// route's thread is free again. A client that reads, however slowly each
// message arrives, keeps its stream for longer than the timeout.
TEST(HttpCore, WebSocketSendToAClientThatNeverReadsEndsAfterTheSendTimeout) {
  struct Run {
    std::atomic<bool> ended{false};
    std::atomic<bool> disconnected{false};
    std::atomic<int> sent{0};
    std::atomic<double> seconds{0};
  };
  auto run = std::make_shared<Run>();
  auto app = std::make_shared<http::App>();
  app->add_websocket("/ws/flood", [run](http::WebSocket& ws) {
    ws.accept();
    const std::string block(64 * 1024, 'a');
    const auto start = std::chrono::steady_clock::now();
    try {
      // Bounded: 20 s of sending at most, far past any timeout here.
      while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        ws.send_binary(block.data(), block.size());
        ++run->sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } catch (const http::ClientDisconnected&) {
      run->disconnected = true;
    }
    run->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run->ended = true;
  });
  http::ServerOptions options;
  options.ws_send_timeout_s = 0.5;
  TestServer server(app, options);

  qm::testing::WsClient silent;
  silent.ws.next_layer().open(tcp::v4());
  silent.ws.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
  ASSERT_TRUE(silent.open(server.port(), "/ws/flood", std::nullopt));
  // Filling the socket's buffers takes a loaded machine a while; what ends
  // the route is the send's timeout (the stream is closed under it), not
  // its own 20 s bound.
  for (int i = 0; i < 300 && !run->ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(run->ended) << "the send to a client that never reads still waits after 30 s";
  EXPECT_TRUE(run->disconnected) << "ended by its own bound after " << run->seconds.load() << " s";
  EXPECT_GT(run->sent.load(), 0);

  // A client that reads every message: the stream goes on past the timeout.
  run->ended = false;
  run->sent = 0;
  qm::testing::WsClient reader;
  ASSERT_TRUE(reader.open(server.port(), "/ws/flood", std::nullopt));
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
    ASSERT_TRUE(reader.read()) << "the stream of a reading client was closed";
  }
  EXPECT_FALSE(run->ended);
  boost::system::error_code ec;
  reader.ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  for (int i = 0; i < 100 && !run->ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(run->ended);
}

}  // namespace
}  // namespace qm::app
