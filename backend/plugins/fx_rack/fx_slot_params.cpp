// Setting one parameter of a slot's effect, finding out which parameters
// change its sound, and the silence test.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "plugins/fx_rack/fx_slot.hpp"
#include "plugins/native_host_client.hpp"

namespace qm::plugins {

namespace {

// Every step in double precision, rounded in the written order.
std::vector<double> resonator(const std::vector<double>& x, double frequency, double bandwidth, double gain,
                              int sample_rate) {
  const double sr = static_cast<double>(sample_rate);
  // The bandwidth sets how close the pole lies to the unit circle: 80 Hz at 48000 Hz gives r of
  // about 0.9948, so b0 is about 0.0052 and the ringing dies slowly. A wider band gives a smaller
  // r and a shorter ring.
  const double r = std::exp((-M_PI * bandwidth) / sr);
  const double theta = ((2.0 * M_PI) * frequency) / sr;
  const double a1 = (2.0 * r) * std::cos(theta);
  const double a2 = (-r) * r;
  const double b0 = 1.0 - r;
  std::vector<double> y(x.size());
  double y1 = 0.0, y2 = 0.0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    // The filter feeds back its last two outputs, both zero at the start. The gain is applied
    // after the loop, so it scales the result without entering the feedback.
    const double v = ((b0 * x[n]) + (a1 * y1)) + (a2 * y2);
    y[n] = v;
    y2 = y1;
    y1 = v;
  }
  for (double& v : y) v = v * gain;
  return y;
}

// Null, arrays, objects and text that does not parse give no value, which _parameter_extremes
// treats as an unusable bound.
std::optional<double> to_double(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return qm::parse_real(v.get<std::string>());
  return std::nullopt;
}

std::string exp2_text(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2e", x);
  return buf;
}

AudioBuffer<float> stereo_of(const std::vector<float>& probe) {
  AudioBuffer<float> b(2, probe.size());
  for (std::size_t c = 0; c < 2; ++c) std::copy(probe.begin(), probe.end(), b.channel(c).begin());
  return b;
}

// The silence probe follows a plug-in's reported tail for at most this long,
// in blocks of this many frames.
constexpr int MAX_SILENCE_PROBE_TAIL_SECONDS = 10;
// ... and for at least this long, whatever tail it reports: a plug-in that
// reports none may still sound after the probe has ended (a delay of a
// second sounds only then), as an export's tail would carry it.
constexpr int MIN_SILENCE_PROBE_TAIL_SECONDS = 3;
constexpr std::size_t SILENCE_PROBE_BLOCK = 65536;

// The test is exact: the faintest non-zero sample counts as sound, while negative zero equals zero
// and does not. An empty buffer is silent.
bool any_sound(const AudioBuffer<float>& audio) {
  const float* p = audio.data();
  for (std::size_t i = 0, n = audio.channels() * audio.frames(); i < n; ++i)
    if (p[i] != 0.0f) return true;  // NaN counts as sound
  return false;
}

// Drift is the largest difference between two renders at the same setting, effect the largest
// between two different settings, and peak the loudest sample that the effect is measured against.
struct Comparison {
  double drift = 0.0;
  double effect = 0.0;
  double peak = 0.0;
};

// Over the shortest render's frames; the peak over all of the second render.
Comparison compare_renders(const AudioBuffer<float>& r1, const AudioBuffer<float>& r2, const AudioBuffer<float>& r3) {
  // Renders may differ in length, so only the frames and channels common to all three are
  // compared.
  const std::size_t span = std::min({r1.frames(), r2.frames(), r3.frames()});
  const std::size_t channels = std::min({r1.channels(), r2.channels(), r3.channels()});
  if (span == 0 || channels == 0)
    throw qm::ValueError("zero-size array to reduction operation maximum which has no identity");
  Comparison c;
  for (std::size_t ch = 0; ch < channels; ++ch) {
    auto a = r1.channel(ch), b = r2.channel(ch), d = r3.channel(ch);
    for (std::size_t f = 0; f < span; ++f) {
      c.drift = qm::nan_max(c.drift, std::fabs(static_cast<double>(a[f]) - static_cast<double>(b[f])));
      c.effect = qm::nan_max(c.effect, std::fabs(static_cast<double>(b[f]) - static_cast<double>(d[f])));
    }
  }
  double peak = 0.0;
  const float* p = r2.data();
  for (std::size_t i = 0, n = r2.channels() * r2.frames(); i < n; ++i)
    peak = qm::nan_max(peak, std::fabs(static_cast<double>(p[i])));
  // The floor keeps the caller's effect / peak from dividing by zero when the second render is
  // silent.
  c.peak = qm::nan_max(1e-09, peak);
  return c;
}

}  // namespace

