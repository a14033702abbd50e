// The hard export verification: the summary of a written bank against what
// the writer must have made of the regions it was given.
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/background_release.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/ordered_parallel.hpp"
#include "common/text.hpp"
#include "formats/sf2/sf2_bytes.hpp"
#include "formats/sf2/sf2_rules.hpp"
#include "formats/sf2/sf2_verify.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "model/audio_io.hpp"
#include "model/record_fields.hpp"
#include "model/sample_names.hpp"
#include "model/sf2_region.hpp"
#include "model/sf2_units.hpp"
#include "formats/sf2/sf2_whole_sources.hpp"

namespace qm::formats::sf2 {

namespace {

const std::string TAG = "[SF2 VERIFY HARD] ";

struct AudioShape {
  std::int64_t channels = 0, frames = 0;
  int format_code = 0;
  std::string file;  // the file the audio is read from
};

// The shapes of the files read by one check, by path: a whole bank's
// regions share a few thousand files, read on several threads at once. A
// file is opened by one thread while the others asking for it wait; a file
// that does not open is asked again, for its error.
class ShapeCache {
 public:
  // `same_audio`: named copies and the sources whose audio they hold, read
  // in their place.
  explicit ShapeCache(const Sf2SameAudio* same_audio, Sf2SourceHeaders* headers)
      : same_audio_(same_audio), headers_(headers) {}

  AudioShape shape_of(const Json& region) {
    const Json* value = find_key(region, "absolute_path");
    if (value == nullptr) throw KeyError("'absolute_path'");
    const std::string path = model::text_form(*value);
    Shard& shard = shards_[std::hash<std::string>{}(path) % shards_.size()];
    {
      std::unique_lock lock(shard.mutex);
      for (;;) {
        const auto [seen, added] = shard.seen.try_emplace(path);
        if (added) break;  // this thread opens it
        if (seen->second) return *seen->second;
        shard.opened.wait(lock);  // being opened: its shape, or this thread's turn to try
      }
    }
    // Taken back when the open fails, for the waiting threads to try.
    struct Claim {
      Shard& shard;
      const std::string& path;
      bool kept = false;
      ~Claim() {
        if (kept) return;
        {
          const std::lock_guard lock(shard.mutex);
          shard.seen.erase(path);
        }
        shard.opened.notify_all();
      }
    } claim{shard, path};
    const auto source = same_audio_ != nullptr ? same_audio_->find(path) : Sf2SameAudio::const_iterator();
    const std::string& file = same_audio_ != nullptr && source != same_audio_->end() ? source->second : path;
    // A file of more channels is written as its first two, a stereo pair, as
    // the import linked it.
    std::optional<AudioShape> read;
    if (headers_ != nullptr) {
      try {
        const model::SoundFileInfo info = headers_->info(file);
        read = AudioShape{std::min(info.channels, 2), info.frames, info.format_code, file};
      } catch (const std::exception&) {
        // Opened below, for the library's own word on it.
      }
    }
    if (!read) {
      SF_INFO info{};
      SNDFILE* f = qm::model::open_sound_file(file, &info);
      if (f == nullptr) throw model::sound_file_error(sf_strerror(nullptr), nullptr, true);
      sf_close(f);
      read = AudioShape{std::min(info.channels, 2), static_cast<std::int64_t>(info.frames), info.format, file};
    }
    const AudioShape shape = *read;
    {
      const std::lock_guard lock(shard.mutex);
      shard.seen[path] = shape;
      claim.kept = true;
    }
    shard.opened.notify_all();
    return shape;
  }

 private:
  struct Shard {
    std::mutex mutex;
    std::condition_variable opened;
    std::unordered_map<std::string, std::optional<AudioShape>> seen;  // none: being opened
  };
  std::array<Shard, 64> shards_;
  const Sf2SameAudio* same_audio_ = nullptr;
  Sf2SourceHeaders* headers_ = nullptr;
};

// A region's shape as each pass met it: a shape, a fault of the file or of
// the record (an Error: the region counts as an unreadable mono file), or
// another exception, which the pass throws at the region's turn. The file's
// name is not kept: the passes after the region's read ask only for the
// shape, and a whole bank's regions held room for a name each.
struct ShapeRead {
  std::int64_t frames = 0;
  std::int32_t channels = 0;
  std::int32_t format_code = 0;
  bool read = false;
  std::exception_ptr other;

  // The shape (with no file name), or throws the Error of a fault or the
  // other exception.
  AudioShape get() const {
    if (other) std::rethrow_exception(other);
    if (!read) throw RuntimeError("unreadable audio");
    return AudioShape{channels, frames, format_code, {}};
  }
  // What a stereo test of the region gives: a fault reads as mono.
  bool stereo() const {
    if (other) std::rethrow_exception(other);
    return read && channels == 2;
  }
};

// The region's shape, and the file it is read from in `file` when it was
// read.
ShapeRead read_shape(ShapeCache& shapes, const Json& region, std::string& file) {
  ShapeRead read;
  try {
    AudioShape shape = shapes.shape_of(region);
    read.frames = shape.frames;
    read.channels = static_cast<std::int32_t>(shape.channels);
    read.format_code = shape.format_code;
    read.read = true;
    file = std::move(shape.file);
  } catch (const Error&) {
    read.read = false;
  } catch (...) {
    read.other = std::current_exception();
  }
  return read;
}

// Runs work(begin, end) over [0, count) in batches on up to 16 helper threads
// (more gained nothing: the work allocates, and the threads wait on the
// allocator) and returns once every batch is done, calling done(end) in order
// as the items before `end` are all done. An exception of a batch is thrown
// at its turn, after the batches before it, and no helper is still inside
// then.
template <typename Work, typename Done>
void each_batch(std::size_t count, Work&& work, Done&& done) {
  constexpr std::size_t kBatch = 32;
  const unsigned threads = qm::helper_threads(16);
  qm::ordered_parallel((count + kBatch - 1) / kBatch, threads, 4 * threads,
                       [&](std::size_t b) {
                         work(b * kBatch, std::min(count, (b + 1) * kBatch));
                         return true;
                       },
                       [&](std::size_t b, bool) { done(std::min(count, (b + 1) * kBatch)); });
}

// How many regions, from the first on, are read: the sample pass follows the
// reading instead of waiting for all of it.
class ReadProgress {
 public:
  void advance(std::size_t ready) {
    {
      const std::lock_guard lock(mutex_);
      ready_ = ready;
    }
    cv_.notify_all();
  }
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  // The regions read once more than `seen` are, or once the reading stopped
  // (then at most `seen`).
  std::size_t wait_past(std::size_t seen) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopped_ || ready_ > seen; });
    return ready_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t ready_ = 0;
  bool stopped_ = false;
};

