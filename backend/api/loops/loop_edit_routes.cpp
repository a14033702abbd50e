#include "api/loops/loop_edit_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "analysis/loop_crossfade.hpp"
#include "analysis/loop_layout.hpp"
#include "analysis/loop_quality.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "app/storage/storage_paths.hpp"
#include "common/clip_meter.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "model/audio_convert.hpp"
#include "model/audio_io.hpp"
#include "model/full_scale_hold.hpp"
#include "model/sample_metadata.hpp"

namespace qm::api {

namespace fs = std::filesystem;

namespace {

std::string six(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", x);
  return buf;
}

struct Levels {
  double peak = 0.0;
  double rms = 0.0;
};

Levels levels_of(const AudioBuffer<double>& audio) {
  Levels l;
  double sum = 0.0;
  const std::size_t n = audio.channels() * audio.frames();
  for (std::size_t i = 0; i < n; ++i) {
    const double v = audio.data()[i];
    l.peak = std::max(l.peak, std::fabs(v));
    sum += v * v;
  }
  l.rms = n > 0 ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
  return l;
}

// The first and last frame (inclusive) where `b` differs from `a` in any
// channel; first > last when none does.
struct ChangedFrames {
  std::int64_t first = 0;
  std::int64_t last = -1;
};

ChangedFrames changed_frames(const AudioBuffer<double>& a, const AudioBuffer<double>& b) {
  const auto frames = static_cast<std::int64_t>(std::min(a.frames(), b.frames()));
  const auto differs = [&](std::int64_t f) {
    for (std::size_t c = 0; c < a.channels(); ++c)
      if (a.at(c, static_cast<std::size_t>(f)) != b.at(c, static_cast<std::size_t>(f))) return true;
    return false;
  };
  ChangedFrames out;
  std::int64_t first = 0;
  while (first < frames && !differs(first)) ++first;
  if (first == frames) return out;
  std::int64_t last = frames - 1;
  while (last > first && !differs(last)) --last;
  return {first, last};
}

double peak_outside(const AudioBuffer<double>& audio, const ChangedFrames& changed) {
  double peak = 0.0;
  for (std::size_t c = 0; c < audio.channels(); ++c) {
    const auto row = audio.channel(c);
    for (std::size_t f = 0; f < row.size(); ++f) {
      const auto frame = static_cast<std::int64_t>(f);
      if (frame < changed.first || frame > changed.last) peak = std::max(peak, std::fabs(row[f]));
    }
  }
  return peak;
}

// Lowers the frames `changed` spans so that none goes past 0.999, by a gain
// that moves smoothly from frame to frame: the gain each frame needs, its
// least over a few milliseconds around, averaged over as many. Each frame's
// gain is an average of values none above what it needs itself, so no
// frame is left above the ceiling, and a gain that only dips well inside
// the span leaves its edges joined to the untouched frames. Answers the
// deepest gain applied.
double limit_frames(AudioBuffer<double>& audio, const ChangedFrames& changed, int sr) {
  const std::int64_t n = changed.last - changed.first + 1;
  if (n <= 0) return 1.0;
  std::vector<double> need(static_cast<std::size_t>(n), 1.0);
  for (std::int64_t i = 0; i < n; ++i) {
    double peak = 0.0;
    for (std::size_t c = 0; c < audio.channels(); ++c)
      peak = std::max(peak, std::fabs(audio.at(c, static_cast<std::size_t>(changed.first + i))));
    if (peak > 0.999) need[static_cast<std::size_t>(i)] = 0.999 / peak;
  }
  const std::int64_t radius =
      std::max<std::int64_t>(1, std::min<std::int64_t>(n / 8, static_cast<std::int64_t>(sr * 0.005)));
  const auto window = [&](std::int64_t i) {
    return std::pair{std::max<std::int64_t>(0, i - radius), std::min<std::int64_t>(n - 1, i + radius)};
  };
  std::vector<double> floor_of(static_cast<std::size_t>(n), 1.0);
  for (std::int64_t i = 0; i < n; ++i) {
    const auto [lo, hi] = window(i);
    floor_of[static_cast<std::size_t>(i)] = *std::min_element(need.begin() + lo, need.begin() + hi + 1);
  }
  double deepest = 1.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const auto [lo, hi] = window(i);
    double sum = 0.0;
    for (std::int64_t j = lo; j <= hi; ++j) sum += floor_of[static_cast<std::size_t>(j)];
    // The average over a window cut by the span's edge still holds only
    // values at or below this frame's own need.
    const double gain = std::min(need[static_cast<std::size_t>(i)], sum / static_cast<double>(hi - lo + 1));
    deepest = std::min(deepest, gain);
    for (std::size_t c = 0; c < audio.channels(); ++c) audio.at(c, static_cast<std::size_t>(changed.first + i)) *= gain;
  }
  return deepest;
}

bool has_nan(const AudioBuffer<double>& audio) {
  const double* p = audio.data();
  return std::any_of(p, p + audio.channels() * audio.frames(), [](double v) { return std::isnan(v); });
}

std::int64_t nonfinite_in(const AudioBuffer<double>& audio) {
  const double* p = audio.data();
  return std::count_if(p, p + audio.channels() * audio.frames(), [](double v) { return !std::isfinite(v); });
}

// Channel-first doubles as the engine's frames-by-channels floats.
analysis::FramesChannels frames_channels(const AudioBuffer<double>& audio) {
  analysis::FramesChannels fc(audio.frames(), audio.channels());
  float* out = fc.mutable_data();
  for (std::size_t c = 0; c < audio.channels(); ++c)
    for (std::size_t f = 0; f < audio.frames(); ++f)
      out[f * audio.channels() + c] = static_cast<float>(audio.data()[c * audio.frames() + f]);
  return fc;
}

AudioBuffer<double> channel_first(const analysis::FramesChannels& fc) {
  AudioBuffer<double> out(fc.channels(), fc.frames());
  for (std::size_t c = 0; c < fc.channels(); ++c)
    for (std::size_t f = 0; f < fc.frames(); ++f) out.data()[c * fc.frames() + f] = fc(f, c);
  return out;
}

analysis::CrossfadeStyle style_of(const ApplyXfadeRequest& r, int sr) {
  analysis::CrossfadeStyle s;
  s.sample_rate = sr;
  s.curve_type = r.curve_type;
  s.curve_amount = r.curve_amount;
  s.filter_active = r.filter_frequency < 20000.0;
  s.filter_frequency = r.filter_frequency;
  return s;
}

struct XfadeLength {
  std::int64_t frames = 0;
  std::string source;
};

// The length by the first rule that applies; nullopt when the automatic
// length adds no crossfade.
std::optional<XfadeLength> settle_length(const ApplyXfadeRequest& r, const analysis::FramesChannels& fc, int sr,
                                         std::int64_t loop_len, std::vector<std::string>& warnings) {
  if (r.xfade_samples) {
    if (*r.xfade_samples <= 1) throw http::HttpError(400, "Crossfade sample count is too short.");
    return XfadeLength{*r.xfade_samples, "samples"};
  }
  if (r.auto_xfade) {
    analysis::AdaptiveXfadeOptions o;
    o.style = style_of(r, sr);
    o.max_xfade_ms = 500.0;
    o.min_xfade_ms = 5.0;
    const std::int64_t frames = analysis::choose_adaptive_xfade_samples(fc, static_cast<double>(r.loop_start),
                                                                        static_cast<double>(r.loop_end), o);
    if (frames <= 0) return std::nullopt;
    return XfadeLength{frames, "auto"};
  }
  const double loop_len_ms = static_cast<double>(loop_len) / sr * 1000.0;
  double ms = r.xfade_ms.value_or(50.0);
  // A length below nothing, or longer than the whole sample, is no length
  // to shorten in silence; one that only outgrows the loop is fitted to it
  // below, and said.
  const double file_ms = static_cast<double>(fc.frames()) / sr * 1000.0;
  if (!(ms >= 0.0 && ms <= file_ms))
    throw FieldValueError("xfade_ms", "xfade_ms " + value_text(Json(ms)) + " must be between 0 and " +
                                          fixed_trimmed(file_ms, 1) + " ms (the length of the sample).");
  const double max_allowed_ms = std::min(500.0, loop_len_ms / 2.0);
  if (ms < 2.0) ms = 2.0;
  if (ms > max_allowed_ms) {
    ms = max_allowed_ms;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", max_allowed_ms);
    warnings.push_back(std::string("Crossfade length clamped to ") + buf + " ms to fit within loop.");
  }
  std::int64_t frames = static_cast<std::int64_t>(std::trunc(ms / 1000.0 * sr));
  if (frames < 8) frames = r.loop_start >= 8 ? 8 : 0;
  return XfadeLength{frames, "milliseconds"};
}

// "<resolved path without extension>_loopxfade_<epoch ms><ext>", created
// exclusively; a name taken in the same millisecond gets "_2", "_3", ...
fs::path claim_new_path(const fs::path& source) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string ext = source.has_extension() ? source.extension().string() : ".wav";
  const std::string stem = source.stem().string() + "_loopxfade_" + std::to_string(ms);
  NumberedNames rule;
  rule.first_number = 2;
  rule.reserve = true;
  return numbered_unique_path(source.parent_path(), stem, ext, rule);
}

