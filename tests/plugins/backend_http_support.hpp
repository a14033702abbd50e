#pragma once
// What the plug-in route tests that run the real backend share: its
// environment under a scratch folder and JSON requests to it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "../http/http_test_client.hpp"
#include "common/json_text.hpp"

namespace qm::plugins {

struct Answer {
  int status;
  Json body;
};

// The backend's user data, temporary and home folders under `base`, with
// no sign-in asked for.
inline std::map<std::string, std::string> backend_env(const std::filesystem::path& base) {
  return {{"QM_DEV_NO_AUTH", "1"},
          {"QUILLMERE_USER_DATA", (base / "appdata").string()},
          {"TMPDIR", (base / "tmp").string()},
          {"HOME", (base / "home").string()}};
}

inline Answer post_json(std::uint16_t port, const std::string& target, const Json& body) {
  auto r = qm::testing::http_request(port, "POST", target, {{"Content-Type", "application/json"}},
                                     to_json_text(body, JsonStyle::Http));
  return {r.status, parse_json(r.body)};
}

inline Answer get_json(std::uint16_t port, const std::string& target) {
  auto r = qm::testing::http_request(port, "GET", target, {}, "");
  return {r.status, parse_json(r.body)};
}

}  // namespace qm::plugins
