#pragma once
// Finding an instrument's sample files on this machine: the text rules for
// the locations an instrument stores (POSIX, classic HFS, Windows, relative),
// the search roots, and one bounded breadth-first index per root. Paths are
// UTF-8 texts joined with "/", reported as found, not resolved.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "formats/exs24/exs24_model.hpp"

namespace qm::formats::exs24 {

inline constexpr std::array<std::string_view, 3> DEFAULT_SUBDIRECTORIES = {"Samples", "Audio Files",
                                                                           "Sampler Instruments"};
inline constexpr std::int64_t MAX_INDEXED_FILES_PER_ROOT = 20000;
inline constexpr std::int64_t MAX_INDEX_DEPTH = 8;
inline constexpr std::int64_t MAX_PARENT_SEARCH_LEVELS = 3;

inline constexpr std::string_view STATUS_RESOLVED = "resolved";
inline constexpr std::string_view STATUS_MISSING = "missing";
inline constexpr std::string_view STATUS_AMBIGUOUS = "ambiguous";

inline constexpr std::string_view STRATEGY_ABSOLUTE = "absolute-path";
inline constexpr std::string_view STRATEGY_HFS = "hfs-path-conversion";
inline constexpr std::string_view STRATEGY_WINDOWS = "windows-path-conversion";
inline constexpr std::string_view STRATEGY_RELATIVE_TO_EXS = "relative-to-exs";
inline constexpr std::string_view STRATEGY_SEARCH_ROOT = "search-root-relative";
inline constexpr std::string_view STRATEGY_BASENAME = "basename-search";
inline constexpr std::string_view STRATEGY_PARENT_FOLDER = "parent-folder-search";

// Matches of these strategies count wherever they lie.
inline constexpr std::array<std::string_view, 2> ROOT_EXEMPT_STRATEGIES = {STRATEGY_ABSOLUTE, STRATEGY_HFS};

inline constexpr std::string_view WARNING_ESCAPED_ROOTS =
    "A matching file was found outside the allowed search roots and was rejected";

// The folders the resolver takes as the mounted volumes and the user's home;
// tests give temporary folders, production the defaults.
struct ResolverPaths {
  std::string volumes = "/Volumes";
  std::optional<std::string> home;  // absent: the user's home folder
};

// Whether a trimmed text begins with a drive letter and a separator ("C:\",
// "c:/") or with two backslashes.
bool is_windows_drive_form(std::string_view text);
bool is_windows_network_form(std::string_view text);

std::string join_original_path(std::optional<std::string_view> file_path, std::optional<std::string_view> file_name);
// "windows", "posix", "hfs" or "relative".
std::string classify_original_path(std::optional<std::string_view> raw);
// The names of folders and file; never "" or ".", ".." kept.
std::vector<std::string> path_components(std::optional<std::string_view> raw, std::string_view kind);
// None, or the start-up volume form and the mounted volume form.
std::vector<std::string> hfs_absolute_candidates(std::optional<std::string_view> raw, const ResolverPaths& paths = {});
std::optional<std::string> windows_absolute_candidate(std::optional<std::string_view> raw);
// The first of each file or folder (compared resolved), in the form given.
std::vector<std::string> unique_paths(const std::vector<std::optional<std::string>>& paths);
std::vector<std::string> dedupe(const std::vector<std::string>& paths);
// A path kept by `dedupe_resolved`, with the resolved form it was compared by.
struct ResolvedPath {
  std::string path;
  std::string resolved;
};
// real_path for the many files of a few folders within one resolution run:
// each folder is resolved once, and a file that is no link resolves to its
// folder's resolved form plus its name, exactly as real_path walks it. A
// run already takes the tree as it was indexed at its start.
// One memo serves the helper threads of a run side by side.
class FolderRealPaths {
 public:
  std::string operator()(const std::string& path);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> folders_;
};
// Which folders are there, learnt within one resolution run from the
// look-ups that failed: nothing below a folder that is not there can be
// there either, so the many candidates a run builds under one missing
// folder (each tail of a stored path joined to each root) cost no look-up
// apiece. A folder is examined only once a name below it was not found, so
// found files cost nothing more. Like FolderRealPaths, it takes the tree as
// it was when the run learnt it. Each thread learns on its own: a few
// folders examined again per helper cost less than the helpers of a run
// meeting on one lock for every candidate.
class FolderPresence {
 public:
  FolderPresence();
  // What `existing` answers for `path`.
  std::optional<std::string> existing(const std::string& path);