Json noop_reply() {
  Json o = Json::object();
  o["status"] = "noop";
  o["reason"] = "already-seamless";
  o["message"] = "The loop already joins without a click: Auto adds no crossfade.";
  return o;
}

// The source's sampler settings (root key, tune, loop kind) with the loop
// the crossfade was baked into; a source without any gets root 60 and a
// forward loop. A loop kind the source did not loop with becomes forward.
Json crossfaded_settings(const std::string& resolved, const ApplyXfadeRequest& r) {
  Json settings{{"pitch_keycenter", 60}, {"fine_tune", 0}, {"loop_mode", "loop_forward"}};
  try {
    if (const auto meta = model::read_sampler_record(resolved)) {
      settings["pitch_keycenter"] = meta->value("pitch_keycenter", Json(nullptr));
      settings["fine_tune"] = meta->value("fine_tune", Json(0));
      const Json& mode = meta->value("loop_mode", Json());
      if (mode.is_string() && mode != "loop_off" && mode != "no_loop") settings["loop_mode"] = mode;
      // The crossfade moves no frame: the file's other loops stay as they were.
      if (const Json* more = find_key(*meta, "more_loops")) settings["more_loops"] = *more;
      // An AIFF's markers and instrument fields stay too.
      for (const char* key : {"markers", "aiff_inst"})
        if (const Json* kept = find_key(*meta, key)) settings[key] = *kept;
    }
  } catch (const std::exception&) {
    // A damaged chunk reads as no settings.
  }
  settings["loop_start"] = r.loop_start;
  settings["loop_end"] = r.loop_end;
  return settings;
}

