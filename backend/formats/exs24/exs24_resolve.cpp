// Resolution of sample references: the fixed ladder of strategies for one
// reference, then the whole instrument with one index per root and a bounded
// climb above the instrument's folder for samples still missing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "common/background_release.hpp"
#include "common/ordered_parallel.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/exs24/exs24_import_plan.hpp"
#include "formats/exs24/exs24_resolver.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::exs24 {

namespace {

// Sample references looked up per helper task.
constexpr std::size_t SAMPLES_PER_TASK = 16;
// The keys of one reference's entry and of the whole report.
constexpr std::size_t ENTRY_KEY_COUNT = 8;
// Must equal the number of keys resolve_exs24_samples writes into its report; another key there
// means raising it.
constexpr std::size_t REPORT_KEY_COUNT = 7;

// Also serves as a key: resolve_in_parent removes this warning by comparing the text, so both
// places must use this constant.
const std::string NOT_FOUND = "Sample file was not found";
const std::string MULTIPLE = "Multiple matching sample files were found";
const std::string RESOLVED(STATUS_RESOLVED), MISSING(STATUS_MISSING), AMBIGUOUS(STATUS_AMBIGUOUS);

// Recognises audio by its first 12 bytes: a container tag at offset 0 and a form type at offset 8.
// Bytes 4 to 7, the chunk size, are not looked at. A file that cannot be opened or is shorter than
// 12 bytes gives false.
bool has_audio_header(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe that has no writer would hang the lookup.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char head[12];
  std::size_t got = 0;
  // read may return fewer bytes than asked for, so it is repeated until the header is full. End of
  // file or an error ends the loop, and the length check below then rejects the file.
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < sizeof head) return false;
  const std::string_view bytes(head, sizeof head);
  const auto form = bytes.substr(8, 4);
  return (bytes.substr(0, 4) == "RIFF" && form == "WAVE") ||
         (bytes.substr(0, 4) == "FORM" && (form == "AIFF" || form == "AIFC"));
}

// Tells whether a strategy may accept a match outside the search roots; finish still requires such
// a match to be audio.
bool is_exempt(std::string_view strategy) {
  return std::find(ROOT_EXEMPT_STRATEGIES.begin(), ROOT_EXEMPT_STRATEGIES.end(), strategy) !=
         ROOT_EXEMPT_STRATEGIES.end();
}

// The entry must already hold a warnings array. The type test comes first because get<std::string>
// throws on a JSON value that is not a string.
void add_warning_once(qm::Json& entry, std::string_view warning) {
  for (const auto& w : entry["warnings"]) {
    if (w.is_string() && w.get<std::string>() == warning) return;
  }
  entry["warnings"].push_back(warning);
}

// Works on its own copy, so the caller's list keeps its order while the reported candidates do not
// depend on the order of discovery.
std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// What a run learns of the file tree: folders resolved (shared by its
// helpers) and folders found missing (learnt by each helper).
struct RunMemo {
  FolderRealPaths real_paths;
  FolderPresence presence;
};

// One reference's run through the ladder.
class Resolution {
 public:
  // Stores references only, so the entry, the lists, the indexes and the memo must all outlive the
  // object. It writes its results straight into the entry.
  Resolution(qm::Json& entry, const std::vector<std::string>& roots, const std::vector<std::string>& resolved_roots,
             const std::map<std::string, RootIndex>& indexes, const std::vector<std::string>& components, RunMemo& memo)
      : entry_(entry),
        roots_(roots),
        resolved_roots_(resolved_roots),
        indexes_(indexes),
        components_(components),
        memo_(memo) {}

  // Looks a single path up through the run's shared memo; an empty result means there is nothing
  // to hand to finish.
  std::optional<std::string> existing(const std::string& path) { return memo_.presence.existing(path); }

