#include "api/processing/capture_pitch_synthesis_routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/processing/processing_common.hpp"
#include "app/storage/allowed_roots.hpp"
#include "analysis/pitch_root_key.hpp"
#include "app/app_routes.hpp"
#include "app/storage/file_names.hpp"
#include "http/http_core.hpp"
#include "http/pieced_answer.hpp"
#include "app/models/request_model.hpp"
#include "app/storage/sample_paths.hpp"
#include "app/storage/storage_paths.hpp"
#include "app/storage/workspace.hpp"
#include "common/background_release.hpp"
#include "common/base64.hpp"
#include "common/clip_meter.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/numeric.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/audio_io.hpp"
#include "model/sample_metadata.hpp"
#include "sampling/engine/pitch_detect.hpp"
#include "sampling/engine/sampling_prims_values.hpp"
#include "sampling/engine/stretch_pitch.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;

const char* const FOLDER_REQUIRED = "Output folder is required.";

std::string string_field(const Json& payload, const char* key, std::string fallback = {}) {
  const auto it = payload.find(key);
  return it == payload.end() || it->is_null() ? fallback : it->get<std::string>();
}

// Python's strict base64: only the alphabet and padding may appear.
std::string strict_base64(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) throw ValueError("Only base64 data is allowed");
  }
  return base64_decode(text);
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    done += static_cast<std::size_t>(n);
  }
}

// The staging file is created exclusively and never through a link, so a
// planted "<target>.part" cannot redirect the bytes.
model::SoundFileInfo stage_and_publish(const std::string& target, const std::string& bytes) {
  const std::string staging = target + ".part";
  const int fd = create_exclusive(staging, 0644);
  try {
    write_all(fd, bytes, staging);
    if (::fsync(fd) != 0) throw_os_error(errno, staging);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_os_error(errno, staging);
  const model::SoundFileInfo info = model::sound_file_info(staging);
  fs::rename(staging, target);
  fsync_dir(fs::path(target).parent_path());
  return info;
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

Json capture_region(Json region, const std::string& target, const model::SoundFileInfo& info,
                    const CaptureSaveRequest& request) {
  if (!region.is_object()) region = Json::object();
  const std::int64_t channels = info.channels != 0 ? info.channels : request.channels;
  const std::int64_t rate = info.sample_rate != 0 ? info.sample_rate : request.sample_rate;
  region["sample"] = fs::path(target).filename().string();
  region["samplePath"] = target;
  region["absolute_path"] = target;
  region["channels"] = channels;
  region["channel_count"] = channels;
  region["sampleRate"] = rate;
  if (!region.contains("sampleEnd")) region["sampleEnd"] = info.frames;
  if (!region.contains("end")) region["end"] = region["sampleEnd"];
  return region;
}

}  // namespace

CaptureSaveRequest CaptureSaveRequest::from_json(const Json& payload) {
  CaptureSaveRequest r;
  r.output_dir = string_field(payload, "output_dir");
  r.project_name = string_field(payload, "project_name", "Instrument");
  r.filename = string_field(payload, "filename");
  r.sample_rate = payload.value("sample_rate", std::int64_t{48000});
  r.channels = payload.value("channels", std::int64_t{2});
  r.wav_base64 = string_field(payload, "wav_base64");
  if (const auto it = payload.find("region"); it != payload.end() && it->is_object()) r.region = *it;
  return r;
}

std::string capture_file_name(std::string_view filename) {
  static const Regex unsafe(R"([\\/*?:"<>|]+)");
  std::string name(filename);
  if (const auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
  name = unsafe.sub("_", name);
  const auto first = name.find_first_not_of(" ._");
  name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(" ._") - first + 1);
  if (name.empty()) name = "Instrument_capture.wav";
  const std::string lower = to_lower(name);
  if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".wav") != 0) name += ".wav";
  // A control character is in no file name a user meant, and a name past
  // what the disk holds (with room for the numbered form) fails only at
  // the write: both are the request's, said before anything is made.
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw FieldValueError("filename", "filename holds a control character, which no file name may hold.");
  }
  if (name.size() + std::string_view("_9999").size() > app::FILE_NAME_MAX_BYTES) {
    throw FieldValueError("filename", "filename " + quoted(name) + " is longer than a file name may be (" +
                                          std::to_string(app::FILE_NAME_MAX_BYTES - std::string_view("_9999").size()) +
                                          " bytes with its extension).");
  }
  return name;
}

