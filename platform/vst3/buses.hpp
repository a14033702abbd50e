#pragma once
// Fitting a plug-in's buses to a stereo signal path before activation.
// An effect must end with a mono or stereo main input and output; an
// instrument keeps the formats it reports, gets a stereo main output and plays
// through output bus 0 alone (other buses are deactivated, their buffers kept
// so the plug-in may still write to them).
#include <cstdint>
#include <string>
#include <vector>

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"

namespace qm::vst3 {

inline constexpr Steinberg::Vst::SpeakerArrangement STEREO_ARRANGEMENT = 0x3;
inline constexpr Steinberg::Vst::SpeakerArrangement MONO_ARRANGEMENT = 0x80000;

int speaker_count(Steinberg::Vst::SpeakerArrangement arrangement);

struct OutputBusInfo {
  std::int32_t index = 0;
  std::int32_t channels = 0;
  std::int32_t first_channel = 0;  // 1 for bus 0, then the previous start + its channels
  std::string name;
};

// Bus storage of a prepared instrument.
struct InstrumentBuses {
  struct BusStorage {
    std::vector<std::vector<float>> channels;
    std::vector<float*> pointers;
  };
  std::vector<BusStorage> input_storage;
  std::vector<BusStorage> output_storage;
  std::vector<Steinberg::Vst::AudioBusBuffers> input_buffers;
  std::vector<Steinberg::Vst::AudioBusBuffers> output_buffers;
  std::vector<OutputBusInfo> output_bus_list;
  std::int32_t aux_bus = -1;
  std::int32_t max_block = 0;
  std::string routing_report;

  // Zeroes the first `frames` samples of every buffer and sets the silence
  // flags (inputs silent, outputs not).
  void clear_for_block(std::int32_t frames);
};

// Negotiates an effect's main buses. On success `in_width`/`out_width` are 1
// or 2; on failure `error` holds the composed reason.
bool negotiate_effect_buses(Steinberg::Vst::IComponent* component, Steinberg::Vst::IAudioProcessor* processor,
                            int& in_width, int& out_width, std::string& error);

// Negotiates an instrument's buses, fills `buses` (its report included) and
// activates output bus 0 only.
bool negotiate_instrument_buses(Steinberg::Vst::IComponent* component, Steinberg::Vst::IAudioProcessor* processor,
                                std::int32_t max_block, InstrumentBuses& buses, std::string& error);

// setupProcessing, bus activation, setActive(true) and setProcessing(true)
// (0 and "not implemented" count as success for the last). `instrument`
// activates event input 0; an effect its main audio input and output.
bool activate_processing(Steinberg::Vst::IComponent* component, Steinberg::Vst::IAudioProcessor* processor,
                         bool instrument, double sample_rate, std::int32_t max_block, std::int32_t process_mode,
                         std::string& error);
// setProcessing(false), then setActive(false).
void deactivate_processing(Steinberg::Vst::IComponent* component, Steinberg::Vst::IAudioProcessor* processor);

}  // namespace qm::vst3