  // Judges the matches of one strategy. True means the ladder ends here, with one file or with
  // several; false means the next strategy should be tried, and then at most a warning has been
  // added to the entry.
  bool finish(std::string_view strategy, const std::vector<std::string>& matches) {
    std::vector<std::string> kept;
    bool dropped = false;
    // Each match is resolved once, for the comparison and the roots test.
    for (const auto& [path, resolved] : dedupe_resolved(matches, &memo_.real_paths)) {
      const bool inside = resolved_is_within(resolved, resolved_roots_);
      // A match beyond the caller's roots counts only when it is audio: the
      // stored path comes from a file anyone can hand us, and the import
      // opens each found file's folder for reading.
      const bool accepted = inside || (is_exempt(strategy) && is_audio_file(path));
      if (accepted) {
        kept.push_back(path);
      } else {
        dropped = true;
      }
    }
    // Warns even if other matches were kept. Several strategies can drop the same file for one
    // reference, hence the check for a repeat.
    if (dropped) add_warning_once(entry_, WARNING_ESCAPED_ROOTS);
    if (kept.empty()) return false;
    entry_["strategy"] = std::string(strategy);
    if (kept.size() == 1) {
      entry_["resolved_path"] = kept.front();
      entry_["status"] = RESOLVED;
      return true;
    }
    // An ambiguous result also ends the ladder. resolved_path stays null, and the candidates are
    // listed for the caller to choose from.
    entry_["status"] = AMBIGUOUS;
    entry_["candidates"] = sorted(kept);
    entry_["warnings"].push_back(MULTIPLE);
    return true;
  }

  // Tries all tails of the stored path under one root before going on to the next root. The first
  // match list that is not empty settles the search: finish's answer is returned even when it is
  // false, without trying further tails or roots.
  bool under_roots(std::string_view strategy) {
    const auto all_tails = tails(components_);
    for (const auto& root : roots_) {
      const auto index = indexes_.find(root);
      // Stands in for a root that has no index, so match_under_root is still called for it. Being
      // static, it is built once and can be bound by reference.
      static const RootIndex EMPTY;
      for (const auto& tail : all_tails) {
        const auto matches =
            match_under_root(root, tail, index == indexes_.end() ? EMPTY : index->second, &memo_.presence);
        if (!matches.empty()) return finish(strategy, matches);
      }
    }
    return false;
  }

 private:
  qm::Json& entry_;
  const std::vector<std::string>& roots_;
  const std::vector<std::string>& resolved_roots_;
  const std::map<std::string, RootIndex>& indexes_;
  const std::vector<std::string>& components_;
  RunMemo& memo_;
};