 private:
  const std::uint64_t run_;  // tells this run's memo on a thread from another's
};
// `dedupe` with each kept path's resolved form beside it, so that a later
// test against resolved roots does not resolve it again.
std::vector<ResolvedPath> dedupe_resolved(const std::vector<std::string>& paths, FolderRealPaths* folders = nullptr);

// Throws qm::ValueError "Relative search_root requires exs_path".
std::vector<std::string> build_search_roots(const std::optional<std::string>& exs_path,
                                            const std::vector<std::string>& search_roots,
                                            bool include_default_subdirectories = true);

struct RootIndex {
  // Case-folded file name -> paths in walk order. Names that are not UTF-8
  // are keyed by their bytes unchanged.
  OrderedMap<std::string, std::vector<std::string>> by_name;
  bool truncated = false;
  qm::Json to_json() const;
};

// At most MAX_INDEXED_FILES_PER_ROOT files, MAX_INDEX_DEPTH levels below the
// root; links to folders are neither entered nor indexed.
RootIndex index_root(const std::string& root);

// The index key of a file name: its case folding, or its bytes when it is
// not UTF-8.
std::string name_key(std::string_view name);

std::vector<std::vector<std::string>> tails(const std::vector<std::string>& components);
// `folders`, when given, answers the direct join's look-up.
std::vector<std::string> match_under_root(const std::string& root, const std::vector<std::string>& tail,
                                          const RootIndex& index, FolderPresence* folders = nullptr);
bool is_within_roots(const std::string& path, const std::vector<std::string>& roots);
// The same test against roots that are already resolved (resolve them once
// per run with real_path).
bool is_within_resolved_roots(const std::string& path, const std::vector<std::string>& resolved_roots);
// The same test for a path already resolved.
bool resolved_is_within(const std::string& resolved, const std::vector<std::string>& resolved_roots);
// `path` when it names a regular file (links followed).
std::optional<std::string> existing(const std::string& path);

// Only the first this many of a caller's search roots are used.
inline constexpr std::size_t MAX_CALLER_SEARCH_ROOTS = 16;

// Whether a found file is audio: an audio extension of the region model, or
// a WAV (RIFF...WAVE) or AIFF (FORM...AIFF/AIFC) header, as the extension-less
// files of classic instruments have.
bool is_audio_file(const std::string& path);

// The 8-key entry for one sample reference: sample_index, sample_name,
// original_path, resolved_path, status, strategy, candidates, warnings.
qm::Json resolve_sample(const EXSSample& sample, std::int64_t sample_index, const std::optional<std::string>& exs_dir,
                        const std::vector<std::string>& roots, const std::map<std::string, RootIndex>& indexes);

// The helper threads an import uses (the cores, at most 24).
unsigned import_helper_threads();

// The search roots of one instrument and their indexes, made before its
// references are known: the walk may then run while the file is parsed.
struct IndexedSearchRoots {
  // What the roots were made from; a resolution asked about anything else
  // indexes its own.
  std::optional<std::string> instrument_path;
  std::optional<std::vector<std::string>> search_roots;
  bool include_default_subdirectories = true;

  std::vector<std::string> roots;
  std::map<std::string, RootIndex> indexes;
  qm::Json warnings = qm::Json::array();
};

// `instrument_path` as the resolution takes it ("~" already expanded).
IndexedSearchRoots index_search_roots(const std::optional<std::string>& instrument_path,
                                      const std::optional<std::vector<std::string>>& search_roots,
                                      bool include_default_subdirectories = true);

struct ResolveOptions {
  bool include_default_subdirectories = true;
  // Threads looking up references side by side; 1: the calling thread only.
  unsigned threads = 1;
  bool apply_to_document = false;
  std::int64_t search_parent_levels = MAX_PARENT_SEARCH_LEVELS;
  ResolverPaths paths;
  // Roots indexed ahead of the call: taken (moved from) when they were made
  // for this instrument and these search roots, else left as they are.
  IndexedSearchRoots* indexed = nullptr;
};

// The 7-key report: samples, search_roots, resolved_count, missing_count,
// ambiguous_count, total_count, warnings.
qm::Json resolve_exs24_samples(EXSDocument* document, const std::optional<std::string>& exs_path,
                               const std::optional<std::vector<std::string>>& search_roots,
                               const ResolveOptions& options = {});

// Folders above `exs_dir` that the search for missing samples may index,
// nearest first: never a mount point, the volumes folder, the home folder or
// anything above it.
std::vector<std::string> parent_search_roots(const std::optional<std::string>& exs_dir,
                                             std::int64_t levels = MAX_PARENT_SEARCH_LEVELS,
                                             const ResolverPaths& paths = {});

}  // namespace qm::formats::exs24
