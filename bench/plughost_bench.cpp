// How much the hosting layer adds to a plug-in's own processing, and how
// fast an offline render runs.
//
// BM_PluginProcessBlock: the test synth's own process() for one 128-frame
//   block, called directly (events, parameter changes and buses prepared once).
// BM_LayerRenderBlock: the same block rendered through Plugin::render with
//   reset=false; its counters give both per-block times and their ratio
//   (layer / plug-in) measured back to back on the same machine state.
// BM_OfflineRender: ten seconds of an 8-note chord at 48 kHz through the
//   layer; "x_realtime" is audio seconds rendered per wall-clock second.
#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/plughost/plughost.hpp"
#include "platform/vst3/buses.hpp"
#include "platform/vst3/event_list.hpp"
#include "platform/vst3/module.hpp"
#include "platform/vst3/parameter_changes.hpp"
#include "platform/vst3/plug_provider.hpp"
#include "platform/vst3/transport.hpp"
#include "public.sdk/source/vst/hosting/hostclasses.h"
#include "qm_test_plugins.hpp"

namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using qm::plughost::MidiMessage;

constexpr double SR = 48000.0;
constexpr int BLOCK = 128;
constexpr int CHORD[] = {48, 52, 55, 60, 64, 67, 72, 76};

// The plug-in driven with nothing but its own interfaces.
class DirectSynth {
 public:
  DirectSynth() {
    std::string error;
    module_ = qm::vst3::Module::create(QM_TEST_SYNTH_BUNDLE, error);
    if (!module_) throw std::runtime_error(error);
    provider_ = std::make_unique<qm::vst3::PlugProvider>(module_, module_->factory().classes().front());
    if (!provider_->setup_component_and_controller(&host_, relays_)) throw std::runtime_error("setup failed");
    processor_ = FUnknownPtr<IAudioProcessor>(provider_->component()).getInterface();
    if (!qm::vst3::negotiate_instrument_buses(provider_->component(), processor_, BLOCK, buses_, error) ||
        !qm::vst3::activate_processing(provider_->component(), processor_, true, SR, BLOCK, kRealtime, error))
      throw std::runtime_error(error);
    qm::vst3::init_transport(context_, SR, 120.0);
    for (int note : CHORD) {
      Event e{};
      e.type = Event::kNoteOnEvent;
      e.flags = Event::kIsLive;
      e.noteOn.pitch = static_cast<int16>(note);
      e.noteOn.velocity = 0.8f;
      e.noteOn.noteId = -1;
      events_.addEvent(e);
    }
    process();  // the chord keeps sounding from here on
  }
  ~DirectSynth() {
    qm::vst3::deactivate_processing(provider_->component(), processor_);
    relays_.disconnect();
    processor_ = nullptr;
    provider_.reset();
  }
  void process() {
    ProcessData data{};
    data.processMode = kRealtime;
    data.symbolicSampleSize = kSample32;
    data.numSamples = BLOCK;
    buses_.clear_for_block(BLOCK);
    data.numOutputs = static_cast<int32>(buses_.output_buffers.size());
    data.outputs = buses_.output_buffers.data();
    data.inputParameterChanges = &changes_;
    data.inputEvents = &events_;
    data.processContext = &context_;
    processor_->process(data);
    events_.clear();
    changes_.clear();
    qm::vst3::advance_transport(context_, BLOCK);
  }

 private:
  qm::vst3::Module::Ptr module_;
  HostApplication host_;
  std::unique_ptr<qm::vst3::PlugProvider> provider_;
  qm::vst3::RelaySlots relays_;
  IPtr<IAudioProcessor> processor_;
  qm::vst3::InstrumentBuses buses_;
  qm::vst3::EventList events_{128};
  qm::vst3::ParameterChanges changes_;
  ProcessContext context_{};
};

std::vector<MidiMessage> chord() {
  std::vector<MidiMessage> m;
  for (int note : CHORD) m.push_back(MidiMessage::note_on(0, note, 100, 0.0));
  return m;
}

qm::plughost::RenderOptions block_options() {
  qm::plughost::RenderOptions o;
  o.duration = BLOCK / SR;
  o.sample_rate = SR;
  o.num_channels = 2;
  o.buffer_size = BLOCK;
  o.reset = false;
  return o;
}

void BM_PluginProcessBlock(benchmark::State& state) {
  DirectSynth synth;
  for (auto _ : state) synth.process();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PluginProcessBlock);

void BM_LayerRenderBlock(benchmark::State& state) {
  auto plugin = qm::plughost::load_plugin(QM_TEST_SYNTH_BUNDLE);
  const auto opts = block_options();
  plugin->render(chord(), opts);
  const std::vector<MidiMessage> none;
  for (auto _ : state) benchmark::DoNotOptimize(plugin->render(none, opts));
  state.SetItemsProcessed(state.iterations());

  // Both paths timed back to back for the ratio.
  DirectSynth direct;
  constexpr int N = 2000;
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  for (int i = 0; i < N; ++i) direct.process();
  const auto t1 = clock::now();
  for (int i = 0; i < N; ++i) benchmark::DoNotOptimize(plugin->render(none, opts));
  const auto t2 = clock::now();
  const double plugin_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / N;
  const double layer_ns = std::chrono::duration<double, std::nano>(t2 - t1).count() / N;
  state.counters["plugin_ns_per_block"] = plugin_ns;
  state.counters["layer_ns_per_block"] = layer_ns;
  state.counters["layer_to_plugin_ratio"] = layer_ns / plugin_ns;
}
BENCHMARK(BM_LayerRenderBlock);

void BM_OfflineRender(benchmark::State& state) {
  auto plugin = qm::plughost::load_plugin(QM_TEST_SYNTH_BUNDLE);
  qm::plughost::RenderOptions o;
  o.duration = 10.0;
  o.sample_rate = SR;
  o.num_channels = 2;
  o.buffer_size = BLOCK;
  o.reset = true;
  auto messages = chord();
  for (int note : CHORD) messages.push_back(MidiMessage::note_off(0, note, 0, 8.0));
  for (auto _ : state) benchmark::DoNotOptimize(plugin->render(messages, o));
  state.counters["x_realtime"] =
      benchmark::Counter(o.duration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OfflineRender)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
