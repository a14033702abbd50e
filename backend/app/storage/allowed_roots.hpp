#pragma once
// The allowed roots: the folders the backend may read, serve and reveal.
// Persisted roots survive restarts in ".allowed_roots.json" under the
// application-data folder; session-only roots (folders met through the
// contents of imported files) last until the process ends.
//
// No root may be "/", the home folder or one of its ancestors, a folder
// fewer than two levels deep, or a system or key folder (see
// sensitive_root_refusal, the write gate's rule): such a registration is refused whoever asks,
// so a request can never widen the policy to the whole disk.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/storage/write_gate.hpp"

namespace qm::http {
class HttpError;
}

namespace qm::app {

// Hashing that lets the lookup probe ancestor prefixes as views.
struct RootHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using RootSet = std::unordered_set<std::string, RootHash, std::equal_to<>>;

inline constexpr std::string_view ALLOWED_ROOTS_FILE_NAME = ".allowed_roots.json";
inline constexpr std::string_view ALLOWED_ROOTS_LOG_TAG = "ALLOWED ROOTS";
// The detail of a refusal of a path under no allowed root, which callers
// match as it is.
inline constexpr std::string_view OUTSIDE_ALLOWED_ROOTS_DETAIL = "Path is outside allowed directories.";
// Where such a refusal sends the user, beside the roots it lists: the
// picker's route that adds a root, and the state file `roots_file`.
std::string outside_allowed_roots_hint(std::string_view roots_file);

// (application-data root / name, program folder / name): the current and the
// legacy place of a state file. No file-system access.
std::pair<std::string, std::string> state_file(std::string_view name);

// (real path of the system temporary folder, real path of the
// materialised-audio root).
std::vector<std::string> scratch_bases();
// True when `root` (as stored) is a scratch folder that no longer exists: at
// or below one of `bases` (default scratch_bases()), or an "sf2_export_*"
// folder directly inside a folder named "cache".
bool vanished_scratch_root(std::string_view root, const std::vector<std::string>& bases = {});
// True for "/", the home folder and its ancestors, and folders fewer than two
// levels deep (after resolving); true on any failure.
bool too_broad_root(std::string_view root);

// Why `root` may never become an allowed root however it is asked for (the
// write gate's answer for reading: system and key folders, removable drives
// below /run/media excepted). nullopt when it may.
std::optional<std::string> sensitive_root_refusal(std::string_view root);
// HttpError 403 when the write gate refuses `root`, or 400 for a folder whose
// name is no valid UTF-8 (a persisted root could not be found again after a
// restart); for routes that create a folder from a request or a project file
// and keep it as a root.
void require_registrable_root(std::string_view root);

// The two sets and their state file. One process-wide instance serves the
// routes (allowed_roots()); tests make their own.
class AllowedRoots {
 public:
  AllowedRoots(std::string roots_file, std::string legacy_roots_file);

  const std::string& roots_file() const { return roots_file_; }
  const std::string& legacy_roots_file() const { return legacy_roots_file_; }

  // Start-up: reads the current file, else the legacy one; drops vanished
  // scratch folders and too-broad folders; rewrites the current file when it
  // migrated from the legacy place or dropped anything.
  void load();
  // Adds the real path of `path` as a persisted root and rewrites the file
  // when it was new. Empty, too-broad, sensitive, non-UTF-8 and failing paths
  // change nothing (the refusal is logged).
  // Never fails. With `write_now` false the root counts at once and the
  // file is rewritten by the next persist() (whoever registered it calls
  // it, as soon as waiting for the disk costs nothing).
  void register_root(std::optional<std::string_view> path, bool write_now = true);
  // Adds the real path of `path` for this session only (a folder that comes
  // from a file's contents). Same refusals; never fails, never persists.
  void register_session_root(std::optional<std::string_view> path);
  // The parent folder of an existing audio sample, for this session only;
  // where the write gate refuses that folder (another user's home, a system
  // tree), the sample file alone. A sample met only inside a folder this
  // request searched and the write gate refused (register_searched_root)
  // lends its folder nothing.
  void register_sample_parent(std::optional<std::string_view> sample_path);
  // A folder a request names only as a place to look for samples in (a
  // search folder of a load): read for that request, and kept as a root
  // only where the write gate admits it (the user's own folders, a
  // temporary folder, a folder picked in the picker). Nobody picked such a
  // folder, so it never opens to reading what the gate refuses.
  void register_searched_root(std::optional<std::string_view> path);
  // A folder the user picked in the app's folder picker: a persisted root
  // as register_root makes it, which for the rest of this session also opens
  // the folder to writing (outside a system tree; see place_refusal).
  void register_chosen_root(std::optional<std::string_view> path);
  // True when `real` is a folder picked this session or lies below one.
  bool inside_chosen(std::string_view real) const;

  // Every root, persisted and session-only, in ascending code-point order.
  std::vector<std::string> snapshot() const;
  // The persisted roots alone, sorted and folded (what the file holds).
  std::vector<std::string> persisted() const;
  bool is_session_only(std::string_view root) const;

  // True when `real` (already a real path) is a root or lies below one;
  // matches only at component boundaries. No disk access.
  bool inside(std::string_view real) const;
  // The checked real path of an existing file or folder inside the roots.
  // HttpError 400 "Missing path." / outside_refusal() / 404 "Audio file
  // not found.", in that order.
  std::string safe_resolve_path(std::optional<std::string_view> path) const;
  // The 400 refusal of a path under no root: `detail`, then "allowed_roots"
  // (every root now, folded) and "hint" (how to add one, naming this set's file).
  http::HttpError outside_refusal(std::string detail = std::string(OUTSIDE_ALLOWED_ROOTS_DETAIL)) const;

