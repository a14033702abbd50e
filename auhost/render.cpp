// Audio files, the pulled input, block rendering and the render verb.
#include <sndfile.h>

#include <algorithm>
#include <cstring>

#include "auhost/tool.hpp"
#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"

namespace qm::auhost {
namespace {

// The largest slice render_blocks asks for. The same value is given to the unit as its maximum
// frames per slice, so the two have to change together.
constexpr std::uint32_t BLOCK = 512;
// An input larger than this many samples is refused instead of exhausting memory.
constexpr std::int64_t MAX_INPUT_SAMPLES = std::int64_t{1} << 30;

// Checks the shape before decoding: the length is a multiple of four, and padding appears only at
// the end. "QQ==" passes, "QQ=Q" fails because a character follows padding, and empty text passes.
bool is_base64_text(const std::string& text) {
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding may fill only the last two positions. In "Q=Q=" the first '=' is at index 1, and 1
      // + 2 < 4 rejects it.
      if (i + 2 < text.size()) return false;
      ++pad;
      continue;
    }
    if (pad > 0) return false;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  }
  return true;
}

// Folds whatever is not a usable count into 0: a missing key, a value that is not a number, or a
// negative one. Fractions are cut, so 2.9 gives 2. Callers therefore cannot tell an absent key
// from an explicit 0.
std::uint64_t json_uint(const Json& command, const char* key) {
  auto it = command.find(key);
  if (it == command.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) return it->get<std::int64_t>() < 0 ? 0 : it->get<std::uint64_t>();
  const double v = it->get<double>();
  // The bound lies just under 2^64 (about 1.845e19), which keeps the conversion from double
  // defined. A NaN fails the first comparison and also gives 0.
  return v > 0 && v < 1.8e19 ? static_cast<std::uint64_t>(v) : 0;
}

// Gives 0.0 for a missing or non-numeric value, which serve_prepare_stream then refuses as a
// sample rate.
double json_number(const Json& command, const char* key) {
  auto it = command.find(key);
  if (it == command.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

}  // namespace

// Decodes the whole file into interleaved floats, so that the render callback later reads from
// memory alone. The handle is closed by hand on each path that leaves after a successful open, the
// throwing ones included.
InputAudio read_input_file(const std::string& path) {
  // libsndfile expects the format field to be zero when a file is opened for reading.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) throw Fatal("cannot open input: " + path);
  if (info.channels <= 0 || info.samplerate <= 0) {
    sf_close(file);
    throw Fatal("cannot set client format on input");
  }
  InputAudio audio;
  audio.channels = static_cast<std::uint32_t>(info.channels);
  audio.sample_rate = info.samplerate;
  const std::int64_t length = std::max<sf_count_t>(info.frames, 0);
  // Tested before the buffer is allocated. The limit counts samples, not frames: a stereo file may
  // hold 2^30 / 2 = 536,870,912 frames, which is 4 GiB of floats.
  if (length * info.channels > MAX_INPUT_SAMPLES) {
    sf_close(file);
    throw Fatal("input is too long: " + path);
  }
  audio.samples.assign(static_cast<std::size_t>(length * info.channels), 0.0f);
  std::int64_t done = 0;
  while (done < length) {
    // Counts are in frames, while the write offset is in samples, hence the multiplication by the
    // channel count.
    sf_count_t n = sf_readf_float(file, audio.samples.data() + done * info.channels, length - done);
    // A file that ends before its stated length is not an error; what was read so far is kept.
    if (n <= 0) break;
    done += n;
  }
  // The number of frames really read. After a short read the sample vector stays at the stated
  // length with a zero tail, so users of the audio go by this count and not by the vector's size.
  audio.frames = done;
  sf_close(file);
  return audio;
}

// Writes 32-bit float WAV. The channel count divides the sample count, so it must not be zero;
// read_input_file has already refused files without channels.
void write_output_file(const std::string& path, const std::vector<float>& interleaved, std::uint32_t channels,
                       double sample_rate) {
  // Written beside the target and renamed over it only when complete, so a
  // failed write neither destroys an older file nor leaves a partial one.
  bool created = false;
  try {
    atomic_write_fd(path, [&](int fd) {
      SF_INFO info{};
      info.channels = static_cast<int>(channels);
      info.samplerate = static_cast<int>(sample_rate);
      info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
      // SF_FALSE leaves the descriptor open when sf_close runs, because it belongs to
      // atomic_write_fd, which still has work to do on it.
      SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
      if (file == nullptr) throw Fatal("cannot create output: " + path);
      created = true;
      const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / channels);
      const sf_count_t written = sf_writef_float(file, interleaved.data(), frames);
      // Closing finishes the header and can itself fail, so its result counts as well. It comes
      // before the check so that the handle is also released after a short write.
      const int closed = sf_close(file);
      if (written != frames || closed != 0) throw Fatal("cannot write output: " + path);
    });
  } catch (const Fatal&) {
    // Messages thrown inside the callback already name the path and pass unchanged. Other
    // exceptions are reworded below, with the flag choosing between "create" and "write".
    throw;
  } catch (const std::exception&) {
    throw Fatal((created ? "cannot write output: " : "cannot create output: ") + path);
  }
}

