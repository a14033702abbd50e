#include "http/http_layers.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>

#include "common/thread_guard.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm::app {

namespace {

constexpr std::string_view kExposedHeaders =
    "X-Audio-Channels, X-Audio-Sample-Rate, X-Audio-Frame-Count, X-Audio-Stereo-Diff, X-Audio-Rendered-Path, "
    "X-Audio-Converted, X-Export-Warnings";
constexpr std::string_view kPreflightMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
constexpr std::int64_t kMiB = 1048576;

// The first header of that name, as find_header finds it, without a copy:
// the layers below read it once per request and keep nothing of it.
std::optional<std::string_view> header_view(const http::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (http::header_name_equal(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

bool has_origin(const std::vector<std::string>& origins, std::string_view origin) {
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// The first `count` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  std::u32string cps = qm::utf8_decode(text);
  if (cps.size() <= count) return std::string(text);
  return qm::utf8_encode(std::u32string_view(cps).substr(0, count));
}

// A body source that counts what passes and, past the limit, makes the
// route see the client as gone instead of handing over the chunk.
class CountingBody : public http::BodySource {
 public:
  CountingBody(std::shared_ptr<http::BodySource> inner, std::int64_t limit, std::shared_ptr<bool> too_large)
      : inner_(std::move(inner)), limit_(limit), too_large_(std::move(too_large)) {}

  std::optional<std::string> next_chunk() override {
    if (*too_large_) throw http::ClientDisconnected("request body over the upload limit");
    auto chunk = inner_ ? inner_->next_chunk() : std::nullopt;
    if (!chunk) return chunk;
    received_ += static_cast<std::int64_t>(chunk->size());
    if (received_ > limit_) {
      *too_large_ = true;
      throw http::ClientDisconnected("request body over the upload limit");
    }
    return chunk;
  }
  bool complete() const override { return inner_ ? inner_->complete() : true; }

 private:
  std::shared_ptr<http::BodySource> inner_;
  std::int64_t limit_;
  std::int64_t received_ = 0;
  std::shared_ptr<bool> too_large_;
};

}  // namespace

AuthState make_auth_state(std::string internal_token, bool frozen, std::optional<std::string> dev_no_auth_env) {
  AuthState auth;
  auth.internal_token = qm::strip(internal_token);
  auth.dev_no_auth = !frozen && dev_no_auth_env.has_value() && *dev_no_auth_env == "1";
  if (frozen && auth.internal_token.empty()) {
    throw qm::RuntimeError(
        "QM_INTERNAL_TOKEN is required in a packaged build \xE2\x80\x94 refusing to start an unauthenticated "
        "backend.");
  }
  if (auth.internal_token.empty() && !auth.dev_no_auth) {
    throw qm::RuntimeError(
        "No QM_INTERNAL_TOKEN and QM_DEV_NO_AUTH != 1 \xE2\x80\x94 refusing to serve an unauthenticated backend. "
        "Start it with scripts/run.sh (it makes a token), set QM_INTERNAL_TOKEN to a token of your own, or set "
        "QM_DEV_NO_AUTH=1 for a deliberately open development backend.");
  }
  auth.auth_enforced = !auth.internal_token.empty();
  return auth;
}

std::string bearer_token(std::optional<std::string_view> auth_header) {
  if (!auth_header || auth_header->empty()) return "";
  std::string_view value = *auth_header;
  std::size_t blank = value.find(' ');
  if (blank == std::string_view::npos) return "";
  // The scheme is ASCII: no case mapping of the whole of Unicode per request.
  if (!http::header_name_equal(value.substr(0, blank), "bearer")) return "";
  return qm::strip(value.substr(blank + 1));
}

bool token_ok(const AuthState& auth, std::optional<std::string_view> provided) {
  if (auth.internal_token.empty()) return false;
  return qm::constant_time_equal(provided.value_or(std::string_view{}), auth.internal_token);
}

std::vector<std::string> cors_origins(std::int64_t frontend_port, std::int64_t backend_port) {
  std::vector<std::string> origins = {"http://127.0.0.1:5173", "http://localhost:5173", "http://127.0.0.1:5174",
                                      "http://localhost:5174", "http://127.0.0.1:8000", "http://localhost:8000"};
  for (std::int64_t port : {frontend_port, backend_port}) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
      std::string origin = std::string("http://") + host + ":" + std::to_string(port);
      if (!has_origin(origins, origin)) origins.push_back(std::move(origin));
    }
  }
  return origins;
}

std::vector<std::string> trusted_host_names(bool allow_testserver) {
  std::vector<std::string> hosts = {"127.0.0.1", "localhost", "[::1]"};
  if (allow_testserver) hosts.emplace_back("testserver");
  return hosts;
}

std::string host_without_port(std::string_view host_header) {
  // Only host[:digits]: a bracketed address with anything but a port after
  // it ("[::1]evil.example") names no host we know.
  std::string_view h = host_header;
  std::size_t name_end;
  if (!h.empty() && h.front() == '[') {
    std::size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    name_end = close + 1;
  } else {
    name_end = std::min(h.find(':'), h.size());
  }
  std::string_view rest = h.substr(name_end);
  if (!rest.empty()) {
    std::string_view port = rest.substr(1);
    if (rest.front() != ':' || port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return "";
    }
  }
  return std::string(h.substr(0, name_end));
}

http::Response over_limit_response(std::string_view size_note, std::int64_t limit_bytes) {
  std::string detail = "Upload is ";
  detail += size_note;
  detail += " MB \xE2\x80\x94 over the ";
  detail += http::size_limit_text(limit_bytes, "", "QUILLMERE_UPLOAD_LIMIT", "file");
  return http::Response::json(Json{{"detail", detail}}, 413);
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

http::Middleware make_upload_size_limit_layer(std::int64_t limit_bytes, std::int64_t json_limit_bytes) {
  return [limit_bytes, json_limit_bytes](http::Request& req, const http::Handler& next) -> http::Response {
    req.json_body_limit = json_limit_bytes;
    if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH") return next(req);
    std::optional<std::uint64_t> declared;
    if (auto header = req.header("content-length")) declared = parse_content_length(*header);
    if (declared) {
      // Compare without overflow: a negative limit refuses every length.
      bool over = limit_bytes < 0 || *declared > static_cast<std::uint64_t>(limit_bytes);
      if (over) {
        return over_limit_response(std::to_string(*declared / static_cast<std::uint64_t>(kMiB)), limit_bytes);
      }
      return next(req);
    }
    auto too_large = std::make_shared<bool>(false);
    req.body = std::make_shared<CountingBody>(req.body, limit_bytes, too_large);
    std::string note = "over " + std::to_string(qm::floor_div(limit_bytes, kMiB));
    http::Response answer;
    try {
      answer = next(req);
    } catch (const std::exception&) {
      if (*too_large) return over_limit_response(note, limit_bytes);
      throw;
    }
    if (*too_large) return over_limit_response(note, limit_bytes);
    return answer;
  };
}

namespace {

// The host a request names, or "" when it names none or more than one: a
// proxy on the way may read the second Host header where we read the first.
std::string single_host(const http::Request& req) {
  std::optional<std::string> found;
  for (const auto& [key, value] : req.headers) {
    if (!http::header_name_equal(key, "host")) continue;
    if (found) return "";
    found = value;
  }
  return host_without_port(found.value_or(""));
}

}  // namespace

http::Middleware make_trusted_host_layer(bool allow_testserver) {
  return
      [hosts = trusted_host_names(allow_testserver)](http::Request& req, const http::Handler& next) -> http::Response {
        const std::string host = single_host(req);
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
          return http::Response::text(std::string(INVALID_HOST_TEXT), 400);
        }
        return next(req);
      };
}

namespace {

// The API description and its pages hold no user data, and a browser opens
// them without a way to send the token (the page then fetches the document
// the same way).
bool is_api_description(const http::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  return req.path == "/openapi.json" || req.path == "/docs" || req.path == "/redoc";
}

}  // namespace

http::Middleware make_auth_gate(AuthState auth) {
  return [auth = std::move(auth)](http::Request& req, const http::Handler& next) -> http::Response {
    if (!auth.auth_enforced || req.method == "OPTIONS" || is_api_description(req)) return next(req);
    if (token_ok(auth, bearer_token(header_view(req.headers, "authorization")))) {
      return next(req);
    }
    return http::Response::json(
        Json{{"detail", std::string(UNAUTHORIZED_DETAIL)}, {"hint", std::string(UNAUTHORIZED_HINT)}}, 401);
  };
}

namespace {

// The 500 of a fault of ours: logged with the request's path, answered with
// the failure's type and the start of its text. A full disk is said as such
// (507 with the system's reason), whichever route was writing.
http::Response unhandled_answer(const http::Request& req, const std::exception& e) {
  if (http::fault_status(e) == 507) return http::Response::json(Json{{"detail", std::string(e.what())}}, 507);
  std::string type = http::error_type_name(e);
  // The path as sent (no query, which may carry what the client typed);
  // the message may hold any bytes, so the line is cleaned to UTF-8.
  std::string path = req.target.substr(0, req.target.find('?'));
  qm::log_line(
      "HTTP",
      qm::utf8_sanitize("Unhandled failure in " + req.method + " " + path + " \xE2\x80\x94 " + type + ": " + e.what()),
      qm::LogStream::Err);
  std::string summary = qm::strip(e.what());
  if (summary.empty()) summary = type;
  Json body = Json::object();
  body["detail"] = "Something failed inside the backend: " + first_chars(summary, 300);
  body["error_type"] = type;
  return http::Response::json(body, 500);
}

}  // namespace

http::Middleware make_unhandled_error_layer() {
  return [](http::Request& req, const http::Handler& next) -> http::Response {
    try {
      return next(req);
    } catch (const http::ClientDisconnected&) {
      // Like a cancelled request: nobody waits for an answer.
      throw;
    } catch (const std::bad_alloc&) {
      // What the request asked for was more than memory holds; what it
      // built is freed by now, and the backend goes on.
      // 503: the request may well be sound; the memory was not there for
      // it now. Making the line or the answer may fail as well: then the
      // failure goes on to the server, which ends this request alone.
      qm::run_guarded("logging an allocation failure", [&] {
        std::string path = req.target.substr(0, req.target.find('?'));
        qm::log_line("HTTP", qm::utf8_sanitize("Out of memory in " + req.method + " " + path), qm::LogStream::Err);
      });
      return http::Response::json(Json{{"detail", std::string(OUT_OF_MEMORY_DETAIL)}}, 503);
    } catch (const std::filesystem::filesystem_error& e) {
      // A folder named by the request that lies under a file, may not be
      // written or cannot be named so is the request's mistake; any other
      // file-system failure is ours.
      http::HttpError answer = http::step_failure(e);
      if (answer.status() < 500) return http::Response::json(Json{{"detail", answer.detail()}}, answer.status());
      return unhandled_answer(req, e);
    } catch (const std::exception& e) {
      return unhandled_answer(req, e);
    }
  };
}

http::Middleware make_cors_layer(std::vector<std::string> origins) {
  return [origins = std::move(origins)](http::Request& req, const http::Handler& next) -> http::Response {
    const auto origin = header_view(req.headers, "origin");
    if (!origin) return next(req);
    // After the route the origin is named by its entry in the list: the
    // route may have changed the request's headers, and the entry is the
    // same text without a copy of it per request.
    const auto listed = std::find(origins.begin(), origins.end(), *origin);
    const bool allowed = listed != origins.end();
    if (req.method == "OPTIONS" && req.header("access-control-request-method")) {
      http::Response r = allowed ? http::Response::text("OK", 200)
                                 : http::Response::text(std::string(DISALLOWED_ORIGIN_TEXT), 400);
      r.add_header("vary", "Origin");
      r.add_header("access-control-allow-methods", std::string(kPreflightMethods));
      r.add_header("access-control-max-age", "600");
      r.add_header("access-control-allow-credentials", "true");
      if (auto requested = req.header("access-control-request-headers")) {
        r.add_header("access-control-allow-headers", *requested);
      }
      if (allowed) r.add_header("access-control-allow-origin", *listed);
      return r;
    }
    http::Response r;
    if (!allowed && req.method != "GET" && req.method != "HEAD") {
      // A page of a foreign origin in the user's browser must not drive the
      // backend, whatever the token gate lets through.
      r = http::Response::json(Json{{"detail", std::string(DISALLOWED_ORIGIN_TEXT)}}, 403);
    } else {
      r = next(req);
    }
    // Room for the headers below at once, not a reallocation for each.
    r.headers.reserve(r.headers.size() + 4);
    r.set_header("access-control-allow-credentials", "true");
    r.set_header("access-control-expose-headers", std::string(kExposedHeaders));
    if (allowed) {
      r.set_header("access-control-allow-origin", *listed);
      auto vary = r.header("vary");
      r.set_header("vary", vary && !vary->empty() ? *vary + ", Origin" : std::string("Origin"));
    }
    return r;
  };
}

void install_request_layers(http::App& app, const LayerSettings& settings) {
  app.add_middleware(make_upload_size_limit_layer(settings.upload_limit_bytes, settings.json_limit_bytes));
  app.add_middleware(make_trusted_host_layer(settings.allow_testserver));
  app.add_middleware(make_auth_gate(settings.auth));
  app.add_middleware(make_unhandled_error_layer());
  app.add_middleware(make_cors_layer(settings.origins));

  app.add_websocket_guard([hosts = trusted_host_names(settings.allow_testserver)](
                              const http::Request& req) -> std::optional<http::Response> {
    const std::string host = single_host(req);
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
      return http::Response::text(std::string(INVALID_HOST_TEXT), 400);
    }
    return std::nullopt;
  });
  app.add_websocket_guard([origins = settings.origins](const http::Request& req) -> std::optional<http::Response> {
    auto origin = req.header("origin");
    if (origin && !has_origin(origins, *origin)) {
      return http::Response::text(std::string(DISALLOWED_ORIGIN_TEXT), 403);
    }
    return std::nullopt;
  });
}

}  // namespace qm::app
