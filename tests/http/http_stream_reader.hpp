#pragma once
// A streamed response read as it comes, for end-to-end tests of the event
// streams: the request goes out at once, the test reads up to a marker, acts,
// and may leave by closing the socket.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "http_test_socket.hpp"
#include "sse_events.hpp"

namespace qm::testing {

class HttpStreamReader {
 public:
  HttpStreamReader(std::uint16_t port, const std::string& token, const std::string& target, const Json& body)
      : socket_(connect_to(ioc_, port)) {
    const std::string text = to_json_text(body, JsonStyle::Protocol);
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                                "\r\n\r\n" + text;
    boost::asio::write(socket_, boost::asio::buffer(request));
  }
  // Reads until `needle` was seen in the raw response; false when the
  // server closed first.
  bool read_until(const std::string& needle) {
    char buf[4096];
    while (seen_.find(needle) == std::string::npos) {
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
      if (ec) return false;
      seen_.append(buf, n);
    }
    return true;
  }
  // One read of what has arrived; false when the server closed.
  bool read_some() {
    char buf[4096];
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
    if (ec) return false;
    seen_.append(buf, n);
    return true;
  }
  // Reads until the last chunk of the response (or the server closed).
  void read_to_end() { read_until("\r\n0\r\n\r\n"); }
  const std::string& seen() const { return seen_; }
  // The body without the headers and the chunk framing.
  std::string body() const {
    std::string out;
    std::size_t at = seen_.find("\r\n\r\n");
    if (at == std::string::npos) return out;
    at += 4;
    while (at < seen_.size()) {
      const std::size_t line_end = seen_.find("\r\n", at);
      if (line_end == std::string::npos) break;
      const std::size_t size = std::stoul(seen_.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      out += seen_.substr(line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    return out;
  }
  std::vector<Json> events() const { return sse_events(body()); }
  void close() { socket_.close(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  std::string seen_;
};

}  // namespace qm::testing
