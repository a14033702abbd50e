#include "formats/medeli/medeli_voi_writer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "model/midi_range.hpp"
#include "model/amp_envelope.hpp"
#include "model/region_schema.hpp"
#include "model/sf2_region.hpp"
#include "model/key_tracking.hpp"
#include "model/merged_presets.hpp"
#include "common/background_release.hpp"
#include "common/files.hpp"
#include "common/packed_json.hpp"
#include "common/ordered_parallel.hpp"
#include "formats/medeli/medeli_export_common.hpp"
#include "formats/medeli/medeli_export_file.hpp"
#include "formats/medeli/medeli_envelope.hpp"
#include "formats/medeli/medeli_format.hpp"
#include "formats/medeli/medeli_layout.hpp"
#include "formats/medeli/medeli_playable.hpp"
#include "formats/medeli/medeli_prepare.hpp"
#include "formats/medeli/medeli_raw_copy.hpp"
#include "formats/medeli/medeli_zone_encode.hpp"
#include "model/audio_convert.hpp"
#include "model/export_plan.hpp"

namespace qm::formats::medeli {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t U32_MAX = 0xFFFFFFFFULL;
// What the samples being prepared at once may take together, by their
// headers: a rate conversion holds its source, its renderings and its
// dither grid as doubles, several times the wave's length, and a bank's
// large samples come together. Within this, small samples are prepared on
// every helper. A bank of long samples gets room for a few of its largest
// at once, or their conversions would wait on one another.
constexpr std::uint64_t PREPARING_BYTES = std::uint64_t{8} << 20;
constexpr std::uint64_t LARGEST_AT_ONCE = 3;
// The regions consumed between handing freed memory back: their records and
// their samples' buffers lie in the helpers' heaps, which nothing else reuses.
constexpr std::size_t CONSUMED_BETWEEN_TRIMS = 128;
// And the bytes prepared between handing it back: what a conversion frees
// stays resident in its helper's heap beside the next conversions' until it
// is handed back, and a run of a bank's long samples passes between two
// counts of regions consumed.
constexpr std::uint64_t PREPARED_BETWEEN_RETURNS = std::uint64_t{16} << 20;
// The helpers that prepare the samples. Each one's heap holds a conversion's
// buffers, and what it freed until that is handed back; the thread that
// adds the zones and writes the waves sets the pace of a bank of small
// samples, so six prepare it about as fast as eight, with two heaps fewer
// held at the peak.
constexpr unsigned PREPARING_THREADS = 6;
// The records packed between handing back the pages of those let go.
constexpr std::size_t PACKED_BETWEEN_RETURNS = 256;

// The bytes the samples being prepared hold together, kept within a limit:
// take() waits until its share fits beside the others', and a share larger
// than the limit waits until nothing else is held.
class PreparingBudget {
 public:
  explicit PreparingBudget(std::uint64_t limit) : limit_(limit) {}

  class Share {
   public:
    Share(PreparingBudget& budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { budget_.give_back(bytes_); }

   private:
    PreparingBudget& budget_;
    std::uint64_t bytes_;
  };

  [[nodiscard]] Share take(std::uint64_t bytes) {
    bytes = std::min(bytes, limit_);
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return held_ + bytes <= limit_; });
    held_ += bytes;
    return Share(*this, bytes);
  }

