/*
 * Settles which audio buses a plug-in runs with, then switches its processing on. Each negotiation
 * reads the bus layout, proposes a stereo bus 0 while keeping the other buses as reported where it
 * can, and reads the layout back to judge the outcome. The instrument path also allocates the
 * channel buffers and builds a text report. Negotiation has to come before activate_processing,
 * which for an instrument touches just the event input and relies on its audio buses being set
 * already.
 */
#include "platform/vst3/buses.hpp"

#include <algorithm>
#include <bit>

#include "platform/vst3/module.hpp"

namespace qm::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

// An arrangement holds one bit per speaker, so the bit count is the channel count: 0x3 gives 2 and
// MONO_ARRANGEMENT, a single high bit, gives 1.
int speaker_count(SpeakerArrangement arrangement) { return std::popcount(static_cast<std::uint64_t>(arrangement)); }

void InstrumentBuses::clear_for_block(std::int32_t frames) {
  // With max_block 512, a request for 700 frames clears 512 and one for -5 clears none. max_block
  // stays 0 until negotiation has succeeded, so before that no sample is touched.
  const auto n = static_cast<std::size_t>(std::max<std::int32_t>(0, std::min(frames, max_block)));
  for (auto& bus : input_storage)
    for (auto& ch : bus.channels) std::fill_n(ch.begin(), std::min(n, ch.size()), 0.0f);
  for (auto& bus : output_storage)
    for (auto& ch : bus.channels) std::fill_n(ch.begin(), std::min(n, ch.size()), 0.0f);
  // All bits set marks every channel of the bus as silent, which matches the zeros just written.
  // Outputs start with no bit set, so a plug-in that leaves the flags alone has its output taken
  // as sound.
  for (auto& b : input_buffers) b.silenceFlags = ~static_cast<uint64>(0);
  for (auto& b : output_buffers) b.silenceFlags = 0;
}

