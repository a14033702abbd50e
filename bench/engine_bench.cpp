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
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "engine/effect.hpp"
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

}  // namespace

BENCHMARK_MAIN();
