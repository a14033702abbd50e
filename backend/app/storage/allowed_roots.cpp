/*
 * Keeps the set of folders the app may read from, answers whether a resolved path lies in one of
 * them, and stores the lasting ones as a JSON list. Registration resolves a path, drops refused
 * places, then adds it to the shared set or, while a PendingRootScope is open on the thread, holds
 * it there until commit. Loading uses the current file or else the legacy one, and persisting
 * leaves session-only roots out. lock_ guards the sets; write_lock_ lines up the writers and is
 * taken before lock_. The free functions near the end forward to one shared instance.
 */
#include "app/storage/allowed_roots.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>

#include "http/http_core.hpp"
#include "runtime/runtime_config.hpp"
#include "app/storage/storage_paths.hpp"
#include "app/storage/write_gate.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "model/region_schema.hpp"

namespace qm::app {

namespace fs = std::filesystem;

// The order matters: allowed_roots() takes the first path as the file to read and write, and the
// second as the legacy file, which is only read.
std::pair<std::string, std::string> state_file(std::string_view name) {
  return {path_join(runtime::app_data_root(), name), path_join(storage_base_dir(), name)};
}

std::vector<std::string> scratch_bases() { return {system_temp_dir(), real_path(runtime::materialized_audio_root())}; }

// True only for a root that lies in scratch space and no longer exists. A missing folder
// elsewhere, such as one on a drive that is not mounted, gives false, so load does not drop it for
// being absent. An empty list of bases means the default ones are looked up here; load passes them
// in so that this happens once and not for each root.
bool vanished_scratch_root(std::string_view root, const std::vector<std::string>& bases_in) {
  const std::vector<std::string> bases = bases_in.empty() ? scratch_bases() : bases_in;
  bool scratch = false;
  for (const auto& base : bases) {
    if (base.empty()) continue;
    // The character after the base must be a slash: with base "/tmp", "/tmp/x" matches and "/tmpx"
    // does not.
    if (root == base ||
        (root.size() > base.size() && root.substr(0, base.size()) == base && root[base.size()] == '/')) {
      scratch = true;
      break;
    }
  }
  if (!scratch) {
    std::string name = last_component(root);
    // An export folder directly inside a folder named "cache" counts as scratch wherever that
    // cache lies.
    scratch = name.rfind("sf2_export_", 0) == 0 && last_component(parent_folder(root)) == "cache";
  }
  if (!scratch) return false;
  return !exists_follow(root);
}

// Refuses "/", the home folder, its ancestors and paths with fewer than two components, since one
// such root would open nearly everything. A path that throws while being examined counts as too
// broad, so it is not registered.
bool too_broad_root(std::string_view root) {
  try {
    std::string real = real_path(root);
    if (real.empty() || real == "/") return true;
    std::string home = home_folder();
    if (!home.empty() && is_same_or_ancestor(real, home)) return true;
    return path_components(real).size() < 2;
  } catch (...) {
    return true;
  }
}

std::optional<std::string> sensitive_root_refusal(std::string_view root) { return place_refusal(root, PlaceUse::Read); }

namespace {

// The state file is JSON text: a name that is no UTF-8 would come back with
// replacement characters after a restart, naming a folder that is not there.
std::optional<std::string> unkeepable_root_refusal(std::string_view real) {
  if (is_valid_utf8(real)) return std::nullopt;
  return "Refusing to keep " + utf8_sanitize(real) +
         " as a folder of the app: its name is not valid UTF-8, so it could not be found again after a restart. "
         "Rename the folder and choose it again.";
}

}  // namespace

// Lets the write gate judge the path first, then answers 400 for a name the state file could not
// hold. register_root meets the same name with a log line only, so a caller who must tell the user
// asks here beforehand.
void require_registrable_root(std::string_view root) {
  const std::string place = gated_write_path(root);
  if (auto refusal = unkeepable_root_refusal(real_path(place))) throw http::HttpError(400, *refusal);
}

std::string outside_allowed_roots_hint(std::string_view roots_file) {
  // A user of the API may have no desktop to show the picker on, so the file
  // comes with it; the backend rewrites that file while it runs, so an edit
  // is made while it is stopped.
  return "Files are read and revealed only inside the allowed folders listed in allowed_roots. To add one, "
         "choose it with POST /api/browse-folder (the folder picker, on a desktop session), or stop the backend, add "
         "the folder to the JSON list in " +
         std::string(roots_file) +
         " and start it again. The home folder itself, its parents and system folders are never allowed.";
}

// Sorts, removes duplicates and drops each root that has another root above it. Sorting puts a
// parent before its children, so the parent is already in kept when a child is looked at. For
// "/a", "/a b" and "/a/b", the last finds "/a" in kept and is dropped, while "/a b" stays.
std::vector<std::string> fold_roots(std::vector<std::string> roots) {
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  // Code-point order can put "/a b" between "/a" and "/a/b", so every
  // ancestor of a root is looked up, not only the root kept last.
  RootSet kept;
  std::vector<std::string> out;
  for (std::string& root : roots) {
    const std::string_view view(root);
    bool covered = false;
    // The search starts at 1 to pass over the leading slash, and the full path is not looked up
    // because duplicates are already gone.
    for (std::size_t pos = view.find('/', 1); pos != std::string_view::npos && !covered;
         pos = view.find('/', pos + 1)) {
      covered = kept.find(view.substr(0, pos)) != kept.end();
    }
    if (covered) continue;
    // The copy into kept comes before the move into out, which leaves root without its text.
    kept.insert(root);
    out.push_back(std::move(root));
  }
  return out;
}

// Lists each root and the folders below it, breadth first, so that when a budget runs out the
// shallow folders have been reached before the deep ones. Each root is listed even if the total
// budget was spent on earlier ones.
std::vector<std::string> sweep_folders(const std::vector<std::string>& roots, const SweepBounds& bounds) {
  std::vector<std::string> out;
  std::size_t total = 0;
  for (const std::string& root : roots) {
    out.push_back(root);
    std::size_t spent = 0;
    // (folder, depth below the root), visited in the order found.
    std::deque<std::pair<std::string, std::size_t>> queue{{root, 0}};
    while (!queue.empty() && spent < bounds.entries_per_root && total < bounds.entries_total) {
      auto [folder, depth] = std::move(queue.front());
      queue.pop_front();
      if (depth > 0) out.push_back(folder);
      // A folder at the greatest depth is listed but not opened.
      if (depth >= bounds.max_depth) continue;
      DIR* dir = ::opendir(folder.c_str());
      if (dir == nullptr) continue;
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        // Files and hidden entries count too, because the budget limits how many entries are read,
        // not how many folders are found.
        ++spent;
        ++total;
        // With a budget of 3, the fourth entry read ends the listing, and the outer loop then
        // stops as well; folders still in the queue are not listed.
        if (spent > bounds.entries_per_root || total > bounds.entries_total) break;
        if (name.front() == '.') continue;
        bool folder_entry = entry->d_type == DT_DIR;
        // Some file systems do not report the entry type, so it is asked for here. Links are not
        // followed, just as a link is not DT_DIR above; this keeps the sweep from going round a
        // loop of links.
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st {};
          folder_entry = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (folder_entry) queue.emplace_back(path_join(folder, name), depth + 1);
      }
      ::closedir(dir);
    }
  }
  return out;
}