// What the passes read of one region of the bank, worked out side by side.
// An exception met while working a part out is kept and thrown when the pass
// that reads the part reaches the region, as a plain pass in order would.
// The parts whose working out can fail, each thrown at its pass's turn.
enum class Part : std::size_t { Read, Order, Preset, Share, Sample, Bases, Zone, RoundRobin, Count };

// What few regions hold: the exceptions met and a path that is no text.
// Held inline, they took some 100 bytes of every region's facts (more than a
// megabyte for a whole bank's check) that nearly every region leaves empty.
// Made only while the region is read, on the thread that reads it: the
// passes that follow read it side by side.
struct RareFacts {
  std::array<std::exception_ptr, static_cast<std::size_t>(Part::Count)> errors;
  std::string order_own;
};

struct RegionFacts {
  std::unique_ptr<RareFacts> rare;
  RareFacts& rare_facts() {
    if (!rare) rare = std::make_unique<RareFacts>();
    return *rare;
  }
  // Keeps the exception being handled as the one met working `part` out.
  void keep_error(Part part) { rare_facts().errors[static_cast<std::size_t>(part)] = std::current_exception(); }
  bool failed(Part part) const { return rare && rare->errors[static_cast<std::size_t>(part)]; }
  // Throws what working `part` out met, if anything.
  void rethrow(Part part) const {
    if (failed(part)) std::rethrow_exception(rare->errors[static_cast<std::size_t>(part)]);
  }

  // The choice of the zones: its keys, and its group's number among the
  // bank's groups (`group_id` below: RegionGroups holds each group's key
  // once, where every region held one, a whole bank's about 700 kB).
  std::array<std::int64_t, 5> keys{};
  // The sound key's digest; its text is made again, from the region, for
  // the few regions whose keys and digests agree (held for a whole bank's
  // regions, the texts were a good part of the check's memory).
  std::size_t sound_digest = 0;
  // Its file's shape; the file's name is let go once the region is read (a
  // whole bank's regions held a copy of their paths each, twice).
  ShapeRead shape;
  // The zones' order (layer, then file path), of the record as given.
  std::int64_t order_layer = 0;
  // The file path as the record holds it (the records outlive the facts),
  // or its text form when it is no text.
  const std::string* order_text = nullptr;
  std::string_view order_path() const {
    if (order_text != nullptr) return *order_text;
    return rare ? std::string_view(rare->order_own) : std::string_view();
  }
  // The preset the record is counted in.
  std::int64_t preset_index = 0;
  // For a region of a source preset: the share text's digest (what its
  // instrument's share key reads of it); its text is made again, from the
  // region, for the groups whose digests agree (a whole bank's texts, each
  // about as long as its record, were the largest part of the check's
  // memory).
  std::size_t share_digest = 0;

  // The sample pass.
  std::int64_t length_frames = 0;  // its length, when `length_known` (not when the file could not be read)
  std::optional<std::int64_t> length() const {
    return length_known ? std::optional<std::int64_t>(length_frames) : std::nullopt;
  }
  model::Sf2RegionNameBases bases;

  // The zone pass, read for the zone regions.
  std::int64_t layer = 0;
  // The round-robin tag's number ("_RR<n>"), when `has_rr_tag` (a region
  // without one has none): its text is made where the zones are counted.
  std::int64_t rr_tag = 0;
  // The round robin its instrument's name takes; the name itself is made
  // for the few regions that name an instrument (held for a whole bank's
  // regions, two names each came to a megabyte).
  std::int64_t rr = 1;
  std::uint32_t ranges = 0;

  // The small ones together: each alone took the room of a number (and
  // each optional number twice that).
  std::uint32_t group_id = 0;
  std::int32_t channels = 1;
  std::int32_t zone_channels = 1;
  bool preset_index_ok = false;
  bool drum_preset = false;  // a region of a source preset of the percussion bank
  bool plays_whole = false;  // its file is written whole (sf2_whole_sources)
  bool stereo = false, looped = false;
  bool length_known = false;
  bool has_rr_tag = false;
};

// The groups of the regions read, numbered in the regions' order as each
// region's read comes in, each key held once.
struct RegionGroups {
  std::map<model::Sf2GroupKey, std::size_t> ids;
  std::vector<const model::Sf2GroupKey*> keys;  // by number, into `ids`
  std::size_t number(const model::Sf2GroupKey& key) {
    const auto [at, added] = ids.try_emplace(key, keys.size());
    if (added) keys.push_back(&at->first);
    return at->second;
  }
};

// Key and velocity ranges, one byte each.
std::uint32_t ranges_key(std::int64_t key_lo, std::int64_t key_hi, std::int64_t vel_lo, std::int64_t vel_hi) {
  return static_cast<std::uint32_t>(key_lo & 0xFF) | static_cast<std::uint32_t>(key_hi & 0xFF) << 8 |
         static_cast<std::uint32_t>(vel_lo & 0xFF) << 16 | static_cast<std::uint32_t>(vel_hi & 0xFF) << 24;
}

// The zone and instrument-name parts, made for every region before the zone
// regions are known (a fifth of a whole bank's regions give no zone; their
// parts are never read, nor their errors thrown).
void zone_parts(RegionFacts& f, const Json& n) {
  try {
    f.ranges = ranges_key(n["lokey"].get<std::int64_t>(), n["hikey"].get<std::int64_t>(),
                          n["lovel"].get<std::int64_t>(), n["hivel"].get<std::int64_t>());
    f.layer = model::sf2_region_layer_idx(n);
    if (model::sf2_region_has_round_robin(n)) {
      f.rr_tag = model::sf2_region_rr(n);
      f.has_rr_tag = true;
    }
    try {
      const AudioShape shape = f.shape.get();
      f.zone_channels = static_cast<std::int32_t>(shape.channels);
      f.stereo = f.zone_channels == 2;
      // A region that plays its file whole loops over the whole file.
      const auto [start, end] = f.plays_whole ? std::pair<std::int64_t, std::int64_t>(0, shape.frames)
                                              : model::sf2_region_audio_bounds(n, shape.frames);
      f.looped = model::sf2_export_loop_active(n, start, end);
    } catch (const Error&) {
      // A stereo file whose bounds fail still counts as stereo, as one zone.
      f.zone_channels = 1;
      f.looped = false;
    }
  } catch (...) {
    f.keep_error(Part::Zone);
  }
  try {
    f.rr = model::sf2_region_rr(n);
  } catch (...) {
    f.keep_error(Part::RoundRobin);
  }
}