Json save_instrument_capture(const CaptureSaveRequest& request) {
  const std::string name = [&] {
    try {
      return capture_file_name(request.filename);
    } catch (const FieldValueError& e) {
      throw http::step_failure(e);
    }
  }();
  const std::string folder_text = app::expand_user(request.output_dir);
  if (folder_text.empty()) throw http::HttpError(400, FOLDER_REQUIRED);
  const std::string folder = app::get_project_workspace_path(folder_text, request.project_name);
  try {
    fs::create_directories(folder);
  } catch (const std::exception& e) {
    // A folder under a file or one the user may not write is the request's.
    const int status = http::step_failure(e).status();
    throw http::HttpError(status, std::string("Could not create output folder: ") + e.what());
  }
  app::keep_place(folder, app::PlaceOrigin::Made);

  std::string bytes;
  try {
    bytes = strict_base64(request.wav_base64);
  } catch (const std::exception& e) {
    throw http::HttpError(400, std::string("Invalid WAV payload: ") + e.what());
  }
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    throw http::HttpError(400, "Instrument capture payload is not a WAV file.");

  const auto dot = name.find_last_of('.');
  const std::string target = reserve_new_file(folder, name.substr(0, dot), name.substr(dot));
  model::SoundFileInfo info;
  try {
    info = stage_and_publish(target, bytes);
  } catch (const std::exception& e) {
    remove_quietly(target + ".part");
    remove_quietly(target);
    throw http::fault_answer(std::string("Could not save WAV file: ") + e.what(), e);
  }
  return Json{{"status", "success"},
              {"sample_path", target},
              {"sfz_path", nullptr},
              {"region", capture_region(request.region, target, info, request)}};
}

// Below this share of the window's energy in its strongest period a sound
// is taken as having no clear pitch.
constexpr double UNPITCHED_CLARITY = 0.5;

// The longest stretch the second opinion listens to: a root key is settled
// well within it, and a long take costs no more than this.
constexpr std::int64_t SECOND_OPINION_SECONDS = 20;

// The strongest period of an autocorrelation can be a multiple of the true
// one (a sub-harmonic: an octave or a twelfth low) or, on a weak
// fundamental, a part of it. The root-key detector, which guards against
// both, is asked too: where it hears another note, or cannot tell and a
// shorter period repeats nearly as strongly, the answer says so.
std::vector<std::string> octave_doubts(const AudioBuffer<double>& audio, int rate,
                                       const sampling::PitchReading& reading) {
  analysis::RootKeyOptions options;
  options.end =
      std::min<std::int64_t>(static_cast<std::int64_t>(audio.frames()), SECOND_OPINION_SECONDS * std::max(rate, 1));
  Json second;
  try {
    second = analysis::detect_root_key(audio, rate, options);
  } catch (const std::exception& e) {
    second = Json{{"success", false}, {"reason", e.what()}};
  }
  const std::string found = sampling::midi_note_to_name(round_to_int(reading.midi));
  std::vector<std::string> out;
  if (second.value("success", false) && second.contains("midiFloat")) {
    const double heard = second["midiFloat"].get<double>();
    if (std::fabs(heard - reading.midi) > 1.0) {
      const std::int64_t note = round_to_int(heard);
      out.push_back(fmt::format("The root-key detector hears {} (MIDI {}), not {}: the strongest period may be a "
                                "sub-harmonic or an overtone of the true pitch ({:+.2f} semitones apart).",
                                sampling::midi_note_to_name(note), note, found, heard - reading.midi));
    }
    return out;
  }
  const std::string reason = second.value("reason", std::string("no reason given"));
  if (reading.higher_midi) {
    const std::int64_t note = round_to_int(*reading.higher_midi);
    out.push_back(fmt::format("A period {:.0f} times shorter repeats nearly as strongly: the pitch may be {} (MIDI "
                              "{}) rather than {}.",
                              std::exp2((*reading.higher_midi - reading.midi) / 12.0),
                              sampling::midi_note_to_name(note), note, found));
  }
  out.push_back("The root-key detector could not confirm " + found + ": " + reason);
  return out;
}

