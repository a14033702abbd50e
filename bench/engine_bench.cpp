// What the engine's plug-in object adds to a plug-in's own processing, and
// how fast the stereo file loader decodes and converts.
//
// BM_PluginOwnProcess/<frames>: qm-test-fx's own process() on non-interleaved
//   buffers, driven through its interfaces alone.
// BM_EffectProcessRt/<frames>: the same block through Effect::process_stereo_rt
//   (de-interleave, transport, interleave). Target: at most 1.1x the above.
// BM_LoadStereo600s: load_stereo of a 600 s 44.1 kHz stereo FLAC at 48 kHz;
//   counter "vs_sox" is its time over the wall time of
//   `sox in.flac -r 48000 -t f32 /dev/null rate -v`. Target: at most 1.2.
// BM_RenderBlock128: the real-time engine's render of one 128-frame block
//   with 64 looping, panned voices in 8 groups and 8 qm-test-fx slots (one
//   per group); counters p50/p99/max are shares of the 2,666 us budget at
//   48 kHz. Target: p99 at most 0.25.
// BM_RenderOffline60s/<slots>: render_offline of 60 s through one (the
//   target's case) or eight qm-test-fx slots; counter "x_realtime" is audio
//   seconds per wall second, "vs_plugin" the time over the plug-ins' own
//   process() for the same 512-frame blocks, flush included, on one
//   cache-resident block each; "vs_plugin_streamed" the same over the
//   plug-ins' own process() reading the 60 s of input and writing 60 s of
//   output, the later slots in place on it (the memory the render cannot
//   avoid touching).
//   Medians of 15 alternated rounds on the thread's CPU time into a reused
//   output (_min/_max: their range); "fresh_vs_plugin_streamed" is one
//   render into a new vector, whose pages are touched for the first time;
//   "block_cached_vs_plugin" and "block_streamed_vs_plugin_streamed" the
//   engine's per-block entry on one cached block and over the whole input
//   into a reused output (where the time goes); "ms_render" and
//   "ms_plugin_streamed" the medians' own CPU times. Target: at most 1.2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "engine/effect.hpp"
#include "engine/realtime_engine.hpp"
#include "engine/stereo_file.hpp"
#include "platform/vst3/buses.hpp"
#include "platform/vst3/host_objects.hpp"
#include "platform/vst3/module.hpp"
#include "platform/vst3/plug_provider.hpp"
#include "public.sdk/source/vst/hosting/hostclasses.h"
#include "qm_test_plugins.hpp"

namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

constexpr double RATE = 48000.0;

class DirectEffect {
 public:
  explicit DirectEffect(int block) : block_(block) {
    std::string error;
    module_ = qm::vst3::Module::create(QM_TEST_FX_BUNDLE, error);
    provider_ = std::make_unique<qm::vst3::PlugProvider>(module_, module_->factory().classes().at(0));
    provider_->setup_component_and_controller(&host_, relays_);
    processor_ = FUnknownPtr<IAudioProcessor>(provider_->component()).getInterface();
    int in_w = 2, out_w = 2;
    qm::vst3::negotiate_effect_buses(provider_->component(), processor_, in_w, out_w, error);
    qm::vst3::activate_processing(provider_->component(), processor_, false, RATE, block, kRealtime, error);
    for (auto& c : channels_) c.assign(static_cast<std::size_t>(block), 0.1f);
    in_ptrs_[0] = channels_[0].data();
    in_ptrs_[1] = channels_[1].data();
    out_ptrs_[0] = channels_[2].data();
    out_ptrs_[1] = channels_[3].data();
    in_.numChannels = out_.numChannels = 2;
    in_.channelBuffers32 = in_ptrs_;
    out_.channelBuffers32 = out_ptrs_;
    data_.numSamples = block;
    data_.symbolicSampleSize = kSample32;
    data_.numInputs = data_.numOutputs = 1;
    data_.inputs = &in_;
    data_.outputs = &out_;
  }
  ~DirectEffect() {
    qm::vst3::deactivate_processing(provider_->component(), processor_);
    relays_.disconnect();
    processor_ = nullptr;
    provider_.reset();
  }
  void process() { processor_->process(data_); }
  // One block read from and written to buffers of the caller's.
  void process_at(float* in_l, float* in_r, float* out_l, float* out_r) {
    in_ptrs_[0] = in_l;
    in_ptrs_[1] = in_r;
    out_ptrs_[0] = out_l;
    out_ptrs_[1] = out_r;
    processor_->process(data_);
    in_ptrs_[0] = channels_[0].data();
    in_ptrs_[1] = channels_[1].data();
    out_ptrs_[0] = channels_[2].data();
    out_ptrs_[1] = channels_[3].data();
  }