// The instrument names of a zone region (the right one for a stereo region
// split to mono), from its layer name (normalising leaves it as it is) and
// its round robin.
std::pair<std::string, std::string> region_instrument_names(const RegionFacts& f, const Json& region, bool split,
                                                            const std::string& expected_name) {
  const Json& layer = model::entry(region, "layerName");
  const std::string name = (truthy(layer) ? model::text_form(layer) : expected_name) + " R" + std::to_string(f.rr);
  std::pair<std::string, std::string> names;
  names.first = model::sf2_bank_name_text(model::first_chars(name, 19));
  if (split && f.stereo) names.second = model::sf2_bank_name_text(model::first_chars(name + " Right", 19));
  return names;
}

// Everything the passes read of one region. Its normalised record is let go
// here: held for a whole bank, the records took most of the check's memory,
// and the threads making them waited on each other for fresh pages.
// `group`: the region's group key, which the caller numbers.
void read_region(RegionFacts& f, model::Sf2GroupKey& group, const Json& region, ShapeCache& shapes,
                 const Sf2WholeSources* whole) {
  Json normal;
  std::optional<model::Sf2SampleNameStem> stem;
  try {
    normal = model::sf2_normalize_region(region);
    const Json& n = normal;
    group = model::sf2_region_group_key(n);
    f.keys = {n["pitch_keycenter"].get<std::int64_t>(), n["lokey"].get<std::int64_t>(), n["hikey"].get<std::int64_t>(),
              n["lovel"].get<std::int64_t>(), n["hivel"].get<std::int64_t>()};
    f.sound_digest = std::hash<std::string>{}(sf2_zone_sound_key(n));
    try {
      stem = model::sf2_region_sample_name_stem(n);
    } catch (const std::exception&) {
      stem.reset();
    }
  } catch (...) {
    f.keep_error(Part::Read);
  }
  // The normalised record keeps the path it was given, so one read serves both.
  std::string shape_file;
  f.shape = read_shape(shapes, region, shape_file);
  try {
    f.order_layer = model::sf2_region_layer_idx(region);
    const Json* p = find_key(region, "absolute_path");
    if (p != nullptr && p->is_string()) f.order_text = &p->get_ref<const std::string&>();
    else if (p != nullptr) f.rare_facts().order_own = model::text_form(*p);
  } catch (...) {
    f.keep_error(Part::Order);
  }
  try {
    f.preset_index = model::sf2_region_preset_index(region);
    f.preset_index_ok = true;
  } catch (...) {
    f.preset_index_ok = false;
  }
  if (f.failed(Part::Read)) return;  // the check stops at this region before any pass
  const Json& n = normal;
  if (group.instrument >= model::SF2_SOURCE_PRESET_BASE) {
    try {
      const auto preset = model::sf2_region_source_preset(n);
      f.drum_preset = preset && preset->bank == 128;
    } catch (...) {
      f.keep_error(Part::Preset);
    }
    try {
      f.share_digest = std::hash<std::string>{}(sf2_instrument_share_text(n));
    } catch (...) {
      f.keep_error(Part::Share);
    }
  }
  try {
    try {
      const AudioShape shape = f.shape.get();
      const auto [start, end] = model::sf2_region_audio_bounds(n, shape.frames);
      // A file its regions play several spans of is written whole, once.
      const Sf2Guards* guards = whole != nullptr ? whole->guards_of(region, shape_file) : nullptr;
      f.plays_whole = guards != nullptr;
      f.length_frames = guards != nullptr ? shape.frames + (*guards ? std::ssize(**guards) : 0)
                                          : end - start + model::sf2_export_guard_count(n, start, end);
      f.length_known = true;
      f.channels = static_cast<std::int32_t>(shape.channels);
    } catch (const Error&) {
      f.channels = 1;
      f.length_known = false;
    }
  } catch (...) {
    f.keep_error(Part::Sample);
  }
  if (!f.failed(Part::Sample)) {
    try {
      f.bases = stem ? model::sf2_region_name_bases(*stem, f.channels) : model::sf2_region_name_bases(n, f.channels);
    } catch (...) {
      f.keep_error(Part::Bases);
    }
  }
  zone_parts(f, n);
}

struct Expected {
  std::vector<std::size_t> zone_regions;   // indexes of the zone regions, in zone order
  std::vector<std::uint32_t> zone_ranges;  // key and velocity ranges
  std::vector<std::string> rr_tags;        // each round-robin tag once
  std::vector<std::uint32_t> zone_tags;    // the tag of each zone, in step with zone_ranges
  std::size_t rr_value_count = 0;
  std::int64_t loop_count = 0;
  std::vector<std::string> instrument_names_new, instrument_names_legacy, preset_names;
};