Json process_pitch_detect(const std::string& path) {
  // A relative path would be looked for among the program's own folders,
  // whatever the caller meant: a sample is named by its full path.
  if (const std::string given = strip(path); !given.empty() && given.front() != '/')
    throw http::HttpError(400, "Refusing the relative path " + given +
                                   ": a sample is named by its full path; a relative one would be looked for among "
                                   "the backend's own folders.");
  const std::string source = app::require_processing_sample_path(path);
  try {
    auto [audio, rate] = model::load_audio_as_channel_first(source);
    const std::optional<sampling::PitchReading> reading = sampling::read_pitch(audio, rate);
    if (!reading) return Json{{"success", false}, {"error", "Pitch could not be detected."}};
    const std::int64_t nearest = round_to_int(reading->midi);
    Json reply{{"success", true},
               {"pitch_midi", reading->midi},
               {"nearest_midi", nearest},
               {"note_name", sampling::midi_note_to_name(nearest)}};
    // The note stands as found; how far to trust it is said beside it.
    Json warnings = Json::array();
    if (reading->at_range_edge)
      warnings.push_back("The pitch lies at the edge of the 40-2000 Hz search range: the true pitch may lie beyond "
                         "it, often an octave or more away.");
    if (reading->clarity < UNPITCHED_CLARITY)
      warnings.push_back("The sound has no clear pitch (a drum or noise?): the note is only the strongest period "
                         "found.");
    for (std::string& doubt : octave_doubts(audio, rate, *reading)) warnings.push_back(std::move(doubt));
    if (!warnings.empty()) reply["warnings"] = std::move(warnings);
    app::name_sample_used(reply, path, source);
    return reply;
  } catch (const std::exception& e) {
    throw http::step_failure(e);
  }
}

LevelingRequest LevelingRequest::from_json(const Json& payload) {
  LevelingRequest r;
  r.regions = payload.at("regions");
  r.anchor_note = payload.at("anchor_note").get<std::int64_t>();
  r.tilt_db = payload.at("tilt_db").get<double>();
  return r;
}

LevelingRequest LevelingRequest::take_json(Json& payload) {
  LevelingRequest r;
  r.regions = std::move(payload.at("regions"));
  r.anchor_note = payload.at("anchor_note").get<std::int64_t>();
  r.tilt_db = payload.at("tilt_db").get<double>();
  return r;
}

// The most memory the stretched audio of a pitch shift may take (it is
// the shift's ratio times the sample's length before it is resampled back):
// the largest shift the model allows on a minute and a half of mono audio.
// The stretch holds it twice at its peak (with its window sum), so a shift
// takes about a gigabyte and a half at most beside the decoded source.
constexpr std::int64_t SYNTHESIS_STRETCH_BUDGET = 512LL * 1000 * 1000;

constexpr double MIN_LEVELLED_DB = -144.0;
constexpr double MAX_LEVELLED_DB = 24.0;

namespace {

// The place below `value` of a number that no JSON text can carry (a value
// of a field the binder keeps as sent may be one), appended to `path`;
// false when there is none.
bool find_non_finite(const Json& value, std::vector<std::string>& path) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      path.push_back(it.key());
      if (find_non_finite(it.value(), path)) return true;
      path.pop_back();
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      path.push_back(std::to_string(i));
      if (find_non_finite(value[i], path)) return true;
      path.pop_back();
    }
  }
  return false;
}

