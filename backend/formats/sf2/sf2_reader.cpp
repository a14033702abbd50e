#include "formats/sf2/sf2_reader.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>
#include <mutex>
#include <memory>
#include <exception>
#include <deque>
#include <condition_variable>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "common/value.hpp"
#include "formats/sf2/sf2_drum_mode.hpp"
#include "formats/sf2/sf2_hydra.hpp"
#include "model/extracted_wav.hpp"
#include "model/sf2_units.hpp"

namespace qm::formats::sf2 {

namespace fs = std::filesystem;

namespace {

using namespace hydra;

constexpr const char* TAG = "SF2";
constexpr double IMPORT_ATTACK_SECONDS = 0.0;
constexpr double IMPORT_RELEASE_SECONDS = 0.1;
constexpr std::uint16_t SAMPLE_MONO = 1, SAMPLE_RIGHT = 2, SAMPLE_LEFT = 4;
constexpr std::uint16_t SAMPLE_COMPRESSED = 0x10, SAMPLE_ROM = 0x8000;
// Two halves whose lengths differ by less than the zero points the format
// demands after every sample end inside each other's gap: still one pair.
constexpr std::int64_t STEREO_LENGTH_TOLERANCE = 46;
// Names shown in the warning about samples that pair with nothing.
constexpr std::size_t UNPAIRED_NAMES_SHOWN = 5;
// The keys an imported region carries at most (the drum fields included):
// an object that grows copies its entries, whose keys are constant.
constexpr std::size_t REGION_KEYS = 65;

void say(const std::string& message) { log_line(TAG, message); }
// A line about one zone or region: below the default level.
void say_detail(const std::string& message) { log_detail(TAG, message); }

// Why the last import on this thread gave no result or no region.
thread_local std::string last_refusal;

// A refusal: its "[SF2]" line, and its reason kept for the caller.
void refuse(const std::string& line, const std::string& reason) {
  say(line);
  last_refusal = reason;
}

// Causes of skipped zones, for the reason given when no region is left.
enum Skip { SKIP_NO_SAMPLE, SKIP_ROM, SKIP_COMPRESSED, SKIP_RANGES, SKIP_EMPTY, SKIP_RATE, SKIP_CAUSES };

std::string layer_group_name_of(const fs::path& input) {
  const std::string text = input.string();
  const std::size_t slash = text.rfind('/');
  const std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string::npos || base.find_first_not_of('.') >= dot) return base;
  return base.substr(0, dot);
}

std::string bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

std::int64_t gen_or(const GeneratorMap& gens, int op, std::int64_t fallback) {
  const auto it = gens.find(op);
  return it == gens.end() ? fallback : it->second;
}
std::int64_t address_offset(const GeneratorMap& gens, int fine, int coarse) {
  return signed16(gen_or(gens, fine, 0)) + 32768 * signed16(gen_or(gens, coarse, 0));
}

// A run's staging folder is "run-<pid>-<random>": one whose process is gone
// was left by a killed import, and goes before a new run starts.
constexpr std::string_view RUN_DIR_PREFIX = "run-";

void sweep_abandoned_runs(const fs::path& staging) {
  std::error_code ec;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(RUN_DIR_PREFIX)) continue;
    const std::size_t dash = name.find('-', RUN_DIR_PREFIX.size());
    if (dash == std::string::npos) continue;
    const std::string digits = name.substr(RUN_DIR_PREFIX.size(), dash - RUN_DIR_PREFIX.size());
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid == ::getpid() || pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

fs::path make_run_dir(const fs::path& staging) {
  fs::create_directories(staging);
  sweep_abandoned_runs(staging);
  for (;;) {
    const fs::path dir = staging /
                         (std::string(RUN_DIR_PREFIX) + std::to_string(::getpid()) + "-" + random_name_part());
    if (fs::create_directory(dir)) return dir;
  }
}

// The samples of a run written in the order they were given on a thread
// of its own, while the bank is read on: the run's folder is its own and
// fresh, so each file's name is known when it is handed over (the one the
// writer gives it there). At most WAV_QUEUE_BYTES of sample points wait,
// which bounds what a slow disk adds to the peak.
class WavWriterThread {
 public:
  static constexpr std::size_t WAV_QUEUE_BYTES = 16u << 20;

  WavWriterThread(fs::path dir, int bits) : dir_(std::move(dir)), bits_(bits), thread_([this] { work(); }) {}
  ~WavWriterThread() { stop(); }
  WavWriterThread(const WavWriterThread&) = delete;
  WavWriterThread& operator=(const WavWriterThread&) = delete;

  // The file name the points will be written under.
  std::string submit(const std::string& base, std::vector<std::int32_t>&& points, int channels, std::int64_t rate) {
    std::string name = model::safe_wav_name(base, named_);
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queued_bytes_ < WAV_QUEUE_BYTES || error_ || stopping_; });
    if (error_) std::rethrow_exception(error_);
    queued_bytes_ += points.size() * sizeof(std::int32_t);
    jobs_.push_back({base, name, std::move(points), channels, rate});
    ready_.notify_one();
    return name;
  }
  // Returns once every file is written; throws the first failure.
  void finish() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return (jobs_.empty() && !busy_) || error_; });
    if (error_) std::rethrow_exception(error_);
  }
  // The writer leaves after the file it is writing; what waits is dropped.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      jobs_.clear();
    }
    ready_.notify_all();
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Job {
    std::string base, name;
    std::vector<std::int32_t> points;
    int channels;
    std::int64_t rate;
  };
  void work() {
    std::set<std::string> used;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
      }
      std::exception_ptr failed;
      try {
        const auto written =
            model::write_extracted_wav(dir_, job.base, used, job.points, job.channels, job.rate, bits_);
        if (written.filename != job.name)
          throw RuntimeError("sample " + quoted(job.base) + " was written as " + written.filename + ", not " +
                             job.name);
      } catch (...) {
        failed = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      queued_bytes_ -= job.points.size() * sizeof(std::int32_t);
      busy_ = false;
      if (failed && !error_) error_ = failed;
      room_.notify_all();
      if (error_) return;
    }
  }

  const fs::path dir_;
  const int bits_;
  std::set<std::string> named_;  // the names handed out, on the reading thread
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Job> jobs_;
  std::size_t queued_bytes_ = 0;
  bool busy_ = false, stopping_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

struct Extracted {
  std::string filename;
  fs::path path;
  std::int64_t frames;
};

