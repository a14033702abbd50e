#pragma once
// A hosting library for FX slot tests: each instance is described by a spec
// so a test can show the cases a real bundle never reaches (a missing
// library, an instrument, a refused reset, parameters that refuse values,
// value objects known only by their text form).
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "plugins/fx_rack/fx_hosting_library.hpp"

namespace qm::plugins::testing {

struct FakeParamSpec {
  FakeParamSpec(std::string n, ParamValue v = ParamValue(Json(0.5)),
                std::optional<std::vector<Json>> valid = std::nullopt,
                std::optional<std::vector<Json>> r = std::vector<Json>{0.0, 1.0, nullptr}, bool refuses = false,
                bool read_fail = false, bool valid_fail = false)
      : name(std::move(n)),
        value(std::move(v)),
        valid_values(std::move(valid)),
        range(std::move(r)),
        refuses_values(refuses),
        read_fails(read_fail),
        valid_values_fail(valid_fail) {}
  std::string name;
  ParamValue value = ParamValue(Json(0.5));
  std::optional<std::vector<Json>> valid_values;
  std::optional<std::vector<Json>> range = std::vector<Json>{0.0, 1.0, nullptr};
  bool refuses_values = false;
  bool read_fails = false;
  bool valid_values_fail = false;
};

class FakePlugin;

struct FakePluginSpec {
  std::optional<std::string> name = std::string("Fake FX");
  bool is_instrument = false;
  std::vector<FakeParamSpec> params;
  std::string state = "STATE";
  bool refuses_state = false;
  float gain = 1.0f;
  std::optional<std::size_t> out_frames;       // result length, else the input's
  std::optional<std::string> process_failure;  // every process call throws this
  bool refuses_reset_off_main = false;         // reset=true throws a "main thread" RuntimeError
  // Replaces the gain render: (input, the plug-in, its 0-based process call).
  std::function<AudioBuffer<float>(const AudioBuffer<float>&, FakePlugin&, int)> render;
  // Parameters that refuse exactly this value (others are accepted).
  std::map<std::string, Json> refused_values;
  // Also renders into the caller's rows, as process would; a failing call
  // scribbles on them first, as a plug-in that fails half-way does.
  bool renders_into = false;
};

struct FakeCalls {
  std::atomic<int> binds{0};
  std::atomic<int> loads{0};
  std::atomic<int> resets{0};
  std::atomic<int> processes{0};
  // The instance made last: a slot holds it behind the thread it lives on.
  std::atomic<FakePlugin*> last{nullptr};
};

class FakeParam : public HostedParameter {
 public:
  explicit FakeParam(const FakeParamSpec& s) : spec_(s) {}
  std::optional<std::vector<Json>> valid_values() const override {
    if (spec_.valid_values_fail) throw qm::RuntimeError("valid values unavailable");
    return spec_.valid_values;
  }
  std::optional<std::vector<Json>> range() const override { return spec_.range; }