// Folding also sorts, so the same set of roots gives the same text whatever order they came in.
// persist relies on this when it compares with what it last wrote.
std::string allowed_roots_file_text(std::vector<std::string> roots) {
  roots = fold_roots(std::move(roots));
  Json array = Json::array();
  for (auto& root : roots) array.push_back(std::move(root));
  return to_json_text(array, JsonStyle::Protocol);
}

AllowedRoots::AllowedRoots(std::string roots_file, std::string legacy_roots_file)
    : roots_file_(std::move(roots_file)), legacy_roots_file_(std::move(legacy_roots_file)) {}

namespace {

// The string members of a roots file, or nullopt when it cannot be used.
std::optional<std::vector<std::string>> read_roots_file(const std::string& file) {
  // Accepts a JSON array, whose non-string items are skipped, or an object, whose keys are taken
  // as the roots. A file that is missing or does not parse gives nullopt, but an empty array gives
  // an empty list, which load treats as usable and so does not turn to the legacy file.
  try {
    Json data = parse_json(read_file(file));
    std::vector<std::string> out;
    if (data.is_array()) {
      for (const auto& item : data) {
        if (item.is_string()) out.push_back(item.get<std::string>());
      }
    } else if (data.is_object()) {
      for (const auto& item : data.items()) out.push_back(item.key());
    } else {
      return std::nullopt;
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// Adds the stored roots to the set after testing each one again, since a folder may have vanished
// or be refused by now. If neither file can be used, the set stays as it was.
void AllowedRoots::load() {
  std::optional<std::vector<std::string>> loaded = read_roots_file(roots_file_);
  bool from_legacy = false;
  if (!loaded) {
    loaded = read_roots_file(legacy_roots_file_);
    from_legacy = loaded.has_value();
  }
  if (!loaded) return;
  const auto bases = scratch_bases();
  std::vector<std::string> kept;
  for (const auto& root : *loaded) {
    if (vanished_scratch_root(root, bases) || too_broad_root(root) || sensitive_root_refusal(root)) continue;
    kept.push_back(root);
  }
  // Each root once and none under another: a folder below a root is allowed
  // through it already, and a file that only grew would make every start and
  // every refusal that lists the roots slower.
  kept = fold_roots(std::move(kept));
  {
    // Held only for the insert, because persist below takes this lock again through persisted.
    std::lock_guard lock(lock_);
    roots_.insert(kept.begin(), kept.end());
  }
  // Rewrites the file when the roots came from the legacy one or when some were dropped. Five
  // stored roots of which one has vanished and one lies under another leave three, and 3 < 5
  // causes a write.
  if ((from_legacy && !loaded->empty()) || kept.size() < loaded->size()) persist();
}

// Expects a resolved path, since the sets compare plain text. False means the folder was already
// there, and the callers then skip their log line.
bool AllowedRoots::add(const std::string& real, bool session_only) {
  std::lock_guard lock(lock_);
  if (!roots_.insert(real).second) return false;
  if (session_only) session_only_.insert(real);
  return true;
}

// Adds a lasting root, or does nothing: refusals are at most logged and exceptions are swallowed,
// so a caller that needs to know must ask inside afterwards. With write_now false the file is left
// for a later persist call.
void AllowedRoots::register_root(std::optional<std::string_view> path, bool write_now) {
  try {
    if (!path || path->empty()) return;
    std::string real = real_path(*path);
    if (too_broad_root(real)) return;
    if (auto refusal = sensitive_root_refusal(real)) {
      log_line(ALLOWED_ROOTS_LOG_TAG, *refusal);
      return;
    }
    if (auto refusal = unkeepable_root_refusal(real)) {
      log_line(ALLOWED_ROOTS_LOG_TAG, *refusal);
      return;
    }
    // Inside a scope the root is neither logged nor written yet; commit sends it through
    // registration again.
    if (PendingRootScope* scope = PendingRootScope::current()) {
      scope->hold(real, false);
      return;
    }
    if (!add(real, false)) return;
    log_line(ALLOWED_ROOTS_LOG_TAG, "added " + real);
    if (write_now) persist();
  } catch (...) {
  }
}

void AllowedRoots::register_session_root(std::optional<std::string_view> path) {
  try {
    if (!path || path->empty()) return;
    std::string real = real_path(*path);
    if (too_broad_root(real) || sensitive_root_refusal(real)) return;
    if (PendingRootScope* scope = PendingRootScope::current()) {
      scope->hold(real, true);
      return;
    }
    if (add(real, true)) log_line(ALLOWED_ROOTS_LOG_TAG, "added for this session " + real);
  } catch (...) {
  }
}

// Opens the folder of an existing audio file for this session, so that the files beside it can be
// read. Other paths are ignored.
void AllowedRoots::register_sample_parent(std::optional<std::string_view> sample_path) {
  try {
    if (!sample_path || sample_path->empty() || !model::is_audio_sample_path(*sample_path)) return;
    if (!is_regular_file_follow(*sample_path)) return;
    std::string parent = parent_folder(*sample_path);
    if (const PendingRootScope* scope = PendingRootScope::current(); scope != nullptr) {
      // An empty parent means a bare file name, whose folder is the current one.
      const std::string real = real_path(parent.empty() ? std::string(".") : parent);
      if (scope->below_refused_search(real) && !inside(real)) {
        log_line(ALLOWED_ROOTS_LOG_TAG, "not added " + real + ": it was met only in a refused search folder");
        return;
      }
    }
    // Outside the user's own places only the sample itself is read: its
    // folder may hold anything of another user's or of the system's.
    const std::string real_parent = real_path(parent.empty() ? std::string(".") : parent);
    if (place_refusal(real_parent, PlaceUse::Write) && !inside(real_parent)) {
      // The file itself becomes the root. inside matches it by equality, so its neighbours stay
      // closed.
      register_session_root(*sample_path);
      return;
    }
    register_session_root(parent.empty() ? std::string_view(".") : std::string_view(parent));
  } catch (...) {
  }
}

// Makes a search folder a lasting root only where the user could also write. A refused folder is
// noted in the open scope, so that register_sample_parent does not open folders below it through
// the samples found there.
void AllowedRoots::register_searched_root(std::optional<std::string_view> path) {
  try {
    if (!path || path->empty()) return;
    const std::string real = real_path(*path);
    if (auto refusal = place_refusal(real, PlaceUse::Write)) {
      log_line(ALLOWED_ROOTS_LOG_TAG, "search folder searched for this request only: " + *refusal);
      if (PendingRootScope* scope = PendingRootScope::current()) scope->refuse_search(real);
      return;
    }
    register_root(real);
  } catch (...) {
  }
}

void AllowedRoots::register_chosen_root(std::optional<std::string_view> path) {
  try {
    if (!path || path->empty()) return;
    std::string real = real_path(*path);
    register_root(real);
    // Only a folder that became (or already was) a root is chosen: a refused
    // one opens nothing.
    if (!inside(real)) return;
    // Taken only now because register_root and inside take this lock themselves; holding it across
    // them would lock it twice on one thread.
    std::lock_guard lock(lock_);
    chosen_.insert(std::move(real));
  } catch (...) {
  }
}

// Works as inside does, but on the chosen folders alone and without asking the pending scope.
bool AllowedRoots::inside_chosen(std::string_view real) const {
  std::lock_guard lock(lock_);
  if (chosen_.find(real) != chosen_.end()) return true;
  for (std::size_t pos = real.find('/'); pos != std::string_view::npos; pos = real.find('/', pos + 1)) {
    if (pos == 0) continue;
    if (chosen_.find(real.substr(0, pos)) != chosen_.end()) return true;
  }
  return false;
}

std::vector<std::string> AllowedRoots::snapshot() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(lock_);
    out.assign(roots_.begin(), roots_.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Unlike snapshot, leaves out session-only roots. They are removed before folding, so with "/a"
// for the session and "/a/b" lasting, "/a/b" is still written and not swallowed by a parent that
// will be gone after a restart.
std::vector<std::string> AllowedRoots::persisted() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(lock_);
    for (const auto& root : roots_) {
      if (!session_only_.count(root)) out.push_back(root);
    }
  }
  return fold_roots(std::move(out));
}

bool AllowedRoots::is_session_only(std::string_view root) const {
  std::lock_guard lock(lock_);
  return session_only_.find(root) != session_only_.end();
}

// Expects a resolved path. It looks up the path and then each ancestor, so the cost follows the
// depth of the path and not the number of roots: "/music/a/x.wav" is tried whole, then as
// "/music", then as "/music/a". Roots held by the thread's current scope count before they are
// committed.
bool AllowedRoots::inside(std::string_view real) const {
  if (const PendingRootScope* scope = PendingRootScope::current(); scope != nullptr && scope->covers(real)) return true;
  std::lock_guard lock(lock_);
  if (roots_.find(real) != roots_.end()) return true;
  for (std::size_t pos = real.find('/'); pos != std::string_view::npos; pos = real.find('/', pos + 1)) {
    if (pos == 0) continue;  // the empty text before a leading "/" is never a root
    if (roots_.find(real.substr(0, pos)) != roots_.end()) return true;
  }
  return false;
}

std::string AllowedRoots::safe_resolve_path(std::optional<std::string_view> path) const {
  if (!path || path->empty()) throw http::HttpError(400, "Missing path.");
  std::string real = real_path(*path);
  // Tested before existence, so a path outside the roots gets the same 400 whether or not it
  // exists.
  if (!inside(real)) throw outside_refusal();
  if (!exists_follow(real)) throw http::HttpError(404, "Audio file not found.");
  return real;
}

http::HttpError AllowedRoots::outside_refusal(std::string detail) const {
  http::HttpError refusal(400, std::move(detail));
  Json roots = Json::array();
  for (std::string& root : fold_roots(snapshot())) roots.push_back(std::move(root));
  refusal.with("allowed_roots", std::move(roots)).with("hint", outside_allowed_roots_hint(roots_file_));
  return refusal;
}

void AllowedRoots::persist() {
  try {
    // Covers both reading the set and writing the file, so a slow writer cannot replace a newer
    // list with an older one.
    std::lock_guard write(write_lock_);
    std::string text = allowed_roots_file_text(persisted());
    // A folder below a persisted root leaves the file as it was.
    if (written_ && text == *written_) return;
    fs::create_directories(fs::path(roots_file_).parent_path());
    atomic_write(roots_file_, text);
    // Remembered only after the write succeeded; after a failure, which is swallowed, the next
    // call tries again.
    written_ = std::move(text);
  } catch (...) {
  }
}

namespace {

// One per thread, so a scope collects only the registrations made on its own thread.
thread_local PendingRootScope* t_pending_scope = nullptr;

}  // namespace

// Scopes nest as a stack through previous_, so they must end in reverse order on the thread that
// opened them.
PendingRootScope::PendingRootScope() : previous_(t_pending_scope) { t_pending_scope = this; }

PendingRootScope::~PendingRootScope() {
  // Without a commit the held roots are simply dropped. After a commit the previous scope is
  // already back in place.
  if (open_) t_pending_scope = previous_;
}

PendingRootScope* PendingRootScope::current() { return t_pending_scope; }

void PendingRootScope::hold(const std::string& real, bool session_only) {
  for (Held& held : held_) {
    if (held.real != real) continue;
    // A lasting request wins over a session one for the same folder, in whichever order they come:
    // true && false gives false.
    held.session_only = held.session_only && session_only;
    return;
  }
  held_.push_back(Held{real, session_only});
}

bool PendingRootScope::covers(std::string_view real) const {
  return std::any_of(held_.begin(), held_.end(), [&](const Held& held) { return is_within(real, held.real); });
}

void PendingRootScope::refuse_search(const std::string& real) {
  if (std::find(refused_searches_.begin(), refused_searches_.end(), real) == refused_searches_.end())
    refused_searches_.push_back(real);
}

bool PendingRootScope::below_refused_search(std::string_view real) const {
  // Enclosing scopes are asked too, so a refusal noted further out also holds within a nested
  // scope.
  for (const PendingRootScope* scope = this; scope != nullptr; scope = scope->previous_) {
    for (const std::string& folder : scope->refused_searches_)
      if (is_within(real, folder)) return true;
  }
  return false;
}

void PendingRootScope::commit() {
  if (!open_) return;
  open_ = false;
  // Restored before the loop, so the registrations below reach the enclosing scope or the shared
  // set. Were this scope still current, they would be held here again while held_ is being walked.
  t_pending_scope = previous_;
  for (const Held& held : held_) {
    if (held.session_only) {
      register_session_root(held.real);
    } else {
      register_allowed_root(held.real);
    }
  }
  held_.clear();
}

namespace {

std::mutex g_instance_mutex;
std::shared_ptr<AllowedRoots> g_instance;

}  // namespace

// Creates the instance on first use without reading its file; load is a separate call. Callers get
// their own shared pointer, so an instance replaced meanwhile lives until they let go of it.
std::shared_ptr<AllowedRoots> allowed_roots() {
  std::lock_guard lock(g_instance_mutex);
  if (!g_instance) {
    auto [current, legacy] = state_file(ALLOWED_ROOTS_FILE_NAME);
    g_instance = std::make_shared<AllowedRoots>(current, legacy);
  }
  return g_instance;
}

// Replaces the shared instance; a null pointer makes the next allowed_roots() call create a fresh
// one.
void install_allowed_roots(std::shared_ptr<AllowedRoots> roots) {
  std::lock_guard lock(g_instance_mutex);
  g_instance = std::move(roots);
}

void register_allowed_root(std::optional<std::string_view> path, bool write_now) {
  allowed_roots()->register_root(path, write_now);
}
void persist_allowed_roots() { allowed_roots()->persist(); }
void register_session_root(std::optional<std::string_view> path) { allowed_roots()->register_session_root(path); }
void register_sample_parent(std::optional<std::string_view> sample_path) {
  allowed_roots()->register_sample_parent(sample_path);
}
void register_searched_root(std::optional<std::string_view> path) { allowed_roots()->register_searched_root(path); }
void register_chosen_root(std::optional<std::string_view> path) { allowed_roots()->register_chosen_root(path); }

// Chosen, searched and met places each go to their own registration. Picked and made ones go on to
// the write test below before they become lasting roots.
void keep_place(std::optional<std::string_view> path, PlaceOrigin origin) {
  switch (origin) {
    case PlaceOrigin::Chosen: return register_chosen_root(path);
    case PlaceOrigin::Searched: return register_searched_root(path);
    case PlaceOrigin::Met: return register_session_root(path);
    // A file's folder is the user's pick only where the user's own places
    // are: a bank read from another user's home or a system tree opens the
    // files its load names, never the folder beside them.
    case PlaceOrigin::Picked:
    case PlaceOrigin::Made: break;
  }
  try {
    if (!path || path->empty()) return;
    const std::string real = real_path(*path);
    if (auto refusal = place_refusal(real, PlaceUse::Write)) {
      // The backend's own stores (converted copies, private workspaces)
      // lie in its data folder, which no request names as an output folder.
      const std::string data = runtime::app_data_root();
      // The refusal is set aside only for a place within the data folder; if that folder is
      // unknown, the refusal stands.
      if (data.empty() || !is_within(real, real_path(data))) {
        log_line(ALLOWED_ROOTS_LOG_TAG, "not kept " + real + ": " + *refusal);
        return;
      }
    }
    register_allowed_root(real);
  } catch (...) {
  }
}

void keep_sample_folder(std::optional<std::string_view> sample_path) { register_sample_parent(sample_path); }
bool inside_chosen_root(std::string_view real) { return allowed_roots()->inside_chosen(real); }
std::vector<std::string> allowed_roots_snapshot() { return allowed_roots()->snapshot(); }
bool inside_allowed_root(std::string_view real) { return allowed_roots()->inside(real); }
std::string safe_resolve_path(std::optional<std::string_view> path) { return allowed_roots()->safe_resolve_path(path); }
http::HttpError outside_allowed_roots(std::string detail) {
  return allowed_roots()->outside_refusal(std::move(detail));
}

}  // namespace qm::app