struct Import {
  fs::path input_path;
  fs::path output_dir;
  const PendingSamples* pending = nullptr;
  // With a pending output: the run's staging folder, and the samples written
  // there in order (the base name each was named from, and its file name).
  fs::path run_dir;
  std::vector<std::pair<std::string, std::string>> staged;
  std::unique_ptr<WavWriterThread> wav_writer;
  LayerRegions layer_regions = LayerRegions::Copies;
  std::optional<BankFile> file;
  std::vector<SampleHeader> samples;
  std::vector<Instrument> instruments;
  std::vector<std::string> names;
  std::vector<ZoneSet> zone_sets;
  std::vector<Preset> presets;
  std::string layer_group_name;
  fs::path samples_dir;
  PointReader points;
  // Sample buffers, reused from sample to sample.
  std::vector<std::int32_t> frames_buffer, left_buffer, right_buffer;
  int bits = 16;
  std::set<std::string> used_wav_names;
  // By the points a sample (and its partner) covers and its rate: headers
  // that share their data, as every zone of a bank may have its own header,
  // share one extracted file.
  using WavKey = std::tuple<std::uint32_t, std::uint32_t, std::int64_t, std::int64_t, std::uint32_t>;
  std::map<WavKey, Extracted> wav_cache;
  std::set<std::int64_t> compressed_named;
  std::set<std::int64_t> bad_rate_named;  // samples whose declared rate no WAV of ours may carry
  std::vector<std::int64_t> partner;      // by sample id: the other half of a valid stereo pair, or -1
  std::set<std::int64_t> unpaired_used;   // left or right samples imported as mono zones
  std::int64_t zones_seen = 0, zones_skipped = 0;
  std::array<std::int64_t, SKIP_CAUSES> skipped_by{};
  Json regions = Json::array();
  std::vector<std::tuple<std::size_t, std::size_t, int>> layer_keys;

  std::optional<Json> run();
  bool read_tables();
  void name_instruments();
  void gather_instrument_zones(std::string_view ibag_raw, std::string_view igen_raw);
  void count_instrument_modulators(std::string_view ibag_raw, std::string_view imod_raw);
  // What the regions cannot carry, by instrument: generator kinds a zone
  // sets to other than the format's default, and modulator records.
  std::vector<std::int64_t> instrument_modulators;
  std::map<std::size_t, std::set<int>> dropped_generators;
  std::set<std::size_t> imported_instruments;
  Json not_imported();
  void pair_stereo_samples();
  // How each zone of an instrument plays its half of a stereo pair.
  enum class PairPlay { NotAPair, Stereo, StereoSwapped, Mono };
  std::vector<PairPlay> pair_zones(const Preset& preset, const PresetZone& preset_zone, const ZoneSet& zone_set);
  std::int64_t pairs_played_as_mono = 0;
  std::set<std::pair<std::size_t, std::int64_t>> mono_pairs_counted;  // (instrument set, left sample)
  void skip(Skip cause) {
    ++zones_skipped;
    ++skipped_by[cause];
  }
  std::string no_region_reason() const;
  Json warnings();
  std::optional<Extracted> extract(std::int64_t sample_id, std::optional<std::int64_t> linked_id);
  void settle_samples();
  void convert(std::size_t preset_index, std::size_t preset_zone_index, std::size_t inst_idx);
  Json result();
};

bool Import::read_tables() {
  file.emplace(input_path);
  const std::string head = file->read(0, 12);
  if (head.size() < 12 || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "sfbk") != 0) {
    refuse("Not a valid SF2 file: " + input_path.string(), "not a SoundFont 2 bank (no RIFF sfbk header)");
    return false;
  }
  const Chunks chunks = walk_chunks(*file);
  if (!chunks.smpl) {
    refuse("No smpl chunk found.", "the bank has no sample data (no smpl chunk)");
    return false;
  }
  std::optional<Extent> sm24 = chunks.sm24;
  if (sm24 && sm24->size < chunks.smpl->size / 2) sm24.reset();
  points.file = &*file;
  points.smpl = *chunks.smpl;
  points.sm24 = sm24;
  bits = sm24 ? 24 : 16;
  if (chunks.pdta.empty()) {
    refuse("No pdta chunk found.", "the bank has no preset data (no pdta chunk)");
    return false;
  }
  const std::string_view shdr = pdta_or_empty(chunks, "shdr"), igen = pdta_or_empty(chunks, "igen"),
                         ibag = pdta_or_empty(chunks, "ibag"), inst = pdta_or_empty(chunks, "inst");
  if (shdr.empty() || igen.empty() || ibag.empty() || inst.empty()) {
    refuse("Missing required pdta subchunk(s).",
           "the bank lacks one of its sample, instrument, bag or generator tables");
    return false;
  }
  // Zones are found through 16-bit bag indices, so no bank holds more preset
  // or instrument headers than they reach; a table of millions of empty
  // headers past them would cost many times its size.
  const std::size_t preset_headers = pdta_or_empty(chunks, "phdr").size() / 38, instrument_headers = inst.size() / 22;
  if (std::max(preset_headers, instrument_headers) > MAX_SF2_HEADERS + 1) {
    refuse("Too many preset or instrument headers.",
           "the bank holds " + std::to_string(std::max(preset_headers, instrument_headers) - 1) + " " +
               (preset_headers >= instrument_headers ? "preset" : "instrument") + " headers, more than the " +
               std::to_string(MAX_SF2_HEADERS) + " its bag indices can reach");
    return false;
  }
  samples = read_sample_headers(shdr);
  pair_stereo_samples();
  if (ibag.size() % 4 == 1) throw ValueError("ibag table ends in a partial record");
  if (igen.size() % 4 != 0) throw ValueError("igen table ends in a partial record");
  const std::size_t ibag_count = (ibag.size() + 3) / 4;
  for (std::size_t off = 0; inst.size() > 22 && off < inst.size() - 22; off += 22) {
    const std::uint32_t next =
        off + 44 <= inst.size() ? u16(inst, off + 42) : static_cast<std::uint32_t>(ibag_count > 0 ? ibag_count - 1 : 0);
    instruments.push_back({decode_name(inst.substr(off, 20)), u16(inst, off + 20), next});
  }
  layer_group_name = layer_group_name_of(input_path);
  say("Loaded: " + std::to_string(instruments.size()) + " instruments, " + std::to_string(samples.size()) +
      " samples \u2014 " + input_path.string());
  say("Layer group name: " + quoted(layer_group_name));
  name_instruments();
  if (pending != nullptr) {
    run_dir = make_run_dir(pending->staging);
    samples_dir = run_dir;
    wav_writer = std::make_unique<WavWriterThread>(samples_dir, bits);
  } else {
    if (output_dir.empty()) throw ValueError("no output folder for the extracted samples");
    samples_dir = output_dir / "Samples";
  }
  fs::create_directories(samples_dir);
  gather_instrument_zones(ibag, igen);
  count_instrument_modulators(ibag, pdta_or_empty(chunks, "imod"));
  presets = parse_presets(chunks);
  if (presets.empty()) {
    say("No preset hierarchy; falling back to instrument order.");
    Preset all{"", 0, nullptr, {}, {}};
    for (std::size_t i = 0; i < instruments.size(); ++i) all.zones.push_back({{}, static_cast<std::int64_t>(i)});
    presets.push_back(std::move(all));
  }
  return true;
}

void Import::name_instruments() {
  std::map<std::string, int> counts;
  for (const auto& inst : instruments) {
    std::string clean = inst.name;
    const auto blank = [](char ch) { return std::strchr(" \t\n\v\f\r\x1c\x1d\x1e\x1f", ch) != nullptr && ch != 0; };
    while (!clean.empty() && blank(clean.front())) clean.erase(clean.begin());
    while (!clean.empty() && blank(clean.back())) clean.pop_back();
    if (clean.empty()) clean = "SF2 Layer " + std::to_string(names.size() + 1);
    const auto it = counts.find(clean);
    if (it != counts.end()) names.push_back(clean + " " + std::to_string(++it->second));
    else {
      counts[clean] = 1;
      names.push_back(clean);
    }
  }
}

