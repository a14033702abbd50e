/*
 * Runs one test render of an instrument as a worker process and answers with a single JSON reply.
 * preflight_main reads the request from standard input, loads the plug-in, restores its state if
 * one was sent, renders a note, applies the gain and passes the audio through a temporary WAV
 * file. The peak and the metadata flags are taken from that file, not from memory. Failures that
 * arrive as exceptions become a "Failed" reply and exit status 1, and the test file is removed on
 * those paths too.
 */
#include "plugins/preflight_worker.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "app/storage/file_names.hpp"
#include "http/http_core.hpp"
#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/sample_metadata.hpp"
#include "platform/plughost/plughost.hpp"
#include "plugins/plugin_load_util.hpp"

namespace fs = std::filesystem;

namespace qm::plugins {

namespace {

// The request carries at most a plug-in state besides a few numbers.
constexpr std::size_t MAX_REQUEST_BYTES = std::size_t{512} << 20;
constexpr double PEAK_FLOOR = 1e-05;
constexpr double FLOOR_DB = -90.0;
constexpr int TEST_VELOCITY = 100;
// The note is released 1.0 s into the 1.5 s render, which leaves 0.5 s for the release to sound.
constexpr double NOTE_OFF_TIME = 1.0;

// Reads until the writer closes its end, so the caller must close standard input or this waits on.
// An interrupted read is repeated. The size is checked after each chunk, so the text never
// outgrows the limit by more than one buffer.
std::string read_request_text(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OSError(std::string("could not read the request: ") + std::strerror(errno), errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > MAX_REQUEST_BYTES)
      throw ValueError("the request is larger than " + std::to_string(MAX_REQUEST_BYTES >> 20) + " MB");
  }
  return text;
}

Json reply(const std::string& status, const std::string& message, Json details = Json::object()) {
  Json r = Json::object();
  r["status"] = status;
  r["message"] = message;
  r["details"] = std::move(details);
  return r;
}

void emit(const Json& message) { (void)protocol_stdout().write(message); }

// Answers false instead of throwing when the path cannot be examined; preflight_main calls it
// outside its try block as well.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

plughost::RenderOptions render_options(double duration, std::int64_t sample_rate) {
  plughost::RenderOptions o;
  o.duration = duration;
  o.sample_rate = static_cast<double>(sample_rate);
  o.num_channels = 2;
  // Reset is off for the warm-up and the measured render alike, so the second asks for no reset of
  // what the first settled.
  o.reset = false;
  return o;
}

}  // namespace

// plugin_path, output_dir and plugin_state are kept as raw JSON and checked by preflight_main,
// which can then quote a wrong value in its reply. The numbers are converted here, so a bad one
// fails before any plug-in is loaded. A key sent as null is present and does not get the default.
PreflightRequest preflight_request_from(const Json& payload) {
  if (!payload.is_object())
    throw TypeError(std::string("the request must be a JSON object, not ") + payload.type_name());
  PreflightRequest r;
  const auto field = [&](std::string_view key) { return find_key(payload, key); };
  if (const Json* v = field("plugin_path")) r.plugin_path = *v;
  if (const Json* v = field("output_dir")) r.output_dir = *v;
  if (const Json* v = field("sample_rate")) r.sample_rate = strict_int(*v);
  if (const Json* v = field("input_gain_db")) r.input_gain_db = strict_real(*v);
  if (const Json* v = field("test_note")) r.test_note = strict_int(*v);
  if (const Json* v = field("plugin_state")) r.plugin_state = *v;
  return r;
}

void write_preflight_test_file(const fs::path& path, const AudioBuffer<float>& audio, int sample_rate) {
  // Widening float to double is exact, so precision is lost only in the 24-bit conversion.
  AudioBuffer<double> wide(audio.channels(), audio.frames());
  for (std::size_t c = 0; c < audio.channels(); ++c) {
    const auto src = audio.channel(c);
    auto dst = wide.channel(c);
    for (std::size_t i = 0; i < src.size(); ++i) dst[i] = src[i];
  }
  model::write_audio_as(path, wide, sample_rate, "WAV", "PCM_24");
}

double preflight_file_peak(const fs::path& path) {
  const auto read = model::read_channel_first(path);
  return model::peak_amplitude(read.audio);
}

// A peak of 0.5 gives about -6.02 dB. Silence takes the floor value, as log10(0) would be minus
// infinity, which JSON cannot express.
double preflight_peak_db(double peak) { return peak > PEAK_FLOOR ? 20.0 * std::log10(peak) : FLOOR_DB; }

MetadataCheck check_preflight_metadata(const fs::path& path, std::int64_t test_note) {
  model::WavSamplerOptions options;
  options.loop_start = PREFLIGHT_LOOP_START;
  options.loop_end = PREFLIGHT_LOOP_END;
  options.loop_mode = "loop_forward";
  MetadataCheck check;
  check.write_success = model::embed_wav_sampler_metadata(path, Json(test_note), options);
  if (check.write_success) {
    const auto record = model::read_wav_sampler_metadata(path);
    if (record) {
      const Json* key = find_key(*record, "pitch_keycenter");
      // The key must be a JSON integer equal to the note written. After a failed write nothing is
      // read, and both flags stay false.
      check.read_success = key && key->is_number_integer() && key->get<std::int64_t>() == test_note;
    }
  }
  return check;
}

