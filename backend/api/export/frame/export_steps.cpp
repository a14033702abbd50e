#include "api/export/frame/export_steps.hpp"

#include <fcntl.h>
#include <sndfile.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "analysis/loop_crossfade.hpp"
#include "api/export/frame/export_sources.hpp"
#include "app/storage/export_progress.hpp"
#include "http/http_core.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/dither.hpp"
#include "model/record_fields.hpp"
#include "model/sf2_region.hpp"
#include "model/span_writer.hpp"
#include "app/storage/write_gate.hpp"

namespace qm::api {

namespace {

// ---------------------------------------------------------------------------
// Sound-file output

// How the packed samples reach libsndfile: unchanged floats, or full-scale
// 16- or 32-bit words.
int container_code(const fs::path& path, std::optional<std::string_view> format) {
  if (format && !format->empty()) {
    auto code = model::sndfile_format_code(*format);
    if (!code) throw qm::ValueError("Unknown format: " + qm::quoted(std::string(*format)));
    return *code;
  }
  const std::string ext = path.extension().string();
  auto code = model::sndfile_format_code(ext.empty() ? std::string_view{} : std::string_view(ext).substr(1));
  if (!code)
    throw qm::ValueError("No format specified and unable to get format from file extension: " +
                         qm::quoted(path.string()));
  return *code;
}

}  // namespace

namespace {

// The file's format for libsndfile, checked before anything is opened.
SF_INFO packed_info(const PackedAudio& audio, std::optional<std::string_view> subtype, const fs::path& path,
                    std::optional<std::string_view> format, const std::string& name) {
  SF_INFO info{};
  info.samplerate = audio.rate;
  info.channels = audio.channels;
  int sub = SF_FORMAT_PCM_16;  // what WAV and AIFF hold when no subtype is named
  if (subtype) {
    auto code = model::sndfile_subtype_code(*subtype);
    if (!code) throw qm::ValueError("Invalid subtype: " + qm::quoted(std::string(*subtype)));
    sub = *code;
  }
  info.format = container_code(path, format) | sub;
  if (!sf_format_check(&info)) {
    throw qm::ValueError("Invalid combination of format, subtype and endian for " + qm::quoted(name));
  }
  return info;
}

// Writes the packed samples to a file libsndfile has just opened, and
// closes it.
void write_packed_frames(SNDFILE* file, int format, const PackedAudio& audio, const std::string& name) {
  // Out-of-range floats bound for integer storage are clipped, never
  // wrapped; a float file holds them as they are.
  const int sub = format & SF_FORMAT_SUBMASK;
  if (sub != SF_FORMAT_FLOAT && sub != SF_FORMAT_DOUBLE) sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  sf_count_t done = 0;
  if (!audio.words16.empty()) {
    done = sf_writef_short(file, audio.words16.data(), audio.frames);
  } else if (!audio.words32.empty()) {
    done = sf_writef_int(file, audio.words32.data(), audio.frames);
  } else if (audio.frames > 0) {
    done = sf_writef_double(file, audio.floats.data(), audio.frames);
  }
  const std::string err = sf_strerror(file);
  sf_close(file);
  if (done != audio.frames) throw qm::OSError("Error writing " + qm::quoted(name) + ": " + err);
}

}  // namespace

void write_packed_audio(const fs::path& path, const PackedAudio& audio, std::optional<std::string_view> subtype,
                        std::optional<std::string_view> format) {
  SF_INFO info = packed_info(audio, subtype, path, format, path.string());
  const int fd = app::open_for_writing(path.string(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) qm::throw_os_error(errno, path.string());
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (file == nullptr) throw qm::OSError("Error opening " + qm::quoted(path.string()) + ": " + sf_strerror(nullptr));
  write_packed_frames(file, info.format, audio, path.string());
}

void encode_packed_audio(model::MemorySoundFile& out, const PackedAudio& audio, std::optional<std::string_view> subtype,
                         std::string_view format) {
  SF_INFO info = packed_info(audio, subtype, "<memory>", format, "<memory>");
  SNDFILE* file = out.open_for_write(info);
  if (file == nullptr) throw qm::OSError(std::string("Error opening an in-memory file: ") + sf_strerror(nullptr));
  write_packed_frames(file, info.format, audio, "<memory>");
}

std::optional<FileImage> encode_file_image(std::string buffer, const PackedAudio& audio, std::string_view subtype,
                                           std::string_view format, const Json& root_note,
                                           const model::WavSamplerOptions* tags) {
  model::MemorySoundFile file;
  file.bytes = std::move(buffer);
  try {
    encode_packed_audio(file, audio, subtype, format);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  FileImage image;
  image.bytes = std::move(file.bytes);
  if (tags != nullptr) image.tagged = model::append_wav_sampler_metadata_to_image(image.bytes, root_note, *tags);
  return image;
}

namespace {

std::pair<std::size_t, int> frames_and_channels(const model::SampleArray<double>& frames) {
  if (frames.rank() == 1) return {frames.shape[0], 1};
  if (frames.rank() == 2) return {frames.shape[0], static_cast<int>(frames.shape[1])};
  throw qm::ValueError("expected 1-D or (frames, channels) audio, got shape " + model::shape_text(frames.shape));
}

}  // namespace

namespace {

bool holds_overs(std::optional<std::string_view> subtype) {
  const std::string name = subtype ? qm::to_upper(std::string(*subtype)) : std::string();
  return name == "FLOAT" || name == "DOUBLE";
}

// Samples beyond full scale, which integer storage clips.
std::int64_t count_overs(std::span<const double> samples) {
  std::int64_t overs = 0;
  for (const double v : samples) overs += (v > 1.0 || v < -1.0) ? 1 : 0;
  return overs;
}

}  // namespace

Json write_wav_dithered(const fs::path& path, const model::SampleArray<double>& frames, double sample_rate,
                        std::optional<std::string_view> subtype, const Json& regions, bool one_shot,
                        std::optional<std::string_view> format) {
  const PackedAudio packed = pack_wav_dithered(frames, sample_rate, subtype, regions, one_shot);
  write_packed_audio(path, packed, subtype, format);
  return packed.report;
}

PackedAudio pack_wav_dithered(const model::SampleArray<double>& frames, double sample_rate,
                              std::optional<std::string_view> subtype, const Json& regions, bool one_shot) {
  auto [frame_count, channels] = frames_and_channels(frames);
  PackedAudio packed;
  pack_wav_dithered_into(packed, frames.data, static_cast<std::size_t>(channels), frames.rank() == 1, sample_rate,
                         subtype, regions, one_shot);
  return packed;
}

void pack_wav_dithered_into(PackedAudio& packed, std::span<const double> samples, std::size_t channels,
                            bool one_dimensional, double sample_rate, std::optional<std::string_view> subtype,
                            const Json& regions, bool one_shot) {
  const std::size_t frame_count = channels == 0 ? 0 : samples.size() / channels;
  const int rate = static_cast<int>(std::trunc(sample_rate));
  packed.rate = rate;
  packed.channels = static_cast<int>(channels);
  packed.frames = static_cast<sf_count_t>(frame_count);
  packed.report = nullptr;
  packed.floats.clear();
  packed.words16.clear();
  packed.words32.clear();
  packed.clipped = 0;
  const auto bits = model::subtype_bits(subtype);
  if (!bits) {
    packed.floats.assign(samples.begin(), samples.end());
    // A coded subtype (mu-law, ADPCM...) is integer storage too: only a
    // float file holds what lies beyond full scale.
    if (!holds_overs(subtype)) packed.clipped = count_overs(samples);
    return;
  }
  packed.clipped = count_overs(samples);
  const double full = std::ldexp(1.0, *bits - 1);
  const std::size_t count = samples.size();
  const int scale16 = *bits <= 16 ? 1 << (16 - *bits) : 0;
  const std::int64_t scale32 = *bits > 16 ? std::int64_t{1} << (32 - *bits) : 0;
  // The words of a grid value g (an integer in double precision, clipped to
  // the depth's range, never wrapped).
  auto store = [&](std::size_t i, double g) {
    if (*bits <= 16) packed.words16[i] = static_cast<short>(g * scale16);
    else packed.words32[i] = static_cast<int>(static_cast<std::int64_t>(g) * scale32);
  };
  if (*bits <= 16) packed.words16.resize(count);
  else packed.words32.resize(count);
  // One pass checks that every sample is finite and, while the scaled audio
  // lies on the target grid, already stores its words: audio on the grid is
  // only clipped, never dithered. Every double from 2^52 on is a whole
  // number, and below it a whole number survives the round trip through a
  // 64-bit integer: the same test as g == trunc(g), without the call.
  bool grid_ok = true;
  for (std::size_t i = 0; i < count; ++i) {
    const double v = samples[i];
    if (!std::isfinite(v)) throw qm::ValueError("the audio contains NaN or Inf");
    if (!grid_ok) continue;
    const double g = v * full;
    if (std::isfinite(g) && (std::fabs(g) >= 0x1p52 || g == static_cast<double>(static_cast<std::int64_t>(g)))) {
      store(i, std::clamp(g, -full, full - 1.0));
    } else {
      grid_ok = false;
    }
  }
  if (grid_ok) return;
  // The integer grid values of the dithered paths.
  std::vector<double> grid;
  if (*bits == 16) {
    std::pair<int, int> shift{0, 0};
    if (regions.is_array() && !regions.empty()) shift = model::wave_transposition(regions, one_shot);
    model::Int16Result reduced =
        one_dimensional ? model::reduce_to_int16(model::sample_array_1d(samples), rate, shift.first, shift.second)
                        : model::reduce_to_int16(AudioBuffer<double>::from_interleaved(samples, channels), rate,
                                                 shift.first, shift.second);
    const AudioBuffer<std::int16_t> values = reduced.to_buffer();
    const std::vector<std::int16_t> inter = values.interleaved();
    grid.assign(inter.begin(), inter.end());
    packed.report = reduced.report;
  } else {
    grid = model::quantize_to_int(samples, *bits, true, model::dither_seed(samples, rate));
  }
  for (std::size_t i = 0; i < count; ++i) store(i, grid[i]);
}

std::optional<std::string> clipping_warning(const std::string& file_name, std::int64_t clipped,
                                            std::string_view subtype) {
  if (clipped == 0) return std::nullopt;
  return file_name + ": " + std::to_string(clipped) + " sample(s) above full scale clipped at " + std::string(subtype);
}

Json region_as_dict(const Json& region) {
  if (!region.is_object()) return Json::object();
  return region;
}

Json region_copy_with_room(const Json& region, std::size_t more) {
  Json copy = Json::object();
  if (!region.is_object()) return copy;
  auto& members = static_cast<Json::object_t::Container&>(copy.get_ref<Json::object_t&>());
  members.reserve(region.size() + more);
  for (auto it = region.begin(); it != region.end(); ++it) members.emplace_back(it.key(), it.value());
  return copy;
}

// ---------------------------------------------------------------------------
// Loop-crossfade bake

namespace {

std::optional<std::int64_t> whole_or_none(const Json& value) {
  if (value.is_null()) return std::nullopt;
  try {
    return qm::strict_int(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<double> real_or_none(const Json& value) {
  if (value.is_null()) return std::nullopt;
  try {
    return qm::strict_real(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const Json& field_or(const Json& region, std::string_view first, std::string_view second) {
  const Json& value = model::entry(region, first);
  return value.is_null() ? model::entry(region, second) : value;
}

struct CrossfadeLength {
  std::optional<std::int64_t> frames;
  std::optional<double> ms;
  double percent = 0.0;

  bool wanted() const {
    if (frames) return *frames > 0;
    if (ms) return *ms > 0.0;
    return percent > 0.0;
  }
};

CrossfadeLength crossfade_length(const Json& region) {
  CrossfadeLength length;
  length.frames = whole_or_none(field_or(region, "loopCrossfadeSamples", "loop_crossfade_samples"));
  length.ms = real_or_none(model::entry(region, "loop_crossfade_ms"));
  const Json& pct = model::entry(region, "loop_crossfade");
  length.percent = qm::truthy(pct) ? real_or_none(pct).value_or(0.0) : 0.0;
  return length;
}

fs::path render_crossfade(const Json& region, const fs::path& source, std::size_t region_index,
                          const fs::path& bake_dir, const CrossfadeLength& length, const LoopBakeOptions& options) {
  const fs::path folder = bake_dir / "Samples_xfade";
  fs::create_directories(folder);
  const fs::path baked = folder / (source.stem().string() + "_" + std::to_string(region_index + 1) + "_xf.wav");
  auto [audio, rate] = model::load_audio_as_channel_first(source);

  analysis::LoopCrossfadeOptions xf;
  if (length.frames) {
    xf.xfade_len = static_cast<double>(*length.frames);
  } else if (length.ms) {
    xf.xfade_ms = *length.ms;
  } else {
    xf.xfade_pct = length.percent;
  }
  xf.style.sample_rate = rate;
  const Json& curve = model::entry(region, "loop_crossfade_type");
  xf.style.curve_type = qm::truthy(curve) ? qm::value_text(curve) : std::string(analysis::CROSSFADE_DEFAULT_CURVE);
  const Json& amount = field_or(region, "loopCrossfadeCurveAmount", "loop_crossfade_curve_amount");
  xf.style.curve_amount = amount.is_null() ? 1.0 : qm::strict_real(amount);
  const Json& freq = field_or(region, "loopCrossfadeFilterFrequency", "loop_crossfade_filter_frequency");
  const double filter_hz = freq.is_null() ? analysis::CROSSFADE_DEFAULT_FILTER_HZ : qm::strict_real(freq);
  xf.style.filter_frequency = filter_hz;
  xf.style.filter_active = filter_hz < analysis::CROSSFADE_DEFAULT_FILTER_HZ;
  xf.style.smooth_envelope = true;

  const std::vector<double> inter = audio.interleaved();
  std::vector<float> samples(inter.begin(), inter.end());
  auto fc = analysis::FramesChannels::owned(std::move(samples), audio.frames(), audio.channels());
  const double loop_start = static_cast<double>(qm::strict_int(model::entry(region, "loop_start")));
  const double loop_end = static_cast<double>(qm::strict_int(model::entry(region, "loop_end")));
  const analysis::FramesChannels blended = analysis::apply_loop_crossfade(fc, loop_start, loop_end, xf);

  model::SampleArray<double> out;
  out.shape = audio.channels() == 1 ? std::vector<std::size_t>{blended.frames()}
                                    : std::vector<std::size_t>{blended.frames(), blended.channels()};
  out.data.assign(blended.data(), blended.data() + blended.size());

  const std::string source_subtype = model::sound_file_info(source).subtype;
  if (options.lossless) {
    write_wav_dithered(baked, out, rate, "FLOAT", Json::array());
    return baked;
  }
  const std::string upper = qm::to_upper(source_subtype);
  // The baked file is a WAV whatever held the source (an AIFF's signed
  // bytes, FLAC, Ogg, ALAC, a coded format): it takes the WAV sample format
  // rewrites take, never narrower than the source.
  std::string subtype = model::wav_storable_subtype(upper);
  if (options.float_subtype && (upper == "FLOAT" || upper == "DOUBLE")) subtype = *options.float_subtype;
  write_wav_dithered(baked, out, rate, subtype, Json::array({region_as_dict(region)}), options.one_shot);
  return baked;
}

}  // namespace

bool loop_crossfade_bake_wanted(const Json& region) {
  if (qm::truthy(model::entry(region, "loopProcessedFile"))) return false;
  if (!crossfade_length(region).wanted()) return false;
  // The bank writer's loop rule decides, so a crossfade is never baked into a
  // loop that the bank then does not play.
  return model::sf2_loop_active(region);
}

fs::path bake_loop_crossfade_if_needed(const Json& region, const fs::path& resolved_path, std::size_t region_index,
                                       const fs::path& bake_dir, const LoopBakeOptions& options) {
  if (!loop_crossfade_bake_wanted(region)) return resolved_path;
  try {
    return render_crossfade(region, resolved_path, region_index, bake_dir, crossfade_length(region), options);
  } catch (const std::exception& error) {
    qm::log_raw("[" + options.log_tag + "] crossfade bake failed for " + resolved_path.string() + ": " + error.what());
    throw http::HttpError(422, "Loop crossfade could not be baked for " + resolved_path.filename().string() + ": " +
                                   error.what());
  }
}

// ---------------------------------------------------------------------------
// Export of regions with baked loops

namespace {

std::string dropped_label(const Json& region, std::size_t index) {
  if (const Json* label = qm::first_truthy(region, {"waveName", "sample", "absolute_path"})) {
    return qm::value_text(*label);
  }
  return "region " + std::to_string(index + 1);
}

// The progress ends on the region count however the walk ends.
struct FinalTick {
  std::size_t total;
  std::string label;
  ~FinalTick() { app::export_progress::tick(static_cast<std::int64_t>(total), label); }
};

// What the walk may add to a region: its source, the file to export, the
// loop's mark, and the pitch of a key-tracking fold. A region the request
// bound has room for what the walk adds to one sent with its file.
constexpr std::size_t BAKED_LOOP_FIELDS = 5;

}  // namespace

Json export_regions_with_baked_loops(const Json& payload_regions, const fs::path& tmp_dir,
                                     const BakedLoopExportOptions& options, std::vector<std::string>* dropped) {
  Json copies = Json::array();
  if (payload_regions.is_array()) {
    copies.get_ref<Json::array_t&>().reserve(payload_regions.size());
    for (const Json& region : payload_regions) copies.push_back(region_copy_with_room(region, BAKED_LOOP_FIELDS));
  }
  return export_regions_with_baked_loops(std::move(copies), tmp_dir, options, dropped);
}

Json export_regions_with_baked_loops(Json&& regions, const fs::path& tmp_dir, const BakedLoopExportOptions& options,
                                     std::vector<std::string>* dropped) {
  if (!regions.is_array()) regions = Json::array();
  auto& list = regions.get_ref<Json::array_t&>();
  const std::size_t count = list.size();
  std::size_t kept_count = 0;
  app::export_progress::tick(0, options.log_tag);
  FinalTick final_tick{count, options.log_tag};
  for (std::size_t i = 0; i < count; ++i) {
    app::export_progress::raise_if_cancelled();
    app::export_progress::tick(static_cast<std::int64_t>(i));
    // A region sent as no record answers as an empty one.
    Json& region = list[i];
    if (!region.is_object()) region = Json::object();
    const std::optional<fs::path> source =
        find_region_source(region, {"absolute_path", "filePath", "samplePath", "sample"}, options.base_dir, tmp_dir);
    if (!source) {
      if (dropped != nullptr) dropped->push_back(dropped_label(region, i));
      continue;
    }
    LoopBakeOptions bake{options.log_tag, options.lossless, false, options.float_subtype};
    // Asked of the record before anything is added to it.
    const fs::path baked = bake_loop_crossfade_if_needed(region, *source, i, tmp_dir, bake);
    // A record without room for what is added gets room for all the steps
    // may add, so that no record doubles its members to take one more.
    const bool names_source = options.names_sources && (!options.names_baked_sources_only || baked != *source);
    const std::size_t adds = (!names_source || region.contains("export_source_path") ? 0 : 1) +
                             (region.contains("absolute_path") ? 0 : 1) +
                             (baked != *source && !region.contains("loopProcessedFile") ? 1 : 0);
    auto& members = static_cast<Json::object_t::Container&>(region.get_ref<Json::object_t&>());
    if (members.capacity() < members.size() + adds) members.reserve(members.size() + BAKED_LOOP_FIELDS);
    if (names_source && !qm::truthy(model::entry(region, "export_source_path")))
      region["export_source_path"] = source->string();
    // A file exported as it lies keeps the path text its record holds: made
    // again, it was one more text for each of a bank's thousands of records.
    const Json* path = qm::find_key(region, "absolute_path");
    if (path == nullptr || !path->is_string() || path->get_ref<const std::string&>() != baked.native())
      region["absolute_path"] = baked.string();
    if (baked != *source) region["loopProcessedFile"] = true;
    // The kept records close up over the left-out ones, in their order.
    if (kept_count != i) list[kept_count] = std::move(region);
    ++kept_count;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept_count), list.end());
  return std::move(regions);
}

// ---------------------------------------------------------------------------
// Discard of a partial export

void discard_partial_hardware_export(const std::vector<fs::path>* written, const std::optional<fs::path>& samples_dir,
                                     bool dir_existed) {
  if (written != nullptr) {
    for (const fs::path& path : *written) {
      std::error_code ec;
      // A link to a regular file counts as one; the link itself goes.
      if (fs::is_regular_file(path, ec) && !ec) fs::remove(path, ec);
    }
  }
  if (!samples_dir || samples_dir->empty() || dir_existed) return;
  std::error_code ec;
  if (fs::is_directory(*samples_dir, ec) && !ec && fs::is_empty(*samples_dir, ec) && !ec) {
    fs::remove(*samples_dir, ec);
  }
}

}  // namespace qm::api