// The ladder itself. The entry starts as missing, and each strategy that fits the path's kind runs
// in turn until finish returns true. A strategy that fails needs no clean-up, because finish sets
// the strategy and status only when it succeeds.
qm::Json resolve_with(const EXSSample& sample, std::int64_t sample_index, const std::optional<std::string>& exs_dir,
                      const std::vector<std::string>& roots, const std::vector<std::string>& resolved_roots,
                      const std::map<std::string, RootIndex>& indexes, const ResolverPaths& paths, RunMemo& memo) {
  const std::string original = join_original_path(sample.file_path, sample.file_name);
  const std::string kind = classify_original_path(original);
  const auto components = path_components(original, kind);
  // The stripped file name is what the last search looks for. If it is blank, the last component
  // of the stored path takes its place.
  std::string basename = qm::strip(sample.file_name);
  if (basename.empty() && !components.empty()) basename = components.back();
  // The display name prefers the file name exactly as stored, then the sample's name, and only
  // then the basename worked out above.
  const std::string sample_name = !sample.file_name.empty() ? sample.file_name
                                  : !sample.name.empty()    ? sample.name
                                                            : basename;

  qm::Json entry = qm::object_with_room(ENTRY_KEY_COUNT);
  entry["sample_index"] = sample_index;
  entry["sample_name"] = sample_name;
  entry["original_path"] = original;
  entry["resolved_path"] = nullptr;
  entry["status"] = MISSING;
  entry["strategy"] = nullptr;
  entry["candidates"] = qm::Json::array();
  entry["warnings"] = qm::Json::array();
  // Nothing to search for: the entry goes back still marked missing, with this warning in place of
  // the usual not-found one.
  if (original.empty()) {
    entry["warnings"].push_back("Sample reference has no stored path or file name");
    return entry;
  }
  Resolution run(entry, roots, resolved_roots, indexes, components, memo);

  // A drive-letter or network path names nothing absolute here: such a text
  // is a relative name in the working folder, outside every root. It goes on
  // to the searches under the roots instead.
  if (kind == "posix") {
    if (auto found = run.existing(original); found && run.finish(STRATEGY_ABSOLUTE, {*found})) return entry;
  }
  if (kind == "hfs") {
    // All existing candidates are gathered before finish is called. If two different files exist,
    // the reference becomes ambiguous instead of going to whichever came first.
    std::vector<std::string> found;
    for (const auto& candidate : hfs_absolute_candidates(original, paths)) {
      if (auto file = run.existing(candidate)) found.push_back(*file);
    }
    if (run.finish(STRATEGY_HFS, found)) return entry;
  }
  if (kind == "windows" && !components.empty() && run.under_roots(STRATEGY_WINDOWS)) return entry;
  if (exs_dir && kind == "relative" && !components.empty()) {
    // Joined part by part to the instrument's folder. A ".." component may lead out of that
    // folder, and finish applies the roots test to the resolved result.
    std::string candidate = *exs_dir;
    for (const auto& part : components) candidate = path_join(candidate, part);
    if (auto found = run.existing(candidate); found && run.finish(STRATEGY_RELATIVE_TO_EXS, {*found})) return entry;
  }
  // The same search is reported under two names: a lone file name counts as a basename match, a
  // path with folders as a search-root match.
  if (!components.empty() && run.under_roots(components.size() == 1 ? STRATEGY_BASENAME : STRATEGY_SEARCH_ROOT)) {
    return entry;
  }
  if (!basename.empty()) {
    const std::string key = name_key(basename);
    // Here the matches of all roots are pooled, unlike in under_roots, which stops at the first
    // root with a match. Two different files of the same name under two roots therefore make the
    // reference ambiguous; paths that resolve to the same file are merged in finish.
    std::vector<std::string> pooled;
    for (const auto& root : roots) {
      const auto index = indexes.find(root);
      if (index == indexes.end()) continue;
      const auto names = index->second.by_name.find(key);
      if (names != index->second.by_name.end()) pooled.insert(pooled.end(), names->second.begin(), names->second.end());
    }
    // An empty pool makes finish return false, which leads to the not-found warning below.
    if (run.finish(STRATEGY_BASENAME, pooled)) return entry;
  }
  entry["warnings"].push_back(NOT_FOUND);
  return entry;
}

// Keeps the order of the input, so element i is the real path of root i. Resolved matches have to
// be compared with these, since a root may itself be reached through a symbolic link.
std::vector<std::string> resolve_all(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  out.reserve(roots.size());
  for (const auto& root : roots) out.push_back(real_path(root));
  return out;
}

// Compares a folder with its "..". A different device means that a file system is mounted there;
// the same device and inode mean that the folder is its own parent, as at the top of a tree. If
// either stat fails, the answer is false.
bool is_mount_point(const std::string& folder) {
  if (folder == "/") return true;
  struct stat self {
  }, up{};
  if (::stat(folder.c_str(), &self) != 0 || ::stat((folder + "/..").c_str(), &up) != 0) return false;
  return self.st_dev != up.st_dev || self.st_ino == up.st_ino;
}

// Two paths are the same when each lies within the other. Empty strings are compared directly, so
// an empty path equals only another empty one.
bool same_path(const std::string& a, const std::string& b) {
  return (a.empty() || b.empty()) ? a == b : is_within(a, b) && is_within(b, a);
}