// Many banks carry left and right samples whose links were never set (0) or
// point at an unrelated header. Only a mutual link between a left and a right
// sample of one rate and nearly one length is a pair; every other left or
// right sample plays alone, panned by its zone, as players treat it.
void Import::pair_stereo_samples() {
  partner.assign(samples.size(), -1);
  const auto count = static_cast<std::int64_t>(samples.size());
  for (std::int64_t left = 0; left < count; ++left) {
    const SampleHeader& l = samples[left];
    if (l.type != SAMPLE_LEFT || l.link >= count || l.link == left) continue;
    const SampleHeader& r = samples[l.link];
    if (r.type != SAMPLE_RIGHT || r.link != left || r.rate != l.rate) continue;
    const std::int64_t left_len = static_cast<std::int64_t>(l.end) - l.start;
    const std::int64_t right_len = static_cast<std::int64_t>(r.end) - r.start;
    if (std::abs(left_len - right_len) > STEREO_LENGTH_TOLERANCE) continue;
    partner[left] = l.link;
    partner[l.link] = left;
  }
}

// A linked pair sounds as one stereo sample only where its two zones pan
// hard apart: left sample left and right sample right, or the other way
// round (stored with its channels swapped, so that it plays as it did).
// Panned alike (both centred: the pair plays mono) or offset, each half
// keeps its own zone and pan, as a player sounds them. A half whose twin
// zone is not in the instrument plays as a pair, as before.
std::vector<Import::PairPlay> Import::pair_zones(const Preset& preset, const PresetZone& preset_zone,
                                                 const ZoneSet& zone_set) {
  const std::size_t count = zone_set.zones.size();
  std::vector<PairPlay> play(count, PairPlay::NotAPair);
  struct Seen {
    std::int64_t pan;
    std::optional<Range> keys, vels;
  };
  std::vector<std::optional<Seen>> seen(count);
  auto look = [&](std::size_t z) -> const std::optional<Seen>& {
    if (!seen[z]) {
      const auto merged =
          merge_sf2_generators(preset.global_gens, preset_zone.gens, zone_set.global, zone_set.zones[z].gens);
      seen[z] = Seen{signed16(gen_or(merged.values, 17, 0)), merged.key_range, merged.vel_range};
    }
    return seen[z];
  };
  const auto sample_count = static_cast<std::int64_t>(samples.size());
  std::map<std::int64_t, std::vector<std::size_t>> zones_of_sample;
  for (std::size_t z = 0; z < count; ++z) zones_of_sample[zone_set.zones[z].sample_id].push_back(z);
  for (std::size_t z = 0; z < count; ++z) {
    const std::int64_t id = zone_set.zones[z].sample_id;
    if (id < 0 || id >= sample_count || samples[id].type != SAMPLE_LEFT || partner[id] == -1) continue;
    play[z] = PairPlay::Stereo;
    const auto twins = zones_of_sample.find(partner[id]);
    if (twins == zones_of_sample.end()) continue;
    for (const std::size_t t : twins->second) {
      if (play[t] != PairPlay::NotAPair) continue;
      const Seen left = *look(z), right = *look(t);
      if (left.keys != right.keys || left.vels != right.vels) continue;
      if (left.pan <= -500 && right.pan >= 500) {
        play[t] = PairPlay::Stereo;
      } else if (left.pan >= 500 && right.pan <= -500) {
        play[z] = play[t] = PairPlay::StereoSwapped;
      } else {
        play[z] = play[t] = PairPlay::Mono;
        if (mono_pairs_counted.insert({static_cast<std::size_t>(&zone_set - zone_sets.data()), id}).second)
          ++pairs_played_as_mono;
      }
      break;
    }
  }
  return play;
}

// Generators a region has no field for, with their names in the format's
// vocabulary and their default values (as the reader reads them: signed
// where the reader reads signed). Everything else a zone sets is imported;
// the undefined, reserved numbers do nothing in a player and are not named.
struct DroppedKind {
  int op;
  const char* name;
  std::int64_t fallback;
};
constexpr DroppedKind DROPPED_KINDS[] = {
    {5, "modLfoToPitch", 0},        {6, "vibLfoToPitch", 0},
    {8, "initialFilterFc", 13500},  {9, "initialFilterQ", 0},
    {10, "modLfoToFilterFc", 0},    {11, "modEnvToFilterFc", 0},
    {13, "modLfoToVolume", 0},      {15, "chorusEffectsSend", 0},
    {16, "reverbEffectsSend", 0},   {21, "delayModLFO", 65536 - 12000},
    {22, "freqModLFO", 0},          {23, "delayVibLFO", 65536 - 12000},
    {24, "freqVibLFO", 0},          {25, "delayModEnv", 65536 - 12000},
    {26, "attackModEnv", -12000},   {27, "holdModEnv", 65536 - 12000},
    {28, "decayModEnv", -12000},    {29, "sustainModEnv", 0},
    {30, "releaseModEnv", -12000},  {31, "keynumToModEnvHold", 0},
    {32, "keynumToModEnvDecay", 0}, {39, "keynumToVolEnvHold", 0},
    {40, "keynumToVolEnvDecay", 0}, {46, "keynum", 65535},
    {47, "velocity", 65535},
};

// A generator as the zone plays it: the instrument's value, or the format's
// default where the instrument leaves it out, plus the preset's offset. (The
// merged values add a preset's offset to 0 where the instrument is silent:
// a preset's 1102 on the attack would read as 1.9 s instead of about 2 ms.)
std::int64_t sounding(const SF2MergedGenerators& merged, int op, std::int64_t fallback) {
  const auto own = merged.instrument_values.find(op);
  std::int64_t value = own != merged.instrument_values.end() ? signed16(own->second) : fallback;
  if (const auto offset = merged.preset_offsets.find(op); offset != merged.preset_offsets.end())
    value += signed16(offset->second);
  return value;
}
bool sets(const SF2MergedGenerators& merged, int op) {
  return merged.instrument_values.count(op) != 0 || merged.preset_offsets.count(op) != 0;
}

// The volume envelope's stages and the effect sends a zone sets, carried on
// the region: the hold keeps a piano at full level through the first notes'
// length, the release and the sends shape what a player sounds after the
// key; without them a bank written back plays louder or shorter than its
// source. Times in seconds, sends in percent.
constexpr int GEN_CHORUS_SEND = 15, GEN_REVERB_SEND = 16, GEN_DELAY_VOL_ENV = 33, GEN_ATTACK_VOL_ENV = 34,
              GEN_HOLD_VOL_ENV = 35, GEN_DECAY_VOL_ENV = 36, GEN_RELEASE_VOL_ENV = 38;
constexpr std::int64_t VOL_ENV_TIME_DEFAULT = -12000;  // timecents: the shortest stage
double seconds_of(std::int64_t timecents, std::int64_t longest) {
  return round_to(std::pow(2.0, static_cast<double>(std::clamp(timecents, VOL_ENV_TIME_DEFAULT, longest)) / 1200.0), 4);
}
bool carried_volume_or_send(int op) {
  return op == GEN_CHORUS_SEND || op == GEN_REVERB_SEND || op == GEN_DELAY_VOL_ENV || op == GEN_ATTACK_VOL_ENV ||
         op == GEN_HOLD_VOL_ENV || op == GEN_RELEASE_VOL_ENV;
}

