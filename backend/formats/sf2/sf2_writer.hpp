#pragma once
// The SoundFont 2 bank writer: an ordered list of region records becomes one
// bank (16-bit, or 24-bit with "sm24") with linked stereo pairs, loops and
// guard points, round-robin, layer and stack instruments, one preset per
// export instrument and drum kits in bank 128. The written bank is read back
// and its round-robin layers are checked before it replaces the file at the
// output path; a failing call leaves an older bank there untouched.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/value.hpp"
#include "model/audio_convert.hpp"
#include "model/sf2_units.hpp"

namespace qm::formats::sf2 {

using model::SF2_EXPORT_VERSION;

// Which regions of a list go into its bank (sf2_bank_region_refs: release
// regions and covered round-robin takes left out), by their places in the
// list, with what was left out.
namespace detail {
struct PlannedTables;
class TablesBeside;
}  // namespace detail

struct Sf2RegionChoice {
  std::vector<std::size_t> kept;  // ascending
  std::int64_t release_regions_skipped = 0;
  std::int64_t round_robin_takes_dropped = 0;
  // The instrument tables the plan built, which the write of the same
  // records takes where its zones prove to be the plan's (none: it builds
  // its own).
  std::shared_ptr<const detail::PlannedTables> tables;
  // Those tables while they are still being built beside the write
  // (sf2_index_limits_beside): the write waits for them, and for the
  // plan's refusal, before it builds its own.
  std::shared_ptr<detail::TablesBeside> beside;
};

// The headers of the source files one export reads, each read once and kept
// for the calls that read the same files (its plan, its write and its
// check): opening a file with the sound library costs about as much as
// reading a short one, and a whole bank's plan, write and check opened each
// of its thousands of files once apiece.
class Sf2SourceHeaders {
 public:
  // The header as model::sound_file_info gives it; a file that does not
  // open throws as there, and is opened again when asked again.
  model::SoundFileInfo info(const std::filesystem::path& path);

 private:
  // Asked for every region of a bank from several threads at once: the
  // files are kept in shards of their own, by the path's hash.
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, model::SoundFileInfo> infos;
  };
  std::array<Shard, 32> shards_;
};

struct Sf2WriteOptions {
  std::string project_name = "SoundFont";
  bool split_stereo_to_mono = false;
  bool hard_pan_split = true;
  bool drum_kit = false;
  // false: the bank is a scratch file that its caller reads back at once and
  // removes with its private folder (an export answered as a download). It
  // is then written in place and never flushed to disk: nothing would be
  // lost by a crash, and the flush of hundreds of megabytes is most of the
  // time the write takes.
  bool durable = true;
  // The caller has asked sf2_index_limit_problem of regions that plan to
  // the same bank (the same files' headers, the same zones kept): the write
  // does not plan them again.
  bool index_limits_checked = false;
  // The choice of the regions sf2_index_limit_problem made of records that
  // choose alike (the same fields, in the same places, whatever their files):
  // the write does not choose again.
  std::shared_ptr<const Sf2RegionChoice> region_choice;
  // Files that hold the very audio of another file (a copy and its source),
  // by path: regions of such files share their points as regions of one
  // file do, so the audio is read and encoded once, and it is read from the
  // source (a copy named here need not exist).
  std::shared_ptr<const std::unordered_map<std::string, std::string>> same_audio;
  // The headers of the files read, shared with the caller's other calls
  // over the same files; none: the call reads its own.
  std::shared_ptr<Sf2SourceHeaders> source_headers;
  // Called on the writing thread each time a region's sample data is in the
  // file: the regions written so far and the regions the bank writes. An
  // export's progress counts the write pass with it.
  std::function<void(std::size_t written, std::size_t total)> on_region_written;
  // Called on the writing thread once a scratch bank (not durable) is whole
  // in its file, with its path, before the write's own check reads it back:
  // a caller that checks the bank too starts there, beside that check. The
  // call's answer still says whether the bank passed; one that did not is
  // removed.
  std::function<void(const std::filesystem::path& bank)> on_bank_closed;
  // Called on the writing thread once the write has chosen the regions the
  // bank holds (as the summary's `bank_regions` will list them), before any
  // sample is read: a caller that checks the bank against its regions works
  // out what it expects there, beside the write.
  std::function<void(const std::vector<const qm::Json*>& bank_regions)> on_regions_chosen;
};