 private:
  int block_;
  qm::vst3::Module::Ptr module_;
  HostApplication host_;
  qm::vst3::RelaySlots relays_;
  std::unique_ptr<qm::vst3::PlugProvider> provider_;
  IPtr<IAudioProcessor> processor_;
  std::vector<float> channels_[4];
  float* in_ptrs_[2];
  float* out_ptrs_[2];
  AudioBusBuffers in_{}, out_{};
  ProcessData data_;
};

void BM_PluginOwnProcess(benchmark::State& state) {
  DirectEffect fx(static_cast<int>(state.range(0)));
  for (auto _ : state) fx.process();
}
BENCHMARK(BM_PluginOwnProcess)->Arg(128)->Arg(512);

void BM_EffectProcessRt(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  qm::vst3::Effect fx;
  std::string error;
  if (!fx.load(QM_TEST_FX_BUNDLE, error, qm::plugin::Role::Fx) ||
      !fx.prepare_stereo(RATE, frames, error, qm::plugin::Role::Fx)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<float> in(static_cast<std::size_t>(frames) * 2, 0.1f), out(in.size());
  for (auto _ : state) benchmark::DoNotOptimize(fx.process_stereo_rt(in.data(), out.data(), frames));
}
BENCHMARK(BM_EffectProcessRt)->Arg(128)->Arg(512);

void BM_LoadStereo600s(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path file = fs::temp_directory_path() / ("qm-engine-bench-" + std::to_string(::getpid()) + ".flac");
  const std::string make = "sox -n -r 44100 -c 2 -b 16 '" + file.string() + "' synth 600 pinknoise vol 0.3";
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("sox could not make the fixture");
    return;
  }
  const std::string sox = "sox '" + file.string() + "' -r 48000 -t f32 /dev/null rate -v";
  const auto t0 = std::chrono::steady_clock::now();
  const int sox_status = std::system(sox.c_str());
  const double sox_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double ours = 0.0;
  for (auto _ : state) {
    std::vector<float> audio;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    if (!qm::audio::load_stereo(file.string(), 48000.0, audio, error)) state.SkipWithError(error.c_str());
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(audio.data());
  }
  std::error_code ec;
  fs::remove(file, ec);
  if (sox_status == 0 && state.iterations() > 0)
    state.counters["vs_sox"] = ours / static_cast<double>(state.iterations()) / sox_seconds;
}
BENCHMARK(BM_LoadStereo600s)->Unit(benchmark::kMillisecond)->Iterations(2);

std::unique_ptr<qm::vst3::Effect> prepared_fx(int block, std::string& error) {
  auto fx = std::make_unique<qm::vst3::Effect>();
  if (!fx->load(QM_TEST_FX_BUNDLE, error, qm::plugin::Role::Fx) ||
      !fx->prepare_stereo(RATE, block, error, qm::plugin::Role::Fx))
    return nullptr;
  return fx;
}

void BM_RenderBlock128(benchmark::State& state) {
  ::setenv("QM_TEST_RATE", "48000", 1);
  qm::rt::RealtimeEngine engine(1024, nullptr);
  std::string error;
  for (int slot = 0; slot < 8; ++slot) {
    auto fx = prepared_fx(512, error);
    if (!fx) {
      state.SkipWithError(error.c_str());
      return;
    }
    engine.attach_effect(slot, std::move(fx));
    engine.set_slot_group(slot, slot);
  }
  qm::rt::SampleData sample;
  sample.samples.resize(2 * 96000);
  for (std::size_t i = 0; i < sample.samples.size(); ++i)
    sample.samples[i] = 0.01f * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  std::vector<float> block(256);
  for (int v = 0; v < 64; ++v) {
    qm::rt::VoiceSettings settings;
    settings.note = 50 + v % 20;
    settings.loop_start = 1000;
    settings.loop_end = 90000;
    settings.group = v % 8;
    settings.pan = static_cast<float>(v % 9) / 4.0f - 1.0f;
    if (!engine.queue_voice(&sample, settings)) engine.render_test_block(block.data(), 128);
  }
  engine.render_test_block(block.data(), 128);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    engine.render_test_block(block.data(), 128);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  engine.queue_all_notes_off();
  engine.render_test_block(block.data(), 0);
  std::sort(us.begin(), us.end());
  const double budget = 128.0 * 1e6 / RATE;
  if (!us.empty()) {
    state.counters["p50"] = us[us.size() / 2] / budget;
    state.counters["p99"] = us[us.size() * 99 / 100] / budget;
    state.counters["max"] = us.back() / budget;
  }
}
BENCHMARK(BM_RenderBlock128)->Iterations(20000);

