#pragma once
// Working state of one write_sf2 call, shared by its phases (sample data,
// instrument zones, presets, assembly, post-write check). Not installed API.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/value.hpp"
#include "formats/sf2/sf2_whole_sources.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "model/sample_names.hpp"
#include "model/sf2_region.hpp"

namespace qm::formats::sf2::detail {

struct SampleHeader {
  std::string name;  // 20-byte field
  std::int64_t start = 0, end = 0, start_loop = 0, end_loop = 0;
  std::int64_t rate = 0, root = 60, pitch_correction = 0, link = 0, type = 1;
};

// Group key of a zone: the region's key plus the side of a split stereo pair.
struct ZoneKey {
  model::Sf2GroupKey key;
  std::int64_t side = 0;
};
bool operator==(const ZoneKey& a, const ZoneKey& b);
bool operator<(const ZoneKey& a, const ZoneKey& b);

// The side of a stereo pair a zone plays ('L' or 'R'), or none for a mono
// zone: a byte, where a text of its own took 40 in each of a whole bank's
// zones (twice: the plan's and the write's). Read as the text it stands for.
class ZoneSide {
 public:
  ZoneSide() = default;
  // None, as an empty optional stood for it where zones are made.
  ZoneSide(std::nullopt_t) {}
  explicit ZoneSide(char side) : side_(side) {}
  bool has_value() const { return side_ != '\0'; }
  std::string value_or(std::string_view none) const { return has_value() ? std::string(1, side_) : std::string(none); }
  bool operator==(std::string_view text) const { return has_value() && text.size() == 1 && text[0] == side_; }
  bool operator==(const ZoneSide&) const = default;
  // None first, then "L", then "R", as the texts order.
  auto operator<=>(const ZoneSide&) const = default;

 private:
  char side_ = '\0';
};

struct Zone {
  // Normalised, loop points rebased to the exported span, null members left
  // out; the two zones of a stereo region share it (a bank of thousands of
  // zones held every record twice over).
  std::shared_ptr<const Json> shared_region;
  const Json& region() const { return *shared_region; }
  std::size_t sample_header_index = 0;
  std::int64_t pan_offset = 0;
  ZoneSide stereo_side;
  bool has_loop = false;
  ZoneKey group_key;
};

// The duplicate zones a bank leaves out: how many, and the line naming each
// when the log's detail level is on (the only place a line is read). A bank
// whose regions repeat each other held a line per repeat, a megabyte or two
// through its write, for a log that was not kept.
struct DroppedZones {
  std::size_t count = 0;
  std::vector<std::string> lines;
};

// What a dry run over the planned zones built, kept for the write of the
// same records: the write's instrument tables are those the plan built when
// its zones are the plan's, zone for zone (the same records, sample
// headers, roots, loops and sides, in the same order), as the tables are
// made of nothing else. A whole bank's tables took tens of milliseconds to
// build a second time.
struct PlannedTables {
  // Per region, in the order written: its zone record (null when its file's
  // header could not be read), its zones (two for a stereo pair), its loop
  // and its root.
  struct Region {
    std::shared_ptr<const Json> record;
    int zones = 0;
    bool loop = false;
    std::int64_t root = 60;
  };
  std::vector<Region> regions;
  bool split_stereo_to_mono = false, hard_pan_split = true, drum_kit = false;
  std::string project_name;
  // The zones the tables hold, in their order: each one's place among the
  // zones as planned and its group key.
  // The group key is held once for each run of zones of one group (the
  // tables hold each group's zones together), by its place in `kept_keys`:
  // a key for every zone came to a megabyte while the write went on.
  std::vector<std::pair<std::size_t, std::uint32_t>> kept;
  std::vector<ZoneKey> kept_keys;
  DroppedZones dropped_zones;
  std::vector<ZoneKey> group_keys;
  std::vector<ZoneKey> bag_groups;
  std::vector<std::int64_t> bag_instruments;
  std::vector<std::vector<std::pair<std::uint16_t, std::uint16_t>>> bag_generators;
  std::map<std::int64_t, model::Sf2SourcePreset> source_presets;
  std::set<std::int64_t> drum_instrument_indexes;
  std::int64_t instrument_bags = 0;
  std::string ibag, igen, inst;  // the generators without their terminal record
};

// A failure that ends the call with its own text and no trace.
struct QuietFailure {
  std::string message;
  bool request_fault = false;  // what the request sent makes no bank
};

struct WriteState {
  std::filesystem::path output_path;
  // The playable regions, in the caller's order: the caller's own records,
  // which outlive the call (a copy of a whole bank's was tens of megabytes).
  std::vector<const Json*> regions;
  Sf2WriteOptions options;
  std::string project_name;  // cleaned

