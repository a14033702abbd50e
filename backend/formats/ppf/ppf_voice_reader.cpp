/*
 * Turns one voice of a pack into a JSON result of regions, diagnostics and asset paths, and writes
 * the WAV files those regions name. read_ppf parses the voice XML, claims a title and feeds the
 * keybanks in order to a VoiceRead, which parses waves on demand and queues a _WavJob for each new
 * file. The queue is then written as one batch, or left to the thread's _DeferredWavWrites for a
 * later write_all. Jobs hold views into the pack rather than samples, so the pack has to stay
 * alive until they are written. Two thread-local variables, set by scope objects, choose between
 * syncing and not syncing, and between writing now and later.
 */
#include "formats/ppf/ppf_voice_reader.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/ordered_parallel.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_names.hpp"
#include "formats/ppf/ppf_notes.hpp"
#include "formats/ppf/ppf_uvf.hpp"
#include "formats/ppf/ppf_uvf_cache.hpp"
#include "formats/ppf/ppf_ytwv.hpp"

namespace qm::formats::ppf {

namespace {

namespace fs = std::filesystem;
using qm::Json;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Null and other non-string values give nothing here, where get<std::string>() would throw.
std::optional<std::string> opt_string(const Json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// One call's state: the pack, its waves parsed once, each asset written once.
class VoiceRead {
 public:
  VoiceRead(const PpfPack& pack, const fs::path& out_dir, std::string safe_title, std::string mode)
      : pack_(pack), names_(out_dir), safe_title_(std::move(safe_title)), mode_(std::move(mode)) {}

  std::vector<std::string> diagnostics;
  Json regions = Json::array();

  void keybank(const Json& kb);
  // Writes the files the keybanks so far asked for, side by side: each one is
  // synced before it is renamed (unless unsynced), and those waits overlap.
  // The first failure in keybank order is thrown.
  void write_pending();
  // The files still to write, taken.
  std::vector<_WavJob> take_pending() { return std::move(pending_); }
  // Going through a set gives each path once and in sorted order, whatever order the keybanks
  // asked for them.
  Json assets() const {
    std::set<std::string> distinct;
    for (const auto& [key, path] : assets_) distinct.insert(path);
    return Json(std::vector<std::string>(distinct.begin(), distinct.end()));
  }

 private:
  const YtwvWave& wave_for(const std::string& id);
  std::optional<std::string> title_of(const std::string& id) const {
    const auto it = pack_.wave_titles.find(id);
    return it == pack_.wave_titles.end() ? std::nullopt : it->second;
  }
  // The number is one more than the assets recorded so far, padded to three digits: with 4 assets
  // it is "005", with 1233 it is "1234". The title is fitted into what the underscore and the
  // number leave of MAX_STEM_BYTES, so the number is not what gets cut.
  std::string fallback() const {
    std::string number = std::to_string(assets_.size() + 1);
    if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
    return fit_stem(safe_title_, MAX_STEM_BYTES - 1 - number.size()) + "_" + number;
  }
  std::optional<std::string> skip_reason(const std::map<std::string, std::vector<const Json*>>& by_pos) const;
  std::string mono_asset(const std::string& id);
  std::string stereo_asset(const Json& number, const std::string& left, const std::string& right);
  Json region(const Json& kb, const Json& sample, const YtwvWave& wave, const std::string& asset, int channels,
              const std::string& euid) const;

  const PpfPack& pack_;
  _WaveNames names_;
  std::vector<_WavJob> pending_;
  std::string safe_title_, mode_;
  std::map<std::string, YtwvWave> waves_;
  // Overwritten by the next wave, so nothing that outlives one wave_for call may keep a view into
  // it.
  std::string wave_bytes_;                     // the wave being parsed
  // The key is the wave id for a mono file and "left|right" for a pair, so a wave used both ways
  // yields two assets. The size of this map also drives the numbering in fallback().
  std::map<std::string, std::string> assets_;  // asset key -> path
};

// Parses a wave on first use and keeps it. The reference stays good while more waves are added,
// because a std::map does not move its elements; stereo_asset and keybank rely on this when they
// hold two waves at once. An id the pack lacks throws, which ends the whole read and not just the
// keybank.
const YtwvWave& VoiceRead::wave_for(const std::string& id) {
  if (const auto it = waves_.find(id); it != waves_.end()) return it->second;
  const auto bytes = pack_.waves.find(id);
  if (bytes == pack_.waves.end()) throw PpfError("keybank references missing wave " + qm::quoted(id));
  const std::string_view part = bytes->second;
  // Parsed from a copy in a buffer each wave reuses rather than in the
  // image; the samples are read again when the wave's file is written, from
  // the place in the image that the wave's view is moved to.
  const std::string_view copy = qm::read_part(pack_.image.get(), part, wave_bytes_);
  YtwvWave wave = parse_ytwv(copy);
  // Keeps the offset and swaps the base: samples found 54 bytes into the copy become the view that
  // starts 54 bytes into the wave's part of the pack. Without this the view would point into
  // wave_bytes_, which the next wave overwrites. A null view has no offset to carry over.
  if (wave.pcm_be.data() != nullptr)
    wave.pcm_be = part.substr(static_cast<std::size_t>(wave.pcm_be.data() - copy.data()), wave.pcm_be.size());
  return waves_.emplace(id, std::move(wave)).first->second;
}

// Answers why a keybank cannot be used, or nothing. For a map that is not empty, nothing means
// exactly one MONO sample, or exactly one LEFT and one RIGHT, and keybank indexes the lists on
// that promise. The first rule broken is the one reported, so two MONO samples beside a LEFT read
// as mixed, not as duplicate.
std::optional<std::string> VoiceRead::skip_reason(const std::map<std::string, std::vector<const Json*>>& by_pos) const {
  Json positions = Json::array();
  bool unknown = false;
  for (const auto& [pos, samples] : by_pos) {
    positions.push_back(pos);
    unknown |= pos != "MONO" && pos != "LEFT" && pos != "RIGHT";
  }
  if (unknown) return "unknown sample position(s) " + qm::value_repr(positions);
  const bool mono = by_pos.count("MONO") != 0, left = by_pos.count("LEFT") != 0, right = by_pos.count("RIGHT") != 0;
  if (mono && (left || right)) return "MONO mixed with LEFT/RIGHT";
  for (const auto& [pos, samples] : by_pos)
    if (samples.size() > 1) return "duplicate sample positions";
  if (left && !right) return "LEFT without RIGHT";
  if (right && !left) return "RIGHT without LEFT";
  return std::nullopt;
}

// Gives the path for one wave and queues its file the first time the wave is asked for. Later
// keybanks with the same wave share the path and queue nothing.
std::string VoiceRead::mono_asset(const std::string& id) {
  const YtwvWave& wave = wave_for(id);
  if (const auto it = assets_.find(id); it != assets_.end()) return it->second;
  const auto [path, present] = names_.file_for(id, title_of(id), fallback());
  if (!present) {
    // A wave that cannot be decoded fails here, at its keybank, as it
    // would if the file were written at once.
    _check_pcm16(wave);
    // The empty right view is what tells _write_wav_job to keep the wave's channels as they are
    // instead of building a pair.
    pending_.push_back(
        {path, wave.pcm_be, {}, wave.comm.channels, 0, wave.comm.frames, wave.comm.sample_rate, pack_.image.get()});
  }
  return assets_[id] = path.string();
}

// Picks the shorter title when it begins the other: "Piano" and "Piano R" give "Piano". "Pad L"
// and "Pad R" share only a part, so LEFT's whole title is used. RIGHT's is taken when LEFT has
// none, and two missing titles give an empty string.
std::string pair_title(const std::optional<std::string>& l, const std::optional<std::string>& r) {
  const std::string lt = l.value_or(""), rt = r.value_or("");
  std::optional<std::string> best;
  for (const std::string& t : {lt, rt}) {
    if (t.empty() || lt.rfind(t, 0) != 0 || rt.rfind(t, 0) != 0) continue;
    if (!best || t.size() < best->size()) best = t;
  }
  if (best) return *best;
  return lt.empty() ? rt : lt;
}

// Like mono_asset, for two waves joined into one file. With 1000 frames on the left and 990 on the
// right, 990 are interleaved and the tail of the longer wave is dropped. The diagnostic appears
// once per pair, since later keybanks return from the map before reaching it.
std::string VoiceRead::stereo_asset(const Json& number, const std::string& left, const std::string& right) {
  const YtwvWave& lw = wave_for(left);
  const YtwvWave& rw = wave_for(right);
  // Order counts: the same two waves with their sides swapped are another asset.
  const std::string key = left + "|" + right;
  if (const auto it = assets_.find(key); it != assets_.end()) return it->second;
  const auto [path, present] = names_.file_for(key, pair_title(title_of(left), title_of(right)), fallback());
  const std::int64_t frames = std::min(lw.comm.frames, rw.comm.frames);
  if (lw.comm.frames != rw.comm.frames)
    diagnostics.push_back("keybank " + qm::value_text(number) +
                          ": frame counts differ (L=" + std::to_string(lw.comm.frames) +
                          " R=" + std::to_string(rw.comm.frames) + ") \u2014 interleaving " + std::to_string(frames));
  if (!present) {
    // Both waves are checked before the job is queued, so a bad one is reported at its keybank and
    // not later from the batch.
    _check_pcm16(lw);
    _check_pcm16(rw);
    pending_.push_back({path, lw.pcm_be, rw.pcm_be, lw.comm.channels, rw.comm.channels, frames, lw.comm.sample_rate,
                        pack_.image.get()});
  }
  return assets_[key] = path.string();
}

// Belongs to the thread, so it is read through batch_file_sync() on the thread that starts a
// batch, and the answer is handed to the jobs as a value.
thread_local bool t_unsynced = false;

// How the files of a batch started on this thread are written: each synced
// before its rename, its folder once at the end; or, under an
// _UnsyncedWavWrites, neither.
WavSync batch_file_sync() { return t_unsynced ? WavSync::None : WavSync::File; }

// The folders a batch of files went into, each synced once when the batch is
// over (also when it failed part-way): the files themselves are synced
// before their renames, the folders not after each one. Nothing for an
// unsynced batch.
class FolderSyncs {
 public:
  FolderSyncs(const std::vector<const _WavJob*>& jobs, WavSync files) {
    if (files == WavSync::None) return;
    // A bare file name has an empty parent, which stands for the current folder. The set leaves
    // one sync per folder however many files went in.
    for (const _WavJob* job : jobs)
      folders_.insert(job->path.parent_path().empty() ? fs::path(".") : job->path.parent_path());
  }
  // A copy would sync the same folders again when it is destroyed.
  FolderSyncs(const FolderSyncs&) = delete;
  FolderSyncs& operator=(const FolderSyncs&) = delete;
  ~FolderSyncs() {
    for (const fs::path& folder : folders_) qm::fsync_dir(folder);
  }

 private:
  std::set<fs::path> folders_;
};

void VoiceRead::write_pending() {
  // Taking the jobs leaves pending_ empty, so another call writes nothing twice. The pointers
  // gathered below stay valid because this vector is not changed again.
  std::vector<_WavJob> jobs = take_pending();
  std::vector<const _WavJob*> all;
  for (const _WavJob& job : jobs) all.push_back(&job);
  const WavSync sync = batch_file_sync();
  // Declared before the parallel run so that its destructor comes after the run, whether that
  // returns or throws.
  const FolderSyncs folders(all, sync);
  const unsigned threads = qm::helper_threads();
  qm::ordered_parallel(
      jobs.size(), threads, 2 * static_cast<std::size_t>(threads),
      [&](std::size_t i) {
        // The result carries no meaning; a failure leaves as an exception.
        _write_wav_job(jobs[i], sync);
        return true;
      },
      [](std::size_t, bool) {});
}

// The innermost _DeferredWavWrites living on this thread, or null when reads write their own
// files.
thread_local _DeferredWavWrites* t_deferred = nullptr;

// Builds the region record for one usable keybank. For a pair, the sample and the wave are LEFT's,
// so the rate, loop points and start come from that side.
Json VoiceRead::region(const Json& kb, const Json& sample, const YtwvWave& wave, const std::string& asset, int channels,
                       const std::string& euid) const {
  const Json& drum = kb["drumKey"];
  // In drums mode a keybank with a drum key is pinned to it: key 38 gives lokey, hikey and root
  // all 38, and the note limits are not read. In other modes the drum key is only reported.
  const bool by_drum = mode_ == "drums" && !drum.is_null();
  const Json& center = kb["centerNote"];
  // A centre note that is not set counts as 60. It is reported as center_note even when the drum
  // key replaces it as root.
  const std::int64_t center_note = qm::truthy(center) ? note_name_to_midi(center) : 60;
  // A loop needs an end beyond its start, so 0 and 0 mean no loop, and a one-shot never loops.
  // Without a loop both points are null in the result.
  const bool loops = !kb["oneShot"].get<bool>() &&
                     sample["loopEndPoint"].get<std::int64_t>() > sample["loopStartPoint"].get<std::int64_t>();
  auto number_or_zero = [](const Json& v) { return v.is_number() ? v.get<double>() : 0.0; };
  // The two pans are added before scaling and clamping: 0.7 and 0.6 make 130, held to 100, while
  // -0.25 alone makes -25. A value that is not a number counts as 0.
  const double pan = std::clamp((number_or_zero(kb["elementPan"]) + number_or_zero(kb["pan"])) * 100.0, -100.0, 100.0);
  Json r = Json::object();
  r["keybank"] = kb["number"];
  r["element"] = qm::truthy(kb["element"]) ? kb["element"] : Json(1);
  r["asset"] = asset;
  r["channels"] = channels;
  r["sample_rate"] = wave.comm.sample_rate;
  r["frames"] = wave.comm.frames;
  r["lokey"] = by_drum ? drum : Json(note_name_to_midi(kb["noteLimitLo"]));
  r["hikey"] = by_drum ? drum : Json(note_name_to_midi(kb["noteLimitHi"]));
  r["lovel"] = std::clamp<std::int64_t>(kb["velocityLimitLo"].get<std::int64_t>(), 0, 127);
  r["hivel"] = std::clamp<std::int64_t>(kb["velocityLimitHi"].get<std::int64_t>(), 0, 127);
  r["root"] = by_drum ? drum : Json(center_note);
  r["center_note"] = center_note;
  r["volume"] = kb["volume"];
  r["pan"] = pan;
  // Fine tuning is in hundredths of a coarse step: coarse -1 with fine 50 gives -0.5.
  r["tune"] = static_cast<double>(kb["tuneCoarse"].get<std::int64_t>()) + kb["tuneFine"].get<double>() / 100.0;
  r["fixed_pitch"] = kb["fixedPitch"];
  r["one_shot"] = kb["oneShot"];
  r["drum_key"] = drum;
  r["adsr"] = kb["adsr"];
  r["choke_group"] = kb["chokeGroup"];
  r["loop_mode"] = loops ? "loop_forward" : "loop_off";
  r["loop_start"] = loops ? sample["loopStartPoint"] : Json();
  r["loop_end"] = loops ? sample["loopEndPoint"] : Json();
  r["sample_start"] = sample["startPoint"];
  r["ppf_wave_euid"] = euid;
  return r;
}

// Adds one region, or one diagnostic and no region when the samples cannot be used. A missing or
// unreadable wave is different: it throws and stops the voice. The grouped pointers refer into kb,
// which stays unchanged meanwhile.
void VoiceRead::keybank(const Json& kb) {
  const Json& number = kb["number"];
  std::map<std::string, std::vector<const Json*>> by_pos;
  for (const Json& s : kb["samples"]) by_pos[s["position"].get<std::string>()].push_back(&s);
  if (by_pos.empty()) {
    diagnostics.push_back("keybank " + qm::value_text(number) + ": no samples \u2014 skipped");
    return;
  }
  if (const auto reason = skip_reason(by_pos)) {
    diagnostics.push_back("keybank " + qm::value_text(number) + ": " + *reason + " \u2014 keybank skipped");
    return;
  }
  if (by_pos.count("MONO") != 0) {
    const Json& sample = *by_pos["MONO"][0];
    const std::string id = sample["waveFile"].get<std::string>();
    const std::string asset = mono_asset(id);
    regions.push_back(region(kb, sample, wave_for(id), asset, 1, id));
    return;
  }
  // Here skip_reason has left just one LEFT and one RIGHT, so both lookups find a sample.
  const Json& left = *by_pos["LEFT"][0];
  const Json& right = *by_pos["RIGHT"][0];
  const std::string l = left["waveFile"].get<std::string>(), r = right["waveFile"].get<std::string>();
  // Differing metadata does not reject the pair; it is noted and the region is built from LEFT.
  const auto mismatches = _stereo_mismatches(left, right, wave_for(l), wave_for(r));
  if (!mismatches.empty())
    diagnostics.push_back("keybank " + qm::value_text(number) + ": L/R metadata mismatch (" + join(mismatches, "; ") +
                          ") \u2014 using LEFT's values");
  const std::string asset = stereo_asset(number, l, r);
  regions.push_back(region(kb, left, wave_for(l), asset, 2, l + "|" + r));
}

// Callers that already hold the parsed voice pass it to save a second parse; null parses the
// entry's XML here.
std::string safe_title_of(const PpfEntry& entry, const PpfPack& pack, const Json* parsed) {
  const Json voice = parsed != nullptr ? *parsed : parse_uvf_xml(*entry.fbin);
  return _safe_voice_title(voice_display_name(entry, opt_string(voice["name"])), pack);
}

std::string claim_voice_title(const PpfPack& pack, std::int64_t index, const std::string& safe,
                              std::set<std::string>* claimed) {
  // The caller's set already holds the titles of the voices before this one, so there is nothing
  // to replay.
  if (claimed != nullptr) return _claim_title(safe, *claimed);
  std::set<std::string> earlier;
  // Replays the claims in pack order: for index 3, voices 0, 1 and 2 are parsed and claim their
  // titles first. The title is worked out before the claim, so a voice that throws leaves the set
  // as it was.
  for (std::int64_t i = 0; i < index; ++i) {
    try {
      _claim_title(safe_title_of(pack.voices[static_cast<std::size_t>(i)], pack, nullptr), earlier);
    } catch (const std::exception&) {
      // A voice whose XML does not read claims nothing.
    }
  }
  return _claim_title(safe, earlier);
}

// Caching is optional for a read: when the store throws, as it does for empty XML, the reason is
// logged and uvf_key becomes null.
Json cache_voice_xml(std::string_view xml) {
  try {
    return uvf_cache::store(xml);
  } catch (const std::exception& e) {
    qm::log_line("PPF", "voice XML not cached: " + qm::error_type_name(e) + ": " + e.what());
    return nullptr;
  }
}

}  // namespace

Json read_ppf(const fs::path& ppf_path, const fs::path& out_dir, const ReadPpfOptions& options) {
  // Lives only as long as this call. Jobs left to a _DeferredWavWrites point into the pack, so
  // reads under one need options.pack.
  std::optional<PpfPack> own;
  if (options.pack == nullptr) own = parse_ppf(read_pack_image(ppf_path));
  const PpfPack& pack = options.pack != nullptr ? *options.pack : *own;
  const auto count = static_cast<std::int64_t>(pack.voices.size());
  // Tested while still signed: a negative index cast to size_t would become a huge one.
  if (options.voice_index < 0 || options.voice_index >= count)
    throw PpfError("voice index " + std::to_string(options.voice_index) + " out of range \u2014 pack holds " +
                   std::to_string(count) + " voice(s)");
  const PpfEntry& entry = pack.voices[static_cast<std::size_t>(options.voice_index)];
  const std::string_view xml = entry.fbin.value_or(std::string_view());
  Json voice = parse_uvf_xml(xml);
  const std::string display = voice_display_name(entry, opt_string(voice["name"]));

  std::error_code ec;
  // Made only after the index and the XML have passed, so a voice refused by them leaves no new
  // folder. A folder that already exists is no error.
  fs::create_directories(out_dir, ec);
  if (ec) qm::throw_os_error(ec.value(), out_dir);

  std::vector<std::string> diagnostics;
  // A wrong hash is reported but does not stop the read.
  for (const auto& m : pack.sha1_mismatches) diagnostics.push_back("EUID/SHA1 mismatch on wave " + qm::quoted(m.euid));
  const std::string voice_type = voice["voiceType"].get<std::string>();
  std::string mode = "melodic";
  if (const auto known = known_voice_mode(voice_type)) {
    mode = std::string(*known);
    if (voice_type == "EKB_LEGACY")
      diagnostics.push_back("voiceType EKB_LEGACY (legacy melodic) \u2014 user-approved mapping");
  } else {
    diagnostics.push_back("unknown voiceType " + qm::quoted(voice_type) + " \u2014 falling back to melodic");
  }

  const std::string safe = _safe_voice_title(display, pack);
  // Claimed before any keybank is read, so a voice that fails later still holds its title in the
  // caller's set.
  const std::string safe_title = claim_voice_title(pack, options.voice_index, safe, options.claimed_titles);
  VoiceRead read(pack, out_dir, safe_title, mode);
  // Moved in first, so the pack and voice type messages come ahead of those from the keybanks.
  read.diagnostics = std::move(diagnostics);
  try {
    for (const Json& kb : voice["keybanks"]) read.keybank(kb);
  } catch (...) {
    // The files of the keybanks before the failing one are written first, and
    // a failure among them is the one reported, as when each file is written
    // at its keybank.
    read.write_pending();
    throw;
  }
  // Under a _DeferredWavWrites the result names files that do not exist until write_all has run.
  if (t_deferred != nullptr) t_deferred->reads.push_back(read.take_pending());
  else read.write_pending();
  if (read.regions.empty())
    throw PpfError("voice produced no usable keybanks; diagnostics: " + join(read.diagnostics, "; "));
  // Cached only for a voice that read: a refused one leaves no entry.
  const Json uvf_key = cache_voice_xml(xml);

  Json result = Json::object();
  result["pack_title"] = pack.title ? Json(*pack.title) : Json();
  result["voice_name"] = display.empty() ? safe_title : display;
  result["voice_type"] = voice_type;
  result["mode"] = mode;
  result["voice_count"] = count;
  result["regions"] = std::move(read.regions);
  // Built from the asset map and not from the regions, which have just been moved out.
  result["assets"] = read.assets();
  result["diagnostics"] = read.diagnostics;
  result["uvf_key"] = uvf_key;
  return result;
}

// Works on its own buffers and the job alone, so several jobs can run at once.
void _write_wav_job(const _WavJob& job, WavSync sync) {
  std::string left_bytes, right_bytes;
  // Read from the file beside the other writers' reads.
  const std::string_view left_pcm = qm::read_part(job.image, job.left_pcm, left_bytes);
  const std::string_view right_pcm = qm::read_part(job.image, job.right_pcm, right_bytes);
  // A negative frame count writes no samples instead of turning into a huge size.
  const auto frames = static_cast<std::size_t>(std::max<std::int64_t>(0, job.frames));
  const auto* l = reinterpret_cast<const unsigned char*>(left_pcm.data());
  // High byte first, then read as signed: bytes FF FE make 0xFFFE, which is -2.
  auto sample = [](const unsigned char* at) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((at[0] << 8) | at[1]));
  };
  // No right side: every channel is kept in its stored order, so 3 frames of 2 channels are 6
  // samples.
  if (right_pcm.empty()) {
    const std::size_t count = frames * static_cast<std::size_t>(job.left_channels);
    std::vector<std::int16_t> pcm(count);
    for (std::size_t i = 0; i < count; ++i) pcm[i] = sample(l + 2 * i);
    _write_wav_atomic(job.path, pcm, static_cast<int>(job.left_channels), job.rate, sync);
    return;
  }
  // The first channel of each wave.
  const auto* r = reinterpret_cast<const unsigned char*>(right_pcm.data());
  // The channel counts are the strides: in a wave of 2 channels frame 3 starts at byte 2 * 3 * 2 =
  // 12. Each side has its own, so a mono wave can be paired with one of two channels.
  const auto lc = static_cast<std::size_t>(job.left_channels), rc = static_cast<std::size_t>(job.right_channels);
  std::vector<std::int16_t> both(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    both[2 * f] = sample(l + 2 * f * lc);
    both[2 * f + 1] = sample(r + 2 * f * rc);
  }
  _write_wav_atomic(job.path, both, 2, job.rate, sync);
}

