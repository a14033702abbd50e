// The request helpers of http_test_client.hpp, the one place of the test
// helpers that compiles Beast.
#include "http_test_client.hpp"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <random>
#include <thread>

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace qm::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Sends HTTP/1.1 requests to a server on the loopback address, through Beast or as hand-written
// bytes, and returns the answer as plain strings. Each exchange opens its own connection and
// io_context, so calls share nothing but the answer watch. http_request and chunked_upload block
// without a time limit, throw when no answer can be read, and report the answer to the watch.
// http_get_within and raw_exchange are bounded by a timeout and do not report.
tcp::socket connect_loopback(net::io_context& ioc, std::uint16_t port) {
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  return socket;
}

ClientResponse read_response(tcp::socket& socket, bool unlimited_body) {
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Must come before the read. Without it Beast's default limit for response bodies applies and a
  // larger body makes the read throw.
  if (unlimited_body) parser.body_limit(boost::none);
  bhttp::read(socket, buffer, parser);
  ClientResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  // Copied one by one, so repeated headers and their order survive.
  for (const auto& f : parser.get()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = parser.get().body();
  return out;
}

// A null pointer means nobody watches. It is atomic because requests may run on other threads than
// the one that sets it.
std::atomic<AnswerWatch> answer_watch{nullptr};

void watch(std::uint16_t port, const std::string& method, const std::string& target, const ClientResponse& answer) {
  // Loaded once, so the pointer tested is also the one called, even if it is replaced in between.
  if (AnswerWatch w = answer_watch.load(std::memory_order_acquire)) w(port, method, target, answer);
}

}  // namespace

void set_answer_watch(AnswerWatch w) { answer_watch.store(w, std::memory_order_release); }

std::optional<ClientResponse> http_get_within(std::uint16_t port, const std::string& target,
                                              std::chrono::milliseconds timeout) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  // One deadline covers connect, write and read together. A tcp_stream applies it to asynchronous
  // operations only, hence the chain of callbacks instead of blocking calls.
  stream.expires_after(timeout);
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // 256 << 20 is 268435456 bytes, or 256 MiB.
  parser.body_limit(std::uint64_t{256} << 20);
  // Becomes true only at the end of the chain, so a failed connect, a failed write and a timeout
  // all leave it false and give nullopt.
  bool read = false;
  stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](boost::system::error_code ec) {
    if (ec) return;
    bhttp::async_write(stream, req, [&](boost::system::error_code wec, std::size_t) {
      if (wec) return;
      bhttp::async_read(stream, buffer, parser, [&](boost::system::error_code rec, std::size_t) { read = !rec; });
    });
  });
  // Returns once the chain has ended. The callbacks hold references to the locals above, which
  // therefore have to live until here.
  ioc.run();
  if (!read) return std::nullopt;
  ClientResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = parser.get().body();
  return out;
}

bool field_name_equals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

ClientResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                            const HeaderList& headers, const std::string& body, bool set_length) {
  // Declared before the socket so that it is destroyed after it.
  net::io_context ioc;
  auto socket = connect_loopback(ioc, port);
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, "host")) has_host = true;
    // insert keeps repeated names, where set would replace the earlier one.
    req.insert(k, v);
  }
  // A Host given by the caller is left alone, so tests can send their own.
  if (!has_host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = body;
  // Has to follow the body, whose size it reads. With set_length false the body is still sent, but
  // no Content-Length is added.
  if (set_length) req.prepare_payload();
  bhttp::write(socket, req);
  ClientResponse out = read_response(socket, true);
  watch(port, method, target, out);
  return out;
}

// Collects whatever comes back until the server closes or the time is up. A server that keeps the
// connection open costs the full timeout.
std::string raw_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout) {
  net::io_context ioc;
  auto socket = connect_loopback(ioc, port);
  net::write(socket, net::buffer(bytes));
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  // Switched on after the write, which would otherwise be able to fail with would_block halfway.
  // From here a read returns at once and the deadline is checked between reads.
  socket.non_blocking(true);
  while (std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    std::size_t n = socket.read_some(net::buffer(buf), ec);
    if (ec == net::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

// The chunks must not be empty: a size of 0 is the end mark, and the body would end there.
ClientResponse chunked_upload(std::uint16_t port, const std::string& target, const HeaderList& headers,
                              const std::vector<std::string>& chunks) {
  net::io_context ioc;
  auto socket = connect_loopback(ioc, port);
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  net::write(socket, net::buffer(head));
  boost::system::error_code ec;
  for (const auto& c : chunks) {
    char size[32];
    // Chunk sizes are hexadecimal, so 26 bytes are announced as 1a.
    std::snprintf(size, sizeof size, "%zx\r\n", c.size());
    // A write error is kept, not thrown: a server may refuse the upload and close early, and its
    // answer is still read below.
    net::write(socket, net::buffer(std::string(size) + c + "\r\n"), ec);
    if (ec) break;
  }
  if (!ec) net::write(socket, net::buffer(std::string("0\r\n\r\n")), ec);
  ClientResponse out = read_response(socket, false);
  watch(port, "POST", target, out);
  return out;
}

std::string url_encode(const std::string& text) {
  std::string out;
  // unsigned char is needed, as isalnum is undefined for negative values and bytes above 127 would
  // print as more than two digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for the percent sign, two digits and the terminating zero: a space becomes %20. Text
      // in UTF-8 is encoded byte by byte.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Tests a port by binding it. The acceptor closes on return, so the port is free for the caller to
// bind but not reserved.
std::uint16_t free_port() {
  // Kept between calls so that they go on through one sequence; the process id sets parallel test
  // processes apart.
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  // Both ends are included. The range lies below 32768, where Linux by default starts handing out
  // ports for outgoing connections.
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int tries = 0; tries < 200; ++tries) {
    auto port = static_cast<std::uint16_t>(pick(rng));
    net::io_context ioc;
    tcp::acceptor a(ioc);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    if (!ec) a.bind({net::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
  // After 200 misses, port 0 lets the system choose one.
  net::io_context ioc;
  tcp::acceptor a(ioc, {net::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Any connect error counts as no, so it can be polled while a server starts.
bool port_accepts(std::uint16_t port) {
  net::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

}  // namespace qm::testing