  // The "smpl" body goes to the open bank (`bank_fd`) as each region is
  // added, after the room left for the head: the sample data of a bank is
  // never held whole. `pcm_words` counts what has been written.
  int bank_fd = -1;
  std::int64_t pcm_words = 0;
  std::size_t pcm_bytes() const { return static_cast<std::size_t>(pcm_words) * 2; }
  std::optional<std::string> sm24;
  // Where the first "smpl" word stands in the bank file.
  std::int64_t pcm_file_offset = 0;
  // The sample data written so far, by a digest of its words (and low
  // bytes): a block that repeats one is not written again, its headers
  // point at the first copy.
  struct PcmBlock {
    std::int64_t start = 0;  // in points
    std::size_t points = 0;  // guard and zero points included
  };
  std::unordered_map<std::uint64_t, std::vector<PcmBlock>> pcm_blocks;
  std::int64_t shared_sample_blocks = 0;
  // A float source's points beyond full scale, held at full scale, and the
  // regions whose samples had them.
  std::int64_t clipped_points = 0;
  std::int64_t clipped_regions = 0;
  std::vector<SampleHeader> sample_headers;
  // A plan's sample headers are counted, not held: it reads nothing of them
  // but their roots, which are its zone records' own (a whole bank's
  // headers, held by the plan beside the write's, were a megabyte and a
  // half).
  std::size_t planned_sample_headers = 0;
  std::vector<Zone> zones;
  // The files written whole once, whose regions' zones play them at
  // offsets (sf2_whole_sources of the regions).
  std::shared_ptr<const Sf2WholeSources> whole_sources;
  std::int64_t current_offset = 0;
  model::UsedNames used_sample_names;
  std::map<std::int64_t, model::UsedNames> solo_used_sample_names;
  std::map<std::string, std::string> solo_sample_names;
  // The names of each region's sample headers, made unique in the regions'
  // order on a thread of their own (SampleNamer): the thread that adds the
  // regions paces a whole bank's write, and the names are read only when
  // the tables are written.
  struct UnnamedSamples {
    std::size_t first_header = 0;
    model::Sf2RegionNameBases bases;
    std::int64_t preset_index = 0;  // the export instrument they are unique within
  };
  std::vector<UnnamedSamples> unnamed_samples;
  // The preset names as model::sf2_preset_labels gives them of `regions`,
  // when worked out beside the sample data; none: build_presets does.
  std::optional<std::vector<std::string>> preset_labels;

  // Instrument and preset phases. `group_keys`: one per instrument written.
  // `bag_groups`: one per preset zone, the group of zones it plays, and
  // `bag_instruments` the instrument it points at: a group of a source
  // preset whose zones equal an earlier group's plays that group's
  // instrument, so a bank read back whole keeps its shared instruments.
  std::vector<ZoneKey> group_keys;
  std::vector<ZoneKey> bag_groups;
  std::vector<std::int64_t> bag_instruments;
  // Per preset zone, the generators (operator, amount) it adds to its
  // instrument's zones, before its instrument record.
  std::vector<std::vector<std::pair<std::uint16_t, std::uint16_t>>> bag_generators;
  std::map<std::int64_t, model::Sf2SourcePreset> source_presets;  // by preset index
  std::set<std::int64_t> drum_instrument_indexes;
  std::vector<std::int64_t> preset_instrument_indexes;
  std::int64_t instrument_bags = 0;  // global zones included
  std::string ibag, igen, imod, inst, pbag, pgen, pmod, phdr, shdr;