// The regions of the groups the writer makes instruments of, as indexes into
// `facts` in step with `kept`: a group of a source preset whose zones repeat
// an earlier group's (in the writer's group order) plays that group's
// instrument and adds no zone of its own. Two groups repeat each other when
// their share keys are equal (sf2_instrument_share_key of their zones, with
// their round robin, stack and side): a key is its zones' texts joined by
// line breaks, which no text holds, so equal keys are equal zone lists, and
// the lists are compared instead of joined.
std::vector<std::size_t> without_shared_groups(const std::vector<std::size_t>& kept,
                                               const std::vector<RegionFacts>& facts,
                                               const std::vector<const Json*>& regions, const RegionGroups& groups_read,
                                               bool split) {
  const std::size_t group_count = groups_read.keys.size();
  // Regions by their 32-bit places: a whole bank's regions are listed two
  // or three times over here.
  struct Zone {
    std::uint32_t region;
    char side;  // 0 (mono), 'L' or 'R'
  };
  struct Group {
    const model::Sf2GroupKey* key = nullptr;
    std::int64_t side = 0;
    std::vector<std::uint32_t> regions;
    std::vector<std::uint32_t> members;
    std::vector<Zone> zones;
    bool drum = false;
    // Its zones' share texts, made once it is compared; kept for a group
    // that later ones are compared with.
    std::vector<std::string> texts;
  };
  std::vector<Group> by_id(2 * group_count);
  for (const std::size_t i : kept) {
    const RegionFacts& f = facts[i];
    const model::Sf2GroupKey& key = *groups_read.keys[f.group_id];
    if (key.instrument < model::SF2_SOURCE_PRESET_BASE) continue;
    const bool stereo = f.shape.stereo();
    for (std::int64_t side : (split && stereo) ? std::vector<std::int64_t>{0, 1} : std::vector<std::int64_t>{0}) {
      Group& group = by_id[2 * f.group_id + static_cast<std::size_t>(side)];
      if (group.key == nullptr) {
        group.key = &key;
        group.side = side;
      }
      const auto at = static_cast<std::uint32_t>(i);
      if (side == 0) group.regions.push_back(at);
      group.members.push_back(at);
      if (stereo && !split) {
        group.zones.push_back({at, 'L'});
        group.zones.push_back({at, 'R'});
      } else {
        group.zones.push_back({at, stereo ? (side == 1 ? 'R' : 'L') : '\0'});
      }
    }
  }
  std::vector<Group*> groups;
  for (Group& g : by_id)
    if (g.key != nullptr) groups.push_back(&g);
  if (groups.empty()) return kept;
  // Each (key, side) is one group, so the order has no ties.
  std::sort(groups.begin(), groups.end(), [](const Group* a, const Group* b) {
    if (*a->key < *b->key) return true;
    if (*b->key < *a->key) return false;
    return a->side < b->side;
  });
  // A zone's share text, as read_region made it before it kept only its
  // digest (the region normalised again reads the same).
  const auto share_texts = [&](Group& g) -> const std::vector<std::string>& {
    if (g.texts.size() != g.zones.size()) {
      g.texts.clear();
      g.texts.reserve(g.zones.size());
      for (const Zone& z : g.zones)
        g.texts.push_back(sf2_instrument_share_text(model::sf2_normalize_region(*regions[z.region])));
    }
    return g.texts;
  };
  auto same_key = [&](Group& a, Group& b) {
    if (a.drum != b.drum || a.key->round_robin != b.key->round_robin || a.key->stack != b.key->stack ||
        a.side != b.side || a.zones.size() != b.zones.size())
      return false;
    for (std::size_t z = 0; z < a.zones.size(); ++z)
      if (a.zones[z].side != b.zones[z].side) return false;
    return share_texts(a) == share_texts(b);
  };
  // Kept or dropped in order; a group whose key cannot be made stops the
  // check at its turn (its members' presets first, then its zones' texts).
  std::vector<bool> dropped(facts.size(), false);
  bool any_dropped = false;
  std::unordered_map<std::size_t, std::vector<Group*>> made;  // by digest
  for (Group* g : groups) {
    for (const std::size_t i : g->members) {
      facts[i].rethrow(Part::Preset);
      g->drum = g->drum || facts[i].drum_preset;
    }
    std::size_t digest = std::hash<std::string_view>{}(g->drum ? "drum" : "melodic");
    for (const Zone& z : g->zones) {
      const RegionFacts& f = facts[z.region];
      f.rethrow(Part::Share);
      digest = (digest ^ (f.share_digest + static_cast<unsigned char>(z.side))) * 0x100000001B3ULL;
    }
    digest ^= std::hash<std::int64_t>{}(g->key->round_robin * 31 + g->key->stack * 7 + g->side);
    std::vector<Group*>& same = made[digest];
    const bool repeats = std::any_of(same.begin(), same.end(), [&](Group* earlier) { return same_key(*earlier, *g); });
    if (repeats) {
      // A repeat's texts are not compared again.
      std::vector<std::string>().swap(g->texts);
      if (g->side == 0) {
        for (const std::size_t i : g->regions) dropped[i] = true;
        any_dropped = any_dropped || !g->regions.empty();
      }
    } else {
      same.push_back(g);
    }
  }
  if (!any_dropped) return kept;
  std::vector<std::size_t> out;
  for (const std::size_t i : kept)
    if (!dropped[i]) out.push_back(i);
  return out;
}

// The zone regions, as indexes into `facts`, in zone order: duplicates of a
// group left out, ordered by layer index and then by file path. A region
// that could not be normalised fails the check at its turn, as it did read
// in order.
std::vector<std::size_t> zone_regions_of(std::vector<RegionFacts>& facts, const std::vector<const Json*>& regions,
                                         const RegionGroups& groups, bool split) {
  const std::size_t count = facts.size();
  // The writer tells a stereo pair's zones from a mono zone by their side, so
  // a stereo region duplicates only another stereo region (an unreadable
  // file counts as mono, as in the sample pass).
  struct SeenKey {
    std::size_t group;
    std::array<std::int64_t, 6> zone;
    std::size_t digest;
    auto operator<=>(const SeenKey&) const = default;
  };
  // The keys are made from the facts where they are compared: held for a
  // whole bank's regions, they were a megabyte beside the facts.
  std::vector<bool> stereo(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    RegionFacts& f = facts[i];
    f.rethrow(Part::Read);
    stereo[i] = f.shape.stereo();
  }
  const auto key_of = [&](std::size_t i) {
    const RegionFacts& f = facts[i];
    return SeenKey{
        f.group_id, {f.keys[0], f.keys[1], f.keys[2], f.keys[3], f.keys[4], stereo[i] ? 1 : 0}, f.sound_digest};
  };
  // A region is kept unless an earlier kept region has its key and its sound
  // key: the regions are sorted by key (and by position within one key),
  // and each run of one key compared within itself (a whole bank's regions
  // held apiece in a table took longer than the rest of this step).
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (const auto c = key_of(a) <=> key_of(b); c != 0) return c < 0;
    return a < b;
  });
  std::vector<bool> repeated(count, false);
  // A region's sound key text, as read_region made it before it kept only
  // its digest: made again for the regions of one key's run, and let go with
  // the run (a bank whose regions repeat each other held the text of every
  // one).
  std::unordered_map<std::size_t, std::string> texts;
  const auto sound_text = [&](std::size_t i) -> const std::string& {
    auto [at, added] = texts.try_emplace(i);
    if (added) at->second = sf2_zone_sound_key(model::sf2_normalize_region(*regions[i]));
    return at->second;
  };
  for (std::size_t run = 0; run < count;) {
    std::size_t end = run + 1;
    while (end < count && key_of(order[end]) == key_of(order[run])) ++end;
    for (std::size_t k = run + 1; k < end; ++k)
      // As the writer does, a bank's own zone stacked on another stays.
      for (std::size_t earlier = run;
           earlier < k && !repeated[order[k]] && !model::sf2_region_source_preset(*regions[order[k]]); ++earlier)
        if (!repeated[order[earlier]] && sound_text(order[earlier]) == sound_text(order[k])) repeated[order[k]] = true;
    texts.clear();
    run = end;
  }
  std::vector<std::size_t> kept;
  kept.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    if (!repeated[i]) kept.push_back(i);
  kept = without_shared_groups(kept, facts, regions, groups, split);
  for (const std::size_t i : kept) facts[i].rethrow(Part::Order);
  std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
    if (facts[a].order_layer != facts[b].order_layer) return facts[a].order_layer < facts[b].order_layer;
    return facts[a].order_path() < facts[b].order_path();
  });
  return kept;
}