// The modulation envelope's stages, carried as the region's pitch envelope
// where the envelope bends the pitch (a player sounds that): the region
// field and the generator.
struct PitchEnvelopeStage {
  const char* field;
  int op;
};
constexpr int GEN_MOD_ENV_TO_PITCH = 7, GEN_SUSTAIN_MOD_ENV = 29;
constexpr std::int64_t MOD_ENV_TIME_DEFAULT = -12000;  // timecents
constexpr PitchEnvelopeStage PITCH_ENVELOPE_TIMES[] = {
    {"pitcheg_delay", 25}, {"pitcheg_attack", 26}, {"pitcheg_hold", 27}, {"pitcheg_decay", 28}, {"pitcheg_release", 30},
};

// The envelope's fields of a zone that bends its pitch by `depth` cents:
// the depth, the stages it sets away from their default (in seconds) and
// its sustain level (percent of the depth).
void append_pitch_envelope(Json& region, const GeneratorMap& g, std::int64_t depth) {
  append_new(region, "pitcheg_depth", depth);
  for (const PitchEnvelopeStage& stage : PITCH_ENVELOPE_TIMES)
    if (const auto it = g.find(stage.op); it != g.end() && signed16(it->second) != MOD_ENV_TIME_DEFAULT)
      append_new(region, stage.field, round_to(std::pow(2.0, static_cast<double>(signed16(it->second)) / 1200.0), 4));
  // The generator is the fall below full depth, in 0.1 % steps.
  if (const auto it = g.find(GEN_SUSTAIN_MOD_ENV); it != g.end() && it->second != 0)
    append_new(region, "pitcheg_sustain",
               round_to(100.0 - static_cast<double>(std::clamp<std::int64_t>(signed16(it->second), 0, 1000)) / 10.0,
                        2));
}

// The low-pass filter a zone sets away from open (13500 cents) or gives a
// resonance, where no LFO or envelope sweeps it: its cutoff in Hz and its
// resonance in dB. A player sounds the filter, and lowers the level of a
// resonant one, so a region without it plays brighter and louder than its
// source; a swept filter held at its resting cutoff would sound duller
// still, and is left out whole.
constexpr int GEN_INITIAL_FILTER_FC = 8, GEN_INITIAL_FILTER_Q = 9, GEN_MOD_LFO_TO_FILTER_FC = 10,
              GEN_MOD_ENV_TO_FILTER_FC = 11;
bool carries_filter(const SF2MergedGenerators& merged) {
  const std::int64_t fc = sounding(merged, GEN_INITIAL_FILTER_FC, 13500);
  const std::int64_t q = sounding(merged, GEN_INITIAL_FILTER_Q, 0);
  return (fc != 13500 || q != 0) && sounding(merged, GEN_MOD_LFO_TO_FILTER_FC, 0) == 0 &&
         sounding(merged, GEN_MOD_ENV_TO_FILTER_FC, 0) == 0;
}
void append_filter(Json& region, const SF2MergedGenerators& merged) {
  // Absolute cents: 6900 is 440 Hz. Players keep both in these ranges.
  const auto cents =
      static_cast<double>(std::clamp<std::int64_t>(sounding(merged, GEN_INITIAL_FILTER_FC, 13500), 1500, 13500));
  const auto q = std::clamp<std::int64_t>(sounding(merged, GEN_INITIAL_FILTER_Q, 0), 0, 960);
  append_new(region, "cutoff", round_to(440.0 * std::pow(2.0, (cents - 6900.0) / 1200.0), 2));
  append_new(region, "resonance", round_to(static_cast<double>(q) / 10.0, 1));
}

void Import::count_instrument_modulators(std::string_view ibag_raw, std::string_view imod_raw) {
  std::vector<std::uint32_t> mods;
  for (std::size_t off = 0; off + 4 <= ibag_raw.size(); off += 4) mods.push_back(u16(ibag_raw, off + 2));
  // Records before the terminal one; a bag index past them counts to the end.
  const std::uint32_t records = imod_raw.size() >= 10 ? static_cast<std::uint32_t>(imod_raw.size() / 10 - 1) : 0;
  for (const auto& inst : instruments) {
    std::int64_t n = 0;
    if (inst.bag < inst.next_bag && inst.next_bag < mods.size()) {
      const std::uint32_t from = std::min(mods[inst.bag], records), to = std::min(mods[inst.next_bag], records);
      if (to > from) n = to - from;
    }
    instrument_modulators.push_back(n);
  }
}

Json Import::not_imported() {
  Json out = Json::array();
  for (const std::size_t inst : imported_instruments) {
    const auto gens = dropped_generators.find(inst);
    const std::int64_t mods = inst < instrument_modulators.size() ? instrument_modulators[inst] : 0;
    if (gens == dropped_generators.end() && mods == 0) continue;
    Json kinds = Json::array();
    if (gens != dropped_generators.end())
      for (const DroppedKind& kind : DROPPED_KINDS)
        if (gens->second.count(kind.op)) kinds.push_back(kind.name);
    out.push_back(Json{{"instrument", names[inst]}, {"generators", std::move(kinds)}, {"modulators", mods}});
  }
  return out;
}

std::string Import::no_region_reason() const {
  if (zones_seen == 0) return "no preset reaches an instrument zone";
  static constexpr const char* CAUSES[SKIP_CAUSES] = {
      "zones name samples the bank does not have",
      "ROM samples are not stored in the bank",
      "compressed (SF3) samples are not supported",
      "preset and instrument key or velocity ranges never meet",
      "samples without sample points",
      "samples declare a sample rate outside 1000-768000 Hz",
  };
  std::string reason;
  for (int cause = 0; cause < SKIP_CAUSES; ++cause)
    if (skipped_by[cause] > 0)
      reason += (reason.empty() ? "" : "; ") + std::string(CAUSES[cause]) + " (" + std::to_string(skipped_by[cause]) +
                " zone(s))";
  return reason;
}