// Makes the audio the unit's input on bus 0, starting at its first frame. The callback shares
// ownership of the samples, so they live as long as it does, even after the caller's pointer is
// gone.
void install_feed(au::Unit& unit, std::shared_ptr<const InputAudio> audio) {
  // Kept on the heap so that copies of the callback advance one common read position.
  auto position = std::make_shared<std::int64_t>(0);
  unit.set_render_callback(0, [audio, position](const au::TimeStamp&, std::uint32_t, std::uint32_t frames,
                                                au::BufferList buffers) {
    const std::uint32_t stride = audio->channels;
    for (std::size_t i = 0; i < buffers.size(); ++i)
      for (std::uint32_t j = 0; j < frames; ++j) {
        // The position moves only after all channels are filled, so each channel reads the same
        // range of frames.
        const std::int64_t k = *position + j;
        // Turns interleaved samples into one buffer per channel: in stereo, frame 3 of channel 1
        // is sample 3 * 2 + 1 = 7. Pulls past the end, and buffers beyond the input's channels,
        // get silence rather than an error.
        buffers[i][j] = (k < audio->frames && i < stride) ? audio->samples[static_cast<std::size_t>(k * stride + i)]
                                                          : 0.0f;
      }
    *position += frames;
    return au::NO_ERR;
  });
}

// Renders exactly the requested number of frames, so sound a unit would still produce after the
// input's end is not captured. The first failing block stops the work and returns its status
// without samples, so callers look at the status before using the audio.
BlockRender render_blocks(au::Unit& unit, std::uint32_t channels, std::int64_t frames) {
  BlockRender result;
  std::vector<std::vector<float>> out(channels, std::vector<float>(static_cast<std::size_t>(frames)));
  std::vector<std::vector<float>> block(channels, std::vector<float>(BLOCK));
  std::vector<float*> pointers(channels);
  double sample_time = 0.0;
  for (std::int64_t done = 0; done < frames;) {
    // The last block may be shorter: 700 frames are rendered as 512 and then 188.
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(BLOCK, frames - done));
    // Set again for each block, so the array points at the scratch buffers whatever the previous
    // call left in it.
    for (std::uint32_t c = 0; c < channels; ++c) pointers[c] = block[c].data();
    // The time stamp counts the frames rendered so far, which gives the unit one unbroken timeline
    // across blocks.
    au::OSStatus st = unit.render(au::TimeStamp{sample_time}, 0, n, au::BufferList(pointers.data(), pointers.size()));
    if (st != au::NO_ERR) {
      result.status = st;
      return result;
    }
    for (std::uint32_t c = 0; c < channels; ++c) std::copy_n(block[c].begin(), n, out[c].begin() + done);
    done += n;
    sample_time += n;
  }
  // Interleaving waits until all blocks have succeeded; frame f of channel c lands at f * channels
  // + c.
  result.interleaved.resize(static_cast<std::size_t>(frames) * channels);
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::uint32_t c = 0; c < channels; ++c)
      result.interleaved[static_cast<std::size_t>(f) * channels + c] = out[c][static_cast<std::size_t>(f)];
  return result;
}