// Makes a voice-like test tone: a train of smooth pulses at f0 runs through three parallel
// resonators, is scaled to a fixed peak and faded at both ends. It uses no random numbers, so the
// same arguments give the same probe each time.
std::vector<float> _verification_signal(int sample_rate, double seconds, double f0) {
  const double sr = static_cast<double>(sample_rate);
  const auto count = static_cast<std::size_t>(std::trunc(sr * seconds));
  std::vector<double> source(count);
  for (std::size_t n = 0; n < count; ++n) {
    const double t = static_cast<double>(n) / sr;
    // The phase runs from 0 to 1 in each period. With f0 at 100 Hz and a rate of 48000 Hz a period
    // is 480 frames: the pulse fills the first 192, peaks at frame 96, and the rest stays flat.
    const double phase = std::fmod(f0 * t, 1.0);
    double s = 0.0;
    if (phase < 0.4) {
      const double v = std::sin((M_PI * phase) / 0.4);
      s = v * v;
    }
    // Moves the pulses from the range 0 to 1 down to -0.15 to 0.85, which takes out most of their
    // constant offset.
    source[n] = s - 0.15;
  }
  const auto r1 = resonator(source, 730.0, 80.0, 1.0, sample_rate);
  const auto r2 = resonator(source, 1090.0, 90.0, 0.5, sample_rate);
  const auto r3 = resonator(source, 2440.0, 120.0, 0.25, sample_rate);
  std::vector<double> voiced(count);
  double peak = 0.0;
  for (std::size_t n = 0; n < count; ++n) {
    voiced[n] = (r1[n] + r2[n]) + r3[n];
    peak = std::max(peak, std::fabs(voiced[n]));
  }
  std::vector<float> probe(count);
  for (std::size_t n = 0; n < count; ++n) {
    const double t = static_cast<double>(n) / sr;
    // Dividing by the measured peak puts the loudest sample at 0.6 before the fade, whatever gain
    // the resonators had at this sample rate.
    const double v = (0.6 * voiced[n]) / peak;
    // Rises over the first 3 ms and falls over the last 10 ms, so the probe does not click at its
    // edges. At 48000 Hz frame 72 lies at 1.5 ms and is scaled by 0.5.
    const double fade = std::min(1.0, t / 0.003) * std::min(1.0, (seconds - t) / 0.01);
    probe[n] = static_cast<float>(v * fade);
  }
  return probe;
}

// Picks two settings that should sound as different as possible. Listed choices win over a numeric
// range; null means there are no two distinct ends to compare.
std::optional<std::pair<Json, Json>> _parameter_extremes(const HostedParameter& param) {
  std::vector<Json> values;
  try {
    auto listed = param.valid_values();
    if (listed) values = *listed;
  } catch (...) {
    values.clear();
  }
  if (!values.empty()) {
    if (values.size() < 2) return std::nullopt;
    // First and last in the plug-in's own order, not smallest and largest.
    return std::make_pair(values.front(), values.back());
  }
  try {
    auto range = param.range();
    // A missing range becomes three nulls, so it is turned away by the same test as a range with
    // an open end. The third entry is not used here.
    const std::vector<Json> r = range ? *range : std::vector<Json>{nullptr, nullptr, nullptr};
    if (r.size() != 3 || r[0].is_null() || r[1].is_null()) return std::nullopt;
    auto low = to_double(r[0]);
    auto high = to_double(r[1]);
    // An infinite or NaN bound cannot be used as a setting, and equal bounds would compare a
    // setting with itself.
    if (!low || !high || !std::isfinite(*low) || !std::isfinite(*high) || *low == *high) return std::nullopt;
    return std::make_pair(Json(*low), Json(*high));
  } catch (...) {
    return std::nullopt;
  }
}