void BM_RenderOffline60s(benchmark::State& state) {
  ::setenv("QM_TEST_RATE", "48000", 1);
  qm::rt::RealtimeEngine engine(1024, nullptr);
  std::string error;
  const int slots = static_cast<int>(state.range(0));
  for (int slot = 0; slot < slots; ++slot) {
    auto fx = prepared_fx(512, error);
    if (!fx) {
      state.SkipWithError(error.c_str());
      return;
    }
    engine.attach_effect(slot, std::move(fx));
  }
  const std::uint32_t frames = 60 * 48000;
  const std::vector<float> input(static_cast<std::size_t>(frames) * 2, 0.1f);
  // The plug-in alone over the same blocks: the render's and both flushes'.
  const int blocks = static_cast<int>((frames + 511) / 512) + 2 * (static_cast<int>(RATE / 512) + 1);
  std::vector<std::unique_ptr<DirectEffect>> direct;
  for (int slot = 0; slot < slots; ++slot) direct.push_back(std::make_unique<DirectEffect>(512));
  std::vector<float> planar[4];
  for (auto& p : planar) p.assign(frames, 0.1f);
  const auto seconds_of = [](auto&& run) {
    timespec a{}, b{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    run();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    return static_cast<double>(b.tv_sec - a.tv_sec) + 1e-9 * static_cast<double>(b.tv_nsec - a.tv_nsec);
  };
  const auto render = [&](std::vector<float>& out) {
    if (!engine.render_offline(input.data(), frames, 0, out, error)) state.SkipWithError(error.c_str());
  };
  // The plug-in on one cache-resident block.
  const auto cached = [&] {
    for (int b = 0; b < blocks; ++b)
      for (auto& d : direct) d->process();
  };
  // The plug-in reading the 60 s of input and writing 60 s of output as the
  // render must (its own planar layout; the flushes on one block): the same
  // blocks with the same memory to stream through.
  const auto streamed = [&] {
    for (std::uint32_t f = 0; f < frames; f += 512) {
      float* out_l = planar[2].data() + f;
      float* out_r = planar[3].data() + f;
      direct[0]->process_at(planar[0].data() + f, planar[1].data() + f, out_l, out_r);
      for (std::size_t d = 1; d < direct.size(); ++d) direct[d]->process_at(out_l, out_r, out_l, out_r);
    }
    for (int b = static_cast<int>((frames + 511) / 512); b < blocks; ++b)
      for (auto& d : direct) d->process();
  };
  // Where the render's time goes, through the engine's per-block entry (no
  // growing output): one cache-resident block (the plug-in object's own
  // cost) and the whole input into an output written before (the memory of
  // the interleaved layout, without the vector's zero-fill).
  std::vector<float> block(2 * 512, 0.1f), reused(input.size(), 0.0f);
  const auto block_cached = [&] {
    for (int b = 0; b < blocks; ++b) engine.render_offline_block(block.data(), block.data(), 512, error);
  };
  const auto block_streamed = [&] { engine.render_offline_block(input.data(), reused.data(), frames, error); };
  // All alternate round by round so the machine's load falls on each alike;
  // the ratios are per round, on the thread's CPU time (a machine shared
  // with builds deschedules whole milliseconds of wall time at random). A
  // render into a fresh vector also pays for the output's first-touched
  // pages, which the others never do: it is reported on its own.
  std::vector<double> wall, vs_cached, vs_streamed, own_cached, own_streamed, render_cpu, streamed_cpu;
  double fresh_vs_streamed = 0.0;
  for (auto _ : state) {
    std::vector<float> out;
    const double fresh = seconds_of([&] { render(out); });
    fresh_vs_streamed = fresh / seconds_of(streamed);
    for (int round = 0; round < 15; ++round) {
      const auto w0 = std::chrono::steady_clock::now();
      const double ours = seconds_of([&] { render(out); });
      wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count());
      const double s = seconds_of(streamed);
      const double c = seconds_of(cached);
      vs_streamed.push_back(ours / s);
      render_cpu.push_back(ours);
      streamed_cpu.push_back(s);
      vs_cached.push_back(ours / c);
      if (!engine.begin_offline_render(error, false)) state.SkipWithError(error.c_str());
      own_cached.push_back(seconds_of(block_cached) / c);
      own_streamed.push_back(seconds_of(block_streamed) / s);
      engine.end_offline_render(false);
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  if (!wall.empty()) {
    state.counters["x_realtime"] = 60.0 / median(wall);
    state.counters["vs_plugin"] = median(vs_cached);
    state.counters["vs_plugin_streamed"] = median(vs_streamed);
    state.counters["vs_plugin_streamed_min"] = *std::min_element(vs_streamed.begin(), vs_streamed.end());
    state.counters["vs_plugin_streamed_max"] = *std::max_element(vs_streamed.begin(), vs_streamed.end());
    state.counters["fresh_vs_plugin_streamed"] = fresh_vs_streamed;
    state.counters["block_cached_vs_plugin"] = median(own_cached);
    state.counters["block_streamed_vs_plugin_streamed"] = median(own_streamed);
    state.counters["ms_render"] = 1e3 * median(render_cpu);
    state.counters["ms_plugin_streamed"] = 1e3 * median(streamed_cpu);
  }
}
BENCHMARK(BM_RenderOffline60s)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
