/*
 * Deletes the folder of one editing session, wherever it stands under the known Sessions folders.
 * The request body is first parsed into a payload; the handler then derives the folder name from
 * the session id, gathers candidate roots, and turns each root holding that name into a target.
 * Every target passes the link and protected-folder checks before the first removal, so one
 * refusal leaves all of them in place. One snapshot of the allowed roots serves both the gathering
 * and the checks.
 */
#include "app/storage/session_discard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "app/storage/allowed_roots.hpp"
#include "app/storage/autosave_key.hpp"
#include "app/storage/documents.hpp"
#include "runtime/runtime_config.hpp"
#include "app/storage/storage_paths.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

// An absent key and an explicit null both give nullopt. A wrong type is added to `issues` instead
// of thrown, so that one answer can report the faults of several fields.
std::optional<std::string> optional_text(const Json& body, const char* key,
                                         std::vector<http::ValidationIssue>& issues) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    issues.push_back({Json::array({"body", key}), "Input should be a valid string", "string_type"});
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Carries the same counters as the success reply, at zero, so a client can read them without
// looking at "deleted" first.
Json kept(const std::string& reason, const std::string& folder) {
  Json out = Json::object();
  out["deleted"] = false;
  out["reason"] = reason;
  out["folder"] = folder;
  out["files"] = 0;
  out["bytes"] = 0;
  return out;
}