Json Import::warnings() {
  Json out = Json::array();
  if (!compressed_named.empty())
    out.push_back(std::to_string(compressed_named.size()) + " compressed (SF3) sample(s) skipped (" +
                  std::to_string(skipped_by[SKIP_COMPRESSED]) + " zone(s)): compressed samples are not supported");
  if (!bad_rate_named.empty()) {
    std::string text = std::to_string(bad_rate_named.size()) + " sample(s) skipped (" +
                       std::to_string(skipped_by[SKIP_RATE]) + " zone(s)): their sample rate is outside " +
                       std::to_string(READABLE_RATE_MIN) + "-" + std::to_string(READABLE_RATE_MAX) + " Hz: ";
    std::size_t shown = 0;
    for (std::int64_t id : bad_rate_named) {
      if (shown == UNPAIRED_NAMES_SHOWN) break;
      text += (shown++ ? ", " : "") + quoted(samples[id].name) + " (" + std::to_string(samples[id].rate) + " Hz)";
    }
    if (bad_rate_named.size() > shown) text += " and " + std::to_string(bad_rate_named.size() - shown) + " more";
    out.push_back(std::move(text));
  }
  if (pairs_played_as_mono > 0) {
    std::string text = std::to_string(pairs_played_as_mono) +
                       " stereo pair(s) not panned hard left and right imported as two panned mono zones each";
    say(text);
    out.push_back(std::move(text));
  }
  if (const Json dropped = not_imported(); !dropped.empty()) {
    std::string text = std::to_string(dropped.size()) +
                       " instrument(s) use filters, envelopes, LFOs or modulators that were not imported "
                       "(listed under not_imported): ";
    std::size_t shown = 0;
    for (const Json& entry : dropped) {
      if (shown == UNPAIRED_NAMES_SHOWN) break;
      std::string what;
      for (const Json& kind : entry["generators"]) what += (what.empty() ? "" : ", ") + kind.get<std::string>();
      if (const auto mods = entry["modulators"].get<std::int64_t>(); mods > 0)
        what += (what.empty() ? "" : "; ") + std::to_string(mods) + " modulator(s)";
      text += (shown++ ? ", " : "") + quoted(entry["instrument"].get<std::string>()) + " (" + what + ")";
    }
    if (dropped.size() > shown) text += " and " + std::to_string(dropped.size() - shown) + " more";
    say(text);
    out.push_back(std::move(text));
  }
  if (!unpaired_used.empty()) {
    std::string text = std::to_string(unpaired_used.size()) +
                       " stereo sample(s) without a matching partner (the link is not mutual, or the rate or "
                       "length differs) imported as panned mono zones: ";
    std::size_t shown = 0;
    for (std::int64_t id : unpaired_used) {
      if (shown == UNPAIRED_NAMES_SHOWN) break;
      text += (shown++ ? ", " : "") + quoted(samples[id].name);
    }
    if (unpaired_used.size() > shown) text += " and " + std::to_string(unpaired_used.size() - shown) + " more";
    say(text);
    out.push_back(std::move(text));
  }
  return out;
}

void Import::gather_instrument_zones(std::string_view ibag_raw, std::string_view igen_raw) {
  std::vector<std::uint32_t> ibags;
  for (std::size_t off = 0; off < ibag_raw.size(); off += 4) ibags.push_back(u16(ibag_raw, off));
  const std::size_t igen_count = igen_raw.size() / 4;
  for (const auto& inst : instruments) {
    ZoneSet set;
    gather_zones(
        inst.bag, inst.next_bag, ibags.size(),
        [&](std::uint64_t b, auto&& fn) {
          const std::uint64_t to = std::min<std::uint64_t>(ibags[b + 1], igen_count);
          for (std::uint64_t g = ibags[b]; g < to; ++g) fn(u16(igen_raw, g * 4), u16(igen_raw, g * 4 + 2));
        },
        GEN_SAMPLE_ID, set.global, set.zones);
    zone_sets.push_back(std::move(set));
  }
}

std::optional<Extracted> Import::extract(std::int64_t sample_id, std::optional<std::int64_t> linked_id) {
  const SampleHeader& s = samples[sample_id];
  const WavKey key{s.start, s.end, linked_id ? std::int64_t{samples[*linked_id].start} : -1,
                   linked_id ? std::int64_t{samples[*linked_id].end} : -1, s.rate};
  if (const auto it = wav_cache.find(key); it != wav_cache.end()) return it->second;
  std::vector<std::int32_t>& interleaved = frames_buffer;
  std::int64_t n = 0;
  std::string base = s.name;
  int channels = 1;
  if (linked_id) {
    const SampleHeader& r = samples[*linked_id];
    std::vector<std::int32_t>& left = left_buffer;
    std::vector<std::int32_t>& right = right_buffer;
    points.read(s.start, s.end, left);
    points.read(r.start, r.end, right);
    n = static_cast<std::int64_t>(std::min(left.size(), right.size()));
    if (n == 0) return std::nullopt;
    interleaved.resize(static_cast<std::size_t>(n) * 2);
    for (std::int64_t i = 0; i < n; ++i) {
      interleaved[i * 2] = left[i];
      interleaved[i * 2 + 1] = right[i];
    }
    const std::string lower = to_lower(base);
    if (lower.size() >= 2 && (lower.ends_with("_l") || lower.ends_with("-l"))) base.resize(base.size() - 2);
    channels = 2;
  } else {
    points.read(s.start, s.end, interleaved);
    n = static_cast<std::int64_t>(interleaved.size());
    if (n == 0) return std::nullopt;
  }
  if (wav_writer) {
    // The buffer goes with the file; the next sample reads into a new one.
    std::vector<std::int32_t> points;
    points.swap(interleaved);
    const std::string filename = wav_writer->submit(base, std::move(points), channels, s.rate);
    staged.emplace_back(base, filename);
    Extracted e{filename, samples_dir / filename, n};
    wav_cache.emplace(key, e);
    return e;
  }
  auto written = model::write_extracted_wav(samples_dir, base, used_wav_names, interleaved, channels, s.rate, bits);
  Extracted e{written.filename, written.path, n};
  wav_cache.emplace(key, e);
  return e;
}

// The staged samples move into the output folder, in the order they were
// written, and the regions name them where they are now. A folder that has
// no samples yet takes the run's folder whole: its files are named as they
// would have been there.
void Import::settle_samples() {
  const fs::path folder = pending->folder();
  const fs::path final_dir = folder / "Samples";
  std::map<std::string, model::ExtractedWav> settled;  // by staged file name
  // A file system without a no-replace rename of folders settles the files.
  const auto move_whole = [&] {
    std::error_code ec;
    if (fs::exists(final_dir, ec) || ec) return false;
    try {
      return rename_noreplace(run_dir, final_dir);
    } catch (const OSError&) {
      return false;
    }
  };
  if (move_whole()) {
    for (const auto& [base, filename] : staged)
      settled.emplace(filename, model::ExtractedWav{filename, final_dir / filename});
  } else {
    fs::create_directories(final_dir);
    std::set<std::string> used;
    for (const auto& [base, filename] : staged)
      settled.emplace(filename, model::settle_extracted_wav(run_dir / filename, final_dir, base, used));
  }
  for (Json& region : regions) {
    const auto path = region.find("absolute_path");
    if (path == region.end() || !path->is_string()) continue;
    const auto it = settled.find(fs::path(path->get<std::string>()).filename().string());
    if (it == settled.end()) continue;
    *path = it->second.path.string();
    if (const auto sample = region.find("sample"); sample != region.end()) *sample = "Samples/" + it->second.filename;
  }
}

