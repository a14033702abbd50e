/*
 * Answers three JSON routes that work out loop points for a sample. Each route parses its payload
 * into a request struct, resolves the sample path, and does the rest inside guarded, so errors
 * from parsing or from the path check leave without its logging or wrapping. The quick loop tries
 * a period-based search first and falls back to the requested percentages; both ways build their
 * answer in quick_loop_reply. The one piece of state kept here between calls is the once flag that
 * guards the binding of the handlers.
 */
#include "api/loops/loop_tool_routes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "analysis/synth_quick_loop.hpp"
#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "app/storage/sample_paths.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/audio_io.hpp"
#include "sampling/engine/pitch_detect.hpp"

namespace qm::api {

namespace {

// Every failure after the path check: HTTP refusals pass, anything else is a
// 500 with its own text.
template <typename Fn>
Json guarded(const char* route, Fn&& fn) {
  try {
    // The HttpError handler has to stand before the general one, so that a refusal thrown inside
    // fn keeps its own status and is neither logged nor wrapped a second time.
    return fn();
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    log_line("LOOP TOOLS", std::string(route) + " failed: " + e.what(), LogStream::Err);
    throw http::step_failure(e);
  }
}

// A missing key and an explicit null both give nullopt, so a caller's value_or treats them alike.
// A value that is present must pass strict_real; a bad one is not replaced by the default.
std::optional<double> optional_real(const Json& payload, const char* key) {
  const Json* v = find_key(payload, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return strict_real(*v);
}

// Null counts as missing here too. The fallback covers absence alone: a present value goes through
// get<T>, and a failed conversion reaches the caller.
template <typename T>
T field_or(const Json& payload, const char* key, T fallback) {
  const Json* v = find_key(payload, key);
  return v == nullptr || v->is_null() ? fallback : v->get<T>();
}

// Curve and filter values after sanitised has bounded them; the reply reports these, not the raw
// request.
struct CurveSettings {
  double curve_amount;
  double filter_frequency;
  bool filter_active;
};

// Non-finite values are replaced before the clamp because std::clamp lets NaN through. A curve
// amount of 9 becomes 5.0, and an infinite filter frequency becomes 20000 rather than an error.
CurveSettings sanitised(const QuickLoopRequest& r) {
  CurveSettings s;
  s.curve_amount = std::clamp(std::isfinite(r.curve_amount) ? r.curve_amount : 1.0, 0.1, 5.0);
  s.filter_frequency = std::clamp(std::isfinite(r.filter_frequency) ? r.filter_frequency : 20000.0, 20.0, 20000.0);
  // Any cutoff under 20000 switches the filter on, even when the request says false: 12000 with
  // filter_active false is reported as active. This must use the clamped frequency.
  s.filter_active = r.filter_active || s.filter_frequency < 20000.0;
  return s;
}

// Builds the answer for both kinds of loop, which keeps their keys the same; a set period adds
// synth_locked and period. One crossfade length is reported under several names, so a change to it
// must reach them all. With 441 frames at 44100 Hz in a loop of 4410 frames, the crossfade is 10
// ms and 10 percent.
Json quick_loop_reply(const QuickLoopRequest& r, std::int64_t start, std::int64_t end, std::int64_t length,
                      std::int64_t xfade, int sr, std::optional<std::int64_t> period) {
  const CurveSettings s = sanitised(r);
  const double xfade_ms = static_cast<double>(xfade) * 1000.0 / sr;
  const double percent = length > 0 ? static_cast<double>(xfade) * 100.0 / static_cast<double>(length) : 0.0;
  // An empty curve name is reported as "Equal Power", while a payload without the key has already
  // received "Linear" in from_json.
  const std::string curve = r.curve_type.empty() ? "Equal Power" : r.curve_type;
  Json o = Json::object();
  o["status"] = "success";
  o["loop_start"] = start;
  o["loop_end"] = end;
  o["loop_length"] = length;
  o["crossfade_length"] = xfade;
  o["crossfade_samples"] = xfade;
  o["crossfade_ms"] = xfade_ms;
  o["crossfade_percent"] = percent;
  o["crossfade_type"] = curve;
  o["effective_crossfade_samples"] = xfade;
  o["effective_crossfade_ms"] = xfade_ms;
  o["effective_crossfade_type"] = curve;
  o["effective_curve_amount"] = s.curve_amount;
  o["effective_filter_frequency"] = s.filter_frequency;
  o["effective_filter_active"] = s.filter_active;
  o["curve_amount"] = s.curve_amount;
  o["filter_frequency"] = s.filter_frequency;
  o["filter_active"] = s.filter_active;
  if (period) {
    o["synth_locked"] = true;
    o["period"] = *period;
  }
  o["source_unchanged"] = true;
  return o;
}

// Decodes the whole file and runs the period search. Any standard exception is logged and turned
// into nullopt, so a failed search leads process_quick_loop to the percentages instead of failing
// the request.
std::optional<analysis::QuickLoopResult> synth_attempt(const QuickLoopRequest& r, const std::string& path, int sr,
                                                       std::int64_t num_samples) {
  try {
    auto loaded = model::load_audio_as_channel_first(path);
    analysis::QuickLoopOptions o;
    // An explicit 0 passes through from_json unchanged and means the default of 60 ms here.
    o.target_ms = r.target_loop_ms == 0.0 ? 60.0 : r.target_loop_ms;
    // A search range needs both ends; one alone is ignored. The lower end is held to 0..100 and
    // the upper to lo..100, so a reversed pair collapses to an empty range instead of running
    // backwards. For 48000 frames, 25 and 50 give 12000 and 24000.
    if (r.search_start_pct && r.search_end_pct) {
      const double lo = std::max(0.0, std::min(100.0, *r.search_start_pct));
      const double hi = std::max(lo, std::min(100.0, *r.search_end_pct));
      const auto n = static_cast<double>(num_samples);
      o.search_range = std::make_pair(std::trunc(n * lo / 100.0), std::trunc(n * hi / 100.0));
    }
    return analysis::find_synth_quick_loop(analysis::ArrayView::channel_first(loaded.first), sr, o);
  } catch (const std::exception& e) {
    log_line("QUICK LOOP", std::string("synth mode failed, using percentage: ") + e.what());
    return std::nullopt;
  }
}

// Runs outside synth_attempt's try block, so a successful result without loop points fails the
// request through guarded and does not fall back to the percentages.
Json synth_locked_reply(const QuickLoopRequest& r, const analysis::QuickLoopResult& q, int sr) {
  if (!q.loop_start || !q.loop_end) throw ValueError("the synth loop search answered no loop points");
  const std::int64_t start = *q.loop_start;
  const std::int64_t end = *q.loop_end;
  const std::int64_t length = q.loop_length;
  // The fade may be no longer than half the loop, nor longer than the audio ahead of its start.
  // With start 300, length 1000 and a proposed fade of 600, the result is 300.
  const std::int64_t xfade = std::min({q.crossfade_length, floor_div(length, std::int64_t{2}), start});
  char ms[64];
  std::snprintf(ms, sizeof ms, "%.1f", static_cast<double>(length) / sr * 1000.0);
  log_line("QUICK LOOP", "synth-locked: sr=" + std::to_string(sr) +
                             " period=" + value_text(q.period ? Json(*q.period) : Json(nullptr)) +
                             " len=" + std::to_string(length) + " (" + ms + "ms) xfade=" + std::to_string(xfade) +
                             " seam=" + value_text(q.seam_jump ? Json(*q.seam_jump) : Json(nullptr)));
  return quick_loop_reply(r, start, end, length, xfade, sr, q.period.value_or(0));
}

// The frame `pct` percent into `frames`; a percentage so large that the
// frame is no integer is the named field's mistake.
std::int64_t frame_at(double frames, double pct, const char* field) {
  try {
    return round_to_int(frames * (pct / 100.0));
  } catch (const ValueError& e) {
    throw FieldValueError(field, std::string(field) + " gives no frame position: " + e.what());
  }
}

// Turns percentages into frames, then bounds them. For 48000 frames at 48000 Hz, 25 to 75 percent
// gives 12000 to 36000, a length of 24000; a 20 percent fade asks for 4800 frames and is cut to
// the 80 ms cap of 3840.
Json percentage_reply(const QuickLoopRequest& r, int sr, std::int64_t num_samples) {
  if (!std::isfinite(r.loop_start_pct) || !std::isfinite(r.loop_end_pct) || !std::isfinite(r.xfade_pct))
    throw http::HttpError(400, "Loop percentages must be finite numbers.");
  // A loop that ends where or before it starts is no loop to make: it would
  // come back as a two-frame loop at the start.
  if (r.loop_end_pct <= r.loop_start_pct)
    throw FieldValueError("loop_end_pct", "loop_end_pct (" + value_text(Json(r.loop_end_pct)) +
                                              ") must be greater than loop_start_pct (" +
                                              value_text(Json(r.loop_start_pct)) + ").");
  const auto n = static_cast<double>(num_samples);
  std::int64_t start = frame_at(n, r.loop_start_pct, "loop_start_pct");
  std::int64_t end = frame_at(n, r.loop_end_pct, "loop_end_pct");
  // The start is bounded first because the end is measured from it; together the two lines keep at
  // least two frames in the loop and the end inside the file. This relies on the caller having
  // refused files under 2 frames. In 1000 frames, 99.9 to 100 percent rounds to 999..1000 and
  // becomes 998..1000.
  start = std::max<std::int64_t>(0, std::min(num_samples - 2, start));
  end = std::max(start + 2, std::min(num_samples, end));
  const std::int64_t length = end - start;
  // The fade is a share of the bounded loop length, not of the file, so it has to follow the two
  // lines above. A negative percentage counts as 0.
  const std::int64_t requested = frame_at(static_cast<double>(length), std::max(0.0, r.xfade_pct), "xfade_pct");
  const std::int64_t cap = round_to_int(0.08 * sr);
  const std::int64_t xfade =
      std::max<std::int64_t>(0, std::min({requested, floor_div(length, std::int64_t{2}), start, cap}));
  return quick_loop_reply(r, start, end, length, xfade, sr, std::nullopt);
}

}  // namespace

// The path and the three percentages are required, and at throws when one is missing. The other
// fields take the same defaults as the struct's initialisers, which have to be changed together
// with these.
QuickLoopRequest QuickLoopRequest::from_json(const Json& p) {
  QuickLoopRequest r;
  r.sample_path = p.at("sample_path").get<std::string>();
  r.loop_start_pct = strict_real(p.at("loop_start_pct"));
  r.loop_end_pct = strict_real(p.at("loop_end_pct"));
  r.xfade_pct = strict_real(p.at("xfade_pct"));
  r.curve_type = field_or<std::string>(p, "curve_type", "Linear");
  r.filter_active = field_or<bool>(p, "filter_active", false);
  r.curve_amount = optional_real(p, "curve_amount").value_or(1.0);
  r.filter_frequency = optional_real(p, "filter_frequency").value_or(20000.0);
  r.synth_mode = field_or<bool>(p, "synth_mode", true);
  r.target_loop_ms = optional_real(p, "target_loop_ms").value_or(60.0);
  r.search_start_pct = optional_real(p, "search_start_pct");
  r.search_end_pct = optional_real(p, "search_end_pct");
  return r;
}

// The action is not checked against a list here; process_one_cycle_loop keeps the loop's length
// for a word it does not know.
OneCycleLoopRequest OneCycleLoopRequest::from_json(const Json& p) {
  OneCycleLoopRequest r;
  r.sample_path = p.at("sample_path").get<std::string>();
  r.loop_start = strict_int(p.at("loop_start"));
  r.loop_end = strict_int(p.at("loop_end"));
  r.action = p.at("action").get<std::string>();
  return r;
}

ZeroCrossingRequest ZeroCrossingRequest::from_json(const Json& p) {
  ZeroCrossingRequest r;
  r.sample_path = p.at("sample_path").get<std::string>();
  r.index = strict_int(p.at("index"));
  return r;
}

// A loop percentage names a place in the file: 0 to 100, nothing else.
void check_percent(const char* field, double value) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // as well.
  if (!(value >= 0.0 && value <= 100.0))
    throw FieldValueError(field, std::string(field) + " " + value_text(Json(value)) +
                                     " lies outside the sample: it must be between 0 and 100.");
}

// The two loop percentages are range-checked even in synth mode, but their order is checked only
// in percentage_reply, so a reversed pair does not matter when the period search succeeds.
Json process_quick_loop(const QuickLoopRequest& request) {
  const std::string path = app::require_processing_sample_path(request.sample_path);
  return guarded("quick loop", [&] {
    check_percent("loop_start_pct", request.loop_start_pct);
    check_percent("loop_end_pct", request.loop_end_pct);
    const model::SoundFileInfo info = model::sound_file_info(path);
    const int sr = info.sample_rate;
    const std::int64_t num_samples = info.frames;
    if (num_samples < 2) throw http::HttpError(400, "Audio is too short to loop.");
    // A null reply marks that no loop has been made yet. It stays null when synth mode is off,
    // when the search failed, and when it ended without success; each of these leads to the
    // percentages.
    Json reply;
    if (request.synth_mode) {
      const auto found = synth_attempt(request, path, sr, num_samples);
      if (found && found->success) reply = synth_locked_reply(request, *found, sr);
    }
    if (reply.is_null()) reply = percentage_reply(request, sr, num_samples);
    app::name_sample_used(reply, request.sample_path, path);
    return reply;
  });
}

// A frame position of the request that lies outside the file is the named
// field's mistake.
void check_position(const char* field, std::int64_t value, std::int64_t frames) {
  if (value < 0 || value >= frames)
    throw FieldValueError(field, std::string(field) + " " + std::to_string(value) + " lies outside the sample (0 to " +
                                     std::to_string(frames - 1) + ").");
}

// Checks that need no file come first, so that very short loops can be answered without opening
// it. For a loop of 100..300 in a file of 1000 frames, "double" gives an end of 500 and "half" an
// end of 200; the start never moves.
Json process_one_cycle_loop(const OneCycleLoopRequest& request) {
  const std::string path = app::require_processing_sample_path(request.sample_path);
  return guarded("one-cycle loop", [&] {
    if (request.loop_start < 0)
      throw FieldValueError("loop_start", "loop_start " + std::to_string(request.loop_start) +
                                              " lies before the start of the sample.");
    if (request.loop_end <= request.loop_start)
      throw FieldValueError("loop_end", "loop_end (" + std::to_string(request.loop_end) +
                                            ") must be greater than loop_start (" + std::to_string(request.loop_start) +
                                            ").");
    Json reply = Json::object();
    reply["loop_start"] = request.loop_start;
    const std::int64_t length = checked_sub(request.loop_end, request.loop_start);
    app::name_sample_used(reply, request.sample_path, path);
    if (length <= 4) {
      reply["loop_end"] = request.loop_end;
      return reply;
    }
    const std::int64_t file_frames = model::sound_file_info(path).frames;
    check_position("loop_start", request.loop_start, file_frames);
    // The end is one past the loop's last frame: the file's end is a place.
    if (request.loop_end > file_frames)
      throw FieldValueError("loop_end", "loop_end " + std::to_string(request.loop_end) +
                                            " lies outside the sample (0 to " + std::to_string(file_frames) + ").");
    // An action other than "double" or "half" leaves the length as it is. Halving rounds down, so
    // 7 frames become 3.
    std::int64_t new_length = length;
    if (request.action == "double") new_length = checked_mul(length, 2);
    else if (request.action == "half") new_length = std::max<std::int64_t>(2, floor_div(length, std::int64_t{2}));
    const std::int64_t new_end = std::min(file_frames - 1, checked_add(request.loop_start, new_length));
    // A start at or past the last frame would give a reversed loop that the
    // editor could save.
    if (new_end <= request.loop_start)
      throw http::HttpError(400, "The loop start lies at or past the end of the sample.");
    reply["loop_end"] = new_end;
    return reply;
  });
}

// Decodes the file before checking the index, so the limit is the number of frames really decoded
// and the search gets an index that lies inside that buffer.
Json process_zero_crossing(const ZeroCrossingRequest& request) {
  const std::string path = app::require_processing_sample_path(request.sample_path);
  return guarded("zero crossing", [&] {
    const auto loaded = model::load_audio_as_channel_first(path);
    check_position("index", request.index, static_cast<std::int64_t>(loaded.first.frames()));
    Json reply = Json::object();
    reply["snapped_index"] = sampling::find_nearest_zero_crossing_global(loaded.first, request.index);
    app::name_sample_used(reply, request.sample_path, path);
    return reply;
  });
}

// Repeated calls bind the handlers once. The lambdas parse the payload before calling the process
// functions, so a malformed field is reported from outside guarded.
void install_loop_tool_routes() {
  static std::once_flag once;
  std::call_once(once, [] {
    app::bind_json_route_handler("process_quick_loop", [](const Json& payload, http::Request&) {
      return process_quick_loop(QuickLoopRequest::from_json(payload));
    });
    app::bind_json_route_handler("process_one_cycle_loop", [](const Json& payload, http::Request&) {
      return process_one_cycle_loop(OneCycleLoopRequest::from_json(payload));
    });
    app::bind_json_route_handler("process_zero_crossing", [](const Json& payload, http::Request&) {
      return process_zero_crossing(ZeroCrossingRequest::from_json(payload));
    });
  });
}

}  // namespace qm::api