// Keeps the earlier value, so scopes can nest and an inner one ending does not switch syncing back
// on for the outer. They must end in reverse order on the thread that made them.
_UnsyncedWavWrites::_UnsyncedWavWrites() : outer_(t_unsynced) { t_unsynced = true; }
_UnsyncedWavWrites::~_UnsyncedWavWrites() { t_unsynced = outer_; }

// The newest scope receives the reads; the one around it takes over again when this one ends. The
// thread holds this object's address, so it must not move.
_DeferredWavWrites::_DeferredWavWrites() : outer_(t_deferred) { t_deferred = this; }
_DeferredWavWrites::~_DeferredWavWrites() { t_deferred = outer_; }

// Flattens the lists into one batch so that files of different voices are written side by side,
// each job remembering its list. With lists of 2, 0 and 3 files, jobs 0 and 1 report to slot 0 and
// jobs 2 to 4 to slot 2, while slot 1 stays null. The jobs are pointers into reads, which must not
// change during the run.
std::vector<std::exception_ptr> _DeferredWavWrites::write_all() {
  std::vector<std::pair<std::size_t, const _WavJob*>> jobs;
  for (std::size_t r = 0; r < reads.size(); ++r)
    for (const _WavJob& job : reads[r]) jobs.emplace_back(r, &job);
  std::vector<std::exception_ptr> errors(reads.size());
  std::vector<const _WavJob*> all;
  for (const auto& job : jobs) all.push_back(job.second);
  const WavSync sync = batch_file_sync();
  const FolderSyncs folders(all, sync);
  const unsigned threads = qm::helper_threads();
  qm::ordered_parallel(
      jobs.size(), threads, 2 * static_cast<std::size_t>(threads),
      [&](std::size_t i) {
        // Caught here and returned as a value, so one voice's failure does not stop the files of
        // the others.
        std::exception_ptr error;
        try {
          _write_wav_job(*jobs[i].second, sync);
        } catch (...) {
          error = std::current_exception();
        }
        return error;
      },
      [&](std::size_t i, std::exception_ptr error) {
        // Results arrive in job order, so keeping the first error of a slot keeps the earliest
        // job's, not the one that happened to fail soonest.
        if (error && !errors[jobs[i].first]) errors[jobs[i].first] = std::move(error);
      });
  return errors;
}

}  // namespace qm::formats::ppf
