#pragma once
// What the FX rack needs of an in-process plug-in hosting library, as an
// interface: the real implementation sits on platform/plughost, and tests
// put a fake one in its place to reach the cases a real bundle never shows
// (a missing library, a refused reset, parameters that refuse values).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"

namespace qm::plugins {

// A parameter value as a library reports it: a plain value (null, boolean,
// integer, float, text), or a value object known only by its text form,
// which may itself fail to produce.
struct ParamValue {
  Json plain;
  std::function<std::string()> text_form;  // set for a value object

  ParamValue() = default;
  ParamValue(Json value) : plain(std::move(value)) {}  // NOLINT: plain values convert
  static ParamValue object(std::function<std::string()> text) {
    ParamValue v;
    v.text_form = std::move(text);
    return v;
  }
  bool is_object() const { return static_cast<bool>(text_form); }
};

class HostedParameter {
 public:
  virtual ~HostedParameter() = default;
  // The allowed values in order; nullopt when the library reports none.
  virtual std::optional<std::vector<Json>> valid_values() const = 0;
  // Minimum, maximum and step as reported (null where absent); nullopt when
  // the library reports no range. The elements need not be numbers.
  virtual std::optional<std::vector<Json>> range() const = 0;
};

using HostedParameterMap = std::vector<std::pair<std::string, std::shared_ptr<HostedParameter>>>;

// One loaded instance. Calls on one instance are serialised by the FX rack.
class HostedPlugin {
 public:
  virtual ~HostedPlugin() = default;
  virtual bool is_instrument() const { return false; }
  virtual std::optional<std::string> name() const { return std::nullopt; }
  // Parameter name -> parameter, in the plug-in's order.
  virtual HostedParameterMap parameters() = 0;
  // The current value of the parameter of that name; nullopt when the
  // instance has no such value.
  virtual std::optional<ParamValue> get_parameter(const std::string& name) = 0;
  // Applies a number, boolean or text; throws when the value is refused.
  virtual void set_parameter(const std::string& name, const Json& value) = 0;
  // The latency the plug-in reports, in frames (0 when none).
  virtual int latency_samples() { return 0; }
  // The tail the plug-in reports at this rate, in frames; nullopt when it
  // reports none it can keep to (none at all, or an endless one).
  virtual std::optional<int> tail_samples(int /*sample_rate*/) { return std::nullopt; }
  virtual std::string raw_state() = 0;
  virtual void set_raw_state(std::string_view bytes) = 0;
  // Channel-first audio in, channel-first audio out (possibly another length
  // or channel count). With `reset` the instance clears tails and delay lines
  // first.
  virtual AudioBuffer<float> process(const AudioBuffer<float>& audio, int sample_rate, bool reset) = 0;
  // The channel count render_into writes for `channels` channels in at this
  // rate; nullopt when the instance renders only through process.
  virtual std::optional<std::size_t> render_into_channels(std::size_t /*channels*/, int /*sample_rate*/) {
    return std::nullopt;
  }
  // process into rows the caller owns (`out_channels` as render_into_channels
  // answers, `frames` frames in every row), for a caller that renders again
  // and again into the same pages; `out` may be `in`.
  virtual void render_into(const float* const* in, std::size_t in_channels, float* const* out, std::size_t out_channels,
                           std::size_t frames, int sample_rate, bool reset);
  // Makes the instance a new one of its class with its state, reset at this
  // rate and primed with silence, unheard, as every road starts a render
  // (the host's start_fresh), for a render that follows without a reset;
  // false when the library cannot (the instance is as it was).
  virtual bool start_fresh(int /*sample_rate*/) { return false; }
};

using PluginLoadFn = std::function<std::unique_ptr<HostedPlugin>(const std::string& path)>;

class FxHostingLibrary {
 public:
  virtual ~FxHostingLibrary() = default;
  // The load operation; nullopt when the library is missing. Any other
  // failure is thrown.
  virtual std::optional<PluginLoadFn> bind() = 0;
};

// The library over platform/plughost: always present on this platform.
std::shared_ptr<FxHostingLibrary> plughost_hosting_library();

// The adapter for one platform/plughost instance (also used by benchmarks).
std::unique_ptr<HostedPlugin> plughost_hosted_plugin(const std::string& path);

}  // namespace qm::plugins