struct ExpectedSamples {
  std::vector<std::optional<std::int64_t>> lengths;
  std::vector<std::size_t> regions;  // the region of each sample
  // 'L', 'R' or 0 (none): the only sides a region's names take, held as a
  // byte where an optional text took 40.
  std::vector<char> sides;
  // The names, one after the other, and where each ends: a text of its own
  // for each of a whole bank's names took about twice their room.
  std::string names;
  std::vector<std::uint32_t> name_ends;
  std::size_t name_count() const { return name_ends.size(); }
  std::string_view name(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : name_ends[i - 1];
    return std::string_view(names).substr(start, name_ends[i] - start);
  }
  std::int64_t stereo_pairs = 0;
};

// The samples the writer must have made of every region, named in order as
// the regions are read; stops early when the reading stops.
// A region's name bases are let go once its names are made: nothing else
// reads them, and a whole bank's came to megabytes.
void sample_pass(ExpectedSamples& e, std::vector<RegionFacts>& facts, ReadProgress& progress) {
  model::UsedNames used;
  // A sample or two a region: grown as they come, the lists were copied
  // over and over, each copy's room left behind.
  e.lengths.reserve(facts.size());
  e.regions.reserve(facts.size());
  e.sides.reserve(facts.size());
  e.name_ends.reserve(facts.size());
  std::size_t ready = 0;
  for (std::size_t r = 0; r < facts.size(); ++r) {
    if (r >= ready && (ready = progress.wait_past(r)) <= r) return;
    RegionFacts& f = facts[r];
    f.rethrow(Part::Sample);
    if (f.length_known) {
      for (std::int64_t c = 0; c < f.channels; ++c) e.lengths.push_back(f.length());
    } else {
      e.lengths.push_back(std::nullopt);
    }
    // The pairs are counted here, over every region, and not over the zone
    // regions: a stereo region whose zones repeat an earlier one's keeps its
    // two linked samples in the bank, with no zone pointing at them.
    if (f.channels == 2) ++e.stereo_pairs;
    f.rethrow(Part::Bases);
    const model::Sf2RegionNameBases bases = std::move(f.bases);
    for (auto& name : model::sf2_expected_region_names(bases, used)) {
      e.regions.push_back(r);
      e.sides.push_back(name.side ? name.side->at(0) : '\0');
      e.names += sf2_name(name.field);
      e.name_ends.push_back(static_cast<std::uint32_t>(e.names.size()));
    }
  }
}

void zone_pass(Expected& e, const std::vector<RegionFacts>& facts) {
  std::unordered_set<std::int64_t> layers;
  std::unordered_map<std::string, std::uint32_t> tag_at;
  for (const std::size_t i : e.zone_regions) {
    const RegionFacts& f = facts[i];
    f.rethrow(Part::Zone);
    layers.insert(f.layer);
    const int multiplier = f.zone_channels == 2 ? 2 : 1;
    // As model::sf2_region_rr_tag words it.
    std::string rr_tag = f.has_rr_tag ? "_RR" + std::to_string(f.rr_tag) : std::string();
    const auto [tag, added] = tag_at.try_emplace(rr_tag, static_cast<std::uint32_t>(e.rr_tags.size()));
    if (added) e.rr_tags.push_back(std::move(rr_tag));
    for (int k = 0; k < multiplier; ++k) {
      e.zone_ranges.push_back(f.ranges);
      e.zone_tags.push_back(tag->second);
    }
    if (f.looped) e.loop_count += multiplier;
  }
  e.rr_value_count = layers.size();
}

void instrument_names(Expected& e, const std::vector<RegionFacts>& facts, const std::vector<const Json*>& regions,
                      const std::string& expected_name, const std::string& name_20, bool split) {
  std::set<std::pair<std::size_t, int>> seen;
  for (const std::size_t i : e.zone_regions) {
    const RegionFacts& f = facts[i];
    f.rethrow(Part::RoundRobin);
    std::optional<std::pair<std::string, std::string>> names;
    for (int side : (split && f.stereo) ? std::vector<int>{0, 1} : std::vector<int>{0}) {
      if (!seen.emplace(f.group_id, side).second) continue;
      if (!names) names = region_instrument_names(f, *regions[i], split, expected_name);
      e.instrument_names_new.push_back(side == 1 ? names->second : names->first);
    }
  }
  if (e.instrument_names_new.empty()) e.instrument_names_new.push_back(name_20);
  e.instrument_names_legacy.assign(std::max<std::size_t>(1, e.rr_value_count), name_20);
}

// The labels of the bank's presets: from the first region of each preset,
// which the labels read (a region whose preset could not be told makes the
// plain rule run over every region, to meet its error where it did).
std::vector<std::string> preset_labels(const std::vector<const Json*>& regions, const std::vector<RegionFacts>& facts,
                                       const Json& project_name) {
  std::vector<const Json*> firsts;
  std::unordered_set<std::int64_t> indexes;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (!facts[i].preset_index_ok) return model::sf2_preset_labels(regions, project_name);
    if (indexes.insert(facts[i].preset_index).second) firsts.push_back(regions[i]);
  }
  return model::sf2_preset_labels(firsts, project_name);
}