  // Writes the persisted roots atomically (temporary, fsync, rename). Never
  // fails; a failed write leaves the previous file.
  void persist();

 private:
  bool add(const std::string& real, bool session_only);

  std::string roots_file_;
  std::string legacy_roots_file_;
  mutable std::mutex lock_;  // guards both sets
  std::mutex write_lock_;    // one file write at a time; taken before lock_
  RootSet roots_;
  RootSet session_only_;
  RootSet chosen_;                      // picked by the user this session; never persisted as such
  std::optional<std::string> written_;  // the file text last written, under write_lock_
};

// The roots one request registers while it runs, held apart until it
// succeeds: a refused import or export must not leave its folders readable.
// While a scope lives on a thread, registrations made on that thread are
// held (and count for lookups made on that thread); commit() registers them,
// into the enclosing scope when there is one; a scope that ends without
// commit() drops them.
class PendingRootScope {
 public:
  PendingRootScope();
  ~PendingRootScope();
  PendingRootScope(const PendingRootScope&) = delete;
  PendingRootScope& operator=(const PendingRootScope&) = delete;
  void commit();

  // The scope open on this thread, or nullptr.
  static PendingRootScope* current();
  void hold(const std::string& real, bool session_only);
  bool covers(std::string_view real) const;
  // A searched folder the gate refused: samples found below it open no
  // folder while this request runs.
  void refuse_search(const std::string& real);
  bool below_refused_search(std::string_view real) const;

 private:
  struct Held {
    std::string real;
    bool session_only;
  };
  std::vector<Held> held_;
  std::vector<std::string> refused_searches_;
  PendingRootScope* previous_;
  bool open_ = true;
};

// `roots` sorted by code point, each once, without those that lie below
// another of them (component-wise).
std::vector<std::string> fold_roots(std::vector<std::string> roots);

// How far the start-up sweeps of killed runs' debris look below each root:
// a folder an export or a save was made into may have been folded into a
// root above it. Output folders sit a few levels below the folder a user
// picks ("<root>/<project>/exports/<kind>/<name>"), hence the depth; the
// entry budgets keep a broad root (a whole music library) from making every
// start slow: 5,000 entries read take a few milliseconds from a warm cache.
struct SweepBounds {
  std::size_t max_depth = 4;            // levels below a root
  std::size_t entries_per_root = 5000;  // folder entries read below one root
  std::size_t entries_total = 50000;    // over every root
};
// Every root, then the folders below it, breadth-first within each root's
// budget, while the total budget lasts (the roots themselves always). Links
// are not followed and hidden folders not entered (a hidden staging folder
// is the sweeps' business in its parent). No failure: an unreadable folder
// is passed over.
std::vector<std::string> sweep_folders(const std::vector<std::string>& roots, const SweepBounds& bounds = {});

// The file text of a set of persisted roots: one line, sorted by code point,
// folded (fold_roots), ASCII with \u escapes, no final newline.
std::string allowed_roots_file_text(std::vector<std::string> roots);

// The process-wide instance. Until start-up installs one, a default instance
// on the standard state-file pair is made on first use (nothing loaded).
std::shared_ptr<AllowedRoots> allowed_roots();
// Replaces the process-wide instance (start-up and tests).
void install_allowed_roots(std::shared_ptr<AllowedRoots> roots);

// Where a place a route hands to the storage layer came from. Routes do
// not register roots: they say what a request chose, and the layer decides
// whether the place becomes a root, holding it until the request succeeds
// (PendingRootScope). A root never opens to reading a place the write gate
// refuses unless the user picked it.
enum class PlaceOrigin {
  // A folder the user chose in the folder picker: a root, and open to
  // writing for the session.
  Chosen,
  // The folder of a file the request named and read, or a folder it named
  // to open (a library, a package's folder): the user's pick, a root where
  // the write gate admits it (the user's own places); elsewhere only the
  // files the request names are read (keep_sample_folder).
  Picked,
  // A folder the request wrote into (an output folder, a workspace, a
  // converted copy's folder): kept only where the write gate admits it or
  // inside the backend's own data folder.
  Made,
  // A folder named only as a place to look in: kept only where the write
  // gate admits it (register_searched_root).
  Searched,
  // A folder met in a file's contents: for this session only.
  Met,
};
// Hands `path` over as `origin` says. Never fails.
void keep_place(std::optional<std::string_view> path, PlaceOrigin origin);
// The folder of an audio sample met in a file's contents or picked, for
// this session only (register_sample_parent).
void keep_sample_folder(std::optional<std::string_view> sample_path);

// Shorthands on the process-wide instance.
void register_allowed_root(std::optional<std::string_view> path, bool write_now = true);
// Rewrites the process-wide instance's file when it lags behind its roots.
void persist_allowed_roots();
void register_session_root(std::optional<std::string_view> path);
void register_sample_parent(std::optional<std::string_view> sample_path);
void register_searched_root(std::optional<std::string_view> path);
void register_chosen_root(std::optional<std::string_view> path);
bool inside_chosen_root(std::string_view real);
std::vector<std::string> allowed_roots_snapshot();
bool inside_allowed_root(std::string_view real);
std::string safe_resolve_path(std::optional<std::string_view> path);
// The process-wide instance's refusal of a path under no root: what every
// route answers for one, whatever else it allows (the private audio store,
// a build folder). A route that refuses several paths in one answer passes
// its own detail.
http::HttpError outside_allowed_roots(std::string detail = std::string(OUTSIDE_ALLOWED_ROOTS_DETAIL));

}  // namespace qm::app
