/*
 * Turns a plug-in path and an optional saved state into an instance that is ready to render. The
 * path selects one of three replaceable loaders, and the loaded instance is wrapped in a renderer
 * through which the warm-up and the latency query run. State work sits between loading and the
 * latency query, and its timings go into the renderer's profile. A failed load or restore throws,
 * so the caller never receives a half-prepared pair.
 */
#include "sampling/engine/engine_load.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qm::sampling {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps a change of the system time from distorting the settle wait.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

PluginLoaders PluginLoaders::hosting_library() {
  PluginLoaders l;
  l.vst3 = [](const std::string& path) -> std::unique_ptr<plughost::Plugin> {
    return std::make_unique<plughost::VST3Plugin>(path, std::nullopt, plughost::PluginRole::Instrument);
  };
  l.audio_unit = [](const std::string& path) -> std::unique_ptr<plughost::Plugin> {
    return std::make_unique<plughost::AudioUnitPlugin>(path);
  };
  l.generic = [](const std::string& path) {
    return plughost::load_plugin(path, std::nullopt, plughost::PluginRole::Instrument);
  };
  return l;
}

std::string loader_kind_for_path(const std::string& plugin_path) {
  const std::string lower = to_lower(plugin_path);
  const auto dot = lower.rfind('.');
  // With no dot the whole path counts as the extension. A dot in a folder name counts too:
  // "/a.b/synth" gives "b/synth" and so the generic loader.
  const std::string ext = dot == std::string::npos ? lower : lower.substr(dot + 1);
  if (ext == "vst3") return "vst3";
  if (ext == "component") return "component";
  return "generic";
}

PreparedPlugin load_and_prepare_plugin(const std::string& plugin_path, const std::optional<std::string>& plugin_state,
                                       double sample_rate, const PluginLoaders& loaders, bool share_of_run) {
  const auto t0 = Clock::now();
  // Every shard restores the same state: its lines would repeat per shard.
  const auto state_line = [share_of_run](const std::string& line) {
    if (share_of_run) {
      log_raw_detail(line, LogStream::Err);
    } else {
      log_raw(line, LogStream::Err);
    }
  };
  const std::string kind = loader_kind_for_path(plugin_path);
  PreparedPlugin prepared;
  if (kind == "vst3") {
    prepared.plugin = loaders.vst3(plugin_path);
  } else if (kind == "component") {
    prepared.plugin = loaders.audio_unit(plugin_path);
  } else {
    prepared.plugin = loaders.generic(plugin_path);
  }
  // Loaders can be replaced, so a null result is caught here, before the dereference below.
  if (!prepared.plugin) throw RuntimeError("the plug-in loader returned no instance for " + qm::quoted(plugin_path));
  // The plug-in lives on the heap, so moving the pair leaves the address given to the renderer
  // valid.
  prepared.renderer = std::make_unique<PluginRenderer>(*prepared.plugin);
  PluginProfile& profile = plugin_profile(*prepared.renderer);
  profile.load_time = seconds_since(t0);
  // Both times stay 0 when no state is given.
  profile.apply_time = 0.0;
  profile.warmup_time = 0.0;

  if (plugin_state && !plugin_state->empty()) {
    try {
      const std::string wanted = base64_decode(*plugin_state);
      const auto apply_start = Clock::now();
      std::string current;
      // An instance whose state cannot be read counts as holding an empty one, so a non-empty
      // wanted state is still written.
      try {
        current = prepared.plugin->raw_state();
      } catch (const std::exception&) {
        current.clear();
      }
      const bool changed = current != wanted;
      if (changed) {
        prepared.plugin->set_raw_state(wanted);
        // Stays false when the instance already held the wanted bytes.
        prepared.state_restored = true;
      } else {
        state_line("[PLUGIN STATE] State is already identical, skipping redundant raw_state write.");
      }
      profile.apply_time = seconds_since(apply_start);

      const auto warmup_start = Clock::now();
      // An instance that already holds the state has nothing to settle into
      // (every shard of a default instance would otherwise wait for nothing).
      double settle_s = 0.0;
      if (changed) {
        const char* env = std::getenv("BRANNOCK_STATE_SETTLE_MS");
        const std::string settle_text = env ? env : "2000";
        const auto settle_ms = parse_real(settle_text);
        if (!settle_ms) throw ValueError("could not convert string to float: " + qm::quoted(settle_text));
        // A negative setting counts as 0, and 2000 gives 2.0 seconds.
        settle_s = std::max(0.0, *settle_ms / 1000.0);
      }
      // Held to 0.5..1.5 seconds of audio: a target of 2.0 renders 1.5, and a target of 0 still
      // renders 0.5, so an unchanged state is warmed up too.
      const double warmup_render_s = std::min(std::max(0.5, settle_s), 1.5);
      state_line(fmt::format("[PLUGIN STATE] Warming up + settling (render {:.2f}s, target {:.2f}s)...",
                             warmup_render_s, settle_s));
      (void)render_plugin_safely(*prepared.renderer, {}, warmup_render_s, sample_rate, 2, false);
      const double elapsed = seconds_since(warmup_start);
      // Elapsed time counts, not audio length: if the render took 0.3 s of a 2.0 s target, 1.7 s
      // are slept.
      if (elapsed < settle_s) std::this_thread::sleep_for(std::chrono::duration<double>(settle_s - elapsed));
      profile.warmup_time = seconds_since(warmup_start);
      state_line(fmt::format("[PLUGIN STATE] State restored + warmed up ({:.2f}s)", profile.warmup_time.load()));
    } catch (const std::exception& e) {
      throw RuntimeError(std::string("Plugin state failed to restore: ") + e.what());
    }
  }

  // Read after the state is in place, because a plug-in's latency can depend on its settings.
  prepared.latency_samples = resolve_reported_latency_samples(*prepared.renderer);
  if (prepared.latency_samples > 0)
    log_raw("[PDC] Plugin latency: " + std::to_string(prepared.latency_samples) + " samples", LogStream::Out);
  return prepared;
}

}  // namespace qm::sampling