// The entry's reference looked for in one folder above the instrument.
bool resolve_in_parent(qm::Json& entry, const std::string& parent, const RootIndex& index, RunMemo& memo) {
  // Works from the entry alone, reading back the stored path that resolve_with wrote. The entry
  // changes only if something is found, so a failed try leaves it ready for the next folder up.
  const std::string original = entry["original_path"].get<std::string>();
  const std::string kind = classify_original_path(original);
  // Only absolute kinds of path are looked for above the instrument; a relative reference stays
  // missing.
  if (kind != "posix" && kind != "hfs" && kind != "windows") return false;
  // The parent folder is the only root allowed here, so a link below it that leads elsewhere is
  // refused.
  const std::vector<std::string> parent_roots = {real_path(parent)};
  std::vector<std::string> matches;
  for (const auto& tail : tails(path_components(original, kind))) {
    // Above the instrument at least a folder and a file name must agree: "Kick/a.wav" is tried,
    // "a.wav" alone is not. This ends the search rather than skipping one tail, so it depends on
    // tails() giving no longer tail after a one-part one.
    if (tail.size() < 2) return false;
    // A tail with ".." could climb back out of the parent folder.
    if (std::find(tail.begin(), tail.end(), "..") != tail.end()) continue;
    for (const auto& [path, resolved] :
         dedupe_resolved(match_under_root(parent, tail, index, &memo.presence), &memo.real_paths)) {
      // Above the caller's roots only audio counts.
      if (resolved_is_within(resolved, parent_roots) && is_audio_file(path)) matches.push_back(path);
    }
    // Stops at the first tail with an accepted match. Matches that were all refused do not end the
    // search, unlike in under_roots.
    if (!matches.empty()) break;
  }
  if (matches.empty()) return false;
  entry["strategy"] = std::string(STRATEGY_PARENT_FOLDER);
  // The ladder left a not-found warning that no longer holds. It is filtered out, and the other
  // warnings are kept in order.
  qm::Json kept = qm::Json::array();
  for (const auto& w : entry["warnings"]) {
    if (w != NOT_FOUND) kept.push_back(w);
  }
  entry["warnings"] = std::move(kept);
  if (matches.size() == 1) {
    entry["resolved_path"] = matches.front();
    entry["status"] = RESOLVED;
  } else {
    entry["status"] = AMBIGUOUS;
    entry["candidates"] = sorted(matches);
    entry["warnings"].push_back(MULTIPLE);
  }
  return true;
}

}  // namespace

// An import's stages build records on every helper while the calling thread
// only takes them in order, so unlike the shared default they keep gaining
// past eight threads. Beyond 24 they gained nothing more: the hand-overs and
// the parse, which no helper shares, set the pace.
constexpr unsigned MAX_IMPORT_HELPERS = 24;

// The helper count for an import, with qm::helper_threads given the cap above.
unsigned import_helper_threads() { return qm::helper_threads(MAX_IMPORT_HELPERS); }

// The path test comes first, so the file is opened and its header read only when that test says
// no.
bool is_audio_file(const std::string& path) {
  return qm::model::is_audio_sample_path(std::string_view(path)) || has_audio_header(path);
}

// Runs the ladder for one sample, without the climb above the instrument's folder. Each call
// resolves the roots again and starts with an empty memo; resolve_exs24_samples does that work
// once for a whole document.
qm::Json resolve_sample(const EXSSample& sample, std::int64_t sample_index, const std::optional<std::string>& exs_dir,
                        const std::vector<std::string>& roots, const std::map<std::string, RootIndex>& indexes) {
  RunMemo memo;
  return resolve_with(sample, sample_index, exs_dir, roots, resolve_all(roots), indexes, ResolverPaths{}, memo);
}

// Lists the folders above the instrument, nearest first, at most levels of them. It stops before a
// mount point, the volumes folder, and the home folder or anything that contains it. With home
// /home/u and the instrument in /home/u/Music/Inst, only /home/u/Music is returned, however many
// levels are allowed.
std::vector<std::string> parent_search_roots(const std::optional<std::string>& exs_dir, std::int64_t levels,
                                             const ResolverPaths& paths) {
  std::vector<std::string> out;
  if (!exs_dir || levels <= 0) return out;
  std::string current = real_path(expand_user(*exs_dir));
  // An instrument folder that is itself a mount point is not climbed out of.
  if (is_mount_point(current)) return out;
  std::string home = paths.home ? real_path(expand_user(*paths.home)) : home_folder();
  const std::string volumes = real_path(paths.volumes);
  for (std::int64_t level = 0; level < levels; ++level) {
    std::string parent = parent_folder(current);
    if (parent.empty() || same_path(parent, current) || is_mount_point(parent) || same_path(parent, volumes)) break;
    // True once the parent is the home folder or lies above it. The folder is not added, so the
    // whole home tree is not indexed.
    if (!home.empty() && is_within(home, parent)) break;
    out.push_back(parent);
    current = std::move(parent);
  }
  return out;
}

