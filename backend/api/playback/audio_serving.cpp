/*
 * Serves a sample for playback, either as the file itself or as a WAV rendered in memory. A
 * request is parsed, its path resolved and the audio header read; decide_audio_request then
 * settles whether a trim or a loop crossfade applies. If one does, or effects are in use,
 * render_processed decodes the source and applies trim, crossfade and effects in that order.
 * Renders with a crossfade or effects are also offered to the render cache. The effects rack comes
 * from a provider shared by all requests and guarded by a mutex.
 */
#include "api/playback/audio_serving.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "analysis/loop_crossfade.hpp"
#include "analysis/loop_layout.hpp"
#include "api/playback/render_cache.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "app/storage/storage_paths.hpp"
#include "common/converted_audio.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/audio_io.hpp"
#include "model/decode_probe.hpp"

namespace qm::api {

namespace fs = std::filesystem;

namespace {

// Guards the provider function below, not the rack it returns; calls on the rack run without this
// lock.
std::mutex g_rack_mutex;
std::function<AudioFxRack&()> g_rack_provider;

// A missing key and an explicit null both give nullopt, so the request struct can tell "not sent"
// from zero.
template <typename T>
std::optional<T> opt(const Json& query, const char* key) {
  const Json* v = find_key(query, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return v->get<T>();
}

// Without a mode there is no looping, even if loop points were sent. Any mode other than the three
// listed counts as looping, so a new "off" word must be added here.
bool loop_mode_loops(const std::optional<std::string>& mode) {
  return mode && *mode != "loop_off" && *mode != "Off" && *mode != "None";
}

std::string flag_text(bool v) { return v ? "True" : "False"; }

// "[FX AUDIT] ..." on standard output, only when asked for exactly.
void fx_audit_line(const std::string& source, const AudioRequest& r, bool use_fx, AudioFxRack& rack) {
  const char* env = std::getenv("QUILLMERE_FX_AUDIT");
  if (env == nullptr || std::strcmp(env, "1") != 0) return;
  const std::string group = r.fx_group_id ? quoted(*r.fx_group_id) : std::string("None");
  log_line("FX AUDIT", "path=" + fs::path(source).filename().string() + " | apply_fx=" + flag_text(r.apply_fx) +
                           " | fx_group_id=" + group + " | use_fx=" + flag_text(use_fx) + " | rack.enabled=" +
                           flag_text(rack.enabled()) + " | bypass_all=" + flag_text(rack.bypass_all()) +
                           " | editorGeneration=" + std::to_string(rack.editor_generation()) +
                           " | chain=" + rack.describe_chain(r.fx_group_id));
}

std::string read_head(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string head(n, '\0');
  in.read(head.data(), static_cast<std::streamsize>(n));
  // Cut to the bytes really read: a short file gives a shorter string and one that cannot be
  // opened an empty string, so callers must check the size before using fixed offsets.
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return head;
}

// Channel-first doubles as the loop engine's frames-by-channels floats, by
// the known layout (never guessed from the shape).
analysis::FramesChannels to_frames_channels(const AudioBuffer<double>& audio) {
  analysis::FramesChannels fc(audio.frames(), audio.channels());
  float* out = fc.mutable_data();
  const std::size_t channels = audio.channels(), frames = audio.frames();
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t f = 0; f < frames; ++f) out[f * channels + c] = static_cast<float>(audio.data()[c * frames + f]);
  return fc;
}

// The inverse of to_frames_channels; the two must agree on the layout, or the channels come back
// mixed.
AudioBuffer<float> to_channel_first(const analysis::FramesChannels& fc) {
  AudioBuffer<float> out(fc.channels(), fc.frames());
  for (std::size_t c = 0; c < fc.channels(); ++c)
    for (std::size_t f = 0; f < fc.frames(); ++f) out.data()[c * fc.frames() + f] = fc(f, c);
  return out;
}

// Copies the half-open range first..end of each channel. It needs first <= end <= frames, since
// the unsigned difference would wrap otherwise; render_processed clamps both values beforehand.
AudioBuffer<double> span_of(const AudioBuffer<double>& audio, std::size_t first, std::size_t end) {
  AudioBuffer<double> out(audio.channels(), end - first);
  for (std::size_t c = 0; c < audio.channels(); ++c) {
    const auto in = audio.channel(c);
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(first), in.begin() + static_cast<std::ptrdiff_t>(end),
              out.channel(c).begin());
  }
  return out;
}

// The WAV subtype of a processed answer: the source's own sample format when
// a WAV file holds it as plain samples, else 32-bit float (an MP3, OGG or odd
// FLAC source still gets its preview). libsndfile's format check alone is
// not enough: it accepts codecs in WAV, such as MPEG layer III, that it
// cannot write.
std::string wav_subtype_for(const std::string& subtype_name, int channels, int sample_rate) {
  static constexpr std::string_view kPlain[] = {"PCM_U8", "PCM_16", "PCM_24", "PCM_32",
                                                "FLOAT",  "DOUBLE", "ULAW",   "ALAW"};
  if (std::find(std::begin(kPlain), std::end(kPlain), subtype_name) == std::end(kPlain)) return "FLOAT";
  if (const auto code = model::sndfile_subtype_code(subtype_name)) {
    SF_INFO probe{};
    // Zero counts are raised to 1 for this probe alone, so the answer depends on the sample format
    // and not on an empty header field.
    probe.channels = std::max(channels, 1);
    probe.samplerate = std::max(sample_rate, 1);
    probe.format = SF_FORMAT_WAV | *code;
    if (sf_format_check(&probe)) return subtype_name;
  }
  return "FLOAT";
}

// The result has at least one channel, while the loop runs over the source's own size, so a source
// without channels is not read at all.
AudioBuffer<double> to_double(const AudioBuffer<float>& audio) {
  AudioBuffer<double> out(std::max<std::size_t>(audio.channels(), 1), audio.frames());
  const std::size_t n = audio.channels() * audio.frames();
  for (std::size_t i = 0; i < n; ++i) out.data()[i] = audio.data()[i];
  return out;
}

// The numbers describe the rendered audio, not the source: a trim changes the frame count, and the
// response headers are filled from here.
struct Rendered {
  std::string wav;
  int channels = 0;
  int sample_rate = 0;
  std::size_t frames = 0;
};

// Trims first, then fades the loop, then runs the effects, so the rack hears the finished loop and
// the loop points need shifting only once.
Rendered render_processed(const std::string& source, const std::string& subtype, const AudioRequest& r,
                          const AudioDecisions& d, bool use_fx, AudioFxRack& rack) {
  auto [audio, sr] = model::load_audio_as_channel_first(source);
  const auto n = static_cast<std::int64_t>(audio.frames());
  // The end is clamped from the start upwards, so a reversed pair gives an empty span and not a
  // negative one. For 1000 frames, 800 to 200 becomes 800..800. Without a start, t_start is 0 and
  // the shift of the loop points below changes nothing.
  const std::int64_t t_start = r.start ? std::clamp<std::int64_t>(*r.start, 0, n) : 0;
  const std::int64_t t_end = r.end ? std::clamp<std::int64_t>(*r.end, t_start, n) : n;
  if (d.has_trim) audio = span_of(audio, static_cast<std::size_t>(t_start), static_cast<std::size_t>(t_end));

  if (d.has_loop && d.has_xfade) {
    const auto m = static_cast<std::int64_t>(audio.frames());
    // Loop points arrive as positions in the whole file and must be moved into the trimmed buffer:
    // with a trim from 1000, a loop of 1500..3000 becomes 500..2000. The two lines after these
    // hold both points to the buffer's length.
    std::int64_t rel_start = std::max<std::int64_t>(0, *r.loop_start - t_start);
    std::int64_t rel_end = std::max<std::int64_t>(rel_start, *r.loop_end - t_start);
    rel_start = std::min(m, rel_start);
    rel_end = std::min(m, rel_end);
    analysis::LoopCrossfadeOptions o;
    // The optionals can be dereferenced because decide_audio_request sets has_xfade only when the
    // value of the chosen source is present and above zero. A new source needs that same
    // guarantee.
    if (d.xfade_source == "samples") o.xfade_len = static_cast<double>(*r.loop_crossfade_samples);
    else if (d.xfade_source == "milliseconds") o.xfade_ms = *r.loop_crossfade_ms;
    else o.xfade_pct = *r.loop_crossfade;
    o.style.sample_rate = sr;
    o.style.smooth_envelope = true;
    o.style.curve_type = r.crossfade_type && !r.crossfade_type->empty() ? *r.crossfade_type
                                                                        : std::string("Equal Power");
    o.style.curve_amount = r.curve_amount.value_or(1.0);
    // The filter runs only when a cutoff below 20000 was sent; an absent one and one of exactly
    // 20000 both leave it off.
    o.style.filter_active = r.filter_frequency && *r.filter_frequency < 20000.0;
    o.style.filter_frequency = r.filter_frequency.value_or(20000.0);
    audio = to_double(to_channel_first(analysis::apply_loop_crossfade(
        to_frames_channels(audio), static_cast<double>(rel_start), static_cast<double>(rel_end), o)));
  }
  // The rack works on 32-bit floats; a span alone keeps the decoded values.
  if (use_fx) audio = to_double(rack.process(converted<float>(audio), sr, r.fx_group_id));

  Rendered out;
  out.channels = static_cast<int>(std::max<std::size_t>(audio.channels(), 1));
  out.sample_rate = sr;
  out.frames = audio.frames();
  // Channels and rate are those of the processed audio, while the subtype name is the source's, so
  // a 24-bit WAV is answered in 24 bits if the format check allows it.
  out.wav = model::encode_audio_as(audio, sr, "WAV", wav_subtype_for(subtype, out.channels, sr));
  return out;
}

// Percent-encodes every byte but ASCII letters, digits, "_.-~" and "/\:".
std::string encode_rendered_path(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("_.-~/\\:", c)) {
      // strchr also matches the terminating zero of its list, so a zero byte gets past the test
      // above; this check sends it on to be written as %00.
      if (c != 0) {
        out += static_cast<char>(c);
        continue;
      }
    }
    // Two hex digits per byte, high half first: a space becomes %20, and a two-byte UTF-8 letter
    // becomes two such groups.
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

// Only the path is required. Everything else stays unset when absent, apart from apply_fx, which
// becomes false, and the defaults for the curve and filter are chosen later in render_processed.
AudioRequest AudioRequest::from_json(const Json& q) {
  AudioRequest r;
  r.path = q.at("path").get<std::string>();
  r.start = opt<std::int64_t>(q, "start");
  r.end = opt<std::int64_t>(q, "end");
  r.loop_start = opt<std::int64_t>(q, "loop_start");
  r.loop_end = opt<std::int64_t>(q, "loop_end");
  r.loop_crossfade_samples = opt<std::int64_t>(q, "loop_crossfade_samples");
  r.loop_crossfade = opt<double>(q, "loop_crossfade");
  r.loop_crossfade_ms = opt<double>(q, "loop_crossfade_ms");
  if (find_key(q, "crossfade_type") != nullptr) r.crossfade_type = opt<std::string>(q, "crossfade_type");
  r.loop_mode = opt<std::string>(q, "loop_mode");
  r.apply_fx = opt<bool>(q, "apply_fx").value_or(false);
  r.fx_group_id = opt<std::string>(q, "fx_group_id");
  if (find_key(q, "curve_amount") != nullptr) r.curve_amount = opt<double>(q, "curve_amount");
  if (find_key(q, "filter_frequency") != nullptr) r.filter_frequency = opt<double>(q, "filter_frequency");
  r.loop_processed = opt<bool>(q, "loop_processed");
  return r;
}

// The first crossfade field present wins, in the order samples, milliseconds, percent, even when
// its value is 0: samples 0 with 20 milliseconds means no crossfade, not one of 20 ms.
AudioDecisions decide_audio_request(const AudioRequest& r) {
  AudioDecisions d;
  d.has_loop = r.loop_start && r.loop_end && loop_mode_loops(r.loop_mode);
  if (r.loop_crossfade_samples) {
    d.xfade_source = "samples";
    d.has_xfade = *r.loop_crossfade_samples > 0;
  } else if (r.loop_crossfade_ms) {
    d.xfade_source = "milliseconds";
    d.has_xfade = *r.loop_crossfade_ms > 0;
  } else {
    d.xfade_source = "percent";
    d.has_xfade = r.loop_crossfade && *r.loop_crossfade > 0;
  }
  // Must follow the choice above, because it overrides it: a loop marked as already processed gets
  // no further fade, whatever lengths were sent.
  if (r.loop_processed.value_or(false)) d.has_xfade = false;
  // Presence counts, not effect: a start of 0 alone is a trim, so the answer is rendered and the
  // file is not sent as it is.
  d.has_trim = r.start.has_value() || r.end.has_value();
  return d;
}

void set_audio_fx_rack_provider(std::function<AudioFxRack&()> provider) {
  std::lock_guard lock(g_rack_mutex);
  g_rack_provider = std::move(provider);
}

// The provider is copied under the lock and called after it is released, so a slow provider does
// not block other requests, and one that calls set_audio_fx_rack_provider does not deadlock. With
// no provider set, a single static rack is returned, which keeps the reference valid after the
// call.
AudioFxRack& audio_fx_rack() {
  std::function<AudioFxRack&()> provider;
  {
    std::lock_guard lock(g_rack_mutex);
    provider = g_rack_provider;
  }
  if (provider) return provider();
  static AudioFxRack none;
  return none;
}

// Judges by the leading bytes, not by the file extension, and answers audio/wav when nothing
// matches.
std::string audio_media_type(const std::string& path) {
  const std::string head = read_head(path, 12);
  // compare throws when the position lies past the end of the string, so every test at an offset
  // above 0 needs a size check before it.
  auto at = [&head](std::size_t pos, std::string_view magic) { return head.compare(pos, magic.size(), magic) == 0; };
  if (head.size() >= 12 && (at(0, "RIFF") || at(0, "RF64") || at(0, "BW64")) && at(8, "WAVE")) return "audio/wav";
  if (at(0, "fLaC")) return "audio/flac";
  if (at(0, "OggS")) return "audio/ogg";
  if (head.size() >= 12 && at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"))) return "audio/aiff";
  if (head.size() >= 8 && at(4, "ftyp")) return "audio/mp4";
  // Without an ID3 tag, an MPEG frame starts with eleven set bits: 0xFF, then a byte whose top
  // three bits are set. For 0xFB, masking with 0xE0 leaves 0xE0, so it matches.
  if (at(0, "ID3") || (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
                       (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0))
    return "audio/mpeg";
  return "audio/wav";
}

// The requested path is resolved and checked before anything is opened or converted, and every
// later step works on the resolved path or its playable copy, not on the text of the request.
http::Response serve_audio_file(const AudioRequest& r) {
  const std::string real = app::safe_resolve_path(r.path);
  app::require_openable_file(real);
  const auto [playable, converted] = model::playable_audio_path(real);
  const std::string source = playable.value_or(real);
  if (converted) app::keep_place(app::parent_folder(source), app::PlaceOrigin::Made);

  model::SoundFileInfo info;
  try {
    info = model::sound_file_info(source);
  } catch (const std::exception& e) {
    // A file that is no audio, or cannot be read, is the request's.
    throw http::HttpError(qm::file_fault(e) ? 400 : 500, "Cannot read audio file metadata.");
  }
  const AudioDecisions d = decide_audio_request(r);
  AudioFxRack& rack = audio_fx_rack();
  // Asking for effects is not enough: without any for this group the request can still be answered
  // with the untouched file.
  const bool use_fx = r.apply_fx && rack.has_fx(r.fx_group_id);
  fx_audit_line(source, r, use_fx, rack);

  // Nothing to change means the file is sent without decoding. A loop without a crossfade belongs
  // here too, since it alters no samples.
  if (!(d.has_loop && d.has_xfade) && !d.has_trim && !use_fx) {
    return http::Response::send_file(source, audio_media_type(source),
                                     {{"X-Audio-Channels", std::to_string(info.channels)},
                                      {"X-Audio-Sample-Rate", std::to_string(info.sample_rate)},
                                      {"X-Audio-Frame-Count", std::to_string(info.frames)},
                                      {"X-Audio-Converted", converted ? "1" : "0"}});
  }

  Rendered rendered;
  std::optional<std::string> cached;
  try {
    // Rendering and caching share this try block, so an exception from either fails the request;
    // the unprocessed file is not sent in its place.
    rendered = render_processed(source, info.subtype, r, d, use_fx, rack);
    // A render that is only trimmed is not cached, so its response has no X-Audio-Rendered-Path
    // header.
    if (use_fx || (d.has_loop && d.has_xfade))
      cached = store_render_in_cache(
          source, r, use_fx, [&rack] { return rack.to_persist(); }, rack.editor_generation(), rendered.wav);
  } catch (const std::exception& e) {
    log_line("AUDIO", "preview render of " + source + " failed: " + error_type_name(e) + ": " + e.what(),
             LogStream::Err);
    throw http::HttpError(500,
                          std::string("Loop preview crossfade failed — raw audio playback was blocked: ") + e.what());
  }
  // The bytes are moved out here, so the cache has to be given them first. The headers below use
  // the separate number fields, which the move leaves intact.
  http::Response res = http::Response::bytes(std::move(rendered.wav), "audio/wav");
  res.set_header("X-Audio-Channels", std::to_string(rendered.channels));
  res.set_header("X-Audio-Sample-Rate", std::to_string(rendered.sample_rate));
  res.set_header("X-Audio-Frame-Count", std::to_string(rendered.frames));
  // The path names the cache file beside the audio; one past what a proxy
  // takes in a header (a data folder deep enough) is left out, never sent
  // to drop the connection.
  if (cached) {
    // The limit is tested on the encoded text, because each escaped byte grows to three characters
    // and a short path can still become too long.
    std::string named = encode_rendered_path(*cached);
    if (named.size() <= RENDERED_PATH_HEADER_BYTES) res.set_header("X-Audio-Rendered-Path", std::move(named));
  }
  return res;
}

// Safe to call repeatedly in the sense that call_once binds the handler a single time, even when
// threads race to install it.
void install_audio_serving_route() {
  static std::once_flag once;
  std::call_once(once, [] {
    app::bind_route_handler("serve_audio_file", [](const Json& query, http::Request&) {
      return serve_audio_file(AudioRequest::from_json(query));
    });
  });
}

}  // namespace qm::api
