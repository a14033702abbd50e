/*
 * Reads autosave snapshots back from disk and decides which of a session's files counts. A session
 * id becomes file names in the autosave folder, each existing file is opened as a package, its
 * document is checked and reduced to a small summary, and the better of the current and backup
 * summaries gives the recovery candidate and the disk generation. One set of checks serves both
 * the reader and the caller that wants a reason in words. Readings are shared between calls
 * through a small cache under its own mutex, which is held only for the lookup or the insert, not
 * while a file is parsed.
 */
#include "api/project/autosave_store.hpp"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <list>
#include <mutex>
#include <tuple>

#include "api/project/project_package.hpp"
#include "app/app_hooks.hpp"
#include "app/storage/autosave_key.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;

// A missing or falsy member reads as 0. Anything else goes to strict_int, and whatever that throws
// makes the whole snapshot invalid.
std::int64_t int_or_zero(const Json& meta, const char* key) {
  const Json* v = find_key(meta, key);
  return truthy(v) ? strict_int(*v) : 0;
}

std::int64_t code_points(const std::string& text) {
  std::int64_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. "é" is C3 A9: C3 counts, A9
  // does not, so the result is 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// A list or object counts its entries and a string its code points. A number or true throws, which
// rejects the snapshot instead of giving it a made-up count.
std::int64_t regions_count(const Json& document) {
  const Json* regions = find_key(document, "regions");
  if (!truthy(regions)) return 0;
  if (regions->is_array() || regions->is_object()) return static_cast<std::int64_t>(regions->size());
  if (regions->is_string()) return code_points(regions->get<std::string>());
  throw TypeError("regions cannot be counted");
}

// Holds all the validity rules; the first one broken throws, so their order decides which text
// autosave_rule_failure returns. A summary that comes back has 64-bit generation and finite double
// time values, which autosave_newest_valid reads without checking again.
Json summary_of(const Json& document) {
  if (!document.is_object()) throw TypeError("the project document is not an object");
  const Json* raw_meta = find_key(document, "__autosave");
  const Json meta = truthy(raw_meta) ? *raw_meta : Json::object();
  if (!meta.is_object()) throw TypeError("\"__autosave\" is not an object");
  const Json* schema = find_key(meta, "schema_version");
  // Compared as a real number, so an integer and a real of equal value both pass. Without the
  // member, version stays empty and the check below throws.
  const std::optional<double> version = schema != nullptr ? real_of_number(*schema) : std::nullopt;
  if (!version || *version != static_cast<double>(app::AUTOSAVE_SCHEMA_VERSION))
    throw ValueError("the snapshot's schema version is not " + std::to_string(app::AUTOSAVE_SCHEMA_VERSION));
  if (!truthy(find_key(meta, "session_id")) || !truthy(find_key(meta, "timestamp")))
    throw ValueError("the snapshot names no session or time");
  const Json* instruments = find_key(document, "instruments");
  if (instruments == nullptr || !instruments->is_array()) throw ValueError("the project has no \"instruments\" list");
  Json summary = Json::object();
  summary["session_id"] = meta.at("session_id");
  summary["project_name"] = value_or(document, "project_name", "");
  // A NaN or infinite time stamp counts as none, which makes the snapshot
  // invalid: carried on, it would fail every answer that lists it.
  const double timestamp = strict_real(meta.at("timestamp"));
  if (!std::isfinite(timestamp)) throw ValueError("identity");
  summary["timestamp"] = timestamp;
  summary["revision"] = int_or_zero(meta, "revision");
  summary["server_generation"] = int_or_zero(meta, "server_generation");
  summary["schema_version"] = app::AUTOSAVE_SCHEMA_VERSION;
  summary["workspace_mode"] = value_or(meta, "workspace_mode", "auto-sample");
  summary["sampler_map_mode"] = value_or(meta, "sampler_map_mode", "instrument");
  summary["regions_count"] = regions_count(document);
  summary["output_dir"] = value_or(document, "output_dir", "");
  return summary;
}

// Readings of snapshot files by identity: every claim, renew, write and
// conflict reads the disk generation, which would otherwise parse the whole
// current and backup documents each time. A file that changes in any way
// gets a new modification time (or a new inode when it is replaced), so a
// stale reading is never answered.
using FileKey = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;
constexpr std::size_t META_CACHE_SIZE = 64;
std::mutex g_meta_lock;
// An entry holding nullopt records a file that was read and found invalid, so it is not parsed
// again either. Guarded by g_meta_lock.
std::list<std::pair<FileKey, std::optional<Json>>> g_meta_cache;  // most recent first

// stat follows links, so the key describes the target. A missing file or one that is not regular
// has no key and is therefore never cached.
std::optional<FileKey> file_key(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileKey{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The hit is reported apart from `out`, because a remembered answer may itself be nullopt.
bool cached_meta(const FileKey& key, std::optional<Json>& out) {
  std::lock_guard lock(g_meta_lock);
  for (auto it = g_meta_cache.begin(); it != g_meta_cache.end(); ++it) {
    if (it->first == key) {
      out = it->second;
      // Moves the entry to the front without copying it, which keeps the least recently used one
      // at the back for store_meta to drop.
      g_meta_cache.splice(g_meta_cache.begin(), g_meta_cache, it);
      return true;
    }
  }
  return false;
}

void store_meta(const FileKey& key, const std::optional<Json>& summary) {
  std::lock_guard lock(g_meta_lock);
  // Removing an equal key first keeps one entry per key, as two threads may have read the same
  // file at once.
  g_meta_cache.remove_if([&](const auto& entry) { return entry.first == key; });
  g_meta_cache.emplace_front(key, summary);
  if (g_meta_cache.size() > META_CACHE_SIZE) g_meta_cache.pop_back();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string autosave_dir() {
  const fs::path dir = fs::path(runtime::app_data_root()) / "autosave";
  fs::create_directories(dir);
  return dir.string();
}

// The folder check is made on the text of the paths alone: a name such as "a/b" would have the
// parent "autosave/a" and be refused. For the cleaned id "abc" the files are abc.qmp, abc.bak.qmp,
// abc.tmp.qmp and abc.bak.tmp.qmp.
AutosavePaths autosave_paths(const Json& session_id) {
  const fs::path folder(autosave_dir());
  const fs::path base = folder / app::autosave_safe_session(session_id);
  // A cleaned id is one plain name; anything else is a fault of ours.
  if (fs::absolute(base).lexically_normal().parent_path() != fs::absolute(folder).lexically_normal()) {
    throw RuntimeError("autosave session path escapes the autosave folder");
  }
  const std::string stem = base.string();
  return AutosavePaths{stem + std::string(AUTOSAVE_CURRENT_SUFFIX), stem + std::string(AUTOSAVE_BACKUP_SUFFIX),
                       stem + std::string(AUTOSAVE_TEMPORARY_SUFFIX),
                       stem + std::string(AUTOSAVE_TEMPORARY_BACKUP_SUFFIX)};
}

std::optional<Json> autosave_summary(const Json& document) noexcept {
  try {
    return summary_of(document);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> autosave_rule_failure(const Json& document) {
  try {
    summary_of(document);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// Takes the key from the file as it is now, so call it only once the file is completely written; a
// later write gives another key and the entry no longer matches. Does nothing when there is no
// regular file at `path`.
void remember_autosave_meta(const std::string& path, const std::optional<Json>& summary) {
  if (const std::optional<FileKey> key = file_key(path)) store_meta(*key, summary);
}

std::optional<Json> autosave_read_meta(const std::string& path) noexcept {
  try {
    const std::optional<FileKey> before = file_key(path);
    std::optional<Json> summary;
    if (before && cached_meta(*before, summary)) return summary;
    PackageReader reader(path);
    const auto text =
        reader.read_member(PACKAGE_DOCUMENT_MEMBER, static_cast<std::uint64_t>(app::PROJECT_DOCUMENT_MAX_BYTES));
    // Without a document the summary stays empty, and that answer is remembered too. An exception
    // from the reader or parser goes to the catch below instead, so such a file is read again on
    // the next call.
    if (text) summary = autosave_summary(parse_json(*text));
    // Only a file that stayed the same while it was read is remembered.
    if (before && file_key(path) == before) store_meta(*before, summary);
    return summary;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Json> autosave_newest_valid(const Json& session_id) {
  // The cleaned id is cleaned once more inside autosave_paths, so cleaning must leave an already
  // cleaned id unchanged.
  const std::string key = app::autosave_safe_session(session_id);
  const AutosavePaths paths = autosave_paths(key);
  std::optional<Json> best;
  for (const std::string* path : {&paths.current, &paths.backup}) {
    if (!exists(*path)) continue;
    std::optional<Json> summary = autosave_read_meta(*path);
    if (!summary) continue;
    const Json& stored = (*summary)["session_id"];
    // The snapshot must carry the cleaned id itself. A file copied from another session under this
    // name is passed over, as is one whose stored id is not text.
    if (!stored.is_string() || stored.get<std::string>() != key) continue;
    Json candidate = Json::object();
    candidate["package_path"] = *path;
    for (auto& [k, v] : summary->items()) candidate[k] = v;
    const auto rank = [](const Json& c) {
      return std::pair{c["server_generation"].get<std::int64_t>(), c["timestamp"].get<double>()};
    };
    // Pairs compare generation first: (3, 100.0) beats (2, 900.0). The strict comparison, with the
    // current file visited first, is what keeps the current file on a tie.
    if (!best || rank(candidate) > rank(*best)) best = std::move(candidate);
  }
  return best;
}

// A result of 0 does not prove that no snapshot exists: a valid one without a server_generation
// gives 0 as well.
std::int64_t autosave_disk_generation(const Json& session_id) {
  const std::optional<Json> candidate = autosave_newest_valid(session_id);
  return candidate ? (*candidate)["server_generation"].get<std::int64_t>() : 0;
}

}  // namespace qm::api