// Builds the roots and one index for each. The arguments are stored beside the result so that
// resolve_exs24_samples can check that an index prepared earlier belongs to the same request.
IndexedSearchRoots index_search_roots(const std::optional<std::string>& instrument_path,
                                      const std::optional<std::vector<std::string>>& search_roots,
                                      bool include_default_subdirectories) {
  IndexedSearchRoots out;
  out.instrument_path = instrument_path;
  // Stored before the list is cut to the limit, because the later comparison is made with the
  // caller's full list.
  out.search_roots = search_roots;
  out.include_default_subdirectories = include_default_subdirectories;
  std::vector<std::string> given = search_roots.value_or(std::vector<std::string>{});
  if (given.size() > MAX_CALLER_SEARCH_ROOTS) {
    // Each root costs up to four bounded walks; a request may name any number.
    out.warnings.push_back("Only the first " + std::to_string(MAX_CALLER_SEARCH_ROOTS) + " search roots were used; " +
                           std::to_string(given.size() - MAX_CALLER_SEARCH_ROOTS) + " more were ignored.");
    given.resize(MAX_CALLER_SEARCH_ROOTS);
  }
  out.roots = build_search_roots(instrument_path, given, include_default_subdirectories);
  for (const auto& root : out.roots) {
    // An index that was cut off is still used, with a warning. The climb above the instrument's
    // folder treats the same condition as a reason to stop.
    auto index = index_root(root);
    if (index.truncated) {
      out.warnings.push_back("Search root " + root + " exceeded " + std::to_string(MAX_INDEXED_FILES_PER_ROOT) +
                             " files; indexing stopped early");
    }
    out.indexes.emplace(root, std::move(index));
  }
  if (out.roots.empty()) out.warnings.push_back("No usable search root was provided");
  return out;
}