int preflight_main(const std::vector<std::string>& /*argv*/) {
  // Whatever the plug-in, the hosting layer or the metadata writer prints
  // goes to standard error: the caller reads standard output as one reply.
  (void)protocol_stdout();

  PreflightRequest request;
  try {
    request = preflight_request_from(parse_json(read_request_text(0)));
  } catch (const std::exception& e) {
    emit(reply("Failed", std::string("Invalid preflight payload: ") + e.what()));
    return 1;
  }

  // The order matters: the type is tested before the text is taken, and an empty text never
  // reaches the file system.
  if (!request.plugin_path.is_string() || request.plugin_path.get<std::string>().empty() ||
      !path_exists(request.plugin_path.get<std::string>())) {
    emit(reply("Failed", "Plugin path does not exist: " + value_text(request.plugin_path)));
    return 1;
  }
  const std::string plugin_path = request.plugin_path.get<std::string>();

  // Declared outside the try so the handlers can see it. It stays empty until the file is
  // reserved, so an earlier failure removes nothing.
  std::optional<fs::path> test_file;
  try {
    PluginPtr plugin = instantiate_plugin(plugin_path, HostingLibrary::real());

    // A null, absent or empty state skips both the restore and the warm-up render.
    if (request.plugin_state.is_string() && !request.plugin_state.get<std::string>().empty()) {
      try {
        plugin->set_raw_state(base64_decode(request.plugin_state.get<std::string>()));
        // Lets the restored state settle before the note that is measured.
        (void)plugin->render({plughost::MidiMessage::note_on(0, 0, 0, 0.0)},
                             render_options(PREFLIGHT_WARMUP_SECONDS, request.sample_rate));
      } catch (const std::exception&) {
        // The test goes on with whatever state the plug-in now has.
      }
    }

    if (!request.output_dir.is_string())
      throw TypeError("output_dir must be a folder path text, not " + value_repr(request.output_dir));
    const fs::path samples = fs::path(request.output_dir.get<std::string>()) / "Samples";
    fs::create_directories(samples);
    // Created exclusively: a file of that name that is not ours is never
    // replaced or removed, and two tests on one folder keep apart.
    test_file =
        app::reserve_unique_path(samples.string(), "preflight_test_" + std::to_string(request.test_note) + ".wav");

    // MIDI takes notes 0..127; one far outside must not wrap into that range.
    if (request.test_note < 0 || request.test_note > 127)
      throw ValueError("test_note must be a MIDI note from 0 to 127, not " + std::to_string(request.test_note));
    const std::vector<plughost::MidiMessage> messages = {
        plughost::MidiMessage::note_on(0, static_cast<int>(request.test_note), TEST_VELOCITY, 0.0),
        plughost::MidiMessage::note_off(0, static_cast<int>(request.test_note), 0, NOTE_OFF_TIME)};
    AudioBuffer<float> audio = plugin->render(messages, render_options(PREFLIGHT_RENDER_SECONDS, request.sample_rate));

    // Decibels to a linear factor: 0 dB gives 1.0 and -6 dB about 0.501. It is applied before
    // writing, so the reported peak includes the gain.
    const auto gain = static_cast<float>(std::pow(10.0, request.input_gain_db / 20.0));
    for (std::size_t c = 0; c < audio.channels(); ++c)
      for (float& s : audio.channel(c)) s *= gain;

    write_preflight_test_file(*test_file, audio, static_cast<int>(request.sample_rate));
    // Measured before the metadata step touches the file, so the peak belongs to the audio as
    // first written.
    const double peak = preflight_file_peak(*test_file);
    const MetadataCheck metadata = check_preflight_metadata(*test_file, request.test_note);

    bool deleted = false;
    if (path_exists(*test_file)) {
      // This form throws when the removal fails, which turns the result into "Failed"; the handler
      // then tries the removal once more.
      fs::remove(*test_file);
      deleted = true;
    }
    Json details = Json::object();
    details["peak_amplitude"] = peak;
    details["peak_db"] = preflight_peak_db(peak);
    details["metadata_write_success"] = metadata.write_success;
    details["metadata_read_success"] = metadata.read_success;
    details["temp_file_written"] = true;
    details["temp_file_deleted"] = deleted;
    // The metadata flags do not affect the status: a failed write or read back shows only in the
    // details. The reply goes out while the plug-in is still loaded, so trouble on unloading comes
    // after it.
    emit(reply("Passed", "Offline test render and metadata checks completed.", std::move(details)));
    return 0;
  } catch (const std::exception& e) {
    if (test_file) {
      std::error_code ec;
      // The error_code form keeps a failed removal from throwing out of the handler, which would
      // lose the reply.
      fs::remove(*test_file, ec);
    }
    emit(reply("Failed", "Plugin test render crashed: " + strip(http::error_type_name(e) + ": " + e.what())));
    return 1;
  } catch (...) {
    if (test_file) {
      std::error_code ec;
      fs::remove(*test_file, ec);
    }
    emit(reply("Failed", "Plugin test render crashed: unknown failure"));
    return 1;
  }
}

}  // namespace qm::plugins