// Brings the unit to the given format and leaves it initialized. A repeated request for the
// current format costs nothing and keeps the unit's running state.
bool prepare_stream(au::Unit& unit, StreamState& stream, std::uint32_t channels, double sample_rate) {
  if (stream.channels == channels && stream.sample_rate == sample_rate) return true;
  // An Audio Unit takes a new stream format or slice size only while uninitialized, so this has to
  // come before the calls that set them.
  unit.uninitialize();
  unit.set_maximum_frames_per_slice(BLOCK);
  // One format serves both directions, so a unit that cannot take as many channels in as it gives
  // out is refused.
  const auto format = au::StreamFormat::float_noninterleaved(channels, sample_rate);
  if (unit.set_stream_format(au::Scope::Input, 0, format) != au::NO_ERR) return false;
  if (unit.set_stream_format(au::Scope::Output, 0, format) != au::NO_ERR) return false;
  if (unit.initialize() != au::NO_ERR) return false;
  // Recorded only once the unit has accepted everything, since the early return above trusts these
  // values.
  stream.channels = channels;
  stream.sample_rate = sample_rate;
  return true;
}

// Runs one file through a fresh unit. The order matters: formats before initialization, saved
// state before parameters so that explicit values win over restored ones, and rendering before the
// state is saved.
int verb_render(const Json& config, const au::Registry& registry) {
  const std::string input_path = config_string(config, "inputPath");
  const std::string output_path = config_string(config, "outputPath");
  if (input_path.empty() || output_path.empty()) throw Fatal("inputPath and outputPath are required");
  // Read before the unit is loaded, because the stream format is taken from the file; a bad path
  // also fails before any plugin code runs.
  auto input = std::make_shared<const InputAudio>(read_input_file(input_path));
  LoadedUnit loaded = load_unit(config, registry);
  au::Unit& unit = *loaded.unit;
  unit.set_maximum_frames_per_slice(BLOCK);
  const auto format = au::StreamFormat::float_noninterleaved(input->channels, input->sample_rate);
  if (unit.set_stream_format(au::Scope::Input, 0, format) != au::NO_ERR) throw Fatal("cannot set input stream format");
  if (unit.set_stream_format(au::Scope::Output, 0, format) != au::NO_ERR)
    throw Fatal("cannot set output stream format");
  install_feed(unit, input);
  if (unit.initialize() != au::NO_ERR) throw Fatal("AudioUnitInitialize failed");

  Json state = Json::object();
  // The key appears only if a state file was read and parsed; its value then tells whether the
  // unit accepted it.
  if (auto restored = restore_state(unit, config_string(config, "statePath"))) state["restored"] = *restored;

  Json applied = Json::object();
  Json unknown = Json::array();
  auto params_it = config.find("parameters");
  if (params_it != config.end() && params_it->is_object()) {
    for (auto it = params_it->begin(); it != params_it->end(); ++it) {
      // Read again for each setting, so that names, ranges or choices altered by an earlier one
      // are seen. The match points into this vector and is valid only within this pass.
      const auto params = read_parameters(unit);
      const ParamEntry* match = match_parameter(params, it.key());
      if (match == nullptr) {
        unknown.push_back(it.key());
        continue;
      }
      auto value = convert_value(*match, it.value());
      if (!value) {
        unknown.push_back(it.key() + " (bad value)");
        continue;
      }
      // A refusal by the unit does not stop the render. The status goes into the reply beside the
      // value read back, which shows what the unit really holds.
      const au::OSStatus st = unit.set_parameter(match->id, au::Scope::Global, 0, *value, 0);
      Json record = Json::object();
      record["requested"] = it.value();
      record["set"] = static_cast<double>(*value);
      record["readback"] = static_cast<double>(read_parameter(unit, match->id));
      record["status"] = st;
      applied[it.key()] = std::move(record);
    }
  }

  // An input without frames is not refused here, unlike in serve_render; the block loop does not
  // run.
  BlockRender rendered = render_blocks(unit, input->channels, input->frames);
  if (rendered.status != au::NO_ERR) throw Fatal("AudioUnitRender failed: " + std::to_string(rendered.status));
  write_output_file(output_path, rendered.interleaved, input->channels, input->sample_rate);

  const std::string save_path = config_string(config, "saveStatePath");
  if (!save_path.empty()) {
    try {
      if (auto bytes = save_state(unit, save_path)) state["saved"] = *bytes;
    } catch (const std::exception&) {
      throw Fatal("cannot write state: " + save_path);
    }
  }
  unit.uninitialize();
  loaded.unit.reset();

  Json reply = Json::object();
  reply["ok"] = true;
  reply["plugin"] = loaded.plugin;
  reply["inputFrames"] = static_cast<std::uint64_t>(input->frames);
  reply["channels"] = input->channels;
  reply["sampleRate"] = input->sample_rate;
  reply["appliedParameters"] = std::move(applied);
  reply["unknownParameters"] = std::move(unknown);
  reply["state"] = std::move(state);
  reply["outputPath"] = output_path;
  write_reply(reply);
  return 0;
}

