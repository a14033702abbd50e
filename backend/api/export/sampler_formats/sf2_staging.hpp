#pragma once
// The staging of a SoundFont export's sources: which file each region is
// written from and under which name in the build folder, and the copies,
// crossfade bakes and sampler chunks those names need, made side by side.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/value.hpp"
#include "model/sample_metadata.hpp"

namespace qm::api::sf2_staging {

namespace fs = std::filesystem;

inline constexpr const char* LOG_TAG = "SF2 EXPORT";
// The label the route's export pass registers, shown while regions stage.
inline constexpr const char* PROGRESS_LABEL = "SF2";

// The regions that share one staged copy: one source file (canonical path,
// as resolved) with one root key and loop.
std::string staging_identity(const fs::path& resolved, const Json& writer_fields);

// A staging identity with its hash, made on the helper that made the text:
// a whole bank's identities, hashed where they are looked up, held staging
// up.
struct HashedIdentity {
  std::string text;
  std::size_t hash = 0;
  bool operator==(const HashedIdentity& other) const { return hash == other.hash && text == other.text; }
};
struct IdentityHash {
  std::size_t operator()(const HashedIdentity& identity) const { return identity.hash; }
};

HashedIdentity hashed_identity(std::string text);

// What one staged file still needs after the plan: its loop crossfade baked
// or its bytes copied, and its sampler chunk.
struct StageJob {
  std::size_t region = 0;  // the first region that uses the file
  fs::path source;         // empty: the file is tagged where it lies
  fs::path staged;         // empty until made, for a crossfade bake
  bool reserved = true;    // `staged` was created empty; else the job creates it
  Json root;
  model::WavSamplerOptions tags;
  // A crossfade bake: the writer fields and the file it is baked from.
  Json bake_fields;
  fs::path bake_source;
};

// Decides, region by region, which file each region exports from and under
// which name; the copying and tagging are left to the jobs it collects, which
// touch only files of their own and so run side by side.
class Stager {
 public:
  // `own_folder`: the build folder holds nothing yet, and nothing but the
  // stager's own files until finish() runs its bakes.
  // `copies_named`: the caller reads a copy's audio from its source
  // (note_copies), so a copy need not be made.
  Stager(fs::path build_dir, std::string output_dir, bool own_folder, bool copies_named)
      : build_dir_(std::move(build_dir)),
        output_dir_(std::move(output_dir)),
        own_folder_(own_folder),
        copies_named_(copies_named) {}

  // The file region i exports from: the FX bake's, else its source as the
  // frame found it (`known_source` itself: a path's copy costs a copy of
  // each of its parts) or as looked up now; a file that is no known source
  // is kept in `own`. Touches no state of the stager, so regions are
  // resolved side by side.
  const fs::path& resolve(const Json& region, const Json& fx_region, bool fx_applied, const fs::path* known_source,
                          fs::path& own) const;

  // The staged file of region i, exported from `resolved` with `writer_fields`,
  // or empty when a crossfade bake makes it (`bakes`): staged_path(index)
  // names it once finish() has run. `identity` is staging_identity of the
  // two, for a region that is not baked. Regions are staged in their order.
  // The name returned stays valid until the next region is staged.
  const fs::path& stage(const fs::path& resolved, const Json& writer_fields, std::size_t index, bool bakes,
                        const HashedIdentity& identity);

  // Bakes, copies and tags every staged file, a few at a time, ticking the
  // progress to the regions done as they finish in order; a cancel stops the
  // work at the next file.
  void finish();

  // Each copy named, with the file it copies (made or not).
  void note_copies(std::unordered_map<std::string, std::string>& copies_of) const;

  // The file a crossfade bake made for region `index`.
  const fs::path& staged_path(std::size_t index) const { return jobs_.at(bake_jobs_.at(index)).staged; }

 private:
  // The copy's name, taken at once (created empty) so that no later region
  // and no other writer gets it.
  fs::path reserve_build_name(const fs::path& resolved);

  // Creates `path` empty; false when something of that name exists.
  static bool create_empty(const fs::path& path);

  fs::path build_dir_;
  std::string output_dir_;
  bool own_folder_ = false;
  bool copies_named_ = false;
  std::unordered_set<std::string> given_;  // the file names given, in a folder of our own
  std::unordered_map<HashedIdentity, fs::path, IdentityHash> embed_names_;
  std::map<std::string, int> next_suffix_;        // file name -> the number its last free name took
  std::map<std::size_t, std::size_t> bake_jobs_;  // region -> its job
  std::vector<StageJob> jobs_;
};

}  // namespace qm::api::sf2_staging
