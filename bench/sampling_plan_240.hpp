#pragma once
// The plan of the sampling-run benchmarks: notes 21 to 108 every 3
// semitones, 4 velocities, 2 round robins (240 jobs, 480 takes), and its
// bare render through the hosting layer: the same notes, sustains and
// tails with nothing around them, the fastest one process can go.
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

#include "bench_support.hpp"
#include "common/value.hpp"
#include "platform/plughost/plughost.hpp"
#include "qm_test_plugins.hpp"
#include "sampling/engine/render_offline.hpp"
#include "sampling/engine/sample_plugin.hpp"
#include "sampling/engine/take_edges.hpp"

namespace qm::bench {

inline constexpr int PLAN_START_NOTE = 21;
inline constexpr int PLAN_END_NOTE = 108;
inline constexpr int PLAN_STEP = 3;
inline constexpr int PLAN_VELOCITIES[] = {32, 64, 96, 127};
inline constexpr int PLAN_ROUND_ROBINS = 2;
inline constexpr double PLAN_SUSTAIN_S = 1.0;
inline constexpr double PLAN_RELEASE_S = 0.5;
inline constexpr int PLAN_SAMPLE_RATE = 44100;

inline qm::Json plan_velocities() {
  qm::Json v = qm::Json::array();
  for (int x : PLAN_VELOCITIES) v.push_back(x);
  return v;
}

// The render options of the plan's bare render: offline, in the block size
// a sampling run uses.
inline plughost::RenderOptions bare_render_options() {
  plughost::RenderOptions o;
  o.sample_rate = PLAN_SAMPLE_RATE;
  o.num_channels = 2;
  o.buffer_size = sampling::DEFAULT_OFFLINE_BLOCK_SAMPLES;
  o.reset = false;
  o.offline = true;
  return o;
}

// One take of the plan, bare: the note's sustain, then its release and tail
// in the blocks a run renders them in, ended by the run's own rule, so that
// the bare render makes the same audio the run's takes hold.
inline void bare_render_take(plughost::Plugin& plugin, plughost::RenderOptions o, int note, int velocity,
                             double longest_tail) {
  o.duration = PLAN_SUSTAIN_S;
  (void)plugin.render({plughost::MidiMessage::note_on(0, note, velocity, 0.0)}, o);
  o.duration = sampling::TAIL_BLOCK_S;
  sampling::TailEnd tail(PLAN_RELEASE_S, longest_tail, PLAN_SAMPLE_RATE);
  auto block = plugin.render({plughost::MidiMessage::note_off(0, note, 0, 0.0)}, o);
  while (!tail.ends_after(sampling::take_peak_amp(block), block.frames())) block = plugin.render({}, o);
}

// What a run renders between two takes of one instance and the bare render
// leaves out: the run's panic, then drain blocks until one is silent, with
// the run's own lengths and threshold.
inline void bare_render_seam(plughost::Plugin& plugin, plughost::RenderOptions o) {
  o.duration = sampling::TAKE_PANIC_SECONDS;
  (void)plugin.render(sampling::take_panic_messages(), o);
  o.duration = sampling::DRAIN_BLOCK_SECONDS;
  const auto silent = static_cast<float>(std::pow(10.0, sampling::DRAIN_THRESHOLD_DB / 20.0));
  const auto blocks = static_cast<int>(sampling::INTER_TAKE_DRAIN_MAX_SECONDS / sampling::DRAIN_BLOCK_SECONDS);
  for (int block = 0; block < blocks; ++block)
    if (sampling::take_peak_amp(plugin.render({}, o)) < silent) break;
}

// The plan's takes in the order a run renders them: note, velocity.
inline std::vector<std::pair<int, int>> plan_takes() {
  std::vector<std::pair<int, int>> takes;
  for (int note = PLAN_START_NOTE; note <= PLAN_END_NOTE; note += PLAN_STEP)
    for (int velocity : PLAN_VELOCITIES)
      for (int rr = 0; rr < PLAN_ROUND_ROBINS; ++rr) takes.emplace_back(note, velocity);
  return takes;
}

// Seconds to render every take of the plan on one instance, offline, in the
// block size a sampling run uses, the fastest one process can go; with
// `seams`, each take after the first preceded by the seam a run renders
// before it.
inline double bare_render_seconds(bool seams = false) {
  auto plugin = plughost::load_plugin(QM_TEST_SYNTH_BUNDLE);
  const plughost::RenderOptions o = bare_render_options();
  const double longest_tail = sampling::max_tail_time(nullptr, PLAN_RELEASE_S);
  const auto t0 = std::chrono::steady_clock::now();
  bool first = true;
  for (const auto& [note, velocity] : plan_takes()) {
    if (seams && !first) bare_render_seam(*plugin, o);
    first = false;
    bare_render_take(*plugin, o, note, velocity, longest_tail);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds to render every take of the plan bare on `threads` instances at
// once, each thread taking the next take as it is free (as the shards take
// their groups): what this machine gives the render alone over that many
// cores, with no process to start, no file and no sync. The instances load
// one after the other before the clock starts.
inline double bare_render_split_seconds(int threads) {
  std::vector<std::unique_ptr<plughost::Plugin>> plugins;
  for (int i = 0; i < threads; ++i) plugins.push_back(plughost::load_plugin(QM_TEST_SYNTH_BUNDLE));
  const plughost::RenderOptions o = bare_render_options();
  const double longest_tail = sampling::max_tail_time(nullptr, PLAN_RELEASE_S);
  const std::vector<std::pair<int, int>> takes = plan_takes();
  std::atomic<std::size_t> next{0};
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> running;
    for (auto& plugin : plugins)
      running.emplace_back([&, p = plugin.get()] {
        for (std::size_t i = next++; i < takes.size(); i = next++)
          bare_render_take(*p, o, takes[i].first, takes[i].second, longest_tail);
      });
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A folder in /var/tmp, the temporary folder kept on disk (the system temp
// folder may live in memory, which would hide the cost of writing; the
// folder the benchmark runs from, a build tree, is no place the write gate
// lets output into). What a killed run left under the same name is swept.
inline std::filesystem::path disk_folder(const std::string& name) {
  const std::filesystem::path parent = "/var/tmp";
  sweep_left_by_ended_runs(parent, name + "-");
  return parent / (name + "-" + std::to_string(::getpid()));
}

}  // namespace qm::bench