Json apply_xfade_steps(const ApplyXfadeRequest& r, const std::string& resolved) {
  for (const char* line :
       {"[LOOP ENDPOINT]", "endpoint=/api/loop/apply-xfade", "engine=loop_engine", "function=apply_loop_crossfade"})
    log_raw(line);
  // Not a structured binding: the writer's lambda below captures the rate.
  auto loaded = model::load_audio_as_channel_first(resolved);
  auto& audio = loaded.first;
  const auto sr = loaded.second;
  const auto num_samples = static_cast<std::int64_t>(audio.frames());
  if (r.loop_start < 0 || r.loop_end > num_samples || r.loop_start >= r.loop_end)
    throw http::HttpError(400, "Invalid loop range.");
  // A sample that is no number would come out of the crossfade as one of
  // its making: a NaN is refused as this route always refused it, an
  // infinity (written to a new file and answered 500 before) as every
  // rewrite refuses it.
  if (has_nan(audio)) throw http::HttpError(400, "Audio contains NaN samples.");
  if (const std::int64_t bad = nonfinite_in(audio); bad > 0)
    throw http::HttpError(422, nonfinite_refusal(fs::path(resolved).filename().string(), bad));
  const std::int64_t loop_len = r.loop_end - r.loop_start;
  if (loop_len <= 4) throw http::HttpError(400, "Loop length is too short to apply crossfade.");

  std::vector<std::string> warnings;
  const analysis::FramesChannels fc = frames_channels(audio);
  const std::optional<XfadeLength> settled = settle_length(r, fc, sr, loop_len, warnings);
  if (!settled) return noop_reply();
  std::int64_t frames = settled->frames;
  const std::int64_t max_allowed =
      std::min({static_cast<std::int64_t>(std::trunc(0.5 * sr)), loop_len / 2, r.loop_start});
  if (frames > max_allowed) {
    frames = std::max<std::int64_t>(0, max_allowed);
    warnings.push_back("Crossfade sample count was clamped to fit the loop and pre-loop source audio.");
  }
  const double xfade_ms = static_cast<double>(frames) / sr * 1000.0;
  if (frames <= 0 || frames >= loop_len) throw http::HttpError(400, "Crossfade length is not valid for this loop.");
  const std::int64_t xfade_start = r.loop_end - frames;
  if (xfade_start < r.loop_start || xfade_start >= r.loop_end)
    throw http::HttpError(400, "Crossfade overlaps the loop incorrectly.");

  const Levels before = levels_of(audio);
  analysis::LoopCrossfadeOptions o;
  o.xfade_len = static_cast<double>(frames);
  o.style = style_of(r, sr);
  o.style.smooth_envelope = true;
  AudioBuffer<double> faded = channel_first(
      analysis::apply_loop_crossfade(fc, static_cast<double>(r.loop_start), static_cast<double>(r.loop_end), o));
  // The crossfade is worked out in 32-bit floats: every sample it left as
  // it was takes back the source's own value, so a 64-bit (or 32-bit
  // integer) file keeps its precision outside the span.
  const bool same_shape = faded.channels() == audio.channels() && faded.frames() == audio.frames();
  for (std::size_t i = 0; same_shape && i < faded.channels() * faded.frames(); ++i)
    if (static_cast<float>(faded.data()[i]) == static_cast<float>(audio.data()[i])) faded.data()[i] = audio.data()[i];
  Levels after = levels_of(faded);
  const model::SoundFileInfo info = model::sound_file_info(resolved);
  // A float file holds what lies above full scale: only integer storage
  // would clip it.
  const bool float_file = info.subtype == "FLOAT" || info.subtype == "DOUBLE";
  const bool clipping = after.peak > 1.0 && !float_file;
  if (clipping) {
    const ChangedFrames changed = changed_frames(audio, faded);
    warnings.push_back("Crossfade peak was safely gain-limited to prevent clipping.");
    if (peak_outside(faded, changed) <= 1.0) {
      // Only what the crossfade wrote goes above full scale: it alone is
      // lowered, and every other frame stays as the source had it.
      const double deepest = limit_frames(faded, changed, sr);
      warnings.push_back(fmt::format("Only the crossfade (frames {} to {}) was lowered, by up to {:.2f} dB, to keep "
                                     "it below full scale; the rest of the file is unchanged.",
                                     xfade_start, r.loop_end - 1, -20.0 * std::log10(deepest)));
    } else {
      const double gain = 0.999 / (after.peak + 1e-9);
      for (std::size_t i = 0; i < faded.channels() * faded.frames(); ++i) faded.data()[i] *= gain;
      warnings.push_back(
          fmt::format("The whole file was scaled by {:.2f} dB to keep the crossfade's peak below full scale.",
                      20.0 * std::log10(gain)));
    }
    after = levels_of(faded);
  }
  if (has_nan(faded)) throw http::HttpError(400, "Crossfade produced invalid NaN samples.");
  if (const std::int64_t bad = nonfinite_in(faded); bad > 0)
    throw http::HttpError(422, nonfinite_refusal(fs::path(resolved).filename().string(), bad));

  const fs::path new_path = claim_new_path(resolved);
  bool smpl_updated = false;
  try {
    atomic_write_with(new_path, [&](const fs::path& tmp) {
      model::write_audio_as(tmp, faded, sr, info.format,
                            info.subtype.empty() ? std::nullopt : std::optional<std::string_view>(info.subtype));
    });
    // A WAV with the extensible format header is still a RIFF/WAVE file
    // (24-bit and multi-channel WAVs are written that way) and takes the
    // smpl chunk like any other.
    if (info.format == "WAV" || info.format == "WAVEX" || info.format == "AIFF")
      smpl_updated = model::write_sampler_record(new_path, info.format, crossfaded_settings(resolved, r));
    // The crossfade moves no frame: the source's text, broadcast and cue
    // chunks stay true of the new file.
    if (info.format == "WAV" || info.format == "WAVEX") {
      model::carry_wav_chunks(resolved, new_path, {"LIST", "bext", "iXML", "cue ", "inst"});
      if (smpl_updated) model::keep_smpl_details(resolved, new_path);
      model::keep_wav_extension(resolved, new_path);
    }
  } catch (...) {
    std::error_code ec;
    fs::remove(new_path, ec);
    throw;
  }

  // What the new file holds at full scale as DC is named as every rewrite
  // names it.
  if (const std::int64_t held = model::held_full_scale(faded, info.subtype); held > 0)
    warnings.push_back(held_full_scale_warning(new_path.filename().string(), held));

  std::string block = "[LOOP XFADE]";
  auto add = [&block](const std::string& line) { block += "\n" + line; };
  add("- original wav path: " + resolved);
  add("- processed wav path: " + new_path.string());
  add("- loop_start: " + std::to_string(r.loop_start));
  add("- loop_end: " + std::to_string(r.loop_end));
  add("- xfade_start: " + std::to_string(xfade_start));
  add("- xfade_len: " + std::to_string(frames));
  add("- xfade source: " + settled->source);
  add("- curve: " + r.curve_type + " (amount=" + value_text(Json(r.curve_amount)) + ")");
  add("- peak before/after: " + six(before.peak) + " / " + six(after.peak));
  add("- RMS before/after: " + six(before.rms) + " / " + six(after.rms));
  add(std::string("- clipping detected: ") + (clipping ? "true" : "false"));
  add(std::string("- smpl chunk updated: ") + (smpl_updated ? "true" : "false"));
  log_raw(block);

  Json reply = Json::object();
  reply["status"] = "success";
  reply["processed_path"] = new_path.string();
  reply["original_path"] = resolved;
  reply["loop_start"] = r.loop_start;
  reply["loop_end"] = r.loop_end;
  reply["xfade_ms"] = xfade_ms;
  reply["xfade_samples"] = frames;
  reply["crossfade_length"] = frames;
  reply["effective_xfade_ms"] = xfade_ms;
  reply["effective_xfade_samples"] = frames;
  reply["xfade_source"] = settled->source;
  reply["xfade_start"] = xfade_start;
  reply["warnings"] = warnings;
  reply["peak_before"] = before.peak;
  reply["peak_after"] = after.peak;
  reply["rms_before"] = before.rms;
  reply["rms_after"] = after.rms;
  reply["clipping_detected"] = clipping;
  reply["smpl_updated"] = smpl_updated;
  return reply;
}