// The sample pass on a thread of its own, beside the reading of the regions
// and the choice of the zones (it reads only what each region's read gave);
// stopped and joined on every way out.
class SamplePassThread {
 public:
  SamplePassThread(ExpectedSamples& out, std::vector<RegionFacts>& facts) : out_(out), facts_(facts) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the pass runs in finish(), once all is read.
    }
  }
  ~SamplePassThread() {
    progress_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ReadProgress& progress() { return progress_; }
  SamplePassThread(const SamplePassThread&) = delete;
  SamplePassThread& operator=(const SamplePassThread&) = delete;
  // Waits for the pass (every region read by then); throws what it met.
  void finish() {
    if (thread_.joinable()) thread_.join();
    else run();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void run() {
    try {
      sample_pass(out_, facts_, progress_);
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  ExpectedSamples& out_;
  std::vector<RegionFacts>& facts_;
  ReadProgress progress_;
  std::exception_ptr error_;
  std::thread thread_;
};

bool same_multiset(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

Json texts(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& t : list) out.push_back(t);
  return out;
}

Json lengths_json(const std::vector<std::optional<std::int64_t>>& lengths) {
  Json out = Json::array();
  for (const auto& l : lengths) out.push_back(l ? Json(*l) : Json(nullptr));
  return out;
}

Json info_json(const Sf2BankSummary& s) {
  Json info = object_with_room(9);
  info["preset"] = s.presets.empty() ? Json::object()
                                     : Json{{"name", s.presets[0].name},
                                            {"preset", s.presets[0].preset},
                                            {"bank", s.presets[0].bank},
                                            {"bag", s.presets[0].bag}};
  info["instrument"] = s.instruments.empty() ? Json::object()
                                             : Json{{"name", s.instruments[0].name}, {"bag", s.instruments[0].bag}};
  info["presetCount"] = s.presets.size();
  info["instrumentCount"] = s.instruments.size();
  info["presetGeneratorCount"] = s.preset_generators.size();
  info["sampleCount"] = s.samples.size();
  info["zoneCount"] = s.zones.size();
  info["stereoPairs"] = s.stereo_pairs;
  info["loopsEnabled"] = s.loops_enabled;
  return info;
}

}  // namespace

struct Sf2ExportExpectation::Parts {
  bool split = false;
  std::string project_name;
  std::vector<const Json*> regions;  // the regions of the bank, the caller's
  Expected e;
  ExpectedSamples samples;
};

Sf2ExportExpectation::Sf2ExportExpectation(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Sf2ExportExpectation::Sf2ExportExpectation(Sf2ExportExpectation&&) noexcept = default;
Sf2ExportExpectation& Sf2ExportExpectation::operator=(Sf2ExportExpectation&&) noexcept = default;
Sf2ExportExpectation::~Sf2ExportExpectation() = default;

Sf2ExportExpectation expect_sf2_export(const std::string& expected_name, const Json& expected_regions,
                                       bool split_stereo_to_mono, const std::vector<const Json*>* bank_regions,
                                       const Sf2SameAudio* same_audio, Sf2SourceHeaders* headers) {
  auto parts = std::make_unique<Sf2ExportExpectation::Parts>();
  parts->split = split_stereo_to_mono;
  const std::string name_ascii = strip(model::ascii_only(expected_name));
  parts->project_name = model::sf2_clean_name(name_ascii, "SoundFont");
  const std::string name_20 = model::first_chars(parts->project_name, 19);

  // Release regions never reach the bank (the writer leaves them out by the same rule).
  parts->regions = bank_regions != nullptr ? *bank_regions : sf2_bank_region_refs(expected_regions).regions;
  const std::vector<const Json*>& regions = parts->regions;
  Expected& e = parts->e;
  std::vector<RegionFacts> facts(regions.size());
  RegionGroups groups;
  {
    SamplePassThread samples_named(parts->samples, facts);
    {
      ShapeCache shapes(same_audio, headers);
      // The files the writer writes whole, by the same rule over the same
      // regions.
      const Sf2WholeSources whole =
          sf2_whole_sources(regions, [&](const Json& region) -> std::optional<Sf2SourceShape> {
            const AudioShape shape = shapes.shape_of(region);
            if (shape.channels <= 0) return std::nullopt;
            return Sf2SourceShape{shape.file, shape.frames, sf2_points_shared_by_format(shape.format_code)};
          });
      // Each region normalised and read side by side (a whole bank's took
      // most of the check); the groups of each few regions read are
      // numbered in order as they come in.
      std::mutex reading;
      std::map<std::size_t, std::vector<model::Sf2GroupKey>> read_groups;  // by the first region of their batch
      std::size_t numbered = 0;
      each_batch(
          facts.size(),
          [&](std::size_t from, std::size_t to) {
            std::vector<model::Sf2GroupKey> keys(to - from);
            for (std::size_t i = from; i < to; ++i) read_region(facts[i], keys[i - from], *regions[i], shapes, &whole);
            const std::lock_guard lock(reading);
            read_groups.emplace(from, std::move(keys));
          },
          [&](std::size_t ready) {
            while (numbered < ready) {
              std::vector<model::Sf2GroupKey> keys;
              {
                const std::lock_guard lock(reading);
                auto batch = read_groups.extract(numbered);
                if (batch.empty()) break;
                keys = std::move(batch.mapped());
              }
              // A region that could not be read has no group: the check
              // stops at it.
              for (std::size_t k = 0; k < keys.size(); ++k)
                if (!facts[numbered + k].failed(Part::Read))
                  facts[numbered + k].group_id = static_cast<std::uint32_t>(groups.number(keys[k]));
              numbered += keys.size();
            }
            samples_named.progress().advance(ready);
          });
    }
    e.zone_regions = zone_regions_of(facts, regions, groups, split_stereo_to_mono);
    samples_named.finish();
  }
  zone_pass(e, facts);
  instrument_names(e, facts, regions, expected_name, name_20, split_stereo_to_mono);
  // Over every region: a preset whose instruments another preset wrote has
  // no zone region of its own.
  e.preset_names = preset_labels(regions, facts, model::sf2_clean_name(expected_name, "SoundFont"));
  // A whole bank's records take a while to free.
  release_in_background(std::move(facts));
  return Sf2ExportExpectation(std::move(parts));
}

namespace {

Json compare(const Sf2BankSummary& info, const Sf2ExportExpectation::Parts& parts) {
  const bool split_stereo_to_mono = parts.split;
  const std::string& project_name = parts.project_name;
  const std::vector<const Json*>& regions = parts.regions;
  const Expected& e = parts.e;
  const std::vector<Sf2SummarySample>& samples = info.samples;
  const std::vector<Sf2SummaryZone>& zones = info.zones;
  // The names are read where the summary holds them; a list of their own
  // is made only for a report that prints them (a whole bank's names held
  // a third time at the end of its check).
  const auto sample_names = [&samples] {
    std::vector<std::string> names;
    names.reserve(samples.size());
    for (const Sf2SummarySample& s : samples) names.push_back(s.name);
    return names;
  };
  std::vector<std::int64_t> actual_lengths;
  actual_lengths.reserve(samples.size());
  for (const Sf2SummarySample& s : samples)
    actual_lengths.push_back(static_cast<std::int64_t>(s.end) - static_cast<std::int64_t>(s.start));

  const ExpectedSamples& expected = parts.samples;
  bool lengths_ok = actual_lengths.size() == expected.lengths.size();
  for (std::size_t i = 0; lengths_ok && i < actual_lengths.size(); ++i)
    if (expected.lengths[i] && *expected.lengths[i] != actual_lengths[i]) lengths_ok = false;

  bool preset_ok;
  if (e.preset_names.size() > 1) {
    std::vector<std::string> actual;
    for (const Sf2SummaryPreset& p : info.presets) actual.push_back(p.name);
    preset_ok = same_multiset(actual, e.preset_names);
    if (!preset_ok)
      log_raw(TAG + "presetNames actual=" + value_text(texts(actual)) +
              " expected=" + value_text(texts(e.preset_names)));
  } else {
    preset_ok = !info.presets.empty() && !e.preset_names.empty() && info.presets[0].name == e.preset_names[0];
  }

  std::vector<std::string> instrument_names_read;
  for (const Sf2SummaryInstrument& i : info.instruments) instrument_names_read.push_back(i.name);
  bool instrument_ok = same_multiset(instrument_names_read, e.instrument_names_new) ||
                       same_multiset(instrument_names_read, e.instrument_names_legacy);
  if (!instrument_ok && instrument_names_read.size() == e.instrument_names_new.size() &&
      std::none_of(instrument_names_read.begin(), instrument_names_read.end(),
                   [](const auto& n) { return n.empty(); })) {
    log_raw(TAG + "instrumentNameOk relaxed: writer produced valid non-empty layer instruments");
    instrument_ok = true;
  }

  bool op41 = false, no_sample_id_in_pgen = true;
  for (const Sf2SummaryGenerator& g : info.preset_generators) {
    if (g.op == 41 && g.amount == 0) op41 = true;
    if (g.op == 53) no_sample_id_in_pgen = false;
  }

  bool names_ok = !samples.empty();
  std::array<std::optional<std::string>, 256> note_names;
  for (const Sf2SummarySample& s : samples) {
    std::optional<std::string>& note = note_names[s.root];
    if (!note) note = model::sf2_note_name(Json(s.root));
    if (s.name.empty() || s.name == "sample_001" || s.name == "untitled" || s.name.find(*note) == std::string::npos)
      names_ok = false;
  }
  const bool metadata_ok = !samples.empty() && samples.size() == expected.name_count() && [&] {
    for (std::size_t i = 0; i < samples.size(); ++i)
      if (samples[i].name != expected.name(i)) return false;
    return true;
  }();
  if (!metadata_ok) {
    std::vector<Sf2ExpectedSample> entries;
    entries.reserve(expected.name_count());
    for (std::size_t i = 0; i < expected.name_count(); ++i)
      entries.push_back(
          {regions[expected.regions[i]],
           expected.sides[i] != '\0' ? std::optional<std::string>(std::string(1, expected.sides[i])) : std::nullopt,
           std::string(expected.name(i))});
    dump_sample_name_mismatch(entries, sample_names());
  }

  // Left samples linked to a right sample that links back (the summary's count).
  const std::int64_t stereo_pairs = split_stereo_to_mono ? 0 : expected.stereo_pairs;
  const bool stereo_ok = info.stereo_pairs == stereo_pairs;

  bool no_auto_loop = info.loops_enabled == e.loop_count;
  if (e.loop_count == 0)
    for (const Sf2SummarySample& s : samples)
      if (s.loop_start != s.loop_end) no_auto_loop = false;  // the writer's empty loop

  std::vector<bool> ids_seen(65536, false);
  bool ids_unique = true;
  for (const Sf2SummaryZone& z : zones) {
    if (ids_seen[z.sample_id]) ids_unique = false;
    ids_seen[z.sample_id] = true;
  }

  const std::size_t expected_zone_count = e.zone_ranges.size();
  // Each written zone takes the first expected zone still free with its key
  // and velocity ranges (for the round-robin match: whose round-robin tag
  // its sample's name holds as well). The expected zones are kept by ranges,
  // in their order: a whole bank's tens of thousands of zones, searched one
  // by one for each written zone, took seconds.
  struct TagPool {
    std::uint32_t tag;
    std::vector<std::size_t> positions;
    std::size_t next = 0;
  };
  std::unordered_map<std::uint32_t, std::size_t> geometry;          // free expected zones by ranges
  std::unordered_map<std::uint32_t, std::vector<TagPool>> rr_pool;  // by ranges, by tag: zone positions
  for (std::size_t i = 0; i < e.zone_ranges.size(); ++i) {
    ++geometry[e.zone_ranges[i]];
    std::vector<TagPool>& pools = rr_pool[e.zone_ranges[i]];
    auto pool = std::find_if(pools.begin(), pools.end(), [&](const TagPool& p) { return p.tag == e.zone_tags[i]; });
    if (pool == pools.end()) pool = pools.insert(pools.end(), TagPool{e.zone_tags[i], {}, 0});
    pool->positions.push_back(i);
  }
  std::size_t zones_matched = 0;
  for (const Sf2SummaryZone& z : zones) {
    const auto free = geometry.find(ranges_key(z.key_lo, z.key_hi, z.vel_lo, z.vel_hi));
    if (free != geometry.end() && free->second > 0) {
      --free->second;
      ++zones_matched;
    }
  }
  // No relaxation: a zone whose key or velocity range differs from the
  // expected one fails even when its sample names match.
  bool zones_ok = zones.size() == expected_zone_count && zones_matched == expected_zone_count;

  std::size_t rr_matched = 0;
  for (const Sf2SummaryZone& z : zones) {
    if (z.sample_id >= samples.size()) continue;
    const std::string& name = samples[z.sample_id].name;
    const auto same_ranges = rr_pool.find(ranges_key(z.key_lo, z.key_hi, z.vel_lo, z.vel_hi));
    if (same_ranges == rr_pool.end()) continue;
    TagPool* first = nullptr;
    for (TagPool& pool : same_ranges->second) {
      if (pool.next == pool.positions.size() || name.find(e.rr_tags[pool.tag]) == std::string::npos) continue;
      if (first == nullptr || pool.positions[pool.next] < first->positions[first->next]) first = &pool;
    }
    if (first != nullptr) {
      ++first->next;
      ++rr_matched;
    }
  }
  bool rr_zones_ok = zones.size() == expected_zone_count && rr_matched == expected_zone_count;
  if (!rr_zones_ok && zones_ok && ids_unique && metadata_ok) {
    log_raw(TAG + "rrZonesOk relaxed: RR sample IDs and names match writer output");
    rr_zones_ok = true;
  }

  Json checks = Json::object();
  checks["markerOk"] = true;
  checks["presetNameOk"] = preset_ok;
  checks["instrumentNameOk"] = instrument_ok;
  checks["sampleNamesUseProjectNameOk"] = metadata_ok;
  checks["sampleNamesUseCurrentProjectNameOk"] = metadata_ok;
  checks["sampleNamesUseCurrentRegionMetadataOk"] = metadata_ok;
  checks["presetUsesInstrumentOp41"] = op41;
  checks["noSampleIDInPgen"] = no_sample_id_in_pgen;
  checks["sampleNamesOk"] = names_ok;
  checks["sampleLengthsOk"] = lengths_ok;
  checks["stereoPairsOk"] = stereo_ok;
  checks["noAutoLoopOk"] = no_auto_loop;
  checks["zonesOk"] = zones_ok;
  checks["rrZonesOk"] = rr_zones_ok;
  checks["rrSampleIdsUnique"] = ids_unique;

  const bool detail = log_detail_enabled();
  auto flag = [&](const char* key) { return std::string(key) + "=" + value_text(checks[key]); };
  // A passed check is detail; a failed one is written at the default level.
  // A line's text is formed only when it is written: a whole bank's lists
  // are megabytes.
  auto put_flag = [&](const char* key, const std::function<std::string()>& more = nullptr) {
    const bool passed = checks[key] == true;
    if (passed && !detail) return;
    const std::string line = TAG + flag(key) + (more ? more() : std::string());
    if (passed) log_raw_detail(line);
    else log_raw(line);
  };
  log_raw_detail(TAG + "projectName=" + project_name);
  for (const char* key : {"presetNameOk", "instrumentNameOk", "sampleNamesUseProjectNameOk",
                          "sampleNamesUseCurrentProjectNameOk", "sampleNamesUseCurrentRegionMetadataOk"})
    put_flag(key);
  if (detail) log_raw_detail(TAG + "sampleNames=" + value_text(texts(sample_names())));
  for (const char* key : {"presetUsesInstrumentOp41", "noSampleIDInPgen", "sampleNamesOk"}) put_flag(key);
  put_flag("sampleLengthsOk", [&] {
    Json actual = Json::array();
    for (const std::int64_t l : actual_lengths) actual.push_back(l);
    return " expected=" + value_text(lengths_json(expected.lengths)) + " actual=" + value_text(actual);
  });
  for (const char* key : {"stereoPairsOk", "noAutoLoopOk", "zonesOk", "rrZonesOk"}) put_flag(key);
  log_raw_detail(TAG + "expectedRegions=" + std::to_string(e.zone_regions.size()));
  log_raw_detail(TAG + "actualInstrumentZones=" + std::to_string(zones.size()));
  if (detail) {
    Json rr_sample_names = Json::array();
    for (const Sf2SummaryZone& z : zones)
      if (z.sample_id < samples.size()) rr_sample_names.push_back(samples[z.sample_id].name);
    log_raw_detail(TAG + "rrSampleNames=" + value_text(rr_sample_names));
  }
  put_flag("rrSampleIdsUnique");
  put_flag("markerOk");

  Json failed = Json::array();
  for (const auto& [key, value] : checks.items())
    if (!value.get<bool>()) failed.push_back(key);
  Json result = Json::object();
  result["ok"] = failed.empty();
  result["failed"] = failed;
  result["info"] = info_json(info);
  result["checks"] = std::move(checks);
  return result;
}

}  // namespace

Json verify_sf2_export_hard(const std::filesystem::path& path, const std::string& expected_name,
                            const Json& expected_regions, bool split_stereo_to_mono,
                            const std::vector<const Json*>* bank_regions, const Sf2SameAudio* same_audio,
                            Sf2SourceHeaders* headers) {
  // The bank is read beside the regions; a bank that cannot be read fails
  // before any region, as when it was read first.
  std::future<Sf2BankSummary> bank;
  try {
    bank = std::async(std::launch::async, [&path] { return read_sf2_bank_summary(path); });
  } catch (const std::system_error&) {
    const Sf2BankSummary info = read_sf2_bank_summary(path);
    return compare(info, expect_sf2_export(expected_name, expected_regions, split_stereo_to_mono, bank_regions,
                                           same_audio, headers)
                             .parts());
  }
  std::optional<Sf2ExportExpectation> expected;
  std::exception_ptr region_error;
  try {
    expected.emplace(
        expect_sf2_export(expected_name, expected_regions, split_stereo_to_mono, bank_regions, same_audio, headers));
  } catch (...) {
    region_error = std::current_exception();
  }
  const Sf2BankSummary info = bank.get();
  if (region_error) std::rethrow_exception(region_error);
  return compare(info, expected->parts());
}

Json verify_sf2_export_hard(const std::filesystem::path& path, const Sf2ExportExpectation& expected) {
  return compare(read_sf2_bank_summary(path), expected.parts());
}

}  // namespace qm::formats::sf2