 private:
  FakeParamSpec spec_;
};

class FakePlugin : public HostedPlugin {
 public:
  FakePlugin(FakePluginSpec spec, std::shared_ptr<FakeCalls> calls)
      : spec_(std::move(spec)), calls_(std::move(calls)) {}
  bool is_instrument() const override { return spec_.is_instrument; }
  std::optional<std::string> name() const override { return spec_.name; }
  HostedParameterMap parameters() override {
    HostedParameterMap map;
    for (const auto& p : spec_.params) map.emplace_back(p.name, std::make_shared<FakeParam>(p));
    return map;
  }
  std::optional<ParamValue> get_parameter(const std::string& name) override {
    for (const auto& p : spec_.params) {
      if (p.name != name) continue;
      if (p.read_fails) throw qm::RuntimeError("cannot read " + name);
      return p.value;
    }
    return std::nullopt;
  }
  void set_parameter(const std::string& name, const Json& value) override {
    for (auto& p : spec_.params) {
      if (p.name != name) continue;
      if (p.refuses_values) throw qm::ValueError("refused");
      auto r = spec_.refused_values.find(name);
      if (r != spec_.refused_values.end() && r->second == value) throw qm::ValueError("value out of range");
      ++writes_;
      p.value = ParamValue(value);
      return;
    }
    throw qm::KeyError(name);
  }
  std::string raw_state() override { return spec_.state; }
  void set_raw_state(std::string_view bytes) override {
    if (spec_.refuses_state) throw qm::RuntimeError("state refused");
    spec_.state = std::string(bytes);
  }
  AudioBuffer<float> process(const AudioBuffer<float>& audio, int, bool reset) override {
    ++calls_->processes;
    if (reset) ++calls_->resets;
    const int call = renders_++;
    if (spec_.process_failure) throw qm::RuntimeError(*spec_.process_failure);
    if (reset && spec_.refuses_reset_off_main) throw qm::RuntimeError("reset is only allowed on the main thread");
    if (spec_.render) return spec_.render(audio, *this, call);
    const std::size_t frames = spec_.out_frames.value_or(audio.frames());
    AudioBuffer<float> out(audio.channels(), frames, 0.0f);
    for (std::size_t c = 0; c < audio.channels(); ++c)
      for (std::size_t f = 0; f < std::min(frames, audio.frames()); ++f)
        out.at(c, f) = (f < audio.frames() ? audio.at(c, f) : 0.0f) * spec_.gain;
    // Frames past the input's end carry a mark so padding and trimming show.
    for (std::size_t c = 0; c < audio.channels(); ++c)
      for (std::size_t f = audio.frames(); f < frames; ++f) out.at(c, f) = 0.25f;
    return out;
  }
  std::optional<std::size_t> render_into_channels(std::size_t channels, int) override {
    if (!spec_.renders_into) return std::nullopt;
    return channels;
  }
  void render_into(const float* const* in, std::size_t in_channels, float* const* out, std::size_t out_channels,
                   std::size_t frames, int sample_rate, bool reset) override {
    AudioBuffer<float> audio(in_channels, frames);
    for (std::size_t c = 0; c < in_channels; ++c) std::copy_n(in[c], frames, audio.channel(c).begin());
    if (spec_.process_failure)
      for (std::size_t c = 0; c < out_channels; ++c) std::fill_n(out[c], frames, 9.0f);
    const AudioBuffer<float> rendered = process(audio, sample_rate, reset);
    const std::size_t n = std::min(frames, rendered.frames());
    for (std::size_t c = 0; c < out_channels; ++c) {
      std::copy_n(rendered.channel(c).begin(), n, out[c]);
      std::fill(out[c] + n, out[c] + frames, 0.0f);
    }
  }
  FakePluginSpec& spec() { return spec_; }
  Json value_of(const std::string& name) const {
    for (const auto& p : spec_.params)
      if (p.name == name) return p.value.plain;
    return nullptr;
  }
  int writes() const { return writes_; }

 private:
  FakePluginSpec spec_;
  std::shared_ptr<FakeCalls> calls_;
  int renders_ = 0;
  int writes_ = 0;
};

class FakeLibrary : public FxHostingLibrary {
 public:
  bool missing = false;
  std::optional<std::string> bind_failure;
  std::map<std::string, FakePluginSpec> specs;  // by path; others get the default spec
  std::shared_ptr<FakeCalls> calls = std::make_shared<FakeCalls>();
  std::optional<std::string> load_failure;

  std::optional<PluginLoadFn> bind() override {
    ++calls->binds;
    if (bind_failure) throw qm::RuntimeError(*bind_failure);
    if (missing) return std::nullopt;
    return PluginLoadFn([this](const std::string& path) -> std::unique_ptr<HostedPlugin> {
      ++calls->loads;
      if (load_failure) throw qm::RuntimeError(*load_failure);
      auto it = specs.find(path);
      auto made = std::make_unique<FakePlugin>(it != specs.end() ? it->second : FakePluginSpec{}, calls);
      calls->last = made.get();
      return made;
    });
  }
};

}  // namespace qm::plugins::testing