void Import::convert(std::size_t preset_index, std::size_t preset_zone_index, std::size_t inst_idx) {
  const Preset& preset = presets[preset_index];
  const PresetZone& preset_zone = preset.zones[preset_zone_index];
  const ZoneSet& zone_set = zone_sets[inst_idx];
  const std::vector<PairPlay> pairing = pair_zones(preset, preset_zone, zone_set);
  for (std::size_t zone_index = 0; zone_index < zone_set.zones.size(); ++zone_index) {
    const InstZone& zone = zone_set.zones[zone_index];
    ++zones_seen;
    if (zone.sample_id < 0 || static_cast<std::size_t>(zone.sample_id) >= samples.size()) {
      skip(SKIP_NO_SAMPLE);
      continue;
    }
    const PairPlay play = pairing[zone_index];
    const SampleHeader& s = samples[zone.sample_id];
    // A right sample of a pair plays through its left sample's zone.
    if (s.type == SAMPLE_RIGHT && partner[zone.sample_id] != -1 && play != PairPlay::Mono) {
      ++zones_skipped;
      continue;
    }
    if ((s.type & SAMPLE_ROM) != 0) {
      skip(SKIP_ROM);
      continue;
    }
    if ((s.type & SAMPLE_COMPRESSED) != 0) {
      // Compressed sample data decoded as PCM would play as noise.
      if (compressed_named.insert(zone.sample_id).second)
        say("Skipping compressed sample " + quoted(s.name) + " (compressed samples are not supported)");
      skip(SKIP_COMPRESSED);
      continue;
    }
    // A damaged header's rate (0, 2^32 - 1) would be written into the WAV
    // and make every later conversion of it ask for absurd buffers.
    if (!readable_sample_rate(static_cast<double>(s.rate))) {
      if (bad_rate_named.insert(zone.sample_id).second)
        say("Skipping sample " + quoted(s.name) + ": " + unreadable_rate_text(static_cast<double>(s.rate)));
      skip(SKIP_RATE);
      continue;
    }
    const auto merged = merge_sf2_generators(preset.global_gens, preset_zone.gens, zone_set.global, zone.gens);
    if (!merged.playable) {
      skip(SKIP_RANGES);
      continue;
    }
    const GeneratorMap& g = merged.values;
    const std::int64_t pitch_envelope_depth =
        std::clamp<std::int64_t>(signed16(gen_or(g, GEN_MOD_ENV_TO_PITCH, 0)), -12000, 12000);
    const bool filter = carries_filter(merged);
    // The envelope's stages are lost only where no pitch envelope carries
    // them, the filter where the region does not.
    const auto carried = [pitch_envelope_depth, filter](int op) {
      if (carried_volume_or_send(op)) return true;
      if (op == GEN_INITIAL_FILTER_FC || op == GEN_INITIAL_FILTER_Q) return filter;
      if (pitch_envelope_depth == 0) return false;
      if (op == GEN_SUSTAIN_MOD_ENV) return true;
      for (const PitchEnvelopeStage& stage : PITCH_ENVELOPE_TIMES)
        if (stage.op == op) return true;
      return false;
    };
    for (const DroppedKind& kind : DROPPED_KINDS)
      if (const auto it = g.find(kind.op); it != g.end() && it->second != kind.fallback && !carried(kind.op))
        dropped_generators[inst_idx].insert(kind.op);
    imported_instruments.insert(inst_idx);
    const auto [lokey, hikey] = merged.key_range.value_or(Range{0, 127});
    const auto [lovel, hivel] = merged.vel_range.value_or(Range{0, 127});
    // Pitch correction plus fine tune may pass a semitone: whole semitones
    // move to the coarse tune so no cents are lost to a clip.
    const std::int64_t fine_gen = signed16(gen_or(g, GEN_FINE_TUNE, 0));
    const std::int64_t coarse_gen = std::clamp<std::int64_t>(gen_or(g, GEN_COARSE_TUNE, 0), -120, 120);
    const std::int64_t fine_total = s.pitch_correction + fine_gen;
    const std::int64_t fine_tune = fine_total % 100;
    const std::int64_t coarse_tune = std::clamp<std::int64_t>(coarse_gen + fine_total / 100, -120, 120);

    const std::int64_t linked = partner[zone.sample_id];
    const bool has_stereo = s.type == SAMPLE_LEFT && linked != -1 && play != PairPlay::Mono;
    // A pair plays centred as one stereo file; a half without a partner, or
    // of a pair not panned hard apart, keeps its zone's pan.
    const double pan = has_stereo ? 0.0
                                  : std::clamp(static_cast<double>(signed16(gen_or(g, 17, 0))) / 5.0, -100.0, 100.0);
    const double volume = -static_cast<double>(gen_or(g, GEN_INITIAL_ATTENUATION, 0)) / 10.0;
    const auto modes = g.find(GEN_SAMPLE_MODES);
    const bool looped = modes != g.end() && ((modes->second & 3) == 1 || (modes->second & 3) == 3);
    double decay = 0.08, sustain = 100.0;
    if (sets(merged, GEN_DECAY_VOL_ENV))
      decay = std::max(
          0.001,
          std::pow(2.0, static_cast<double>(sounding(merged, GEN_DECAY_VOL_ENV, VOL_ENV_TIME_DEFAULT)) / 1200.0));
    const std::int64_t delay_tc = sounding(merged, GEN_DELAY_VOL_ENV, VOL_ENV_TIME_DEFAULT);
    const std::int64_t attack_tc = sounding(merged, GEN_ATTACK_VOL_ENV, VOL_ENV_TIME_DEFAULT);
    const std::int64_t hold_tc = sounding(merged, GEN_HOLD_VOL_ENV, VOL_ENV_TIME_DEFAULT);
    const std::int64_t reverb = std::clamp<std::int64_t>(sounding(merged, GEN_REVERB_SEND, 0), 0, 1000);
    const std::int64_t chorus = std::clamp<std::int64_t>(sounding(merged, GEN_CHORUS_SEND, 0), 0, 1000);
    if (const auto su = g.find(GEN_SUSTAIN_VOL_ENV); su != g.end()) sustain = model::sf2_sustain_percent(su->second);

    // A pair whose left sample plays on the right is stored the way it sounds.
    const auto extracted = !has_stereo                       ? extract(zone.sample_id, std::nullopt)
                           : play == PairPlay::StereoSwapped ? extract(linked, zone.sample_id)
                                                             : extract(zone.sample_id, linked);
    if (!extracted) {
      skip(SKIP_EMPTY);
      continue;
    }
    const std::int64_t n = extracted->frames;
    const std::int64_t start_rel = address_offset(g, 0, 4);
    const std::int64_t end_rel = (static_cast<std::int64_t>(s.end) - s.start) + address_offset(g, 1, 12);
    const std::int64_t zone_start = std::min(std::max<std::int64_t>(0, start_rel), n - 1);
    const std::int64_t zone_end = std::min(n, end_rel);
    if (start_rel < 0)
      say_detail("zone " + std::to_string(zone_index) + " of " + quoted(instruments[inst_idx].name) + " starts " +
                 std::to_string(-start_rel) + " frame(s) before its sample; clamped to the sample start");
    const std::int64_t loop_start_rel =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(s.start_loop) + address_offset(g, 2, 45) - s.start);
    const std::int64_t loop_end_rel =
        std::min<std::int64_t>(n, static_cast<std::int64_t>(s.end_loop) + address_offset(g, 3, 50) - s.start);
    const bool has_loop = looped && loop_start_rel < loop_end_rel;

    const auto fields =
        build_sf2_drum_fields({preset.bank, gen_or(g, GEN_SAMPLE_MODES, 0), gen_or(g, GEN_SCALE_TUNING, 100),
                               gen_or(g, GEN_EXCLUSIVE_CLASS, 0), signed16(gen_or(g, GEN_OVERRIDING_ROOT_KEY, 0xFFFF)),
                               s.original_pitch, s.pitch_correction, coarse_gen, fine_gen});
    const int zone_choke = fields.choke_group.value_or(0);
    const int channels = has_stereo ? 2 : 1;
    Json region = object_with_room(REGION_KEYS);
    append_new(region, "id",
               "sf2_" + std::to_string(preset_index) + "_" + std::to_string(preset_zone_index) + "_" +
                   std::to_string(inst_idx) + "_" + std::to_string(zone_index));
    append_new(region, "sample", "Samples/" + extracted->filename);
    append_new(region, "absolute_path", extracted->path.string());
    append_new(region, "name", s.name);
    append_new(region, "pitch_keycenter", fields.root_key);
    append_new(region, "lokey", std::clamp(lokey, 0, 127));
    append_new(region, "hikey", std::clamp(hikey, 0, 127));
    append_new(region, "lovel", std::clamp(lovel, 0, 127));
    append_new(region, "hivel", std::clamp(hivel, 0, 127));
    append_new(region, "loop_start", has_loop ? Json(loop_start_rel) : Json(nullptr));
    append_new(region, "loop_end", has_loop ? Json(loop_end_rel) : Json(nullptr));
    append_new(region, "loop_mode", looped ? "loop_forward" : "loop_off");
    append_new(region, "volume", round_to(volume, 2));
    append_new(region, "pan", round_to(pan, 2));
    append_new(region, "fine_tune", fine_tune);
    append_new(region, "coarse_tune", coarse_tune);
    append_new(region, "ampeg_attack",
               attack_tc > VOL_ENV_TIME_DEFAULT ? seconds_of(attack_tc, 8000) : round_to(IMPORT_ATTACK_SECONDS, 4));
    append_new(region, "ampeg_decay", round_to(decay, 4));
    append_new(region, "ampeg_sustain", round_to(sustain, 2));
    // A zone that sets no release keeps the short one every import gives.
    append_new(region, "ampeg_release",
               sets(merged, GEN_RELEASE_VOL_ENV)
                   ? seconds_of(sounding(merged, GEN_RELEASE_VOL_ENV, VOL_ENV_TIME_DEFAULT), 8000)
                   : round_to(IMPORT_RELEASE_SECONDS, 4));
    if (delay_tc > VOL_ENV_TIME_DEFAULT) append_new(region, "ampeg_delay", seconds_of(delay_tc, 5000));
    if (hold_tc > VOL_ENV_TIME_DEFAULT) append_new(region, "ampeg_hold", seconds_of(hold_tc, 5000));
    if (reverb > 0) append_new(region, "reverb_send", round_to(static_cast<double>(reverb) / 10.0, 1));
    if (chorus > 0) append_new(region, "chorus_send", round_to(static_cast<double>(chorus) / 10.0, 1));
    if (filter) append_filter(region, merged);
    if (pitch_envelope_depth != 0) append_pitch_envelope(region, g, pitch_envelope_depth);
    append_new(region, "layerIndex", inst_idx);
    append_new(region, "layerName", names[inst_idx]);
    append_new(region, "type", "sf2");
    append_new(region, "sf2InstrumentName", instruments[inst_idx].name);
    append_new(region, "sf2InstrumentIndex", inst_idx);
    append_new(region, "sf2LayerGroupName", layer_group_name);
    append_new(region, "channels", channels);
    append_new(region, "channel_count", channels);
    append_new(region, "sf2PresetIndex", preset_index);
    append_new(region, "sf2PresetBank", preset.bank);
    // With the bank, the program and name a bank written back needs to put
    // the preset where players look for it.
    append_new(region, "sf2PresetProgram", preset.preset);
    append_new(region, "sf2PresetName", preset.name);
    append_new(region, "sf2PresetZoneIndex", preset_zone_index);
    if (zone_start > 0) {
      append_new(region, "sample_start", zone_start);
      append_new(region, "trimStart", zone_start);
    }
    if (zone_start < zone_end && zone_end < n) {
      append_new(region, "sample_end", zone_end);
      append_new(region, "trimEnd", zone_end);
    } else if (end_rel < n) {
      say_detail("zone " + std::to_string(zone_index) + " of " + quoted(instruments[inst_idx].name) +
                 " ends at or before its start; it plays to the sample end");
    }
    region = apply_sf2_drum_fields_preserving_app_loop_mode(std::move(region), fields);
    // A loop that collapses under the zone's offsets cannot play as a loop.
    if (!has_loop) region["loop_mode"] = "loop_off";
    if (regions.size() >= MAX_IMPORT_REGIONS)
      throw ValueError("the bank yields more than " + std::to_string(MAX_IMPORT_REGIONS) + " regions");
    if ((s.type == SAMPLE_LEFT || s.type == SAMPLE_RIGHT) && linked == -1) unpaired_used.insert(zone.sample_id);
    regions.push_back(std::move(region));
    layer_keys.emplace_back(preset_index, inst_idx, zone_choke);
  }
}

