#pragma once
// A small blocking HTTP client for the tests. Beast stays inside
// http_test_client.cpp, so the many test files that talk to a server compile
// without it; a test that writes raw bytes on a socket or opens a WebSocket
// includes http_test_socket.hpp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::testing {

// ASCII case-insensitive, as HTTP field names compare.
bool field_name_equals(std::string_view a, std::string_view b);

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (field_name_equals(k, name)) return v;
    }
    return std::nullopt;
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request with a Host of 127.0.0.1 unless `headers` names another.
ClientResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                            const HeaderList& headers = {}, const std::string& body = "", bool set_length = true);

// Sends raw bytes and reads until the server closes (or `timeout` passes).
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A chunked upload written piece by piece; answers the response.
ClientResponse chunked_upload(std::uint16_t port, const std::string& target, const HeaderList& headers,
                              const std::vector<std::string>& chunks);

// A port below the kernel's range for outgoing connections, so that no
// client socket of a parallel test takes it between this call and the
// backend's bind; chosen at random so parallel tests rarely meet.
std::uint16_t free_port();

// Whether something accepts connections on 127.0.0.1:`port`.
bool port_accepts(std::uint16_t port);

// `text` percent-encoded for a query value; "/" is kept readable.
std::string url_encode(const std::string& text);

// Sees every answer http_request and chunked_upload read, with the request
// that got it; the test programs hold the backend's answers to its own
// description with it (tests/http/answer_schema_watch.cpp). Called on the
// thread that sent the request, so it must be thread-safe. Set once, before
// any request.
using AnswerWatch = void (*)(std::uint16_t port, const std::string& method, const std::string& target,
                             const ClientResponse& answer);
void set_answer_watch(AnswerWatch watch);

// A GET the watch sends itself: not watched, and given up (nullopt) when
// the connection is refused or fails, or no answer has come by `timeout`
// (a peer or mock that never answers a path it does not know).
std::optional<ClientResponse> http_get_within(std::uint16_t port, const std::string& target,
                                              std::chrono::milliseconds timeout);

}  // namespace qm::testing
