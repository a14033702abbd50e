#pragma once
// POST /api/project/export-txprog: the mapped regions as a TX16Wx program
// a Korg Pa5X can load, `<project>.txprog` beside `<project> Samples/` of
// 16-bit WAVs with smpl chunks. The request as the route reads it, and the
// export's working state with the inner operations its phases share.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/export/kits/txprog_files.hpp"
#include "common/audio_buffer.hpp"
#include "common/background_release.hpp"
#include "common/staged_set.hpp"
#include "common/value.hpp"
#include "formats/tx16wx/pa5x_export.hpp"
#include "model/audio_convert.hpp"
#include "model/sample_names.hpp"
#include "model/span_writer.hpp"

namespace qm::api {

namespace fs = std::filesystem;

inline constexpr const char* TXPROG_DEFAULT_NAME = "Quillmere_Export";
inline constexpr const char* TXPROG_LOG_TAG = "TXPROG EXPORT";

// The request, read once where it enters. Texts and the number read as
// absent when sent as null, flags as false; left out, each takes the
// model's default.
struct TxprogRequest {
  // The bound region records, in order: the payload's own list, which
  // outlives the export, so a whole bank's records are not copied.
  const Json& regions() const {
    static const Json none = Json::array();
    return sent_regions != nullptr ? *sent_regions : none;
  }
  const Json* sent_regions = nullptr;
  // The same list when the route was handed its payload: its records are
  // then packed and let go before the walk over the regions, each taken
  // over at its region's turn, where a copy of each was held until the
  // program was written.
  Json* handed_regions = nullptr;
  std::optional<std::string> project_name = std::string(TXPROG_DEFAULT_NAME);
  std::optional<std::string> instrument_name;
  std::optional<std::string> output_dir;
  std::optional<std::string> source_dir;
  bool add_instrument_name = false;
  bool add_layer_name = true;
  bool add_velocity = true;
  bool add_root_key_name = true;
  bool keep_original_names = false;
  bool remove_token_names = true;
  bool use_logic_id_name = false;
  bool omit_project_name = false;
  std::optional<std::string> soundshape_template = std::string("full");
  bool max_compatibility_mode = false;
  Json max_compatibility_pcm_limit_mb = nullptr;  // as sent: 120 stays an integer
  bool korg_strict_mode = false;
  bool overwrite = false;

  // `payload` is the bound ExportTxProgPayload record; the request refers
  // to its regions, so it must outlive the request.
  static TxprogRequest from_payload(const Json& payload);
  // The same for a payload the route was handed: its records are taken over.
  static TxprogRequest take_payload(Json& payload);
};

// One region on its way through the export: what the naming settles, the
// preparation, the path it takes and the written wave read back.
struct TxprogRegion {
  std::int64_t index = 0;
  Json r;            // the request's region (its trim reset when the FX bake cut it)
  Json region_dict;  // the 42 keys the program export carries
  std::string src_path;
  std::string candidate;  // the wave's file name
  fs::path out_path;      // where the wave lands
  fs::path write_path;    // where it is written first, beside out_path
  std::int64_t root_key = 60;
  std::vector<std::string> pa5x_warnings;
  bool cut_copy = false;
  std::vector<std::string> cut_end_keys;
  Json strict_loop = nullptr;  // the TX16Wx loop of a strict cut, or null
  int wave_down = 0;
  int wave_up = 0;
  bool format_ok = false;
  // The head of the sample conversion.
  model::SoundFileInfo source_info;
  int out_target = 0;
  bool src_is_16 = false;
  double rate_scale = 1.0;
  std::optional<std::pair<std::int64_t, std::int64_t>> loop_out;
  std::int64_t start_out = 0;
  std::int64_t start = 0;
  // The written wave as its header gives it, and its loop relative to it.
  int out_sr = 0;
  std::string out_bit_depth;
  std::string out_pcm_format;
  std::int64_t out_channels = 0;
  std::int64_t out_frame_count = 0;
  Json rel_loop_start = nullptr;
  Json rel_loop_end = nullptr;
  // The reports of its reductions, joined to the export's in region order.
  Json dither_reports = Json::array();
};

// A wave's 16-bit reduction as the answer lists it: its fields only, in
// the answer's order, copied on the export's own thread, where each report
// was a record made beside the wave and kept in that helper's memory.
// Packed records one after the other in blocks of about a megabyte, taken
// back in their order, each block let go once its last record is taken: held
// as a text each, a bank's tens of thousands of records each cost a block of
// their own, with the room around it that nothing else fitted.
class TxprogPackedRecords {
 public:
  void reserve(std::size_t count) { ends_.reserve(count); }
  void add(std::string_view packed);
  std::size_t size() const { return ends_.size(); }
  // The next record's bytes, from the first.
  std::string take_next();
  // Everything let go.
  void clear();