// Runs in stages: pick the instrument's path, take or build the indexes, run the ladder for all
// samples, climb for those still missing, write the results back if asked, then count and report.
// A null document gives a report with no samples.
qm::Json resolve_exs24_samples(EXSDocument* document, const std::optional<std::string>& exs_path,
                               const std::optional<std::vector<std::string>>& search_roots,
                               const ResolveOptions& options) {
  std::optional<std::string> instrument_path;
  // A path given by the caller wins over the one stored in the document. With neither, there is no
  // instrument folder, so relative lookups beside it and the climb are skipped.
  if (exs_path) {
    instrument_path = expand_user(*exs_path);
  } else if (document != nullptr && document->source_path) {
    instrument_path = document->source_path;
  }
  std::optional<std::string> exs_dir;
  if (instrument_path) {
    exs_dir = parent_folder(*instrument_path);
    // A bare file name has no folder part, so the working directory stands in for it.
    if (exs_dir->empty()) exs_dir = ".";
  }

  IndexedSearchRoots indexed;
  // A prepared index is taken only if the path, the roots and the flag all equal this call's;
  // otherwise it is left alone and a new one is built.
  if (options.indexed != nullptr && options.indexed->instrument_path == instrument_path &&
      options.indexed->search_roots == search_roots &&
      options.indexed->include_default_subdirectories == options.include_default_subdirectories) {
    // Moves the contents out of the caller's object, so a prepared index serves one call only.
    indexed = std::move(*options.indexed);
  } else {
    indexed = index_search_roots(instrument_path, search_roots, options.include_default_subdirectories);
  }
  std::vector<std::string>& roots = indexed.roots;
  std::map<std::string, RootIndex>& indexes = indexed.indexes;
  qm::Json warnings = std::move(indexed.warnings);

  // Worked out once for all samples, before the climb. Parent folders added to roots later do not
  // widen what the ladder accepts.
  const auto resolved_roots = resolve_all(roots);
  RunMemo memo;
  std::vector<qm::Json> entries;
  if (document != nullptr) {
    auto keys = document->samples.keys();
    // Fixes the order of the report: entries come out by ascending sample index, however the
    // helpers finish.
    std::sort(keys.begin(), keys.end());
    entries.reserve(keys.size());
    // The references are looked up side by side, sharing the run's folder
    // memos, and taken in index order.
    qm::ordered_parallel_chunked(
        keys.size(), SAMPLES_PER_TASK, std::max(1u, options.threads),
        [&](std::size_t i) {
          return resolve_with(*document->samples.at(keys[i]), keys[i], exs_dir, roots, resolved_roots, indexes,
                              options.paths, memo);
        },
        [&entries](std::size_t, qm::Json entry) { entries.push_back(std::move(entry)); });
  }

  // Pointers into entries, so that vector must not grow or be moved while the climb is using them.
  std::vector<qm::Json*> missing;
  for (auto& entry : entries) {
    if (entry["status"] == MISSING) missing.push_back(&entry);
  }
  if (!missing.empty()) {
    const std::unordered_set<std::string> known(roots.begin(), roots.end());
    for (const auto& parent : parent_search_roots(exs_dir, options.search_parent_levels, options.paths)) {
      // This folder was already searched as a root. The climb goes on past it, since the folders
      // above may not have been.
      if (known.count(parent) != 0) continue;
      const auto index = index_root(parent);
      // Ends the whole climb rather than skipping one folder: every folder further up contains
      // this one and so at least as many files.
      if (index.truncated) {
        warnings.push_back("Parent folder " + parent + " has more than " + std::to_string(MAX_INDEXED_FILES_PER_ROOT) +
                           " files; samples were not searched there or above");
        break;
      }
      std::int64_t found = 0;
      // Counts each reference that is no longer missing, so an ambiguous one is included in the
      // number given in the warning.
      for (auto* entry : missing) found += resolve_in_parent(*entry, parent, index, memo) ? 1 : 0;
      if (found > 0) {
        // Only a parent that supplied something is added to the search_roots in the report.
        roots.push_back(parent);
        warnings.push_back(std::to_string(found) + " sample(s) were found in " + parent +
                           ", above the instrument's folder");
      }
      // What was found nearer to the instrument is settled; only the remaining references are
      // looked for in the next folder up.
      std::erase_if(missing, [](const qm::Json* e) { return (*e)["status"] != MISSING; });
      if (missing.empty()) break;
    }
  }

  // Writes back single, certain matches only. Samples that are missing or ambiguous keep the
  // resolved_path they had.
  if (options.apply_to_document && document != nullptr) {
    for (const auto& entry : entries) {
      if (entry["status"] != RESOLVED) continue;
      auto sample = document->samples.find(entry["sample_index"].get<std::int64_t>());
      if (sample != document->samples.end()) sample->second->resolved_path = entry["resolved_path"].get<std::string>();
    }
  }

  // Each comparison adds 0 or 1. An entry has exactly one of the three statuses, so the three
  // counts add up to total_count.
  std::int64_t resolved = 0, missing_count = 0, ambiguous = 0;
  for (const auto& entry : entries) {
    resolved += entry["status"] == RESOLVED;
    missing_count += entry["status"] == MISSING;
    ambiguous += entry["status"] == AMBIGUOUS;
  }
  // Taken before entries is moved into the report, after which its size can no longer be relied
  // on.
  const std::size_t total = entries.size();
  // Room for every key first: a growth after "samples" would copy the
  // whole list each time (the record's entries cannot move).
  qm::Json report = qm::object_with_room(REPORT_KEY_COUNT);
  report["samples"] = std::move(entries);
  report["search_roots"] = roots;
  report["resolved_count"] = resolved;
  report["missing_count"] = missing_count;
  report["ambiguous_count"] = ambiguous;
  report["total_count"] = total;
  report["warnings"] = std::move(warnings);
  // Every file name under the roots: freed off the caller's thread.
  release_in_background(std::move(indexes));
  return report;
}

}  // namespace qm::formats::exs24