  // What the phases found; a loss goes into its warnings through
  // add_sf2_warning, from the thread that adds the regions (add_region) or
  // from a later phase, and write_sf2's summary names it.
  Sf2WriteSummary summary;
  // A dry run over zones planned from the files' headers: the instrument
  // phase counts its records and writes, logs and refuses nothing.
  bool planning = false;
  // A dry run's regions as planned, kept for PlannedTables when asked for.
  std::vector<PlannedTables::Region> planned_regions;
  // The duplicate zones a dry run left out, as the write logs them.
  DroppedZones dropped_zones;
  // The tables a plan built beside the write, once the write has them.
  std::shared_ptr<const PlannedTables> beside_tables;
};

// A plan of a bank's regions, its instrument tables and its refusal, worked
// out on a thread of its own while the write of its records reads their
// samples: the plan took a whole bank's export some 45 ms on the request's
// own thread, which the write then waited for. The regions are planned in
// their order, well ahead of the write, which takes each one's record as it
// comes.
class TablesBeside {
 public:
  // Plans the regions of `chosen` (its regions and options set) once
  // started.
  explicit TablesBeside(WriteState chosen);
  ~TablesBeside();
  TablesBeside(const TablesBeside&) = delete;
  TablesBeside& operator=(const TablesBeside&) = delete;

  // Starts the plan, once: the write starts it once it has read the headers
  // it needs first (the two side by side took each other's helpers). Every
  // call below starts it too. `whole`: the files the write plays whole, of
  // `regions`; the plan takes them where its regions are those (worked out
  // again, a whole bank's were held twice through the write).
  void start();
  void start(std::shared_ptr<const Sf2WholeSources> whole, const std::vector<const Json*>& regions);
  // Region `index`'s planned record, waiting for the plan to reach it; none
  // past the regions, for a region the plan made no record of, or once the
  // plan stopped short of it.
  const std::shared_ptr<const Json>* record(std::size_t index);
  // True once the tables are done and the bank is past a limit; never waits.
  bool refused() const { return refused_.load(std::memory_order_acquire); }
  // Waits for the tables: the refusal, or none with `tables` set (none
  // either when the plan met a value the bank cannot hold, which the write
  // then fails on itself). Once.
  std::optional<std::string> finish(std::shared_ptr<const PlannedTables>& tables);
  // Returns once the plan is over (or was never started).
  void wait() noexcept;

 private:
  void launch();
  void run() noexcept;
  // Regions [0, count) are planned; `stopped`: no more will be.
  void publish(std::size_t count, bool stopped);