 private:
  static constexpr std::size_t BLOCK = std::size_t{1} << 20;
  struct End {
    std::uint32_t block;
    std::uint32_t end;  // past the record's last byte in its block
  };
  std::vector<std::string> blocks_;
  std::vector<End> ends_;
  std::size_t taken_ = 0;
};

struct TxprogDitherReport {
  static constexpr const char* KEYS[] = {"dither", "policy", "down", "up", "sample_rate", "on_grid", "clipped"};
  std::array<Json, std::size(KEYS)> fields;
};

// The changes the waves' preparation made, counted by kind as they come.
class TxprogWaveChanges {
 public:
  void add(const std::string& wave, const std::string& text);
  std::vector<std::string> lines() const;

 private:
  struct Kind {
    std::string first_wave, first_text;
    std::int64_t count = 0;
    bool same = true;
  };
  std::vector<std::string> order_;
  std::map<std::string, Kind> kinds_;
};

// One export's working state under the names its phases use.
class TxprogExport {
 public:
  explicit TxprogExport(TxprogRequest request);

  const TxprogRequest& request() const { return request_; }

  // A file-name-safe form of a value; "Region" when nothing is left.
  static std::string clean_name(const Json& value);
  // The region's file stem under the request's naming options.
  std::string region_file_base(const Json& region_dict, std::int64_t index) const;
  // The first existing regular file among the region's own paths and its
  // sample's name in `source_dir` and `output_dir`; HttpError 400 "Sample
  // file missing: <name>" when none is found.
  std::string resolve_region_sample_path(const Json& region) const;
  // Records `path` among the files this export creates when nothing exists
  // there yet (a dangling link counts as nothing).
  void claim_written(const std::string& path);
  // The 16-bit reduction of channel-first samples: a peak at or above full
  // scale lowered first, the report appended to `reports` (the region's, as
  // waves are made beside others on helper threads), the dither named in
  // `warnings`.
  static AudioBuffer<std::int16_t> reduce_wave(AudioBuffer<double> channel_first, int rate, int down, int up,
                                               std::vector<std::string>& warnings, Json& reports);