// Sends the value to the native host if that takes parameters, otherwise to the in-process
// instance. Both routes throw KeyError for an unknown name and ValueError for a refused value, and
// both return the name with the value reported afterwards.
Json FXSlot::set_parameter(const std::string& name, const Json& value) {
  if (!plugin) throw qm::RuntimeError("No FX plugin loaded in this slot.");
  const std::string missing = "'" + plugin_name.value_or("") + "' has no parameter '" + name + "'";
  if (native_host && native_host->supports_parameters()) {
    const Json reply = native_host->set_parameter(name, value);
    auto flag = [&](const char* key) {
      // Only a real boolean true counts; a missing key, a null or a number reads as false.
      return reply.is_object() && reply.contains(key) && reply[key].is_boolean() && reply[key].get<bool>();
    };
    if (!flag("found")) throw qm::KeyError(missing);
    if (!flag("ok")) {
      const bool has_error = reply.contains("error") && reply["error"].is_string() &&
                             !reply["error"].get<std::string>().empty();
      throw qm::ValueError(
          "could not set " + name + "=" + qm::value_repr(value) + ": " +
          (has_error ? reply["error"].get<std::string>() : std::string("the plugin refused the value")));
    }
    Json out = Json::object();
    out["name"] = name;
    out["value"] = json_safe_param_value(ParamValue(reply.contains("value") ? reply["value"] : Json()));
    return out;
  }
  // The name is checked before the set, so that a failure in the set can be reported as a bad
  // value and not as a missing parameter.
  bool known = false;
  for (const auto& entry : plugin->parameters()) known = known || entry.first == name;
  if (!known) throw qm::KeyError(missing);
  try {
    plugin->set_parameter(name, value);
  } catch (const std::exception& e) {
    throw qm::ValueError("could not set " + name + "=" + qm::value_repr(value) + ": " + e.what());
  }
  retake_silence_verdict();
  // Comes after the set, because it writes out the instance's raw state and that has to hold the
  // new value.
  _sync_bridge_state();
  // Read back after everything the set brought about (a render, a new
  // instance): the answer is the value the plug-in holds, not the one asked.
  std::optional<ParamValue> now = plugin->get_parameter(name);
  Json out = Json::object();
  out["name"] = name;
  out["value"] = json_safe_param_value(now ? *now : ParamValue());
  return out;
}

// Tests each parameter by ear: it renders the probe at both ends of the parameter's range and
// compares the results. A parameter ends as verified, no_effect, inconclusive or unsettable, and
// all but verified and no_effect also get a reason in the failures.
Json FXSlot::verify_parameters(const std::optional<std::vector<std::string>>& names, int sample_rate) {
  Json result = Json::object();
  if (!plugin) return result;
  const HostedParameterMap params = plugin->parameters();
  auto find = [&](const std::string& n) -> std::shared_ptr<HostedParameter> {
    for (const auto& entry : params)
      if (entry.first == n) return entry.second ? entry.second : std::shared_ptr<HostedParameter>();
    return nullptr;
  };
  auto has = [&](const std::string& n) {
    for (const auto& entry : params)
      if (entry.first == n) return true;
    return false;
  };
  std::vector<std::string> targets;
  // An empty list means the same as none: all parameters are tested. Names the plug-in does not
  // have are left out of the result without an error.
  if (names && !names->empty()) {
    for (const auto& n : *names)
      if (has(n)) targets.push_back(n);
  } else {
    for (const auto& entry : params) targets.push_back(entry.first);
  }

  if (native_host) {
    // Parameters are written on the in-process instance while the native
    // host renders: no render would show them, so nothing can be concluded.
    Json failures = Json::object();
    for (const auto& n : targets) {
      result[n] = "inconclusive";
      failures[n] = "rendered by the native host; parameters are set on the in-process instance";
    }
    for (const auto& [n, text] : failures.items()) log("verify '" + n + "' -> " + text.get<std::string>());
    // Statuses are merged, so parameters outside this call keep their earlier one, while the
    // failure texts are replaced as a whole.
    for (const auto& [n, status] : result.items()) parameter_dsp_status[n] = status.get<std::string>();
    parameter_verify_failures.clear();
    for (const auto& [n, text] : failures.items()) parameter_verify_failures[n] = text.get<std::string>();
    return result;
  }

  const AudioBuffer<float> probe = stereo_of(_verification_signal(sample_rate));
  // All values are read before the first probe, so that testing one parameter cannot change what
  // is recorded for another.
  std::vector<std::pair<std::string, Json>> saved;
  for (const auto& n : targets) {
    try {
      std::optional<ParamValue> v = plugin->get_parameter(n);
      // Only plain values can be written back; a value object is re-read as its text.
      if (v) saved.emplace_back(n, v->is_object() ? Json(v->text_form()) : v->plain);
    } catch (...) {
    }
  }
  // The pointer it returns stays valid because saved no longer grows from here on.
  auto saved_value = [&](const std::string& n) -> const Json* {
    for (const auto& [k, v] : saved)
      if (k == n) return &v;
    return nullptr;
  };

  Json failures = Json::object();
  for (const auto& n : targets) {
    std::shared_ptr<HostedParameter> param = find(n);
    std::optional<std::pair<Json, Json>> extremes = param ? _parameter_extremes(*param) : std::nullopt;
    if (!extremes) {
      result[n] = "unsettable";
      failures[n] = "no probeable range or choices";
      continue;
    }
    std::vector<AudioBuffer<float>> renders;
    // The low end is rendered twice on purpose: renders one and two show how far the plug-in
    // drifts by itself, renders two and three show what the parameter does.
    for (const Json* v : {&extremes->first, &extremes->first, &extremes->second}) {
      try {
        plugin->set_parameter(n, *v);
      } catch (const std::exception& e) {
        failures[n] = "set " + qm::value_repr(*v) + " failed: " + qm::error_type_name(e) + ": " + e.what();
        // Emptying the list makes the size test further down report the parameter as unsettable,
        // after its old value has been put back.
        renders.clear();
        break;
      }
      try {
        renders.push_back(_render(probe, sample_rate));
      } catch (const std::exception& e) {
        failures[n] = "render failed: " + qm::error_type_name(e) + ": " + e.what();
        renders.clear();
        break;
      }
    }
    // Runs after failed sets and renders as well, since the parameter may already have been moved.
    if (const Json* back = saved_value(n)) {
      try {
        plugin->set_parameter(n, *back);
      } catch (...) {
      }
    }
    if (renders.size() != 3) {
      result[n] = "unsettable";
      continue;
    }
    const Comparison c = compare_renders(renders[0], renders[1], renders[2]);
    // Judged relative to loudness: with a peak of 0.5 a difference of up to 0.00005 counts as no
    // effect.
    if (c.effect / c.peak <= 0.0001) {
      result[n] = "no_effect";
    } else if (c.effect <= std::max(c.drift * 3.0, 1e-09)) {
      // The change must exceed three times the drift. With a drift of 0.01 an effect of 0.02 stays
      // inconclusive, and one of 0.04 is verified.
      result[n] = "inconclusive";
      failures[n] = "effect " + exp2_text(c.effect) + " not separable from state drift " + exp2_text(c.drift) +
                    " (plugin cannot be reset between renders)";
    } else {
      result[n] = "verified";
    }
  }
  clear_after_probe(sample_rate);
  for (const auto& [n, text] : failures.items()) log("verify '" + n + "' -> " + text.get<std::string>());
  for (const auto& [n, status] : result.items()) parameter_dsp_status[n] = status.get<std::string>();
  parameter_verify_failures.clear();
  for (const auto& [n, text] : failures.items()) parameter_verify_failures[n] = text.get<std::string>();
  return result;
}

