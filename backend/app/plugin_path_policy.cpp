/*
 * Judges a plug-in path first by its text, then by whether it exists, then by where it lies once
 * resolved. The refusal function gives a sentence or nullopt, and the requiring function turns
 * that sentence into an HTTP 400 or hands back the resolved path. Forbidden roots are tested
 * before search paths, so a forbidden folder wins even where it lies inside a search folder.
 */
#include "app/plugin_path_policy.hpp"

#include "app/http_core.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> resolved(const fs::path& p) { return fs::path(qm::real_path(p.string())); }

// True when `inner` is `outer` or lies below it (both resolved).
bool inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    // Whole components are compared, not characters, so "/plug/ab" does not count as lying below
    // "/plug/a".
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::vector<fs::path> default_forbidden_plugin_roots(const runtime::OptEnv& env) {
  std::vector<fs::path> roots{fs::path(runtime::app_data_root(env))};
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (!ec) roots.push_back(tmp);
  // A failed lookup leaves tmp empty, which also differs from "/tmp", so "/tmp" is on the list in
  // every case and never twice.
  if (tmp != fs::path("/tmp")) roots.emplace_back("/tmp");
  return roots;
}

std::optional<std::string> plugin_path_refusal(const std::string& path, const PluginPathPolicy& policy) {
  if (qm::strip(path).empty()) return "No plug-in path was given.";
  fs::path p(path);
  if (!p.is_absolute()) return "The plug-in path must be absolute: " + path;
  std::string ext = qm::to_lower(p.extension().string());
  if (ext != ".vst3" && ext != ".component") return "Only .vst3 and .component plug-ins can be loaded: " + path;
  std::error_code ec;
  if (!fs::exists(p, ec)) return "The plug-in is not installed: " + path;
  auto real = resolved(p);
  if (!real) return "The plug-in path cannot be resolved: " + path;
  for (const auto& root : policy.forbidden_roots) {
    auto r = resolved(root);
    if (r && inside(*real, *r)) return "Plug-ins are not loaded from this folder: " + path;
  }
  for (const auto& root : policy.search_paths) {
    auto r = resolved(root);
    // The search folder itself does not match, only something below it.
    if (r && inside(*real, *r) && *real != *r) return std::nullopt;
  }
  return "The plug-in is not inside a plug-in search folder: " + path;
}

std::string require_loadable_plugin_path(const std::string& path, const PluginPathPolicy& policy) {
  if (auto reason = plugin_path_refusal(path, policy)) throw http::HttpError(400, *reason);
  return resolved(fs::path(path))->string();
}

}  // namespace qm::app