 private:
  void give_back(std::uint64_t bytes) {
    if (bytes == 0) return;
    {
      std::lock_guard lock(mutex_);
      held_ -= bytes;
    }
    room_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable room_;
  std::uint64_t limit_;
  std::uint64_t held_ = 0;
};

// Hands freed memory back each time the samples prepared since the last
// time held about PREPARED_BETWEEN_RETURNS together, by their headers,
// whichever helpers prepared them: one call gives back every helper's heap.
class PreparedBetweenReturns {
 public:
  // On the helpers, as each sample is prepared.
  void count(std::uint64_t bytes) { since_.fetch_add(bytes, std::memory_order_relaxed); }
  // On the thread that consumes the regions, which mostly waits for them:
  // a helper handing memory back would keep the others waiting on its
  // heap's lock.
  void return_when_due() {
    const std::uint64_t since = since_.load(std::memory_order_relaxed);
    if (since < PREPARED_BETWEEN_RETURNS) return;
    qm::return_freed_memory();
    since_.fetch_sub(since, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> since_{0};
};

// Where a zone's wave is: a copied wave held in the share (by its share
// number), or a new one already placed in the output (by its place).
struct WaveRef {
  bool placed = false;
  std::size_t index = 0;
};

// The zones of the voice as they are made, each wave held once. New waves
// come in table order after the copied ones, so each is written into the
// output in its turn, behind `room` bytes left for the front, and its
// samples are let go at once: they are held once, in the output, and not
// once as waves and again in the image. The copied waves are held until
// the end and laid in that room; when the room was guessed wrong (copied
// zones, two channels of one wave), the placed waves are moved once.
struct VoiceZones {
  explicit VoiceZones(ImageOutput& output) : out(output) {}
  ImageOutput& out;
  std::uint64_t room = 0;
  std::vector<EncodedZone> zones;
  std::vector<WaveRef> wave_of;
  WaveShare share;                // the copied waves
  std::vector<WaveShape> placed;  // the new waves, in table order
  std::uint64_t placed_bytes = 0;
  // The regions' reduction records, packed (see qm::packed_json) until the
  // report is made, once the zones are written: a bank's records, held as
  // trees of values, would lie beside its zones and the front.
  std::vector<std::string> reductions;
  std::vector<std::string> conversions;
  std::int64_t loops_cut = 0;                  // samples whose audio past the loop end is left out
  std::int64_t frames_after_loops = 0;         // those frames, in all
  std::map<std::string, std::int64_t> layers;  // (lovel, hivel, articulation) -> layer index

  void add_copied(EncodedZone&& zone, WaveOrderKey key) {
    wave_of.push_back(WaveRef{false, share.add(zone, key)});
    zones.push_back(std::move(zone));
  }
  // A new wave of its own for `zone`, or the wave of the zone before it.
  void add_new(EncodedZone&& zone, std::span<const std::int16_t> samples, bool same_as_previous) {
    if (same_as_previous) {
      wave_of.push_back(wave_of.back());
    } else {
      // A voice whose new samples alone pass the 32-bit offsets can only be
      // refused: it is, before they are written.
      if (placed_bytes + 2 * samples.size() > U32_MAX)
        throw qm::ValueError("the voice does not fit the format's 32-bit offsets");
      out.write_samples(room + placed_bytes, samples);
      placed_bytes += 2 * samples.size();
      placed.push_back(WaveShape{samples.size(), SAMPLE_RATE});
      wave_of.push_back(WaveRef{true, placed.size() - 1});
    }
    zones.push_back(std::move(zone));
  }
};

const qm::Json* medeli_meta(const qm::Json& region) {
  const qm::Json* meta = qm::find_key(region, "medeli");
  return meta != nullptr && meta->is_object() ? meta : nullptr;
}

// What one region gives the voice, made off the thread that adds it: the
// zones its import kept, or its channels prepared for encoding.
struct RegionWork {
  // The region's record read back from its packed form, when the build
  // let go of the record itself; null when it is read where it lies.
  qm::Json record;
  std::optional<std::vector<EncodedZone>> copied;
  std::vector<std::pair<std::optional<char>, WaveFrom>> sides;  // in zone order
  // The sample's report; its reduction record is made in the region's turn,
  // on the thread that keeps it, not on the helper's heap.
  qm::Json report;
  bool conversion = false;
  // A looped wave ends at its loop (and a few frames of the loop after it):
  // the frames of the sample past the loop end that the voice does not hold.
  std::int64_t frames_after_loop = 0;
};

// The region's zones copied from what its import kept, when its audio is
// still the 44.1 kHz 16-bit file and nothing the writer encodes changed. A
// block whose length is no multiple of 4 can only end the voice; elsewhere
// the region is encoded anew.
std::optional<std::vector<EncodedZone>> copied_zones(const qm::Json& region, const fs::path& path, bool last_region) {
  const qm::Json* meta = medeli_meta(region);
  if (!qm::truthy(meta)) return std::nullopt;
  const qm::model::SoundFileInfo info = qm::model::sound_file_info(path);
  if (info.sample_rate != SAMPLE_RATE || !info.subtype.starts_with("PCM_16")) return std::nullopt;
  const auto channels = all_channels16(path, info.frames);
  if (!channels) return std::nullopt;
  auto zones = raw_zones(region, *channels, *meta);
  if (!zones) return std::nullopt;
  for (std::size_t j = 0; j < zones->size(); ++j)
    if ((*zones)[j].block.size() % 4 != 0 && !(last_region && j + 1 == zones->size())) return std::nullopt;
  return zones;
}

// The region read and prepared at 44.1 kHz 16-bit (the work that takes the
// time), or its kept zones.
RegionWork region_work(const qm::Json& region, const fs::path& path, bool last_region) {
  RegionWork work;
  work.copied = copied_zones(region, path, last_region);
  if (work.copied) return work;
  PreparedSample p = prepare(region, path);
  work.conversion = is_conversion(p.report);
  work.report = std::move(p.report);
  if (p.loop && !p.channels.empty())
    work.frames_after_loop =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(p.channels.front().size()) - p.loop->second);
  // One zone per channel: the right channel first, then the left.
  std::vector<std::pair<std::optional<char>, std::size_t>> sides;
  if (p.channels.size() == 2) sides = {{'R', 1}, {'L', 0}};
  else sides = {{std::nullopt, 0}};
  for (const auto& [side, channel] : sides)
    work.sides.emplace_back(side, wave_from(std::move(p.channels[channel]), p.start, p.end, p.loop));
  return work;
}

std::int64_t layer_index(const qm::Json& region, VoiceZones& out) {
  const qm::Json* lovel = qm::find_key(region, "lovel");
  const qm::Json* hivel = qm::find_key(region, "hivel");
  const qm::Json key =
      qm::Json::array({lovel == nullptr ? qm::Json(nullptr) : *lovel, hivel == nullptr ? qm::Json(nullptr) : *hivel,
                       qm::model::export_articulation(region)});
  return out.layers.try_emplace(key.dump(), static_cast<std::int64_t>(out.layers.size())).first->second;
}

// The region's zones added in its turn: layers are numbered, and waves and
// order keys counted, over the regions before it. An encoded region's zones
// sit on layer 2k + 1 (right or mono) and 2k + 2 (left).
void add_region(const qm::Json& region, RegionWork&& work, VoiceZones& out) {
  if (work.copied) {
    for (auto& z : *work.copied) {
      const WaveOrderKey key{0, *z.order, static_cast<std::int64_t>(out.zones.size()), 0};
      out.add_copied(std::move(z), key);
    }
    return;
  }
  qm::Json reduction = reduction_record(region, work.report);
  work.report = qm::Json();
  if (work.frames_after_loop > 0) {
    ++out.loops_cut;
    out.frames_after_loops += work.frames_after_loop;
  }
  // Only what the dither and level summaries read is kept of a bank's
  // records; a conversion keeps its whole record for the report.
  if (auto kept = summarised_reduction(reduction)) out.reductions.push_back(qm::packed_json(*kept));
  if (work.conversion) out.conversions.push_back(qm::packed_json(reduction));
  const std::int64_t k = layer_index(region, out);
  std::vector<EncodedZone> made;
  for (std::size_t s = 0; s < work.sides.size(); ++s) {
    const auto& [side, w] = work.sides[s];
    EncodedZone z = computed_zone(region, {}, w.loop_start, w.loop_end, side, 2 * k + 1 + static_cast<std::int64_t>(s));
    z.side = side;
    made.push_back(std::move(z));
  }
  // The waves are placed only once every zone of the region is encoded: a
  // refused region adds nothing.
  for (std::size_t s = 0; s < made.size(); ++s) {
    const std::vector<std::int16_t>& wave = work.sides[s].second.wave;
    out.add_new(std::move(made[s]), wave, s == 1 && wave == work.sides[0].second.wave);
  }
  // Freed here, in the region's turn, while the helper that made them goes
  // on with the next: memory kept long on a helper's heap would be handed
  // back by its trimming and faulted in again for every later region.
  work.sides.clear();
}

// The template: a 240-byte header argument as it is; without one, the
// default with the first playable region's imported differences.
std::string voice_header(const std::optional<std::string>& given, const std::vector<const qm::Json*>& regions) {
  std::string header;
  if (given) {
    header = *given;
  } else {
    for (const qm::Json* region : regions) {
      const qm::Json* meta = medeli_meta(*region);
      const qm::Json* diff = meta == nullptr ? nullptr : qm::find_key(*meta, "header_diff");
      if (diff == nullptr || diff->is_null()) continue;
      header = std::string(DEFAULT_HEADER);
      apply_header_diff(header, *diff);
      break;
    }
  }
  if (header.size() != static_cast<std::size_t>(HEADER_SIZE)) header = std::string(DEFAULT_HEADER);
  if (header.substr(0, 8) != MAGIC) throw VoiExportError("header template is not a VOI V01 header");
  return header;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : " ") + t;
  return out;
}

qm::Json string_list(const std::vector<std::string>& texts) {
  qm::Json out = qm::Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

// The room for the front as if every kept region were encoded anew: a zone
// with the default block for each channel of its file (two at most), each
// zone a wave of its own; and about the bytes of those waves, which the
// output reserves. Only the files' headers are read, on the helpers; a
// region whose file cannot be read counts as stereo, and its refusal comes
// in its turn. The zones counted come third. `preparing` gets, for each
// region, about the bytes preparing its sample holds at its height.
// `audio_of` gives region k's audio file (none where region_audio refuses),
// on the helpers: the records may be packed away by now.
std::tuple<std::uint64_t, std::uint64_t, std::size_t> guess_front(
    std::size_t count, const std::function<std::optional<fs::path>(std::size_t)>& audio_of,
    std::vector<std::uint64_t>& preparing) {
  struct Guess {
    std::size_t channels = 2;
    std::uint64_t wave_bytes = 0;
    std::uint64_t preparing = 0;
  };
  std::size_t zones = 0;
  std::uint64_t sample_bytes = 0;
  preparing.assign(count, 0);
  const unsigned threads = qm::helper_threads();
  qm::ordered_parallel(
      count, threads, 4 * static_cast<std::size_t>(threads),
      [&](std::size_t k) -> Guess {
        try {
          const std::optional<fs::path> audio = audio_of(k);
          if (!audio) return {2, 0, 0};
          const qm::model::SoundFileInfo info = qm::model::sound_file_info(*audio);
          const std::size_t channels = info.channels >= 2 ? 2 : 1;
          if (info.sample_rate <= 0 || info.frames < 0) return {channels, 0, 0};
          // A header may claim any length: a wave beyond the format's 32-bit
          // sizes is refused when it is read, so no more is reserved for it.
          const auto frames =
              std::min<std::uint64_t>(static_cast<std::uint64_t>(info.frames), U32_MAX) * SAMPLE_RATE /
                  static_cast<std::uint64_t>(info.sample_rate) +
              static_cast<std::uint64_t>(std::max(GUARD_FRAMES + ONE_SHOT_LOOP_FRAMES, 2 * ONE_SHOT_TAIL)) + 16;
          // A 16-bit file at the voice's rate is read as it is; any other
          // is read, converted and dithered as doubles.
          const bool as_is = info.sample_rate == SAMPLE_RATE && info.subtype.starts_with("PCM_16");
          const std::uint64_t source_frames = std::min<std::uint64_t>(static_cast<std::uint64_t>(info.frames), U32_MAX);
          const std::uint64_t held = as_is ? 4 * frames : 24 * frames + 8 * source_frames;
          return {channels, std::min<std::uint64_t>(2 * frames * channels, U32_MAX), held * channels};
        } catch (const std::exception&) {
          return {2, 0, 0};
        }
      },
      [&](std::size_t k, const Guess& region) {
        zones += region.channels;
        sample_bytes += region.wave_bytes;
        preparing[k] = region.preparing;
      });
  return {voi_front_size(zones, zones * DEFAULT_BLOCK.size(), zones), std::min<std::uint64_t>(sample_bytes, U32_MAX),
          zones};
}

// The voice laid into `out` and its report. Refusals that need no audio
// come before anything is read or written.
class VoiceBuild {
 public:
  // Reads the regions where they lie (they outlive the build): a bank's
  // list was copied whole here. With `own` (the list itself, handed over),
  // each region's record goes once its zones are in the voice.
  VoiceBuild(const qm::Json& regions, std::optional<std::string> header, qm::Json* own = nullptr)
      : header_(std::move(header)),
        list_(regions.is_array() ? &regions.get_ref<const qm::Json::array_t&>() : &none_),
        own_(own != nullptr && own == &regions && regions.is_array() ? &own->get_ref<qm::Json::array_t&>() : nullptr) {
    selection_ = playable(*list_);
    if (selection_.kept.empty() && !selection_.warnings.empty())
      throw VoiExportError("Nothing the MEDELI voice can play: " + joined(selection_.warnings));
    for (std::size_t i : selection_.kept) kept_.push_back(&(*list_)[i]);
    // The selection's working lists are gone: their pages go back before
    // the samples are prepared.
    qm::return_freed_memory();
  }

  // The report; the image's length is bytes() after. With `conversions`,
  // the report's list of them stays empty and their records are handed
  // over packed, in their order.
  qm::Json run(ImageOutput& out, std::vector<std::string>* conversions = nullptr) {
    VoiceZones voice(out);
    // Read of the records before they go; its refusal still comes where the
    // header is settled, after the zones' own.
    std::string chosen;
    std::exception_ptr header_failure;
    try {
      chosen = voice_header(header_, kept_);
    } catch (...) {
      header_failure = std::current_exception();
    }
    // The files are found and their headers read once the records are
    // packed: the helpers' heaps, which that grows, then take the room the
    // records gave back rather than come on top of them.
    pack_kept();
    std::vector<std::uint64_t> preparing;
    const auto [room, sample_bytes, zones] = guess_front(
        kept_.size(),
        [this](std::size_t k) -> std::optional<fs::path> {
          std::optional<std::pair<fs::path, std::uintmax_t>> found;
          if (kept_[k] != nullptr) {
            found = region_audio_sized(*kept_[k]);
          } else {
            std::string packed = packed_[k];
            found = region_audio_sized(qm::unpacked_json(packed));
          }
          if (!found) return std::nullopt;
          return std::move(found->first);
        },
        preparing);
    voice.room = room;
    // A bank's zones are held until the front is laid: room for as many as
    // the files' channels make, where doubling would leave up to half again.
    voice.zones.reserve(zones);
    voice.wave_of.reserve(zones);
    out.expect(room + sample_bytes);
    // Each region is read and prepared on a helper thread; its zones join
    // the voice in region order, which is all that depends on order. A
    // share of the budget is held only while the sample is prepared, never
    // while waiting for anything else, so the calling thread preparing one
    // itself cannot wait on a helper that waits on it.
    const unsigned threads = qm::helper_threads(PREPARING_THREADS);
    const std::uint64_t largest = preparing.empty() ? 0 : *std::max_element(preparing.begin(), preparing.end());
    PreparingBudget budget(std::max(PREPARING_BYTES, LARGEST_AT_ONCE * largest));
    qm::ReturnFreedMemoryEvery returns(CONSUMED_BETWEEN_TRIMS);
    PreparedBetweenReturns prepared;
    qm::ordered_parallel(
        kept_.size(), threads, 2 * static_cast<std::size_t>(threads),
        [&](std::size_t k) {
          qm::Json record = unpacked(k);
          const qm::Json& region = kept_[k] != nullptr ? *kept_[k] : record;
          const PreparingBudget::Share share = budget.take(preparing[k]);
          RegionWork work = region_work(region, region_audio(region), k + 1 == kept_.size());
          work.record = std::move(record);
          prepared.count(preparing[k]);
          return work;
        },
        [&](std::size_t k, RegionWork work) {
          qm::Json record = std::move(work.record);
          add_region(kept_[k] != nullptr ? *kept_[k] : record, std::move(work), voice);
          returns.count();
          prepared.return_when_due();
        });
    qm::return_freed_memory();
    if (voice.zones.empty()) throw VoiExportError("nothing to export");
    if (voice.zones.size() > 65535) throw VoiExportError("too many zones for the format");
    if (header_failure) std::rethrow_exception(header_failure);
    const std::vector<std::string> clipped = level_clipped_names(voice.zones);
    const std::size_t silenced = static_cast<std::size_t>(
        std::count_if(voice.zones.begin(), voice.zones.end(), [](const EncodedZone& z) { return z.silenced; }));
    const std::size_t copied_count = voice.share.count();
    auto [rank, copied] = voice.share.take_ordered();
    std::vector<WaveShape> shapes;
    shapes.reserve(copied.size() + voice.placed.size());
    std::uint64_t copied_bytes = 0;
    for (const LaidWave& w : copied) {
      shapes.push_back(WaveShape{w.samples.size(), w.rate});
      copied_bytes += 2 * w.samples.size();
    }
    shapes.insert(shapes.end(), voice.placed.begin(), voice.placed.end());
    std::vector<std::int64_t> wave_index;
    wave_index.reserve(voice.zones.size());
    for (const WaveRef& w : voice.wave_of)
      wave_index.push_back(w.placed ? static_cast<std::int64_t>(copied_count + w.index) : rank[w.index]);
    std::string front = lay_voi_front(chosen, voice.zones, wave_index, shapes);

    // The placed waves first, so that neither the front nor the copied waves
    // overwrite them.
    const std::uint64_t placed_at = front.size() + copied_bytes;
    out.move(voice.room, placed_at, voice.placed_bytes);
    out.write(0, front);
    std::uint64_t at = front.size();
    for (LaidWave& w : copied) {
      out.write_samples(at, w.samples);
      at += 2 * w.samples.size();
      std::vector<std::int16_t>().swap(w.samples);
    }
    out.finish(placed_at + voice.placed_bytes);
    // The voice is written: its zones and front go before the report's
    // records are read back, into the room they leave.
    const std::size_t zone_count = voice.zones.size();
    std::string().swap(front);
    std::vector<EncodedZone>().swap(voice.zones);
    std::vector<WaveRef>().swap(voice.wave_of);
    std::vector<std::int64_t>().swap(wave_index);

    qm::Json report = qm::Json::object();
    report["zones"] = static_cast<std::int64_t>(zone_count);
    report["waves"] = static_cast<std::int64_t>(shapes.size());
    // The conversions' place comes first in the report; their records come
    // back into it once the dither and level lines have read theirs one at
    // a time: a bank's two lists of records were held unpacked at once.
    report["conversions"] = qm::Json::array();
    ReductionLines lines;
    qm::Json dithered = qm::Json::array();
    for (std::string& packed : voice.reductions) {
      const qm::Json reduction = qm::unpacked_json(packed);
      lines.add(reduction);
      if (auto w = dithered_wave(reduction)) dithered.push_back(std::move(*w));
    }
    std::vector<std::string>().swap(voice.reductions);
    const auto summary = lines.dither_summary();
    report["dither"] = qm::Json::object();
    report["dither"]["summary"] = summary ? qm::Json(*summary) : qm::Json(nullptr);
    report["dither"]["waves"] = std::move(dithered);
    report["warnings"] = summary && !summary->empty() ? qm::Json::array({*summary}) : qm::Json::array();
    if (auto lowered = lines.lowered_summary()) report["warnings"].push_back(std::move(*lowered));
    if (auto quiet = silenced_zones_warning(silenced)) report["warnings"].push_back(std::move(*quiet));
    if (conversions != nullptr) {
      *conversions = std::move(voice.conversions);
    } else {
      auto& list = report["conversions"].get_ref<qm::Json::array_t&>();
      list.reserve(voice.conversions.size());
      for (std::string& packed : voice.conversions) list.push_back(qm::unpacked_json(packed));
    }
    std::vector<std::string>().swap(voice.conversions);
    // A looped zone ends its wave at the loop: what a sample holds past its
    // loop end is not in the voice.
    if (voice.loops_cut > 0)
      report["warnings"].push_back(std::to_string(voice.loops_cut) + " looped sample(s) end at their loop end: " +
                                   std::to_string(voice.frames_after_loops) +
                                   " frame(s) after the loop ends are not in the voice.");
    report["level_clipped"] = string_list(clipped);
    report["skipped_note_on"] = selection_.left_out;
    report["note_on_warnings"] = string_list(selection_.warnings);
    bytes_ = placed_at + voice.placed_bytes;
    return report;
  }

  std::uint64_t bytes() const { return bytes_; }

 private:
  // With the list handed over, each kept record is held packed from here
  // on and read back on the helper that prepares its sample: a bank's
  // records no longer sit beside the samples being prepared.
  void pack_kept() {
    if (own_ == nullptr) return;
    packed_.resize(kept_.size());
    // Given back often: the packed forms grow beside the records until the
    // records' pages go, on top of everything the steps before made.
    qm::ReturnFreedMemoryEvery returns(PACKED_BETWEEN_RETURNS);
    for (std::size_t k = 0; k < kept_.size(); ++k) {
      packed_[k] = qm::packed_json(*kept_[k]);
      (*own_)[selection_.kept[k]] = qm::Json();
      kept_[k] = nullptr;
      returns.count();
    }
    qm::return_freed_memory();
  }

  // Region k's record read back from its packed form (which goes), or null
  // for a record read where it lies.
  qm::Json unpacked(std::size_t k) {
    if (kept_[k] != nullptr) return qm::Json();
    return qm::unpacked_json(packed_[k]);
  }

  std::optional<std::string> header_;
  std::vector<qm::Json> none_;
  const std::vector<qm::Json>* list_;
  std::vector<qm::Json>* own_;
  PlayableSelection selection_;
  std::vector<const qm::Json*> kept_;
  std::vector<std::string> packed_;
  std::uint64_t bytes_ = 0;
};

}  // namespace

std::pair<std::string, qm::Json> build_voi(const qm::Json& regions, std::optional<std::string> header) {
  VoiceBuild build(regions, std::move(header));
  MemoryImage out;
  qm::Json report = build.run(out);
  return {out.take(), std::move(report)};
}

namespace {

constexpr std::size_t VOICE_MOVE_BLOCK = std::size_t{1} << 20;

// The voice of `given`; with `own` (`given` itself, handed over) each
// region's record goes once its zones are in the voice, so what the answer
// names of the regions is read of them first.
qm::Json write_voice_file(const qm::Json& given, qm::Json* own, const fs::path& out_path,
                          std::optional<std::string> header, std::vector<std::string>* conversions = nullptr) {
  // A MEDELI voice zone tracks a semitone a key: one key's region keeps its pitch in its root and tune, a wider
  // one is named.
  std::optional<qm::Json> folded;
  std::int64_t tracking_lost = 0;
  const qm::Json& regions = model::key_tracking_folded(given, folded, tracking_lost);
  // A folded list is this call's own; a list folded nowhere is the caller's.
  qm::Json* takeable = folded ? &*folded : own;
  VoiceBuild build(regions, std::move(header), takeable);
  // A voice's zones answer to their keys alone: articulations chosen by key
  // switch sound together.
  std::optional<std::string> keyswitch_lost = model::keyswitch_loss_warning("A MEDELI voice", regions);
  std::optional<std::string> presets_merged = model::merged_presets_warning("A MEDELI voice", regions);
  std::optional<std::string> long_stages = long_stages_warning(regions, true);
  // A zone's envelope as written here has four stages, and no pitch
  // envelope, filter or sends.
  std::vector<std::string> voice_losses = model::voice_loss_warnings("A MEDELI voice", regions, {});
  if (auto w = model::midi_range_warning("A MEDELI voice", model::outside_midi_range(regions)))
    voice_losses.push_back(std::move(*w));
  qm::Json report;
  // Laid straight into the temporary: a refusal on the way leaves the old
  // file and no temporary.
  qm::atomic_write_fd(out_path, [&](int fd) {
    // The placed waves move behind the front through a small block: it is
    // taken while the voice's zones and front are held, a bank's worth.
    FileImage out(fd, out_path, VOICE_MOVE_BLOCK);
    report = build.run(out, conversions);
  });
  report["path"] = out_path.string();
  report["bytes"] = static_cast<std::int64_t>(build.bytes());
  report["hardware_verified"] = false;
  if (keyswitch_lost) report["warnings"].push_back(std::move(*keyswitch_lost));
  if (auto w = model::key_tracking_loss_warning("A MEDELI voice", tracking_lost))
    report["warnings"].push_back(std::move(*w));
  if (presets_merged) report["warnings"].push_back(std::move(*presets_merged));
  if (long_stages) report["warnings"].push_back(std::move(*long_stages));
  for (std::string& w : voice_losses) report["warnings"].push_back(std::move(w));
  return report;
}

}  // namespace

qm::Json export_voi(const qm::Json& regions, const fs::path& out_path, std::optional<std::string> header) {
  return write_voice_file(regions, nullptr, out_path, std::move(header));
}

qm::Json export_voi(qm::Json&& regions, const fs::path& out_path, std::optional<std::string> header) {
  return write_voice_file(regions, &regions, out_path, std::move(header));
}

qm::Json export_voi_handing_conversions(qm::Json&& regions, const fs::path& out_path,
                                        std::vector<std::string>& conversions, std::optional<std::string> header) {
  return write_voice_file(regions, &regions, out_path, std::move(header), &conversions);
}

}  // namespace qm::formats::medeli
