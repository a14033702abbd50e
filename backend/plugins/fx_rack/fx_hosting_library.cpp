/*
 * Wraps plughost instances and their parameters in the interfaces the FX rack works with. The
 * function bind hands out loads a bundle in the effect role and gives it to an adapter that owns
 * the instance from then on. Audio, state and latency calls forward to that instance, converting
 * argument types on the way. Parameter listing, reading and writing share one key list, rebuilt on
 * each call, so a key taken from the listing finds the same parameter later. No locking happens
 * here; callers must serialise calls on an instance.
 */
#include "plugins/fx_rack/fx_hosting_library.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "platform/plughost/plughost.hpp"

namespace qm::plugins {

namespace {

// A missing bound becomes null, which keeps it distinct from a real bound of 0.0.
Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

class PlughostParameter : public HostedParameter {
 public:
  explicit PlughostParameter(plughost::Parameter p) : param_(std::move(p)) {}
  std::optional<std::vector<Json>> valid_values() const override { return param_.valid_values(); }
  std::optional<std::vector<Json>> range() const override {
    const plughost::ParameterRange r = param_.range();
    // Three elements in every case, never nullopt: a range of 0 to 1 without a step gives {0.0,
    // 1.0, null}.
    return std::vector<Json>{optional_number(r.min), optional_number(r.max), optional_number(r.step)};
  }

 private:
  plughost::Parameter param_;
};

class PlughostPlugin : public HostedPlugin {
 public:
  explicit PlughostPlugin(std::unique_ptr<plughost::Plugin> p) : plugin_(std::move(p)) {}
  bool is_instrument() const override { return plugin_->is_instrument(); }
  std::optional<std::string> name() const override { return plugin_->name(); }

  // Keyed by the layer's identifiers: the FX rack derives labels from them
  // and persists snapshots under them.
  HostedParameterMap parameters() override {
    HostedParameterMap map;
    for (auto& [key, p] : keyed_parameters()) map.emplace_back(key, std::make_shared<PlughostParameter>(std::move(p)));
    return map;
  }
  std::optional<ParamValue> get_parameter(const std::string& name) override {
    for (auto& [key, p] : keyed_parameters())
      if (key == name) return ParamValue(p.typed_value());
    return std::nullopt;
  }
  void set_parameter(const std::string& name, const Json& value) override {
    // Keys are searched before the plug-in's own lookup, so a name shared by several parameters
    // reaches the one listed under it.
    for (auto& [key, p] : keyed_parameters())
      if (key == name) return p.set_typed_value(value);
    plugin_->parameter(name).set_typed_value(value);  // its error names what is missing
  }
  int latency_samples() override { return plugin_->reported_latency_samples(); }
  std::optional<int> tail_samples(int sample_rate) override {
    const std::uint32_t tail = plugin_->reported_tail_samples(static_cast<double>(sample_rate));
    // Zero and endless tails both become nullopt, so a caller adding up tails counts neither.
    if (tail == plughost::Plugin::INFINITE_TAIL || tail == 0) return std::nullopt;
    // The cap keeps the unsigned count within int: 3,000,000,000 frames come back as 1,073,741,824
    // instead of a negative number.
    return static_cast<int>(std::min<std::uint32_t>(tail, 1u << 30));
  }
  std::string raw_state() override { return plugin_->raw_state(); }
  void set_raw_state(std::string_view bytes) override { plugin_->set_raw_state(bytes); }
  AudioBuffer<float> process(const AudioBuffer<float>& audio, int sample_rate, bool reset) override {
    return plugin_->process(audio, static_cast<double>(sample_rate), 512, reset);
  }
  std::optional<std::size_t> render_into_channels(std::size_t, int sample_rate) override {
    // The input channel count plays no part; the plug-in's output count at this rate is the
    // answer.
    return static_cast<std::size_t>(plugin_->output_channels(static_cast<double>(sample_rate), 512));
  }
  void render_into(const float* const* in, std::size_t in_channels, float* const* out, std::size_t out_channels,
                   std::size_t frames, int sample_rate, bool reset) override {
    plugin_->process_into(in, static_cast<int>(in_channels), out, static_cast<int>(out_channels), frames,
                          static_cast<double>(sample_rate), 512, reset);
  }
  bool start_fresh(int sample_rate) override {
    // A failure here leaves as an exception; false is never returned.
    plugin_->start_fresh(static_cast<double>(sample_rate));
    return true;
  }

 private:
  // Each parameter under its identifier where that is a key of its own; a
  // name the identifier leaves empty (one in a script other than Latin) or
  // one shared with an earlier parameter goes under the name as the plug-in
  // gives it, and failing that under its id, so every parameter can be told
  // apart and set.
  std::vector<std::pair<std::string, plughost::Parameter>> keyed_parameters() {
    std::vector<std::pair<std::string, plughost::Parameter>> out;
    std::set<std::string> taken;
    for (auto& p : plugin_->parameters()) {
      std::string key = p.identifier();
      // Three parameters that all have identifier "gain" and name "Gain", the last with id 7, get
      // the keys "gain", "Gain" and "id_7".
      if (key.empty() || taken.count(key)) key = p.name();
      if (key.empty() || taken.count(key)) key = "id_" + std::to_string(p.id());
      // Must come before the move below, which empties key.
      taken.insert(key);
      out.emplace_back(std::move(key), std::move(p));
    }
    return out;
  }

  std::unique_ptr<plughost::Plugin> plugin_;
};

class PlughostFxLibrary : public FxHostingLibrary {
 public:
  std::optional<PluginLoadFn> bind() override {
    // Nothing is loaded yet, so a bad path fails when the function is called, not in bind. The
    // lambda captures nothing and may outlive the library object.
    return PluginLoadFn([](const std::string& path) { return plughost_hosted_plugin(path); });
  }
};

}  // namespace

// The default for instances whose render_into_channels answers nullopt; a class that answers with
// a count must override this as well.
void HostedPlugin::render_into(const float* const*, std::size_t, float* const*, std::size_t, std::size_t, int, bool) {
  throw qm::RuntimeError("this plug-in renders only into buffers of its own");
}

std::unique_ptr<HostedPlugin> plughost_hosted_plugin(const std::string& path) {
  return std::make_unique<PlughostPlugin>(plughost::load_plugin(path, std::nullopt, plughost::PluginRole::Effect));
}

std::shared_ptr<FxHostingLibrary> plughost_hosting_library() { return std::make_shared<PlughostFxLibrary>(); }

}  // namespace qm::plugins
