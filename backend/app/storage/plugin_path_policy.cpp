/*
 * Decides whether a plug-in reference may be loaded, answering with a reason for refusal or with
 * nothing. A reference is split into bundle path and class id, checked for form and existence,
 * then judged against the search folders twice: by its text and by where its links lead. The
 * saved-path rule takes its folders through callbacks, and the request rule feeds it from a
 * PluginPathPolicy before adding its own forbidden folders. Callers that go on to load use
 * require_loadable_plugin_path, which hands back the resolved path.
 */
#include "app/storage/plugin_path_policy.hpp"

#include <algorithm>

#include "http/http_core.hpp"
#include "common/paths.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> resolved(const fs::path& p) { return fs::path(qm::real_path(p.string())); }

// True when `inner` is `outer` or lies below it (both resolved).
bool inside(const fs::path& inner, const fs::path& outer) {
  // Compares whole components, not characters, so "/opt/application" is not inside "/opt/app"
  // while "/opt/app/x" is.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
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
  // The system's temporary folder can be set by the environment, so "/tmp" is listed beside a
  // different one. If the lookup failed, tmp is empty and "/tmp" stands in for it.
  if (tmp != fs::path("/tmp")) roots.emplace_back("/tmp");
  return roots;
}

std::pair<std::string, std::string> split_plugin_class(const std::string& path) {
  const auto at = path.rfind(PLUGIN_CLASS_SELECTOR);
  if (at == std::string::npos) return {path, {}};
  return {path.substr(0, at), path.substr(at + std::char_traits<char>::length(PLUGIN_CLASS_SELECTOR))};
}

std::optional<std::string> plugin_class_refusal(const std::string& path) {
  // Separates a reference without a selector, which is fine, from one that ends in "|class=",
  // whose empty id fails the length test below.
  if (path.rfind(PLUGIN_CLASS_SELECTOR) == std::string::npos) return std::nullopt;
  const std::string id = split_plugin_class(path).second;
  if (id.size() != 32 || id.find_first_not_of("0123456789ABCDEF") != std::string::npos)
    return "The plug-in class id must be 32 upper-case hexadecimal digits: " + path;
  return std::nullopt;
}

std::optional<std::string> installed_bundle_refusal(const std::string& reference) {
  if (auto reason = plugin_class_refusal(reference)) return reason;
  const std::string path = split_plugin_class(reference).first;
  if (qm::strip(path).empty()) return "No plug-in path was given.";
  fs::path p(path);
  if (!p.is_absolute()) return "The plug-in path must be absolute: " + path;
  // The extension is that of the last component: "Synth.VST3" passes, but a file within the bundle
  // or a path with a trailing slash is refused.
  std::string ext = qm::to_lower(p.extension().string());
  if (ext != ".vst3" && ext != ".component") return "Only .vst3 and .component plug-ins can be loaded: " + path;
  std::error_code ec;
  // With the error code given, a lookup that fails does not throw and counts as not installed.
  if (!fs::exists(p, ec)) return "The plug-in is not installed: " + path;
  return std::nullopt;
}

std::optional<std::string> plugin_path_refusal(const std::string& reference, const PluginPathPolicy& policy) {
  // Has to come first: the saved-path rule accepts a bundle that has vanished from a search
  // folder, and this check is what refuses it here.
  if (auto reason = installed_bundle_refusal(reference)) return reason;
  const std::string path = split_plugin_class(reference).first;
  // The callbacks refer to the policy without copying it, so the sources must not outlive this
  // call.
  SavedPluginPathSources sources{[&policy] {
                                   std::vector<std::string> roots;
                                   for (const auto& root : policy.search_paths) roots.push_back(root.string());
                                   return roots;
                                 },
                                 [&policy] { return policy.app_data_root.string(); },
                                 [] { return qm::system_temp_dir(); }};
  if (auto reason = saved_plugin_path_refusal(Json(path), true, sources)) return reason;
  auto real = resolved(fs::path(path));
  if (!real) return "The plug-in path cannot be resolved: " + path;
  // Applied after the search folders have accepted the path, so a forbidden folder wins even when
  // it lies within a search folder.
  for (const auto& root : policy.forbidden_roots) {
    auto r = resolved(root);
    if (r && inside(*real, *r)) return "Plug-ins are not loaded from this folder: " + path;
  }
  return std::nullopt;
}

// For comparison only: the folded text may name nothing on a case-sensitive disk, so files are
// opened by the unfolded path.
std::string plugin_path_normal_form(const std::string& path) { return qm::casefold(qm::nfc(qm::abs_path(path))); }

namespace {

// Strictly below: the folder itself is not inside itself.
bool strictly_inside(const std::string& candidate, const std::string& root) {
  return candidate != root && qm::is_within(candidate, root);
}

// No entry at `path` (not even a dangling link), whose folder exists and is
// one of `roots` or lies below one, compared by their resolved forms.
bool moved_away_from_root(const std::string& path, const std::vector<std::string>& roots) {
  // False is no refusal but passes the path on to the ordinary tests, which reject a ".." segment
  // themselves.
  if (path.find("/../") != std::string::npos || path.ends_with("/..")) return false;
  std::error_code ec;
  // Looks at the entry without following it: a dangling link still counts as present and is judged
  // later by its target.
  if (fs::exists(fs::symlink_status(fs::path(path), ec))) return false;
  const fs::path folder = fs::path(qm::abs_path(path)).parent_path();
  // The whole folder may be gone with it (a search folder moved away): a
  // path inside a searched folder is then judged by its text alone.
  if (!fs::is_directory(folder, ec)) return _inside_plugin_root(path, roots);
  // Only the parent can be resolved, as the bundle is gone. For "/vst/Gone.vst3" the parent equals
  // the root "/vst", so equality has to count as inside.
  const std::string real_folder = plugin_path_normal_form(qm::real_path(folder.string()));
  for (const auto& root : roots) {
    if (root.empty()) continue;
    const std::string form = plugin_path_normal_form(qm::real_path(qm::expand_user(root)));
    if (real_folder == form || qm::is_within(real_folder, form)) return true;
  }
  return false;
}

}  // namespace

