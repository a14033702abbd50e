#pragma once
// Raw sockets and a WebSocket client for the tests that need the wire itself;
// the plain request helpers are in http_test_client.hpp, without Beast.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http_test_client.hpp"

namespace qm::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

inline tcp::socket connect_to(net::io_context& ioc, std::uint16_t port) {
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  return socket;
}

struct WsClient {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  int handshake_status = 0;
  std::string accepted_protocol;

  // Connects and upgrades; false when the upgrade is refused
  // (handshake_status then holds the HTTP status).
  bool open(std::uint16_t port, const std::string& target, std::optional<std::string> protocol,
            const HeaderList& extra = {}) {
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws.set_option(websocket::stream_base::decorator([protocol, extra](websocket::request_type& req) {
      if (protocol) req.set(bhttp::field::sec_websocket_protocol, *protocol);
      for (const auto& [k, v] : extra) req.set(k, v);
    }));
    websocket::response_type res;
    boost::system::error_code ec;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    handshake_status = static_cast<int>(res.result_int());
    if (ec) return false;
    accepted_protocol = std::string(res[bhttp::field::sec_websocket_protocol]);
    return true;
  }

  // The next message, or nullopt when the server closed.
  std::optional<std::pair<bool, std::string>> read() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (ec) return std::nullopt;
    return std::make_pair(ws.got_text(), beast::buffers_to_string(buffer.data()));
  }
};

}  // namespace qm::testing
