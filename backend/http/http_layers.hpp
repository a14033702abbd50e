#pragma once
// The request layers that guard every request: CORS, the unhandled-error
// catcher, the bearer-token gate, the trusted-host check and the request-size
// limit, and the token helpers that the live-input WebSocket shares.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_core.hpp"

namespace qm::app {

// The token state, fixed once at start.
struct AuthState {
  std::string internal_token;  // trimmed; empty when none
  bool dev_no_auth = false;
  bool auth_enforced = false;  // true exactly when the token is not empty
};

// Fixes the token state from the token, the build form and QM_DEV_NO_AUTH.
// RuntimeError with the system's refusal messages when the backend must not
// start (packaged build without token; development run without token and
// without QM_DEV_NO_AUTH == "1").
AuthState make_auth_state(std::string internal_token, bool frozen, std::optional<std::string> dev_no_auth_env);

// The token of a bearer credential, or "".
std::string bearer_token(std::optional<std::string_view> auth_header);
// Constant-time comparison with the held token; false when none is held.
bool token_ok(const AuthState& auth, std::optional<std::string_view> provided);

inline constexpr std::string_view UNAUTHORIZED_DETAIL = "unauthorized";
// Beside the detail, which callers match as it is: where a person finds the
// token the request lacks.
inline constexpr std::string_view UNAUTHORIZED_HINT =
    "Send the run's token as \"Authorization: Bearer <token>\". scripts/run.sh keeps it in the file run-token of "
    "the application-data folder (~/.local/share/Quillmere2/run-token unless QUILLMERE_USER_DATA or XDG_DATA_HOME "
    "say otherwise), or in run-token-PORT there for a backend it started while another still ran (it prints which); "
    "a token of your own is the QM_INTERNAL_TOKEN the backend was started with.";
inline constexpr std::string_view INVALID_HOST_TEXT = "Invalid host header";
inline constexpr std::string_view DISALLOWED_ORIGIN_TEXT = "Disallowed CORS origin";
inline constexpr std::string_view OUT_OF_MEMORY_DETAIL =
    "The backend ran out of memory for this request; it goes on serving others. Try again once other work has "
    "finished.";

// The allowed origins: six fixed ones, then the front-end and backend ports
// on 127.0.0.1 and localhost when not yet listed.
std::vector<std::string> cors_origins(std::int64_t frontend_port, std::int64_t backend_port);

// Host names the trusted-host check admits, with any port.
std::vector<std::string> trusted_host_names(bool allow_testserver);
// The host name of a Host header of the form host[:digits], without its
// port ("[::1]:8000" -> "[::1]"); "" for any other form.
std::string host_without_port(std::string_view host_header);

// The 413 answer: "Upload is <note> MB — over the <L> MB limit. ...".
http::Response over_limit_response(std::string_view size_note, std::int64_t limit_bytes);

// Strict decimal length (1*DIGIT); nullopt for anything else.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// The layers, each a request layer of the HTTP core.
// The size-limit layer also gives every request its JSON body limit.
http::Middleware make_upload_size_limit_layer(std::int64_t limit_bytes,
                                              std::int64_t json_limit_bytes = http::DEFAULT_JSON_BODY_LIMIT);
http::Middleware make_trusted_host_layer(bool allow_testserver);
http::Middleware make_auth_gate(AuthState auth);
http::Middleware make_unhandled_error_layer();
http::Middleware make_cors_layer(std::vector<std::string> origins);

struct LayerSettings {
  AuthState auth;
  std::int64_t upload_limit_bytes = 1073741824;
  std::int64_t json_limit_bytes = http::DEFAULT_JSON_BODY_LIMIT;
  std::vector<std::string> origins;
  // "testserver" is a host name of test clients only; never in the shipped backend.
  bool allow_testserver = false;
};

// Installs the five layers in registration order (size limit, trusted host,
// token gate, unhandled error, CORS), so that a request meets them in the
// reverse order, and the checks of WebSocket handshakes (trusted host, then
// the origin when the handshake carries one).
void install_request_layers(http::App& app, const LayerSettings& settings);

}  // namespace qm::app