// False means "not known to be silent": it is also the answer without a plug-in and after a failed
// probe, and in both cases silent_in_process keeps its former value.
bool FXSlot::renders_silence(int sample_rate) {
  if (!plugin) return false;
  const AudioBuffer<float> probe = stereo_of(_verification_signal(sample_rate));
  bool sound = false;
  try {
    sound = any_sound(_render(probe, sample_rate));
    // A plug-in may sound only after the probe has ended (a delay longer than
    // it): silence is its verdict only once its tail has passed too.
    const std::size_t tail = static_cast<std::size_t>(std::clamp(tail_frames(sample_rate).value_or(0),
                                                                 MIN_SILENCE_PROBE_TAIL_SECONDS * sample_rate,
                                                                 MAX_SILENCE_PROBE_TAIL_SECONDS * sample_rate));
    // Feeds silence until something sounds or the tail is over. At 48000 Hz a plug-in that reports
    // no tail gets 144000 frames, in blocks of 65536, 65536 and 12928; a reported 20 s is cut to
    // 480000 frames.
    for (std::size_t done = 0; !sound && done < tail; done += SILENCE_PROBE_BLOCK) {
      const AudioBuffer<float> quiet(2, std::min(SILENCE_PROBE_BLOCK, tail - done), 0.0f);
      sound = any_sound(plugin->process(quiet, sample_rate, false));
    }
  } catch (const std::exception& e) {
    log(std::string("silence probe failed: ") + e.what());
    return false;
  }
  clear_after_probe(sample_rate);
  silent_in_process = !sound;
  return silent_in_process;
}

// Here an error counts as no audio, so false speaks against the host, whereas false from
// renders_silence speaks for the plug-in. Only the probe's own render is examined, without a tail.
bool FXSlot::host_renders_audio(NativeHostClient& host, int sample_rate) {
  const AudioBuffer<float> probe = stereo_of(_verification_signal(sample_rate));
  try {
    return any_sound(host.process(probe, sample_rate));
  } catch (const std::exception& e) {
    log(std::string("native host probe failed: ") + e.what());
    return false;
  }
}

}  // namespace qm::plugins