void add_unique(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// Compares plain bytes, so the caller must end `head` with "/": otherwise "/a/Sessions2/x" would
// pass as lying in "/a/Sessions".
bool begins_with(const std::string& text, const std::string& head) {
  return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

// Folders whose loss would take the user's data with it, whatever a
// misplaced Sessions folder makes them look like.
std::vector<std::string> protected_discard_folders() {
  std::vector<std::string> out{"/"};
  // Resolved here because the targets they are compared with are resolved too; a home folder
  // reached through a link would otherwise not match.
  for (const std::string& folder :
       {home_folder(), runtime::app_data_root(), documents_folder(), documents_projects_root(), storage_base_dir()}) {
    if (!folder.empty()) add_unique(out, real_path(folder));
  }
  return out;
}

// `target` must already be a real path. It is refused when it equals a protected folder or holds
// one: with "/home/u" protected, both "/home/u" and "/home" are refused, while "/home/u/x" passes.
void refuse_protected_target(const std::string& target, const std::vector<std::string>& protected_folders,
                             const std::vector<std::string>& allowed_roots) {
  for (const auto& folder : protected_folders) {
    if (is_same_or_ancestor(target, folder)) {
      throw http::HttpError(400, "Refusing: the session folder is a protected folder or one of its parents.");
    }
  }
  for (const auto& root : allowed_roots) {
    const std::string real_root = real_path(root);
    // A session folder may itself be an allowed root, so equality passes; only a root strictly
    // below the target stops the removal.
    if (real_root != target && is_same_or_ancestor(target, real_root)) {
      throw http::HttpError(400, "Refusing: the session folder holds an allowed folder.");
    }
  }
}

}  // namespace

// A body that is no object throws at once, since no field can be looked up in it. Field faults are
// collected and thrown together at the end, so a returned payload has passed all of its type
// checks.
SessionWipePayload parse_session_wipe_payload(const Json& body) {
  std::vector<http::ValidationIssue> issues;
  SessionWipePayload payload;
  if (!body.is_object()) {
    throw http::RequestValidationError(
        {http::ValidationIssue{Json::array({"body"}), "Input should be a valid dictionary", "model_attributes_type"}});
  }
  auto it = body.find("session_id");
  if (it == body.end()) {
    issues.push_back({Json::array({"body", "session_id"}), "Field required", "missing"});
  } else if (!it->is_string()) {
    issues.push_back({Json::array({"body", "session_id"}), "Input should be a valid string", "string_type"});
  } else {
    payload.session_id = it->get<std::string>();
  }
  payload.expected_folder_name = optional_text(body, "expected_folder_name", issues);
  payload.output_dir = optional_text(body, "output_dir", issues);
  if (!issues.empty()) throw http::RequestValidationError(std::move(issues));
  return payload;
}

Json discard_unsaved_session_endpoint(const SessionWipePayload& payload) {
  const std::string session_id = strip(payload.session_id);
  if (session_id.empty()) throw http::HttpError(400, "session_id is required.");
  const std::string folder = autosave_safe_session(session_id);
  const std::string expected = payload.expected_folder_name.value_or("");
  if (!expected.empty() && expected != folder) {
    throw http::HttpError(409, "Refusing: caller expected '" + expected + "' but session '" + session_id +
                                   "' resolves to '" + folder + "'.");
  }
  // Tested before the expected name is required, so a request for the default session gets this
  // reply, not a 422, when it leaves that name out. Folding makes other spellings in upper or
  // lower case count as the default too.
  if (casefold(folder) == DEFAULT_SESSION_KEY) {
    return kept("the shared default session folder is never discarded", folder);
  }
  // The folder is named twice so that a mistaken id deletes nothing; a
  // request that names it once is incomplete.
  if (expected.empty()) throw http::HttpError(422, "expected_folder_name is required.");

  // Sessions roots: the program folder's, the documents tree's, a trusted
  // output folder's, and the parents of allowed roots that name this session.
  const std::vector<std::string> snapshot = allowed_roots_snapshot();
  // An exact match on the listed path: a folder merely below an allowed root does not count.
  auto allowed = [&snapshot](const std::string& path) {
    return std::find(snapshot.begin(), snapshot.end(), path) != snapshot.end();
  };
  std::vector<std::string> roots;
  std::vector<std::string> linked_roots;
  // `resolve`: taken by its real path; otherwise as given, so that a folder
  // reached through a link fails the escape check below.
  auto add_root = [&](const std::string& sessions_root, bool resolve = true) {
    // A Sessions folder that is itself a link can put any folder, the home
    // folder included, where a session folder is looked for.
    if (is_symlink(sessions_root)) {
      add_unique(linked_roots, real_path(sessions_root));
    } else {
      add_unique(roots, resolve ? real_path(sessions_root) : sessions_root);
    }
  };
  add_root(path_join({storage_base_dir(), "Projects", "Sessions"}));
  add_root(path_join(default_projects_root(), "Sessions"));
  // A relative folder is ignored without an error. For "/music" and session folder "s1", the root
  // "/music/Sessions" is added only if "/music" or "/music/Sessions/s1" is an allowed root.
  if (payload.output_dir) {
    std::string out_dir = expand_user(strip(*payload.output_dir));
    if (!out_dir.empty() && out_dir.front() == '/') {
      std::string root = path_join(out_dir, "Sessions");
      if (allowed(real_path(out_dir)) || allowed(path_join(real_path(root), folder))) add_root(root);
    }
  }
  // An allowed root "/music/Sessions/s1" yields "/music/Sessions" for session folder "s1".
  for (const auto& root : snapshot) {
    if (last_component(root) != folder) continue;
    std::string parent = parent_folder(root);
    if (last_component(parent) == "Sessions") add_root(parent, false);
  }
  // A linked Sessions folder stops the request only when it holds this session's folder; otherwise
  // it is passed over.
  for (const auto& linked : linked_roots) {
    // The same folder reached through a plain Sessions root is searched there.
    if (std::find(roots.begin(), roots.end(), linked) != roots.end()) continue;
    if (exists_follow(path_join(linked, folder))) {
      throw http::HttpError(400, "Refusing: the Sessions folder is a symbolic link.");
    }
  }

  const std::vector<std::string> protected_folders = protected_discard_folders();
  std::vector<std::string> targets;
  for (const auto& root : roots) {
    std::string target = path_join(root, folder);
    // Must come before the directory test, which follows links and would accept a link to a
    // folder.
    if (is_symlink(target)) throw http::HttpError(400, "Refusing to delete a symlinked session folder.");
    if (!is_directory_follow(target)) continue;
    std::string real = real_path(target);
    // The added "/" keeps a sibling such as "Sessions2" from matching. A root added unresolved
    // whose path runs through a link fails here, because the real path begins differently.
    if (!begins_with(real, root + "/"))
      throw http::HttpError(400, "Refusing: resolved path escapes the Sessions root.");
    if (real != target) throw http::HttpError(400, "Refusing: the session folder resolves to another folder.");
    refuse_protected_target(real, protected_folders, snapshot);
    add_unique(targets, real);
  }
  if (targets.empty()) return kept("no such session folder", folder);

  // Counted before the removal, while the files can still be measured. Entries that cannot be read
  // are left out, and an error in the walk ends it for that target only, so the totals are a
  // report and decide nothing.
  std::int64_t files = 0;
  std::int64_t total = 0;
  for (const auto& target : targets) {
    std::error_code ec;
    fs::recursive_directory_iterator it(target, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code sec;
      fs::file_status link_status = it->symlink_status(sec);
      if (sec) continue;
      // Linked folders are neither entered nor counted; everything else that
      // is not a folder counts with the size of what it leads to.
      if (fs::is_directory(link_status)) continue;
      if (fs::is_symlink(link_status)) {
        fs::file_status target_status = it->status(sec);
        if (!sec && fs::is_directory(target_status)) continue;
      }
      struct stat st {};
      // A dangling link has no target to measure, so it adds neither a file nor bytes.
      if (::stat(it->path().c_str(), &st) != 0) continue;
      total += static_cast<std::int64_t>(st.st_size);
      files += 1;
    }
  }

  for (const auto& target : targets) {
    // Looked at again because the counting walk may have taken a while: a target that has since
    // vanished or become a link is left alone.
    if (!is_directory_follow(target) || is_symlink(target)) continue;
    std::error_code ec;
    fs::remove_all(target, ec);
    // Ends the request at the first failure: earlier targets are already gone, later ones stay,
    // and neither the log line nor the reply is produced.
    if (ec) throw_os_error(ec.value(), target);
  }

  // The log shows units of 1048576 bytes, so 2621440 bytes appear as 2.5 MB; the reply keeps the
  // exact count.
  log_line("SESSION DISCARD",
           fmt::format("removed {} \u2014 {} files, {:.1f} MB", folder, files, static_cast<double>(total) / 1048576.0));
  Json out = Json::object();
  out["deleted"] = true;
  out["folder"] = folder;
  out["files"] = files;
  out["bytes"] = total;
  return out;
}

}  // namespace qm::app