// One kind of loss the bank could not avoid: what it is ("round_robin_takes_dropped"),
// how many times it happened, and the line that says so to the user.
struct Sf2Warning {
  std::string kind;
  std::int64_t count = 0;
  std::string message;
};

// What one successful or failed call did besides its result.
struct Sf2WriteSummary {
  // Every loss of the bank, one entry per kind, in the order first met: the
  // export's answer names each of them (add_sf2_warning adds to it).
  std::vector<Sf2Warning> warnings;
  std::int64_t release_regions_skipped = 0;  // release regions left out of the bank
  // Round-robin takes left out because earlier takes cover their keys and
  // velocities (the bank would sound them together).
  std::int64_t round_robin_takes_dropped = 0;
  std::int64_t duplicate_zones_dropped = 0;
  std::int64_t samples = 0;  // sample headers written
  std::int64_t presets = 0;
  bool hi_res = false;  // the bank carries "sm24"
  // The regions the bank was written from (release regions and covered
  // takes left out), as pointers into the regions given, which must outlive
  // them; none when the write failed before it chose them.
  std::optional<std::vector<const qm::Json*>> bank_regions;
};

// Adds `count` losses of `kind` to the summary's warnings: a kind met again
// adds to its count and takes the newer message. Nothing for a count of 0.
void add_sf2_warning(Sf2WriteSummary& summary, std::string_view kind, std::int64_t count, std::string message);

// True when the bank was written and passed its post-write check; false with
// the reason for get_last_sf2_write_error() otherwise. Never throws for an
// ordinary failure.
bool write_sf2(const std::filesystem::path& output_path, const qm::Json& regions, const Sf2WriteOptions& options = {});
bool write_sf2(const std::filesystem::path& output_path, const qm::Json& regions, const Sf2WriteOptions& options,
               Sf2WriteSummary& summary);

// The SoundFont 2 indexes are 16-bit: instrument generators, instrument
// zones and sample headers each stop at 65,535. The text naming the first
// limit that writing `regions` would pass, with the count, or nullopt. Only
// the files' headers are read, so a caller can refuse a bank that cannot be
// written before it reads any audio; write_sf2 itself checks first as well.
// `regions` is taken by value: a caller that passes its records on moves
// them in, and each is dropped as soon as it is planned.
// `choice`, when given, receives the choice of the regions the plan made.
std::optional<std::string> sf2_index_limit_problem(qm::Json regions, const Sf2WriteOptions& options = {},
                                                   Sf2RegionChoice* choice = nullptr);
// The same of records the caller keeps as they are: the very records it then
// writes (their files' headers read through `options.same_audio`), so the
// write can take the plan's word and its choice.
std::optional<std::string> sf2_index_limit_problem_of(const qm::Json& regions, const Sf2WriteOptions& options = {},
                                                      Sf2RegionChoice* choice = nullptr);
// sf2_index_limit_problem_of whose instrument tables are built beside the
// caller's next steps rather than before it returns: `choice` holds at once
// the regions chosen and the plan's zone records, and a write of these very
// records given the choice (with index_limits_checked) stops at the plan's
// refusal, if any, as at any limit: as soon as the plan has its tables,
// which for a whole bank is while its first samples are read, and whatever
// reading them ran into first.
void sf2_index_limits_beside(const qm::Json& regions, const Sf2WriteOptions& options, Sf2RegionChoice& choice);
// Whether the calling thread's last failed write_sf2 call stopped at such a
// limit (its text is then get_last_sf2_write_error()).
bool last_sf2_write_hit_index_limit();
// Whether it failed on a source file a request named (one that is no audio,
// damaged or unreadable: qm::file_fault) or on regions that make no bank
// (release regions alone), not on a fault of ours.
bool last_sf2_write_file_fault();

// The reason of the calling thread's last failed write_sf2 call, or
// "Unknown SF2 write failure." when its last call succeeded (or none ran).
std::string get_last_sf2_write_error();

}  // namespace qm::formats::sf2