Json loop_reply(const char* status, const char* message, const fs::path& sample) {
  Json o = Json::object();
  o["status"] = status;
  o["message"] = message;
  const auto meta = model::read_wav_sampler_metadata(sample);
  for (const char* key : {"loop_start", "loop_end", "loop_mode"})
    o[key] = meta && meta->contains(key) ? (*meta)[key] : Json(nullptr);
  return o;
}

// The backup's bytes, mode and times over the sample, through a temporary in
// the sample's folder: a copy that fails leaves the sample as it was.
void restore_from(const fs::path& backup, const fs::path& sample) {
  const int in = ::open(backup.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) {
    const int err = errno;
    if (err == ELOOP)
      throw RuntimeError("The backup " + quoted(backup.string()) + " is a link, not a file; nothing was restored.");
    throw OSError(os_error_message(err, backup), err);
  }
  UniqueFd closer(in);
  struct stat st {};
  if (::fstat(in, &st) != 0) throw OSError(os_error_message(errno, backup), errno);
  if (!S_ISREG(st.st_mode))
    throw RuntimeError("The backup " + quoted(backup.string()) + " is not a regular file; nothing was restored.");
  atomic_write_fd(sample, [&](int out) {
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw OSError(os_error_message(errno, backup), errno);
      }
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          throw OSError(os_error_message(errno, sample), errno);
        }
        done += w;
      }
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) throw OSError(os_error_message(errno, sample), errno);
  });
  if (::chmod(sample.c_str(), st.st_mode & 07777) != 0) throw OSError(os_error_message(errno, sample), errno);
}

}  // namespace

