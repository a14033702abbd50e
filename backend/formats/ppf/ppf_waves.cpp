/*
 * Turns sample files into YTWV wave records, one per distinct key, and tracks the widest
 * transposition that the regions ask of each wave. A caller first folds its regions into a
 * Transpositions, then converts, because a file that has to be reduced to 16 bits takes its range
 * from there. Conversion checks the file, reads it by one of two routes into rows of 16-bit
 * samples, and builds one stream and one wave entry per channel. The cache and the transpositions
 * are both indexed by the JSON text of the same key. Batch conversion does the slow work on helper
 * threads and stores the results in job order.
 */
#include "formats/ppf/ppf_waves.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>

#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/ordered_parallel.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "model/audio_convert.hpp"
#include "model/dither.hpp"

namespace qm::formats::ppf {

namespace fs = std::filesystem;

namespace {

// Keys are compared as text, so two values that print differently make two waves even if they are
// equal as numbers.
std::string key_text(const qm::Json& key) { return key.dump(); }

std::string path_repr(const qm::Json& path) {
  if (path.is_null()) return "None";
  if (path.is_string()) return qm::quoted(path.get_ref<const std::string&>());
  return qm::value_repr(path);
}

bool is_regular(const std::string& path) {
  // With the error code overload a failed lookup answers false instead of throwing, so such a path
  // ends in the same "sample file is missing" error.
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}

// These forms fit in 16 bits as they are, so they are read as integers with no dither and no
// warning; any other subtype goes through read_reduced.
bool exact_subtype(const std::string& subtype) {
  return subtype == "PCM_16" || subtype == "PCM_S8" || subtype == "PCM_U8";
}

// The frames kept of a sample that ends early; a loop end is never cut.
std::int64_t kept_frames(std::int64_t frames, const qm::Json& info) {
  const qm::Json* end = qm::find_key(info, "sample_end");
  if (end == nullptr || end->is_null()) return frames;
  const std::int64_t e = qm::strict_int(*end);
  // An end at or past the file's length cuts nothing.
  if (e >= frames) return frames;
  if (!qm::truthy(qm::find_key(info, "loops"))) return e;
  const std::int64_t loop_end = qm::strict_int(info.at("loop_end"));
  // loop_end is the last frame of the loop, hence the + 1. With 1000 frames, sample_end 600 and
  // loop_end 799, max(600, 800) keeps 800 frames; without loops the answer would have been 600
  // above.
  return std::min(frames, std::max(e, loop_end + 1));
}

// One channel of each form as the stream builder takes it.
struct Channels16 {
  std::vector<std::vector<std::int16_t>> rows;
  std::int64_t frames = 0;
  std::int64_t rate = 0;
  // Empty for an exact read and for a reduction that needed no dither.
  std::optional<std::string> dither;
};

Channels16 read_exact(const std::string& path, const model::SoundFileInfo& info, const qm::Json& mapping) {
  const std::int64_t keep = kept_frames(info.frames, mapping);
  auto [pcm, rate] = model::read_int_pcm<std::int16_t>(path, {0, keep, true});
  Channels16 out;
  // The sizes come from what was read, not from the probe, and the rows and the frame count both
  // follow them.
  const std::size_t channels = pcm.channels(), frames = pcm.frames();
  if (channels == 1) {
    // A mono file's frames are its one channel already.
    pcm.data.resize(frames);
    out.rows.push_back(std::move(pcm.data));
  } else {
    out.rows.assign(channels, std::vector<std::int16_t>(frames));
    // The samples are interleaved by frame: with two channels, frame 3 of the second channel is at
    // 3 * 2 + 1 = 7.
    for (std::size_t f = 0; f < frames; ++f)
      for (std::size_t c = 0; c < channels; ++c) out.rows[c][f] = pcm.data[f * channels + c];
  }
  out.frames = static_cast<std::int64_t>(frames);
  out.rate = rate;
  return out;
}

Channels16 read_reduced(const std::string& path, const std::string& subtype, const qm::Json& mapping,
                        std::pair<int, int> transposition, std::vector<std::string>& warnings) {
  model::ChannelFirstRead read = model::read_channel_first(path);
  const std::size_t channels = read.audio.channels();
  const auto keep = static_cast<std::size_t>(kept_frames(static_cast<std::int64_t>(read.audio.frames()), mapping));
  // The tail goes before the reduction, so the report, its clipped count included, covers just the
  // frames that are kept.
  if (keep < read.audio.frames()) {
    AudioBuffer<double> cut(channels, keep);
    for (std::size_t c = 0; c < channels; ++c) std::copy_n(read.audio.channel(c).begin(), keep, cut.channel(c).begin());
    read.audio = std::move(cut);
  }
  const model::Int16Result reduced =
      model::reduce_to_int16(read.audio, read.sample_rate, transposition.first, transposition.second);
  const AudioBuffer<std::int16_t> samples = reduced.to_buffer();
  Channels16 out;
  for (std::size_t c = 0; c < samples.channels(); ++c)
    out.rows.emplace_back(samples.channel(c).begin(), samples.channel(c).end());
  out.frames = static_cast<std::int64_t>(samples.frames());
  out.rate = read.sample_rate;
  const qm::Json& dither = reduced.report.at("dither");
  // A report whose dither is not a string leaves this empty, which picks the "exactly" wording
  // below and ends up in the wave record.
  if (dither.is_string()) out.dither = dither.get<std::string>();
  const std::int64_t clipped = qm::lenient_int(reduced.report.value("clipped", qm::Json(0)), 0);
  std::string text = fs::path(path).filename().string() + ": " + subtype + " reduced to 16-bit ";
  text += out.dither ? "with dither " + *out.dither
                     : std::string("exactly (already on the 16-bit grid, no dither needed)");
  if (clipped != 0) text += ", " + std::to_string(clipped) + " sample(s) clipped";
  warnings.push_back(text + " \u2014 YTWV holds 16-bit");
  return out;
}

}  // namespace

// The transposition is not part of the key, so a record keeps the range it was first converted
// with. All regions should therefore be added to the Transpositions before the first conversion.
// An absent sample_end and a null one give the same key.
qm::Json _wave_key(const qm::Json& path, const qm::Json& info) {
  const qm::Json* end = qm::find_key(info, "sample_end");
  return qm::Json::array(
      {path, info.at("loop_start"), info.at("loop_end"), info.at("root"), info.at("loops"), end ? *end : qm::Json()});
}

const WaveRecord* WaveCache::find(const qm::Json& key) const {
  const auto it = records_.find(key_text(key));
  return it == records_.end() ? nullptr : it->second.get();
}

const WaveRecord& WaveCache::store(const qm::Json& key, WaveRecord record) {
  // The first record stored under a key wins: a second one is dropped and the caller gets the
  // existing object.
  auto& slot = records_[key_text(key)];
  if (!slot) {
    if (stage_ != nullptr)
      for (PackWave& blob : record.blobs) blob.set_aside(*stage_);
    slot = std::make_unique<WaveRecord>(std::move(record));
    // The map sorts by key text, so conversion order needs its own list. The raw pointers hold
    // because each record is its own heap object, which map growth does not move.
    order_.push_back(slot.get());
  }
  return *slot;
}

std::vector<PackWave> WaveCache::take_entries() {
  std::vector<PackWave> out;
  std::set<std::string> taken;
  // The records stay in the map with their blobs moved from, so a later find still hits but its
  // entries are spent; euids, frames and rate remain readable.
  for (WaveRecord* r : order_)
    for (PackWave& blob : r->blobs)
      if (taken.insert(blob.euid).second) out.push_back(std::move(blob));
  return out;
}

std::pair<int, int> Transpositions::at(const qm::Json& key) const {
  const auto it = by_key.find(key_text(key));
  return it == by_key.end() ? std::pair<int, int>{0, 0} : it->second.range;
}

bool Transpositions::add(const qm::Json& key, const qm::Json& region, bool one_shot, std::size_t* number) {
  // A wave's transposition is the widest of its regions' own, so each
  // region is read where it lies: a list of copies per wave made a second
  // voice of a bank's regions.
  const std::pair<int, int> own = region.is_object() ? model::wave_transposition(region, one_shot)
                                                     : model::wave_transposition(qm::Json::array({region}), one_shot);
  // size() is read before the insertion, so the numbers run 0, 1, 2 without gaps; the writer uses
  // them as indices into its first mappings. For a known key the new Wave is discarded and the old
  // number stays.
  auto [at, fresh] = by_key.try_emplace(key_text(key), Wave{own, by_key.size()});
  std::pair<int, int>& range = at->second.range;
  // Each side widens on its own: (2, 5) met by (4, 1) becomes (4, 5), a range that neither region
  // has alone.
  if (!fresh) range = {std::max(range.first, own.first), std::max(range.second, own.second)};
  if (number != nullptr) *number = at->second.number;
  return fresh;
}

Transpositions _wave_transpositions(const std::vector<RegionMapping>& entries, bool one_shot) {
  Transpositions out;
  for (const auto& [region, mapping] : entries) out.add(_wave_key(mapping->at("path"), *mapping), *region, one_shot);
  return out;
}

std::string _wave_title(const std::string& path) {
  const std::string base = qm::utf8_sanitize(fs::path(path).filename().string(), "?");
  std::string stem = base;
  const auto dot = base.rfind('.');
  // A dot starts an extension only if some other character comes before it: "a.b.wav" gives "a.b",
  // while ".wav" stays whole.
  if (dot != std::string::npos && base.find_first_not_of('.') < dot) stem = base.substr(0, dot);
  stem = qm::utf8_head(stem, 20);
  return stem.empty() ? "sample" : stem;
}

namespace {

// One file under one mapping converted, without the cache; each of its
// waves set aside in `stage`, when given, as soon as it is made.
WaveRecord convert_wave(const qm::Json& path, const qm::Json& info, std::vector<std::string>& warnings,
                        std::pair<int, int> transposition, WaveStage* stage) {
  // The type test must come first, as get_ref needs a string.
  if (!path.is_string() || path.get_ref<const std::string&>().empty() ||
      !is_regular(path.get_ref<const std::string&>())) {
    throw PpfExportError("sample file is missing: " + path_repr(path));
  }
  const std::string& file = path.get_ref<const std::string&>();
  const model::SoundFileInfo probe = model::sound_file_info(file);
  // Decided from the probe, before any samples are read.
  if (probe.channels > 2) {
    throw PpfExportError(fs::path(file).filename().string() + " has " + std::to_string(probe.channels) +
                         " channels; a Genos keybank holds mono or a LEFT/RIGHT pair");
  }
  Channels16 audio = exact_subtype(probe.subtype) ? read_exact(file, probe, info)
                                                  : read_reduced(file, probe.subtype, info, transposition, warnings);
  const bool loops = qm::truthy(qm::find_key(info, "loops"));
  const std::int64_t loop_start = loops ? qm::strict_int(info.at("loop_start")) : 0;
  // An unlooped wave runs to the kept frame count, so the audio has to be read and trimmed before
  // this.
  const std::int64_t loop_end = loops ? qm::strict_int(info.at("loop_end")) : audio.frames;
  const std::int64_t base_note = qm::strict_int(info.at("center_note"));
  const std::string title = _wave_title(file);
  WaveRecord record;
  for (auto& row : audio.rows) {
    std::string stream = build_ytwv(row, audio.rate, loop_start, loop_end, base_note);
    // Each channel goes once its stream is made: a long stereo sample is
    // never held as samples and streams of both channels at once.
    std::vector<std::int16_t>().swap(row);
    PackWave wave = wave_entry(title, stream, stage);
    std::string().swap(stream);
    // The EUID is copied before the entry is moved away; euids and blobs stay parallel, one of
    // each per channel in channel order.
    record.euids.push_back(wave.euid);
    record.blobs.push_back(std::move(wave));
  }
  record.frames = audio.frames;
  record.rate = audio.rate;
  record.dither = audio.dither;
  return record;
}

}  // namespace

const WaveRecord& _wave_blobs_for(const qm::Json& path, const qm::Json& info, WaveCache& cache,
                                  std::vector<std::string>& warnings, std::pair<int, int> transposition) {
  const qm::Json key = _wave_key(path, info);
  // On a hit the info and transposition passed in have no further effect and no warning is
  // repeated.
  if (const WaveRecord* hit = cache.find(key)) return *hit;
  // If the conversion throws, nothing is stored, so a later call for the key tries again.
  return cache.store(key, convert_wave(path, info, warnings, transposition, cache.stage()));
}

void _convert_ahead(const std::vector<RegionMapping>& entries, const Transpositions& transpositions, WaveCache& cache,
                    std::vector<std::string>& warnings) {
  std::vector<const qm::Json*> mappings;
  mappings.reserve(entries.size());
  for (const auto& entry : entries) mappings.push_back(entry.second);
  _convert_ahead(mappings, transpositions, cache, warnings);
}

void _convert_ahead(const std::vector<const qm::Json*>& mappings, const Transpositions& transpositions,
                    WaveCache& cache, std::vector<std::string>& warnings) {
  // The pointers lead into the caller's mappings, which must stay alive and unmoved until all jobs
  // are done; the writer keeps its own in a deque, where push_back moves no element.
  struct Job {
    const qm::Json* path;
    const qm::Json* info;
    qm::Json key;
  };
  std::vector<Job> jobs;
  std::set<std::string> seen;
  for (const qm::Json* info : mappings) {
    const qm::Json& path = info->at("path");
    qm::Json key = _wave_key(path, *info);
    // The cache gains nothing until the jobs run, so repeats within this batch are caught by
    // `seen` and earlier batches by find.
    if (cache.find(key) != nullptr || !seen.insert(key_text(key)).second) continue;
    jobs.push_back({&path, info, std::move(key)});
  }
  // What a helper hands back: its warnings are gathered apart, so helpers do not write to the
  // caller's list.
  struct Converted {
    WaveRecord record;
    std::vector<std::string> warnings;
    std::exception_ptr error;
  };
  const unsigned threads = qm::helper_threads();
  qm::ordered_parallel(
      jobs.size(), threads, 2 * static_cast<std::size_t>(threads),
      [&](std::size_t i) {
        Converted out;
        // A failure is carried as a value so that it surfaces in its turn: if job 5 fails before
        // job 2 has finished, jobs 0 to 4 are still dealt with first.
        try {
          out.record =
              convert_wave(*jobs[i].path, *jobs[i].info, out.warnings, transpositions.at(jobs[i].key), cache.stage());
        } catch (...) {
          out.error = std::current_exception();
        }
        return out;
      },
      [&](std::size_t i, Converted out) {
        // Warnings and the first failure come out as a plain loop gives them.
        warnings.insert(warnings.end(), out.warnings.begin(), out.warnings.end());
        // By now the failing job's own warnings have been appended and the records of the jobs
        // before it are in the cache, where they stay.
        if (out.error) std::rethrow_exception(out.error);
        cache.store(jobs[i].key, std::move(out.record));
      });
}

}  // namespace qm::formats::ppf