// The volume each region is given, or nullopt where it goes back unchanged
// (no file the backend may read). Throws the request's refusal for the
// first region that cannot be levelled.
std::vector<std::optional<double>> levelled_volumes(const LevelingRequest& request) {
  std::vector<std::optional<double>> volumes;
  volumes.reserve(request.regions.size());
  for (std::size_t index = 0; index < request.regions.size(); ++index) {
    const Json& region = request.regions[index];
    // Each region goes back whole, and the answer is under way before the
    // last is written: one that could not be written is refused now.
    if (std::vector<std::string> place{"regions", std::to_string(index)}; find_non_finite(region, place))
      throw FieldValueError(place, "Input should be a finite number");
    const Json path = region.value("absolute_path", Json());
    bool reachable = path.is_string() && !path.get<std::string>().empty();
    if (reachable) {
      // Outside the allowed roots a file is treated as missing, so the
      // answer tells nothing about what exists there.
      try {
        app::safe_resolve_path(path.get<std::string>());
      } catch (const http::HttpError&) {
        reachable = false;
      }
    }
    if (!reachable) {
      volumes.emplace_back();
      continue;
    }
    const Json volume = region.value("volume", Json());
    const double current = volume.is_null() ? 0.0 : volume.get<double>();
    // In floating point: an anchor at the end of the integer range would
    // overflow the difference.
    const double octaves = (static_cast<double>(region.at("pitch_keycenter").get<std::int64_t>()) -
                            static_cast<double>(request.anchor_note)) /
                           12.0;
    const double tilt = octaves * request.tilt_db;
    // A volume no number holds has no JSON form: the field whose value
    // made it (the larger part of the sum) is named instead.
    const double volume_db = round_to(current + tilt, 2);
    const std::vector<std::string> field = std::isfinite(tilt) && std::abs(current) > std::abs(tilt)
                                               ? std::vector<std::string>{"regions", std::to_string(index), "volume"}
                                               : std::vector<std::string>{"tilt_db"};
    if (!std::isfinite(tilt) || !std::isfinite(volume_db)) {
      throw FieldValueError(field, "a tilt of " + fmt::format("{}", request.tilt_db) + " dB per octave from note " +
                                       std::to_string(request.anchor_note) + " on a volume of " +
                                       fmt::format("{}", current) + " dB gives no finite volume");
    }
    // Below -144 dB a region is silent in every player, and no writer
    // takes a gain of more than +24 dB: such a volume is no levelling.
    if (volume_db < MIN_LEVELLED_DB || volume_db > MAX_LEVELLED_DB)
      throw FieldValueError(field, "a tilt of " + fmt::format("{}", request.tilt_db) + " dB per octave from note " +
                                       std::to_string(request.anchor_note) + " gives region " + std::to_string(index) +
                                       " a volume of " + fmt::format("{}", volume_db) + " dB, outside -144 to +24 dB");
    volumes.emplace_back(volume_db);
  }
  return volumes;
}

// The checked request on its way out: each region and the volume it is given.
struct LevelledRegions {
  Json regions;
  std::vector<std::optional<double>> volumes;
};

// Writes the answer to `out` a piece at a time: a bank's answer is tens of
// megabytes, a record under a kilobyte.
void write_levelled(LevelledRegions& levelled, http::StreamWriter& out) {
  // The regions go back as whole records, the fields a bound region leaves
  // out while null included.
  const app::ModelSpec& saved_region = app::ModelCatalog::instance().get("ExportReadRegion");
  // The request's records lie in the arenas of the threads that read the
  // body, which the answer's records do not take from: what they free is
  // given back now and then.
  qm::ReturnFreedMemoryEvery give_back;
  // The same text as the answer written whole: compact, the items joined
  // by "," alone.
  http::PiecedAnswer piece(out);
  piece += R"({"status":"success","regions":[)";
  for (std::size_t index = 0; index < levelled.volumes.size(); ++index) {
    Json record = app::complete_record(saved_region, levelled.regions[index]);
    levelled.regions[index] = Json();
    if (levelled.volumes[index]) record["volume"] = *levelled.volumes[index];
    if (index > 0) piece += ',';
    piece += to_json_text(record, JsonStyle::Http);
    record = Json();
    give_back.count();
    piece.flush_if_full();
  }
  piece += "]}";
  piece.flush();
}

}  // namespace

http::Response process_leveling(LevelingRequest&& request) {
  auto levelled = std::make_shared<LevelledRegions>();
  try {
    levelled->volumes = levelled_volumes(request);
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    throw http::step_failure(e);
  }
  levelled->regions = std::move(request.regions);
  return http::Response::streamed("application/json",
                                  [levelled](http::StreamWriter& out) { write_levelled(*levelled, out); });
}

SynthesisRequest SynthesisRequest::from_json(const Json& payload) {
  SynthesisRequest r;
  r.sample_path = payload.at("sample_path").get<std::string>();
  r.semitones = payload.at("semitones").get<double>();
  r.preserve_formants = payload.at("preserve_formants").get<bool>();
  r.output_dir = payload.at("output_dir").get<std::string>();
  if (const auto it = payload.find("project_name"); it != payload.end() && !it->is_null())
    r.project_name = it->get<std::string>();
  return r;
}