  WriteState chosen_;  // the regions to plan, with the write's options
  std::once_flag started_;
  std::vector<PlannedTables::Region> regions_;  // sized at the start; each written once, before it is published
  std::atomic<std::size_t> planned_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> refused_{false};
  std::mutex mutex_;
  std::condition_variable published_;
  std::size_t waiting_ = 0;
  std::optional<std::string> problem_;
  std::shared_ptr<const PlannedTables> tables_;
  std::mutex join_mutex_;
  std::thread thread_;  // last: started once the rest is set up
};

// The plan's zone records by region as the write takes them: from the
// tables a plan built, or from a plan still running beside the write.
struct PlannedRecords {
  const std::vector<PlannedTables::Region>* built = nullptr;
  TablesBeside* beside = nullptr;
  const std::shared_ptr<const Json>* record(std::size_t index) const {
    if (built != nullptr) return index < built->size() ? &(*built)[index].record : nullptr;
    return beside != nullptr ? beside->record(index) : nullptr;
  }
};

// Makes `items` the items at `places`, in that order, moving each once
// within the list itself (the others are dropped): a whole bank's zones
// gathered into a list of their own were held twice. False, with `items` as
// they were, when a place is past the list or named twice.
template <typename T>
bool gather_in_place(std::vector<T>& items, const std::vector<std::size_t>& places) {
  const std::size_t count = places.size();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // The place each item goes to (kNone: dropped).
  std::vector<std::size_t> to(items.size(), kNone);
  for (std::size_t i = 0; i < count; ++i) {
    if (places[i] >= items.size() || to[places[i]] != kNone) return false;
    to[places[i]] = i;
  }
  std::vector<bool> filled(count, false);
  // A chain of moves starts at a place whose item is dropped: each place
  // takes the item it is to hold, which frees that item's place for the
  // next, until a place past the kept ones is freed.
  for (std::size_t start = 0; start < count; ++start) {
    if (to[start] != kNone) continue;
    for (std::size_t at = start; at < count && !filled[at]; at = places[at]) {
      items[at] = std::move(items[places[at]]);
      filled[at] = true;
    }
  }
  // What is left are cycles among the kept places: one item is held aside.
  for (std::size_t start = 0; start < count; ++start) {
    if (filled[start]) continue;
    T held = std::move(items[start]);
    for (std::size_t at = start;;) {
      const std::size_t from = places[at];
      filled[at] = true;
      if (from == start) {
        items[at] = std::move(held);
        break;
      }
      items[at] = std::move(items[from]);
      at = from;
    }
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(count), items.end());
  return true;
}

// Phase 1: read every region's audio, cut, fade, encode; sample headers and zones.
void collect_samples(WriteState& state);
// Phase 2: order zones, drop duplicates, instrument bags/generators/headers.
void build_instruments(WriteState& state);
// The first of the format's 16-bit indexes that the bank would pass, from
// the regions and their files' headers alone (no audio is decoded).
// `release_here`: the planned zones are freed before it returns, on the
// helper threads, instead of in the background while the caller goes on.
// `kept`: where the tables built are kept when no limit is passed.
std::optional<std::string> index_limit_problem(WriteState planned, bool release_here = false,
                                               std::shared_ptr<const PlannedTables>* kept = nullptr);
// Phase 3: presets, modulator terminals, sample headers.
void build_presets(WriteState& state);
// Phase 4: the file around the "smpl" body. The head, everything before it:
// its length does not depend on the tables or the sizes, so its room can be
// left before the body is written.
std::string bank_head(const WriteState& state);
// Everything after it, handed to `put` a piece at a time: the chunks'
// framing, and the 24-bit low bytes and the hydra's tables where they lie
// (built as one text, they were held three times over at the end of a
// whole bank's write).
void put_bank_tail(const WriteState& state, const std::function<void(std::string_view)>& put);

// The post-write round-robin layer check of the bank at `path`. Sets the
// failure text and returns false when the check fails or cannot be run.
bool check_written_layers(const WriteState& state, const std::filesystem::path& path);

// The round robin a layer holds by its sample names: "R<rr>" when no name
// carries the writer's round-robin tag (the "_RR<n>" after the velocity) or
// every such tag names rr, else "R1".."R3" when every name carries that
// marker, else "UNKNOWN".
std::string layer_contains_only(const std::vector<std::string>& names, std::int64_t rr);

void set_last_error(const std::string& text);

// For tests: every region's file read as floats and its points made on their
// own, none taken from an earlier region of the same file and span. The
// banks written either way are the same, byte for byte.
void set_plain_sample_reading_for_testing(bool on);
// What two zones of one group share when one repeats the other, besides
// their sound: root, key and velocity ranges and stereo side.
struct ZoneKeys {
  std::int64_t root, lokey, hikey, lovel, hivel;
  ZoneSide side;
  auto operator<=>(const ZoneKeys&) const = default;
};

// The digest a sound key (sf2_zone_sound_key) is told apart by before texts
// are compared: std::hash of the text.
std::size_t sound_digest(const std::string& sound);

// Per zone of the ordered `zones`, the earlier record of its group whose
// keys and sound it repeats by Sf2SeenSounds' rule (null: none), for the
// zones given keys (`keys[z]`; null: the zone is passed over). The digests
// (`digest` of each record's sound key) are made on the helpers; a repeat is
// taken on its digest first, and each repeat's text is then compared with
// that record's on the helpers, both made there. Only when two texts of one
// digest differ are the compared zones' texts made and the rule run on them
// (a bank whose zones repeat each other held every zone's text through its
// tables). Whatever the digest, the same records come back.
std::vector<const Json*> repeated_sounds(const std::vector<Zone>& zones, const std::vector<const ZoneKeys*>& keys,
                                         std::size_t (*digest)(const std::string&) = sound_digest);

}  // namespace qm::formats::sf2::detail