ApplyXfadeRequest ApplyXfadeRequest::from_json(const Json& p) {
  ApplyXfadeRequest r;
  r.sample_path = p.at("sample_path").get<std::string>();
  r.loop_start = strict_int(p.at("loop_start"));
  r.loop_end = strict_int(p.at("loop_end"));
  const Json* xs = find_key(p, "xfade_samples");
  if (xs != nullptr && !xs->is_null()) r.xfade_samples = strict_int(*xs);
  const Json* ms = find_key(p, "xfade_ms");
  r.xfade_ms = ms == nullptr || ms->is_null() ? std::nullopt : std::optional<double>(strict_real(*ms));
  if (const Json* v = find_key(p, "curve_type"); v != nullptr && v->is_string()) r.curve_type = v->get<std::string>();
  if (const Json* v = find_key(p, "auto_xfade"); v != nullptr && !v->is_null()) r.auto_xfade = strict_flag(*v);
  if (const Json* v = find_key(p, "curve_amount"); v != nullptr && !v->is_null()) r.curve_amount = strict_real(*v);
  if (const Json* v = find_key(p, "filter_frequency"); v != nullptr && !v->is_null())
    r.filter_frequency = strict_real(*v);
  return r;
}

Json process_apply_xfade(const ApplyXfadeRequest& request) {
  const std::string resolved = app::safe_resolve_path(request.sample_path);
  std::error_code ec;
  if (!fs::exists(resolved, ec)) throw http::HttpError(404, "Audio file not found.");
  app::require_openable_file(resolved);
  // The crossfaded take is written beside the sample.
  (void)app::gated_folder_beside(resolved);
  try {
    return apply_xfade_steps(request, resolved);
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    log_line("LOOP XFADE", std::string("failed: ") + e.what(), LogStream::Err);
    throw http::step_failure(e);
  }
}