Json process_synthesis(const SynthesisRequest& request) {
  const std::string source = app::require_processing_sample_path(request.sample_path, app::SampleUse::Source);
  // The backend's working folder is no place for outputs.
  if (request.output_dir.empty() || !fs::path(request.output_dir).is_absolute())
    throw http::HttpError(400, FOLDER_REQUIRED);
  if (!std::isfinite(request.semitones)) throw http::HttpError(400, "semitones must be a finite number");
  std::string target;
  try {
    // What the shift makes of this file, settled before it is decoded: a
    // root key past MIDI's range, or a stretch that would not fit its
    // budget, is the field's, said before anything is written.
    const model::SoundFileInfo info = model::sound_file_info(source);
    // The root the source's own chunk says, a WAV's smpl or an AIFF's INST
    // (whose fine tune reads as a WAV's does: the pitch is the root less it).
    const std::optional<Json> meta = read_sample_settings(source);
    double source_root = 60.0;
    if (meta && meta->contains("pitch_keycenter") && (*meta)["pitch_keycenter"].is_number())
      source_root = (*meta)["pitch_keycenter"].get<double>();
    // The source's own pitch fraction (its fine tune, in cents below the
    // root) is part of the pitch that moves.
    if (meta && meta->contains("fine_tune") && (*meta)["fine_tune"].is_number())
      source_root -= (*meta)["fine_tune"].get<double>() / 100.0;
    const double moved = source_root + request.semitones;
    if (!(moved >= 0.0 && moved < 128.0)) {
      throw FieldValueError("semitones",
                            fmt::format("semitones {} moves the root key {} to {}, outside MIDI's 0 to 127; "
                                        "for this sample the shift must lie between {} and {}.",
                                        request.semitones, source_root, moved, -source_root, 127.0 - source_root));
    }
    const double stretched_bytes = std::pow(2.0, request.semitones / 12.0) * static_cast<double>(info.frames) *
                                   static_cast<double>(std::max<std::int64_t>(1, info.channels)) * sizeof(double);
    if (stretched_bytes > static_cast<double>(SYNTHESIS_STRETCH_BUDGET)) {
      const double most = 12.0 *
                          std::log2(static_cast<double>(SYNTHESIS_STRETCH_BUDGET) /
                                    (static_cast<double>(std::max<std::int64_t>(1, info.frames)) *
                                     static_cast<double>(std::max<std::int64_t>(1, info.channels)) * sizeof(double)));
      throw FieldValueError("semitones", fmt::format("semitones {} would stretch this sample to {:.0f} MB on its way "
                                                     "up, past the {} MB a shift may take; for this sample the shift "
                                                     "must lie at or below {:.1f}.",
                                                     request.semitones, stretched_bytes / 1e6,
                                                     SYNTHESIS_STRETCH_BUDGET / 1000000, std::floor(most * 10) / 10));
    }
    auto [audio, rate] = model::load_audio_as_channel_first(source);
    // A shift so large that no stretch factor makes it is the field's mistake.
    // (The audio through an init-capture: clang 14 lets no lambda capture a
    // structured binding.)
    const AudioBuffer<double> shifted = [&, &source_audio = audio, source_rate = rate] {
      try {
        return sampling::advanced_synthesis_pitch_shift(source_audio, static_cast<double>(source_rate),
                                                        request.semitones, request.preserve_formants);
      } catch (const ValueError& e) {
        throw FieldValueError("semitones", e.what());
      }
    }();
    const fs::path folder = fs::path(app::user_output_dir(request.output_dir, request.project_name)) / "Samples";
    const std::string base = app::split_extension(app::last_component(source)).first;
    const std::string stem = fmt::format("{}_synth_{}_{:.0f}st", base, request.semitones >= 0.0 ? "plus" : "minus",
                                         std::trunc(std::fabs(request.semitones)));
    // A long source name and a shift of many digits can make a name no disk
    // holds (with room for the numbered form): the request's, said before
    // the folder is made.
    if (stem.size() + std::string_view("__9999.wav").size() > app::FILE_NAME_MAX_BYTES) {
      throw http::HttpError(400, "Could not create " + quoted(stem + ".wav") +
                                     ": the name is longer than a file name may be (" +
                                     std::to_string(app::FILE_NAME_MAX_BYTES) + " bytes).");
    }
    fs::create_directories(folder);
    target = reserve_new_file(folder.string(), stem, ".wav");

    const double root = std::trunc(moved);
    const double fraction = moved - root;
    // The source's sampler record (loops, markers) comes along, moved with
    // the audio when the shift changed its length; the fraction the whole
    // root leaves is kept as the chunk's tuning, so the copy plays at the
    // pitch it was shifted to.
    const double ratio = audio.frames() > 0 ? static_cast<double>(shifted.frames()) / audio.frames() : 1.0;
    Json settings = meta && meta->is_object() ? *meta : Json::object();
    if (ratio != 1.0)
      settings = settings_at_rate(std::move(settings), ratio, static_cast<std::int64_t>(shifted.frames()));
    settings["pitch_keycenter"] = static_cast<std::int64_t>(root);
    settings["fine_tune"] = -100.0 * fraction;
    const KeptChunks keep{source, true, false, 0, ratio};
    const std::int64_t held = write_sample_file(target, shifted, rate, "WAV", info.subtype, settings,
                                                info.format == "WAV" || info.format == "WAVEX" ? &keep : nullptr);
    Json answer{{"status", "success"},
                {"sample", "Samples/" + fs::path(target).filename().string()},
                {"absolute_path", target},
                {"pitch_keycenter", static_cast<std::int64_t>(root)},
                {"tune", -round_to_int(100.0 * fraction)}};
    // A shift can raise the peak past full scale: what integer storage
    // clipped is said, as every rewrite says it; a float copy keeps such
    // samples, which a player or an integer copy of it clips, so they are
    // named too.
    double peak = 0.0;
    std::int64_t overs = 0;
    for (std::size_t i = 0; i < shifted.channels() * shifted.frames(); ++i) {
      const double magnitude = std::fabs(shifted.data()[i]);
      peak = std::max(peak, magnitude);
      overs += magnitude > 1.0 ? 1 : 0;
    }
    const std::string written = fs::path(target).filename().string();
    if (const std::int64_t clipped = clipped_at(shifted, info.subtype); clipped > 0) {
      answer["warnings"] = Json::array({clipping_warning(written, clipped, peak, info.subtype)});
    } else if (overs > 0) {
      answer["warnings"] = Json::array(
          {written + ": " + std::to_string(overs) + " sample(s) above full scale kept in " + info.subtype + " (peak " +
           fixed_trimmed(20.0 * std::log10(peak), 2) + " dBFS): a player or a copy in integer storage clips them"});
    }
    if (held > 0) {
      if (!answer.contains("warnings")) answer["warnings"] = Json::array();
      answer["warnings"].push_back(held_full_scale_warning(fs::path(target).filename().string(), held));
    }
    return answer;
  } catch (const http::HttpError&) {
    // The name reserved for a copy that was refused goes with it.
    if (!target.empty()) remove_quietly(target);
    throw;
  } catch (const std::exception& e) {
    if (!target.empty()) remove_quietly(target);
    throw http::step_failure(e);
  }
}

void install_capture_pitch_synthesis_routes() {
  static std::once_flag once;
  std::call_once(once, [] {
    app::bind_json_route_handler("save_instrument_capture", [](const Json& payload, http::Request&) {
      return save_instrument_capture(CaptureSaveRequest::from_json(payload));
    });
    app::bind_json_route_handler("process_pitch_detect", [](const Json& payload, http::Request&) {
      return process_pitch_detect(payload.at("path").get<std::string>());
    });
    // Its answer is a record per region the request sent: written as it
    // is made rather than built whole.
    app::bind_route_handler("process_leveling", [](Json& payload, http::Request&) {
      return process_leveling(LevelingRequest::take_json(payload));
    });
    app::bind_json_route_handler("process_synthesis", [](const Json& payload, http::Request&) {
      return process_synthesis(SynthesisRequest::from_json(payload));
    });
  });
}

}  // namespace qm::api