namespace {

std::string width_text(int w) { return w < 0 ? "an unreadable or inconsistent layout" : std::to_string(w) + " ch"; }

// Channel count of bus 0, or -1 when it cannot be relied on: neither query answered, or both did
// and disagree. One answer alone is enough. An arrangement of 0x3 with a channelCount of 2 gives
// 2, while the same arrangement with a channelCount of 6 gives -1.
int main_width(IComponent* component, IAudioProcessor* processor, BusDirection dir) {
  SpeakerArrangement arr = 0;
  BusInfo info{};
  const bool a = processor->getBusArrangement(dir, 0, arr) == kResultOk;
  const bool b = component->getBusInfo(kAudio, dir, 0, info) == kResultOk;
  if (!a && !b) return -1;
  const int c = a ? speaker_count(arr) : info.channelCount;
  if (!b || c == info.channelCount) return c;
  return -1;
}

SpeakerArrangement arrangement_for_channels(int channels, bool& valid) {
  valid = true;
  if (channels <= 0) return 0;
  if (channels == 1) return MONO_ARRANGEMENT;
  if (channels == 2) return STEREO_ARRANGEMENT;
  // Sets the lowest `channels` bits: 6 gives (1 << 6) - 1 = 0x3F. A shift by 64 would be undefined
  // on a 64-bit type, so 64 channels get their own case, and more than 64 have no mask at all.
  if (channels < 64) return (static_cast<SpeakerArrangement>(1) << channels) - 1;
  if (channels == 64) return ~static_cast<SpeakerArrangement>(0);
  valid = false;
  return 0;
}

// The arrangement of an input bus: what the plug-in reports, checked against
// its info, or one made from the info's channel count.
bool input_arrangement(IComponent* component, IAudioProcessor* processor, int32 i, SpeakerArrangement& arr,
                       int& channels) {
  BusInfo info{};
  const bool has_info = component->getBusInfo(kAudio, kInput, i, info) == kResultOk;
  SpeakerArrangement reported = 0;
  if (processor->getBusArrangement(kInput, i, reported) == kResultOk) {
    const int n = speaker_count(reported);
    if (n > 64) return false;
    // When both queries answer they must agree: 2 speakers against a channelCount of 6 rejects the
    // bus.
    if (has_info && n != info.channelCount) return false;
    if (reported == 0 && has_info && info.channelCount != 0) return false;
    arr = reported;
    channels = n;
    return true;
  }
  bool valid = true;
  // With no arrangement reported the mask is built from the channel count. If the info is missing
  // too, the bus passes as one with 0 channels.
  arr = arrangement_for_channels(has_info ? info.channelCount : 0, valid);
  channels = has_info ? std::max(0, static_cast<int>(info.channelCount)) : 0;
  return valid;
}

// Appends one line per bus to the report and tells whether the topology is usable. An unanswered
// query on an input is just logged, because input_arrangement can cope with it. On an output it
// ends the dump with false, though the lines written so far stay in the report.
bool dump_topology(IComponent* component, IAudioProcessor* processor, const char* phase, std::string& report) {
  const int32 n_in = component->getBusCount(kAudio, kInput);
  report += std::string(phase) + " inputs=" + std::to_string(n_in) + "\n";
  if (n_in > 128) return false;
  auto line = [&](BusDirection dir, int32 i, bool& ok) {
    BusInfo info{};
    SpeakerArrangement arr = 0;
    const tresult r1 = component->getBusInfo(kAudio, dir, i, info);
    const tresult r2 = processor->getBusArrangement(dir, i, arr);
    report += "  bus=" + std::to_string(i) + " type=" + std::to_string(info.busType) +
              " channels=" + std::to_string(info.channelCount) + " flags=" + std::to_string(info.flags) +
              " arrangement=" + std::to_string(arr) + " infoResult=" + std::to_string(r1) +
              " arrangementResult=" + std::to_string(r2) + "\n";
    ok = r1 == kResultOk && r2 == kResultOk;
  };
  for (int32 i = 0; i < n_in; ++i) {
    bool ok = true;
    line(kInput, i, ok);
  }
  const int32 n_out = component->getBusCount(kAudio, kOutput);
  report += std::string(phase) + " outputs=" + std::to_string(n_out) + "\n";
  if (n_out < 1 || n_out > 128) return false;
  for (int32 i = 0; i < n_out; ++i) {
    bool ok = true;
    line(kOutput, i, ok);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool negotiate_effect_buses(IComponent* component, IAudioProcessor* processor, int& in_width, int& out_width,
                            std::string& error) {
  const int32 n_in = component->getBusCount(kAudio, kInput);
  const int32 n_out = component->getBusCount(kAudio, kOutput);
  if (n_in < 1 || n_in > 128 || n_out < 1 || n_out > 128) {
    error = "VST3 does not expose a stereo audio input and output.";
    return false;
  }
  std::vector<SpeakerArrangement> ins(static_cast<std::size_t>(n_in), STEREO_ARRANGEMENT);
  std::vector<SpeakerArrangement> outs(static_cast<std::size_t>(n_out), STEREO_ARRANGEMENT);
  // Bus 0 is skipped in both loops because it is proposed as stereo whatever it reports. The first
  // bus that cannot be read stops the reading.
  bool all_read = true;
  for (int32 i = 1; i < n_in && all_read; ++i)
    all_read = processor->getBusArrangement(kInput, i, ins[static_cast<std::size_t>(i)]) == kResultOk;
  for (int32 i = 1; i < n_out && all_read; ++i)
    all_read = processor->getBusArrangement(kOutput, i, outs[static_cast<std::size_t>(i)]) == kResultOk;
  ins[0] = STEREO_ARRANGEMENT;
  outs[0] = STEREO_ARRANGEMENT;
  // If a further bus could not be read, bus 0 alone is proposed on each side, so no guessed format
  // is sent for the others. The result goes into the error text and decides nothing: a plug-in
  // that refuses stereo but reads back as 1 in and 1 out is accepted.
  const tresult r = processor->setBusArrangements(ins.data(), all_read ? n_in : 1, outs.data(), all_read ? n_out : 1);
  in_width = main_width(component, processor, kInput);
  out_width = main_width(component, processor, kOutput);
  auto usable = [](int w) { return w == 1 || w == 2; };
  if (usable(in_width) && usable(out_width)) return true;
  // A width of -1 means the layout was unreadable or contradictory; a width such as 6 was read
  // properly but is not supported.
  error = (in_width < 0 || out_width < 0) ? "This VST3 effect's main bus layout could not be confirmed as stereo"
                                          : "This VST3 effect's main bus is not stereo";
  error += " (input " + width_text(in_width) + ", output " + width_text(out_width) + ", setBusArrangements answered " +
           std::to_string(r) + "). Quillmere inserts process a mono or stereo main bus.";
  return false;
}

bool negotiate_instrument_buses(IComponent* component, IAudioProcessor* processor, std::int32_t max_block,
                                InstrumentBuses& buses, std::string& error) {
  // Starting from an empty value drops the buffers of an earlier negotiation. The report lives in
  // `buses`, so the caller can read it after a failure too.
  buses = InstrumentBuses{};
  auto& report = buses.routing_report;
  if (max_block < 1) {
    error = "Invalid instrument block size.";
    return false;
  }
  if (!dump_topology(component, processor, "before", report)) {
    error = "Invalid VST3 bus topology before negotiation.";
    return false;
  }
  const int32 n_in = component->getBusCount(kAudio, kInput);
  const int32 n_out = component->getBusCount(kAudio, kOutput);
  tresult result = kResultOk;
  {
    std::vector<SpeakerArrangement> ins(static_cast<std::size_t>(std::max<int32>(0, n_in)), 0);
    std::vector<SpeakerArrangement> outs(static_cast<std::size_t>(std::max<int32>(0, n_out)), 0);
    bool valid = true;
    for (int32 i = 0; i < n_in && valid; ++i) {
      int ch = 0;
      valid = input_arrangement(component, processor, i, ins[static_cast<std::size_t>(i)], ch);
    }
    for (int32 i = 0; i < n_out && valid; ++i)
      valid = processor->getBusArrangement(kOutput, i, outs[static_cast<std::size_t>(i)]) == kResultOk;
    if (n_in > 128 || n_out < 1 || n_out > 128) {
      // The two codes set here stand in for a plug-in answer when setBusArrangements is not
      // called. They pass through the same report line, and the check below rejects both.
      result = kInvalidArgument;
    } else if (!valid) {
      result = kNotInitialized;
    } else {
      outs[0] = STEREO_ARRANGEMENT;
      result = processor->setBusArrangements(n_in > 0 ? ins.data() : nullptr, n_in, outs.data(), n_out);
    }
  }
  report += "setBusArrangements result=" + std::to_string(result) + " (bus 0 stereo; other formats preserved)\n";
  // A plain refusal or a missing implementation is not yet a failure, since the plug-in may
  // already have a stereo bus 0. The output loop further down decides that from the layout read
  // back.
  if (result != kResultOk && result != kResultFalse && result != kNotImplemented) {
    error = "VST3 bus negotiation failed.";
    return false;
  }
  if (!dump_topology(component, processor, "after", report)) {
    error = "Invalid VST3 bus topology after negotiation.";
    return false;
  }
  // Allocates max_block samples per channel and returns a bus descriptor that borrows them.
  // channelBuffers32 points into storage.pointers, whose entries point into storage.channels, so
  // neither may be resized while the descriptor is in use. A copy of InstrumentBuses would still
  // point at the source's memory.
  auto make_bus = [&](int channels, InstrumentBuses::BusStorage& storage) {
    AudioBusBuffers b{};
    storage.channels.assign(static_cast<std::size_t>(channels),
                            std::vector<float>(static_cast<std::size_t>(max_block), 0.0f));
    storage.pointers.clear();
    for (auto& ch : storage.channels) storage.pointers.push_back(ch.data());
    b.numChannels = channels;
    b.silenceFlags = 0;
    b.channelBuffers32 = channels > 0 ? storage.pointers.data() : nullptr;
    return b;
  };
  buses.input_storage.resize(static_cast<std::size_t>(n_in));
  for (int32 i = 0; i < n_in; ++i) {
    SpeakerArrangement arr = 0;
    int ch = 0;
    if (!input_arrangement(component, processor, i, arr, ch)) {
      error = "VST3 bus channel count disagrees with its arrangement.";
      return false;
    }
    buses.input_buffers.push_back(make_bus(ch, buses.input_storage[static_cast<std::size_t>(i)]));
  }
  buses.output_storage.resize(static_cast<std::size_t>(n_out));
  // Channel numbers run on across the buses, starting at 1: widths of 2, 1 and 2 give starts of 1,
  // 3 and 4.
  int32 first_channel = 1;
  for (int32 i = 0; i < n_out; ++i) {
    BusInfo info{};
    SpeakerArrangement arr = 0;
    const bool ok = component->getBusInfo(kAudio, kOutput, i, info) == kResultOk &&
                    processor->getBusArrangement(kOutput, i, arr) == kResultOk && info.channelCount <= 64 &&
                    info.channelCount == speaker_count(arr);
    // Two channels are not enough for bus 0: its speaker bits must equal STEREO_ARRANGEMENT and
    // its type must be kMain. Further outputs need only consistent counts.
    if (i == 0 && (!ok || info.busType != kMain || arr != STEREO_ARRANGEMENT)) {
      error = "VST3 instrument bus 0 must be a main stereo output.";
      return false;
    }
    if (!ok) {
      error = "VST3 bus channel count disagrees with its arrangement.";
      return false;
    }
    buses.output_buffers.push_back(make_bus(info.channelCount, buses.output_storage[static_cast<std::size_t>(i)]));
    buses.output_bus_list.push_back({i, info.channelCount, first_channel, utf16_to_utf8(info.name, 128)});
    first_channel += info.channelCount;
  }
  // Inputs off, output bus 0 on, every further bus off.
  if (n_in > 0) {
    const tresult r = component->activateBus(kAudio, kInput, 0, false);
    report += "activate in[0]=0 result=" + std::to_string(r) + "\n";
    // A refusal to switch a bus off is noted and accepted, because the bus still has buffers the
    // plug-in can use. A refusal to switch output bus 0 on is fatal.
    if (r != kResultOk) report += "  kept in[0] active: the plug-in refused to deactivate it (not played)\n";
  }
  {
    const tresult r = component->activateBus(kAudio, kOutput, 0, true);
    report += "activate out[0]=1 result=" + std::to_string(r) + "\n";
    if (r != kResultOk) {
      error = "VST3 refused the explicit main-output-only instrument routing.";
      return false;
    }
  }
  auto deactivate_rest = [&](BusDirection dir, int32 count, const char* word) {
    for (int32 i = 1; i < count; ++i) {
      const tresult r = component->activateBus(kAudio, dir, i, false);
      report += std::string("activate ") + word + "[" + std::to_string(i) + "]=0 result=" + std::to_string(r) + "\n";
      if (r != kResultOk)
        report += std::string("  kept ") + word + "[" + std::to_string(i) +
                  "] active: the plug-in refused to deactivate it (not played)\n";
    }
  };
  deactivate_rest(kInput, n_in, "in");
  deactivate_rest(kOutput, n_out, "out");
  // Set last, so a nonzero max_block means that every step above succeeded.
  buses.max_block = max_block;
  return true;
}

bool activate_processing(IComponent* component, IAudioProcessor* processor, bool instrument, double sample_rate,
                         std::int32_t max_block, std::int32_t process_mode, std::string& error) {
  ProcessSetup setup{process_mode, kSample32, max_block, sample_rate};
  // The setup has to come first: VST3 accepts setupProcessing only while the component is
  // inactive.
  if (processor->setupProcessing(setup) != kResultOk) {
    error = "VST3 processing setup failed.";
    return false;
  }
  bool ok = true;
  if (instrument) {
    // An instrument without an event input passes, as there is nothing to activate.
    if (component->getBusCount(kEvent, kInput) > 0) ok = component->activateBus(kEvent, kInput, 0, true) == kResultOk;
  } else {
    ok = component->activateBus(kAudio, kInput, 0, true) == kResultOk &&
         component->activateBus(kAudio, kOutput, 0, true) == kResultOk;
  }
  // Skipped when a bus activation failed, and setProcessing below is reached only once the
  // component is active.
  ok = ok && component->setActive(true) == kResultOk;
  if (ok) {
    const tresult r = processor->setProcessing(true);
    ok = r == kResultOk || r == kNotImplemented;
  }
  if (!ok) {
    error = "VST3 activation failed.";
    return false;
  }
  return true;
}

void deactivate_processing(IComponent* component, IAudioProcessor* processor) {
  // Either pointer may be null, and the results are ignored so that a refusal here does not stop
  // the second step.
  if (processor) processor->setProcessing(false);
  if (component) component->setActive(false);
}

}  // namespace qm::vst3