  // Route state (names as the phases use them).
  std::string project_name;
  bool omit_project_name = false;
  std::string output_dir;
  std::string source_dir;
  std::string project_clean;
  fs::path export_root;
  std::string samples_dir_name;
  fs::path samples_dir;
  bool samples_dir_existed = true;
  // Regions whose root lay past the MIDI keys and was fitted to them.
  std::int64_t fitted_roots = 0;
  // A samples folder the export makes is filled hidden and appears, whole,
  // just before its program: a killed export leaves no half a folder of
  // samples, only a hidden folder that the next export or start sweeps.
  std::optional<qm::StagedSet> samples_staging;
  fs::path final_samples_dir;
  // The files this export made: the waves by their names in the samples
  // folder (which moves as a whole when it is published), anything else by
  // its path. A bank's waves are thousands, each path the folder's again.
  std::vector<std::string> written_sample_names;
  std::vector<std::string> written_sample_paths;
  // The paths of both lists, the waves' in samples_dir as it is now.
  std::vector<fs::path> written_paths() const;
  fs::path bake_tmp_dir;
  // A handed request's records, packed before the walk over the regions,
  // each unpacked and let go at its region's turn.
  std::vector<std::string> request_records;
  // Each finished region's record for the program writer, packed, in
  // region order; unpacked into raw_regions just before the program is
  // written, when the request's records are all gone.
  TxprogPackedRecords program_records;
  Json raw_regions = Json::array();
  std::size_t region_count = 0;  // of raw_regions, once the program is written
  model::UsedNames used_names;
  // The wave made for each source and what shapes its audio (span, loop,
  // root): regions that play the same audio of one source (a bank's zones
  // of one sample) share its one wave, its file and its Pa5X entry, each
  // mapping it on keys of its own. Filled as the first region's wave is
  // finished, before any region that shares it is.
  struct SharedWave {
    std::string candidate;
    fs::path out_path;
    bool finished = false;
    Json rel_loop_start = nullptr, rel_loop_end = nullptr;
    Json span = Json::object();  // the start and end fields the wave gave its region
  };
  std::map<std::string, SharedWave> shared_waves;
  // The Pa5X entries of the written waves: tallied as they come, held
  // whole only where the debug level lists them.
  formats::tx16wx::Pa5xPreflightTally preflight;
  bool list_preflight_entries = false;
  Json pa5x_entries = Json::array();
  // Each source refused for its format once, with the number of regions
  // that play it: a bank's thousands of regions share a few hundred files.
  std::vector<std::string> format_errors;
  std::vector<std::int64_t> format_error_regions;
  std::map<std::string, std::size_t> format_error_of_source;
  Json pcm_limit_mb = nullptr;
  Json fx_regions = Json::array();
  Json fx_report = Json::object();
  std::vector<TxprogDitherReport> dither_reports;
  // The request records let go as the regions finish lie in the arenas of
  // the threads that read the request: their pages go back now and then.
  qm::ReturnFreedMemoryEvery released_records;
  // What the waves' preparation changed (a level lowered, a rate converted,
  // a loop moved), for the answer.
  TxprogWaveChanges wave_changes;
  std::int64_t rr_dropped = 0;
  fs::path txprog_path;
  model::FileKeys export_sources;
  // Each region's source as resolved and checked before anything is
  // written; the failure of one that is missing waits for its turn.
  std::vector<std::optional<std::string>> sources;
  std::vector<std::string> source_missing;
  // The replaced files kept aside, and the files in flight.
  std::optional<TxprogFileSet> files;

  // The region's record with the keys the program export carries, in
  // the order region_keys() gives.
  static Json region_record(const Json& region);
  static std::span<const char* const> region_keys();

  // The three paths that change a source (txprog_export_convert.cpp); each
  // leaves the wave at the region's write_path, its target already claimed.
  // They touch nothing but the region, so waves of several regions may be
  // made at once; what must follow the region order (the loop of the
  // maximum-compatibility path with its log line) comes after.
  static void max_compatibility_path(TxprogRegion& g);
  static void max_compatibility_loop(TxprogRegion& g);
  static void rate_conversion_path(TxprogRegion& g);
  static void trimmed_copy_path(TxprogRegion& g);

 private:
  TxprogRequest request_;
};

// The route on the bound request record: the answer, or HttpError.
Json export_project_txprog(const Json& payload);
// The same on a request it is handed, whose region records it takes apart.
Json export_project_txprog(Json&& payload);

// Binds the handler to its row of the route table.
void install_txprog_export_route();

// Settles the TX16Wx program exports killed in an earlier run in each of
// `folders` (see TxprogFileSet::settle_interrupted); answers how many.
std::size_t settle_interrupted_txprog_exports(const std::vector<std::string>& folders);

// Called once the samples folder an export filled hidden has its name and
// before its program is written; tests kill the exporting process there.
void set_samples_published_hook_for_testing(std::function<void()> hook);

}  // namespace qm::api