Json process_revert_loop(const std::string& sample_path) {
  const std::string resolved = app::safe_resolve_path(sample_path);
  std::error_code ec;
  if (!fs::exists(resolved, ec)) throw http::HttpError(404, "Audio file not found.");
  app::require_openable_file(resolved);
  // Restoring writes over the sample.
  (void)app::gated_folder_beside(resolved);
  try {
    const fs::path sample(resolved);
    const fs::path backup(resolved + ".bak");
    struct stat st {};
    if (::lstat(backup.c_str(), &st) == 0) {
      restore_from(backup, sample);
      return loop_reply("success", "Original audio file restored from backup.", sample);
    }
    return loop_reply("unavailable", "This sample has no stored original to revert to.", sample);
  } catch (const std::exception& e) {
    throw http::step_failure(e);
  }
}

void install_loop_edit_routes() {
  static std::once_flag once;
  std::call_once(once, [] {
    app::bind_json_route_handler("process_apply_xfade", [](const Json& payload, http::Request&) {
      return process_apply_xfade(ApplyXfadeRequest::from_json(payload));
    });
    app::bind_json_route_handler("process_revert_loop", [](const Json& payload, http::Request&) {
      return process_revert_loop(payload.at("sample_path").get<std::string>());
    });
  });
}

}  // namespace qm::api
