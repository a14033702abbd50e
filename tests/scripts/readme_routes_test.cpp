// The README's list of routes that answer 501 is the list of the route
// table's rows that the built backend leaves without a handler, as the
// backend itself logs it at start: a route made real, or one added, cannot
// leave the README behind. With every route bound, the README has no such
// list at all.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../http/http_backend_process.hpp"
#include "readme_text.hpp"

namespace qm::testing {
namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool is_route(const std::string& text) {
  for (const char* method : {"GET /", "POST /", "DELETE /"}) {
    if (text.rfind(method, 0) == 0) return text.find(' ', std::string(method).size()) == std::string::npos;
  }
  return false;
}

// The indented block of routes after the bullet that names the 501 answer.
std::set<std::string> readme_501_routes(bool& found) {
  std::set<std::string> routes;
  found = false;
  for (const std::string& line : readme_section("## What it does not do (yet)")) {
    if (!found) {
      found = line.find("answer 501 \"Not implemented yet") != std::string::npos;
      continue;
    }
    const std::string text = trimmed(line);
    if (is_route(text)) {
      routes.insert(text);
      continue;
    }
    // Blank lines, and the rest of the bullet's own text before the block.
    if (text.empty() || routes.empty()) continue;
    break;
  }
  return routes;
}

// The routes of the backend's "[ROUTES]" start line.
std::set<std::string> logged_501_routes(const std::string& out) {
  static const std::string marker = "[ROUTES] answering 501 until their handlers are built: ";
  std::set<std::string> routes;
  const auto at = out.find(marker);
  if (at == std::string::npos) return routes;
  const auto end = out.find('\n', at);
  const std::string list = out.substr(at + marker.size(), end - at - marker.size());
  for (std::size_t start = 0; start <= list.size();) {
    const auto comma = list.find(", ", start);
    routes.insert(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  return routes;
}

std::string listed(const std::set<std::string>& routes) {
  std::string out;
  for (const auto& r : routes) out += "\n  " + r;
  return out.empty() ? " none" : out;
}

TEST(Readme, ListsExactlyTheRoutesThatAnswer501) {
  BackendProcess backend({{"QM_INTERNAL_TOKEN", "readme-routes"}}, free_port());
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  // Registered before the server listens, so the line is out by now.
  const std::set<std::string> unbound = logged_501_routes(backend.out());
  bool found = false;
  const std::set<std::string> readme = readme_501_routes(found);
  if (!found) {
    // No bullet: every route must have its handler.
    EXPECT_TRUE(unbound.empty()) << "answer 501 but the README names none:" << listed(unbound);
    return;
  }

  std::set<std::string> missing, stale;
  for (const auto& r : unbound)
    if (!readme.count(r)) missing.insert(r);
  for (const auto& r : readme)
    if (!unbound.count(r)) stale.insert(r);
  EXPECT_TRUE(missing.empty()) << "answer 501 but are not in the README:" << listed(missing);
  EXPECT_TRUE(stale.empty()) << "in the README but have a handler now (or no such route):" << listed(stale);
}

// Every limit the README lists says why, in a clause of its own, so a reader
// can tell a platform's limit from a format's or a development-only route.
TEST(Readme, EveryLimitSaysWhy) {
  std::vector<std::string> bullets;
  for (const std::string& line : readme_section("## What it does not do (yet)")) {
    if (line.rfind("- ", 0) == 0) {
      bullets.push_back(line.substr(2));
    } else if (!bullets.empty() && line.rfind("  ", 0) == 0) {
      bullets.back() += " " + trimmed(line);
    }
  }
  ASSERT_FALSE(bullets.empty());
  for (const std::string& bullet : bullets) {
    EXPECT_NE(bullet.find("because"), std::string::npos) << "a limit without its reason: " << bullet;
  }
}

}  // namespace
}  // namespace qm::testing