Json Import::result() {
  std::vector<std::string> layer_names;
  std::set<std::string> names_taken;
  Json layer_meta = Json::array();
  std::vector<std::size_t> layer_preset;                // by layer
  std::vector<std::vector<std::size_t>> layer_members;  // by layer: its regions, in order
  std::map<std::tuple<std::size_t, std::size_t, int>, std::size_t> index_by_key;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    const auto& key = layer_keys[r];
    auto it = index_by_key.find(key);
    if (it == index_by_key.end()) {
      const auto [p, inst, choke] = key;
      std::string base = names[inst];
      if (choke != 0) base += " (Choke " + std::to_string(choke) + ")";
      std::string unique = base;
      for (int bump = 2; names_taken.count(unique) != 0; ++bump) unique = base + " " + std::to_string(bump);
      it = index_by_key.emplace(key, layer_names.size()).first;
      names_taken.insert(unique);
      layer_names.push_back(unique);
      layer_preset.push_back(p);
      layer_members.emplace_back();
      layer_meta.push_back(Json{{"name", unique},
                                {"chokeGroup", choke != 0 ? Json(choke) : Json(nullptr)},
                                {"sf2PresetIndex", p},
                                {"sf2PresetBank", presets[p].bank},
                                {"sf2InstrumentIndex", inst},
                                {"sf2ExclusiveClass", choke}});
    }
    Json& region = regions[r];
    region["layerIndex"] = it->second;
    region["layerName"] = layer_names[it->second];
    layer_members[it->second].push_back(r);
  }
  const std::vector<std::string>& layers = layer_names.empty() ? names : layer_names;

  Json preset_detections = Json::array();
  std::set<std::int64_t> banks;
  for (std::size_t i = 0; i < presets.size(); ++i) {
    preset_detections.push_back(Json{{"preset_index", i},
                                     {"name", presets[i].name},
                                     {"preset", presets[i].preset},
                                     {"bank", presets[i].bank},
                                     {"detection", build_sf2_map_mode_detection(presets[i].bank)}});
    if (!presets[i].bank.is_null()) banks.insert(presets[i].bank.get<std::int64_t>());
  }
  const bool drum_bank = banks.count(128) != 0;
  std::vector<std::string> bank_texts;
  for (auto b : banks) bank_texts.push_back(std::to_string(b));
  say("Preset banks: " + (banks.empty() ? std::string("unknown") : bracketed(bank_texts)) +
      " (percussion bank 128 present: " + (drum_bank ? "True" : "False") + ")");
  const Json map_mode_detection = build_sf2_map_mode_detection(drum_bank ? Json(128) : Json(nullptr));

  // Presets in the order their first layer appears, each with its layers.
  std::vector<std::size_t> preset_order;
  std::map<std::size_t, std::vector<std::size_t>> layers_of_preset;
  for (std::size_t l = 0; l < layer_preset.size(); ++l) {
    auto& of_preset = layers_of_preset[layer_preset[l]];
    if (of_preset.empty()) preset_order.push_back(layer_preset[l]);
    of_preset.push_back(l);
  }
  Json instruments_out = Json::array();
  if (preset_order.size() > 1) {
    std::vector<std::string> quoted_names;
    for (std::size_t p : preset_order) {
      Json layer_records = Json::array();
      for (std::size_t l : layers_of_preset[p]) {
        Json members = Json::array();
        for (std::size_t r : layer_members[l])
          members.push_back(layer_regions == LayerRegions::Copies ? regions[r] : Json(r));
        layer_records.push_back(
            Json{{"layerId", "sf2_p" + std::to_string(p) + "_layer_" + std::to_string(layer_records.size())},
                 {"name", layer_names[l]},
                 {"regions", std::move(members)},
                 {"samples", Json::array()}});
      }
      std::string name = strip(presets[p].name);
      if (name.empty()) name = "Preset " + std::to_string(presets[p].preset);
      quoted_names.push_back(quoted(name));
      // The layers hold copies of the regions: the records that hold them get
      // their room first, as growing would copy them once more.
      Json instrument = object_with_room(6);
      append_new(instrument, "instrumentId", "sf2_instrument_" + std::to_string(p));
      append_new(instrument, "name", name);
      append_new(instrument, "selectedLayerId", "sf2_p" + std::to_string(p) + "_layer_0");
      append_new(instrument, "layers", std::move(layer_records));
      append_new(instrument, "sourceFormat", "sf2");
      append_new(instrument, "sourceInstrumentIndex", p);
      instruments_out.push_back(std::move(instrument));
    }
    say("Presets as instruments: " + std::to_string(instruments_out.size()) + " " + bracketed(quoted_names));
  }
  Json bank_list = Json::array();
  for (auto b : banks) bank_list.push_back(b);
  Json report{{"instruments_found", instruments.size()},
              {"samples_found", samples.size()},
              {"zones_seen", zones_seen},
              {"zones_skipped", zones_skipped},
              {"regions_created", regions.size()},
              {"presets_found", presets.size()},
              {"preset_banks", bank_list},
              {"drum_preset", drum_bank},
              {"warnings", warnings()},
              {"not_imported", not_imported()}};
  say("Result: " + std::to_string(regions.size()) + " regions (" + std::to_string(zones_seen) + " zones seen, " +
      std::to_string(zones_skipped) + " skipped)");
  for (std::size_t r = 0; log_detail_enabled() && r < regions.size() && r < 10; ++r) {
    const Json& region = regions[r];
    std::error_code ec;
    const bool ok = fs::exists(region["absolute_path"].get<std::string>(), ec);
    say_detail("  " + region["id"].get<std::string>() + "  key=" + value_text(region["lokey"]) + "-" +
               value_text(region["hikey"]) + "  vel=" + value_text(region["lovel"]) + "-" +
               value_text(region["hivel"]) + "  root=" + value_text(region["pitch_keycenter"]) +
               "  wav_ok=" + (ok ? "True" : "False") + "  " + region["sample"].get<std::string>());
  }
  Json active = instruments_out.empty() ? Json(nullptr) : instruments_out[0]["instrumentId"];
  Json out = object_with_room(10);
  append_new(out, "project_name", layer_group_name);
  append_new(out, "layer_group_name", layer_group_name);
  append_new(out, "layers", layers);
  append_new(out, "layers_meta", std::move(layer_meta));
  append_new(out, "regions", std::move(regions));
  append_new(out, "map_mode_detection", map_mode_detection);
  append_new(out, "preset_detections", std::move(preset_detections));
  append_new(out, "instruments", std::move(instruments_out));
  append_new(out, "activeInstrumentId", std::move(active));
  append_new(out, "import_report", std::move(report));
  return out;
}

