#pragma once
// A small blocking HTTP and WebSocket client for the tests, over Beast.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace qm::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

struct ClientResponse {
  int status = 0;
  // Kept in the order received, repeated names included.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Names match without regard to case, and the first of several equal names wins.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (beast::iequals(k, name)) return v;
    }
    return std::nullopt;
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The socket refers to `ioc`, so the caller must keep that context alive longer than the socket.
inline tcp::socket connect_to(net::io_context& ioc, std::uint16_t port) {
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  return socket;
}

// One request with a Host of 127.0.0.1 unless `headers` names another.
inline ClientResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                                   const HeaderList& headers = {}, const std::string& body = "",
                                   bool set_length = true) {
  net::io_context ioc;
  auto socket = connect_to(ioc, port);
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, "host")) has_host = true;
    // Inserting rather than setting lets a caller send the same field twice.
    req.insert(k, v);
  }
  if (!has_host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = body;
  // With a body this writes Content-Length over one passed in `headers`; `set_length` false leaves
  // the caller's framing as given.
  if (set_length) req.prepare_payload();
  bhttp::write(socket, req);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast's default body limit would otherwise turn a large download into an error.
  parser.body_limit(boost::none);
  bhttp::read(socket, buffer, parser);
  ClientResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = parser.get().body();
  return out;
}

// Sends raw bytes and reads until the server closes (or `timeout` passes).
inline std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  net::io_context ioc;
  auto socket = connect_to(ioc, port);
  net::write(socket, net::buffer(bytes));
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  // Switched only after the blocking write has sent everything. A blocking read on a silent server
  // would never get back to the deadline check.
  socket.non_blocking(true);
  while (std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    std::size_t n = socket.read_some(net::buffer(buf), ec);
    if (ec == net::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // End of stream and a reset both finish the exchange, keeping what arrived before.
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

// A chunked upload written piece by piece; answers the response.
inline ClientResponse chunked_upload(std::uint16_t port, const std::string& target, const HeaderList& headers,
                                     const std::vector<std::string>& chunks) {
  net::io_context ioc;
  auto socket = connect_to(ioc, port);
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  net::write(socket, net::buffer(head));
  boost::system::error_code ec;
  for (const auto& c : chunks) {
    char size[32];
    // The size line is hexadecimal: a piece of 26 bytes is announced as "1a". Pieces must not be
    // empty, since a size of 0 ends the body.
    std::snprintf(size, sizeof size, "%zx\r\n", c.size());
    net::write(socket, net::buffer(std::string(size) + c + "\r\n"), ec);
    // A server may answer and close before the upload is complete, so a failed write stops the
    // sending but the response is still read.
    if (ec) break;
  }
  if (!ec) net::write(socket, net::buffer(std::string("0\r\n\r\n")), ec);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  bhttp::read(socket, buffer, parser);
  ClientResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = parser.get().body();
  return out;
}

struct WsClient {
  // Declared before `ws`, which is built on it and must be destroyed first.
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  int handshake_status = 0;
  std::string accepted_protocol;

  // Connects and upgrades; false when the upgrade is refused
  // (handshake_status then holds the HTTP status).
  bool open(std::uint16_t port, const std::string& target, std::optional<std::string> protocol,
            const HeaderList& extra = {}) {
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // Must be set before the handshake, which runs it on the upgrade request.
    ws.set_option(websocket::stream_base::decorator([protocol, extra](websocket::request_type& req) {
      if (protocol) req.set(bhttp::field::sec_websocket_protocol, *protocol);
      for (const auto& [k, v] : extra) req.set(k, v);
    }));
    websocket::response_type res;
    boost::system::error_code ec;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    // Stored before the error check so a refused upgrade still reports its status.
    handshake_status = static_cast<int>(res.result_int());
    if (ec) return false;
    // Empty when the server selected no subprotocol.
    accepted_protocol = std::string(res[bhttp::field::sec_websocket_protocol]);
    return true;
  }

  // The next message, or nullopt when the server closed.
  std::optional<std::pair<bool, std::string>> read() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (ec) return std::nullopt;
    // The flag is true for a text message and false for a binary one.
    return std::make_pair(ws.got_text(), beast::buffers_to_string(buffer.data()));
  }
};

// `text` percent-encoded for a query value; "/" is kept readable.
inline std::string url_encode(const std::string& text) {
  std::string out;
  // Unsigned, because std::isalnum must not get a negative value and the byte 0xC3 has to print as
  // "%C3", which with its terminator just fills `buf`.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace qm::testing