// Renders a file on the long-lived unit of serve mode. The unit is configured again only if the
// file's format differs from the one in use.
Json serve_render(au::Unit& unit, StreamState& stream, const Json& command) {
  Json reply = Json::object();
  const std::string input_path = config_string(command, "inputPath");
  const std::string output_path = config_string(command, "outputPath");
  if (input_path.empty() || output_path.empty()) {
    reply["ok"] = false;
    reply["error"] = "inputPath and outputPath are required";
    return reply;
  }
  auto input = std::make_shared<const InputAudio>(read_input_file(input_path));
  if (input->frames == 0) {
    reply["ok"] = false;
    reply["error"] = "empty or unreadable input";
    return reply;
  }
  if (!prepare_stream(unit, stream, input->channels, input->sample_rate)) {
    reply["ok"] = false;
    reply["error"] = "could not configure the plugin for this format";
    return reply;
  }
  install_feed(unit, input);
  // The unit has probably rendered before, so its internal history, such as a delay's tail, is
  // cleared to keep it out of this file.
  unit.reset();
  BlockRender rendered = render_blocks(unit, input->channels, input->frames);
  if (rendered.status != au::NO_ERR) {
    reply["ok"] = false;
    reply["error"] = "AudioUnitRender failed: " + std::to_string(rendered.status);
    return reply;
  }
  write_output_file(output_path, rendered.interleaved, input->channels, input->sample_rate);
  reply["ok"] = true;
  reply["frames"] = static_cast<std::uint64_t>(input->frames);
  reply["channels"] = input->channels;
  reply["sampleRate"] = input->sample_rate;
  return reply;
}

// Accepts 1 to 64 channels and a positive rate. The reply echoes the values as they were sent, not
// as used: a channel count of 2.7 prepares 2 channels but is returned as 2.7.
Json serve_prepare_stream(au::Unit& unit, StreamState& stream, const Json& command) {
  const std::uint64_t channels = json_uint(command, "channels");
  const double rate = json_number(command, "sampleRate");
  // The range tests come first, so the conversion to 32 bits cannot lose anything and
  // prepare_stream never sees a refused value.
  bool ok = channels > 0 && channels <= 64 && rate > 0.0 &&
            prepare_stream(unit, stream, static_cast<std::uint32_t>(channels), rate);
  // Restarts the timeline even if the format is unchanged, a case in which prepare_stream returns
  // early.
  stream.sample_time = 0;
  Json reply = Json::object();
  reply["ok"] = ok;
  reply["channels"] = command.contains("channels") ? command["channels"] : Json(0);
  reply["sampleRate"] = command.contains("sampleRate") ? command["sampleRate"] : Json(0);
  return reply;
}