std::optional<Json> Import::run() {
  struct stat st {};
  if (::stat(input_path.c_str(), &st) != 0) throw OSError(std::strerror(errno), errno);
  // A FIFO or device would never end a whole-file read.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw OSError("not a regular file");
  if (!read_tables()) return std::nullopt;
  for (std::size_t p = 0; p < presets.size(); ++p)
    for (std::size_t z = 0; z < presets[p].zones.size(); ++z) {
      const std::int64_t inst = presets[p].zones[z].instrument;
      if (inst < 0 || static_cast<std::size_t>(inst) >= instruments.size()) continue;
      convert(p, z, static_cast<std::size_t>(inst));
    }
  if (wav_writer) wav_writer->finish();
  if (regions.empty()) last_refusal = no_region_reason();
  else if (pending != nullptr) settle_samples();
  return result();
}

}  // namespace

std::optional<Json> read_sf2(const fs::path& input_path, const fs::path& output_dir) {
  return read_sf2(input_path, output_dir, LayerRegions::Copies);
}

namespace {

// One import, its failures logged and kept as the refusal; a pending
// output's staging folder goes on every way out.
std::optional<Json> run_import(Import& import) {
  struct RunDirGuard {
    Import& import;
    ~RunDirGuard() {
      // The writer is gone before its folder goes.
      if (import.wav_writer) import.wav_writer->stop();
      std::error_code ignored;
      if (!import.run_dir.empty()) fs::remove_all(import.run_dir, ignored);
    }
  } guard{import};
  const fs::path& input_path = import.input_path;
  try {
    return import.run();
  } catch (const std::exception& error) {
    say("Error parsing " + input_path.string() + ": " + error.what());
    last_refusal = error.what();
    log_line(TAG, std::string("while reading ") + input_path.string() + ": " + error.what(), LogStream::Err);
    return std::nullopt;
  }
}

bool names_a_file(const fs::path& input_path) {
  std::error_code ec;
  return !input_path.empty() && input_path.string().find('\0') == std::string::npos && fs::exists(input_path, ec) &&
         !ec;
}

}  // namespace

std::optional<Json> read_sf2(const fs::path& input_path, const fs::path& output_dir, LayerRegions layer_regions) {
  if (!names_a_file(input_path)) return std::nullopt;
  last_refusal.clear();
  Import import;
  import.input_path = input_path;
  import.output_dir = output_dir;
  import.layer_regions = layer_regions;
  return run_import(import);
}

std::optional<Json> read_sf2(const fs::path& input_path, const PendingSamples& output, LayerRegions layer_regions) {
  if (!names_a_file(input_path)) return std::nullopt;
  last_refusal.clear();
  Import import;
  import.input_path = input_path;
  import.pending = &output;
  import.layer_regions = layer_regions;
  return run_import(import);
}

std::string last_sf2_read_refusal() { return last_refusal; }

std::optional<Json> read_sf2_wrapper(const fs::path& sf2_path, const std::optional<fs::path>& extract_dir) {
  return read_sf2(sf2_path, extract_dir.value_or(fs::path()));
}

}  // namespace qm::formats::sf2
