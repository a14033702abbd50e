/*
 * Gives tests a fully assembled application and a way to send it requests built in memory. The
 * application enforces authentication with one fixed token, and each request carries that same
 * token as a bearer header, so the two must change together.
 */
#pragma once
// Requests straight into an application object, without a socket.
#include <cstdlib>
#include <memory>
#include <string>

#include "app/app_assembly.hpp"
#include "http/http_core.hpp"
#include "common/json_text.hpp"

namespace qm::app::testing {

inline constexpr const char* TEST_TOKEN = "assembly-token";

inline std::shared_ptr<http::App> assembled_app() {
  // No standby worker or plug-in scan is started by a test.
  ::setenv("QUILLMERE_SKIP_PREWARM", "1", 1);
  ServerSettings settings;
  settings.auth.internal_token = TEST_TOKEN;
  settings.auth.auth_enforced = true;
  return create_app(settings, true);
}

inline http::Response call(const http::App& app, const std::string& method, const std::string& target,
                           const std::string& body = "") {
  http::Request r;
  r.method = method;
  r.target = target;
  // The target is split before the path is decoded, so an encoded question mark stays in the path:
  // "/a%3Fb?x=1" gives path "/a?b" and query "x=1".
  auto q = target.find('?');
  r.path = http::percent_decode(target.substr(0, q));
  r.query_string = q == std::string::npos ? "" : target.substr(q + 1);
  r.headers = {{"Host", "127.0.0.1:8000"}, {"Authorization", std::string("Bearer ") + TEST_TOKEN}};
  if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::make_shared<http::MemoryBody>(body);
  return app.handle(r);
}

inline Json body_json(const http::Response& r) { return qm::parse_json(r.body); }

}  // namespace qm::app::testing