bool _inside_plugin_root(const std::string& path, const std::vector<std::string>& roots) {
  // Checks the raw segments before normalising, which would fold ".." away: "/vst/../x" is
  // refused, while a name such as "a..b" is not.
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find('/', start);
    if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::string candidate = plugin_path_normal_form(path);
  for (const auto& root : roots) {
    if (root.empty()) continue;
    const std::string base = qm::expand_user(root);
    // A root reached through a link is tried under both names, so a path written either way
    // matches. The candidate itself is not resolved here.
    std::vector<std::string> forms{plugin_path_normal_form(base)};
    forms.push_back(plugin_path_normal_form(qm::real_path(base)));
    for (const auto& form : forms)
      if (strictly_inside(candidate, form)) return true;
  }
  return false;
}

bool _is_audio_unit_path(const std::string& path) {
  auto matches = [](std::string form) {
    // Backslashes are unified and case is lowered first, so "C:\fx\Foo.COMPONENT\Contents" is
    // found by the ".component/" search.
    std::replace(form.begin(), form.end(), '\\', '/');
    form = qm::to_lower(form);
    return (form.size() >= 10 && form.compare(form.size() - 10, 10, ".component") == 0) ||
           form.find(".component/") != std::string::npos;
  };
  return matches(path) || matches(fs::path(path).lexically_normal().generic_string());
}

std::optional<std::string> saved_plugin_path_refusal(const Json& path_value, bool allow_audio_unit,
                                                     const SavedPluginPathSources& sources) {
  if (!path_value.is_string()) return "the saved plug-in path is not a file path";
  if (auto reason = plugin_class_refusal(path_value.get<std::string>())) return reason;
  const std::string path = split_plugin_class(path_value.get<std::string>()).first;
  // Tested before the folders, so an Audio Unit gets this reason wherever it lies.
  if (!allow_audio_unit && _is_audio_unit_path(path)) return std::string(_RESTORE_AUDIO_UNIT);
  std::vector<std::string> roots;
  // A failure to list the folders refuses the path, since without them it cannot be judged.
  try {
    roots = sources.plugin_roots();
  } catch (const std::exception& e) {
    return std::string("the plug-in folders could not be read (") + e.what() + ")";
  }
  // A bundle moved away from a search folder has no real place to judge
  // (the folder tests resolve the path), and nothing the loader could open:
  // the restore names it missing instead.
  if (moved_away_from_root(path, roots)) return std::nullopt;
  if (!_inside_plugin_root(path, roots)) return std::string(_RESTORE_OUTSIDE_ROOTS);
  std::string data_root;
  try {
    data_root = sources.app_data_root();
  } catch (const std::exception& e) {
    return std::string("the Quillmere data folder could not be resolved (") + e.what() + ")";
  }
  // Comes after the search-folder test, so it also catches a data folder that lies within a search
  // folder. An empty data root turns the check off.
  if (!data_root.empty() && _inside_plugin_root(path, {data_root})) return std::string(_RESTORE_INSIDE_APP_DATA);

  // The lexical test cannot see links: judge the file the loader will open.
  const std::string real = plugin_path_normal_form(qm::real_path(path));
  bool inside_real_root = false;
  // A link "/vst/X.vst3" that leads to "/home/me/X.vst3" passed the text test above but matches no
  // root here and is refused.
  for (const auto& root : roots) {
    if (root.empty()) continue;
    if (strictly_inside(real, plugin_path_normal_form(qm::real_path(qm::expand_user(root))))) {
      inside_real_root = true;
      break;
    }
  }
  if (!inside_real_root) return std::string(_RESTORE_OUTSIDE_ROOTS);
  if (!data_root.empty() && qm::is_within(real, plugin_path_normal_form(qm::real_path(data_root))))
    return std::string(_RESTORE_INSIDE_APP_DATA);
  std::string temp_root;
  try {
    // Unlike the other two sources, a missing or throwing callback is no refusal: the system's
    // temporary folder is used instead.
    temp_root = sources.temp_root ? sources.temp_root() : qm::system_temp_dir();
  } catch (const std::exception&) {
    temp_root = qm::system_temp_dir();
  }
  if (!temp_root.empty() && qm::is_within(real, plugin_path_normal_form(qm::real_path(temp_root))))
    return std::string(_RESTORE_INSIDE_TEMP);
  return std::nullopt;
}

std::string require_loadable_plugin_path(const std::string& path, const PluginPathPolicy& policy) {
  if (auto reason = plugin_path_refusal(path, policy)) throw http::HttpError(400, *reason);
  const auto [bundle, class_id] = split_plugin_class(path);
  // Returns the place the links lead to, so that the loader is given the path that was judged. The
  // class id is split off before resolving, because the selector is not part of a file name, and
  // put back afterwards.
  const std::string real = resolved(fs::path(bundle))->string();
  return class_id.empty() ? real : real + PLUGIN_CLASS_SELECTOR + class_id;
}

}  // namespace qm::app