// Takes interleaved 32-bit floats as base64 and returns the result in the same layout. The format
// comes from the stream state, so the command carries only a frame count and the samples.
Json serve_stream_render(au::Unit& unit, StreamState& stream, const Json& command) {
  Json reply = Json::object();
  if (stream.channels == 0 || stream.sample_rate == 0.0) {
    reply["ok"] = false;
    reply["error"] = "stream not prepared \u2014 send prepareStream first";
    return reply;
  }
  auto pcm_it = command.find("pcm");
  if (pcm_it == command.end() || !pcm_it->is_string()) {
    reply["ok"] = false;
    reply["error"] = "missing pcm payload";
    return reply;
  }
  const std::uint64_t frames = json_uint(command, "frames");
  const std::uint32_t channels = stream.channels;
  const std::string& text = pcm_it->get_ref<const std::string&>();
  std::string bytes;
  // Text that is not base64 leaves the bytes empty, so for a non-zero frame count it is reported
  // below as a size mismatch.
  if (is_base64_text(text)) {
    try {
      bytes = base64_decode(text);
    } catch (const std::exception&) {
      bytes.clear();
    }
  }
  // 64-bit arithmetic: a huge frame count cannot wrap into a small expectation.
  const std::uint64_t expected = frames * channels * 4u;
  // For 480 stereo frames, 480 * 2 * 4 = 3840 bytes are expected. At the limit of 2^40 frames with
  // 64 channels the product is 2^48, well inside 64 bits; beyond the limit the first test refuses
  // the command whatever the product came to.
  if (frames > (std::uint64_t{1} << 40) || bytes.size() != expected) {
    char message[256];
    std::snprintf(message, sizeof message,
                  "pcm payload size mismatch: expected %llu byte(s) for %llu frame(s) x %u channel(s), got %llu",
                  static_cast<unsigned long long>(expected), static_cast<unsigned long long>(frames), channels,
                  static_cast<unsigned long long>(bytes.size()));
    reply["ok"] = false;
    reply["error"] = message;
    return reply;
  }
  auto input = std::make_shared<InputAudio>();
  input->channels = channels;
  input->sample_rate = stream.sample_rate;
  input->frames = static_cast<std::int64_t>(frames);
  input->samples.resize(static_cast<std::size_t>(frames) * channels);
  // Copies raw bytes, so sender and host must use the same float byte order. The size check above
  // guarantees that the payload fits the vector exactly.
  std::memcpy(input->samples.data(), bytes.data(), bytes.size());
  install_feed(unit, input);

  std::vector<std::vector<float>> out(channels, std::vector<float>(static_cast<std::size_t>(frames)));
  std::vector<float*> pointers(channels);
  for (std::uint32_t c = 0; c < channels; ++c) pointers[c] = out[c].data();
  const au::OSStatus st = unit.render(au::TimeStamp{static_cast<double>(stream.sample_time)}, 0,
                                      static_cast<std::uint32_t>(frames),
                                      au::BufferList(pointers.data(), pointers.size()));
  if (st != au::NO_ERR) {
    reply["ok"] = false;
    reply["error"] = "AudioUnitRender failed: " + std::to_string(st);
    return reply;
  }
  // Advanced only after a successful render, so a failed block does not move the timeline. Blocks
  // of 480 frames start at 0, 480, 960 and so on.
  stream.sample_time += frames;
  std::string encoded(static_cast<std::size_t>(frames) * channels * 4u, '\0');
  for (std::uint64_t f = 0; f < frames; ++f)
    for (std::uint32_t c = 0; c < channels; ++c)
      std::memcpy(encoded.data() + (f * channels + c) * 4u, &out[c][static_cast<std::size_t>(f)], 4);
  reply["ok"] = true;
  reply["pcm"] = base64_encode(encoded);
  reply["frames"] = frames;
  reply["channels"] = channels;
  return reply;
}

}  // namespace qm::auhost
