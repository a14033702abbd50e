#pragma once
// The engine's one plug-in object: hosts one VST3 audio module class (an
// effect or an instrument) for the slots, the instrument position and the
// offline renders.
//
//   qm::vst3::Effect fx;
//   std::string error;
//   if (!fx.load("/plugins/Echo.vst3", error, qm::plugin::Role::Fx) ||
//       !fx.prepare_stereo(48000.0, 512, error, qm::plugin::Role::Fx)) report(error);
//   fx.process_stereo_rt(in, out, 512);   // interleaved stereo, in place allowed
//
// A load text may end in "|class=<32 upper-case hex digits>" to pick one class
// of a bundle. Every operation answers false with one English sentence in the
// caller's error text; nothing throws. Loading, preparation, state and the
// editor belong to the main thread while the object is not being processed;
// set_tempo and rewind_transport may come from any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/midi_message.hpp"
#include "engine/plugin_identity.hpp"
#include "platform/vst3/buses.hpp"

namespace qm::vst3 {

inline constexpr const char* AUDIO_UNIT_UNAVAILABLE = "Audio Unit plug-ins are not available on this platform";

struct EffectState;

class Effect {
 public:
  Effect();
  ~Effect();
  Effect(const Effect&) = delete;
  Effect& operator=(const Effect&) = delete;

  // Releases what is loaded, then loads the class the text names (or the
  // role's class) from the bundle.
  bool load(const std::string& path, std::string& error, plugin::Role role);
  void release_current_engine();
  void disconnect_component_and_controller();

  // Negotiates the buses for the role, sets up and activates the plug-in.
  bool prepare_stereo(double sample_rate, int max_block, std::string& error, plugin::Role role);

  std::int32_t latency_frames() const;
  bool latency_change_pending() const;
  // With a change pending, reactivates the plug-in and reads the latency again.
  bool refresh_latency(std::string& error);
  // Takes a new latency over without stopping the plug-in; answers true.
  bool refresh_latency_in_place();

  // The "QMV1" blob: component state and controller state.
  bool get_state(std::string& blob, std::string& error);
  bool set_state(const std::string& blob, std::string& error);

  // Clears what the plug-in holds from earlier audio (tails, delay lines,
  // voices) and keeps its state and parameters: processing stops, the
  // plug-in is deactivated and activated again (its transport runs on).
  // False when the plug-in does not come back, or for an Audio Unit, whose
  // callers clear it by running silence through it instead.
  // An effect that has processed audio is first made again with its state
  // (a new component and controller of its class): many plug-ins keep what
  // earlier audio left in them through a reactivation, and a render from a
  // reset must play what a fresh load plays.
  bool reset_processing();
  // How every offline render starts an effect, on every road alike
  // (vst3::start_fresh): made again with its state, reset, then primed with
  // silence, unheard. An instrument is only reset. False as
  // reset_processing answers, or when the plug-in refuses a block of the
  // priming.
  bool start_fresh();

  // Real-time (false) or offline (true) processing; answers whether the
  // wanted mode was set up.
  bool set_offline(bool offline);
  // The instrument's ambience output (a stereo output bus ≥ 1; below 1: none).
  bool set_aux_output_bus(int bus, std::string& error);
  std::int32_t aux_output_bus() const;
  std::vector<OutputBusInfo> instrument_output_buses() const;
  bool instrument_mode() const;
  bool ready() const;

  // Beats per minute, clamped to 30..300; a non-finite value is ignored.
  void set_tempo(double bpm);
  double host_tempo() const;
  // The next block starts the transport from zero.
  void rewind_transport();

  // Whether a MIDI controller (1, 7, 10, 11, 64, 128 pressure, 129 bend)
  // reaches the plug-in through its MIDI mapping on channel 1.
  bool maps_controller(int controller) const;
  const std::string& instance_id() const;
  const std::string& class_name() const;

  bool open_editor(std::string& error);

  // One effect block of interleaved stereo frames (in and out may alias).
  bool process_stereo_rt(const float* in, float* out, int frames);
  bool process_stereo(const float* in, float* out, int frames, std::string& error);
  // One effect block read from the caller's planar rows and written into
  // the caller's other planar rows (no row shared between in and out): the
  // plug-in works on them directly. An Audio Unit takes interleaved blocks
  // only: rows_capable() says whether this object takes rows.
  bool rows_capable() const;
  bool process_rows_rt(const float* in_l, const float* in_r, float* out_l, float* out_r, int frames);
  // One instrument block; `aux` receives the ambience bus when one is chosen
  // (null: it is mixed into out). The plug-in gets a process call from each
  // message's frame on (frames past the block's end count as its last), the
  // messages at the head of it.
  bool process_instrument_rt(float* out, int frames, const midi::Message* messages, unsigned long count, float* aux);

 private:
  // reset_processing's new instance, set up as the old one was.
  bool renew_effect();
  // Before an instrument that still sounds is reactivated: its notes end
  // and its release plays out, unheard (vst3::play_release_out). On a
  // thread that may process it: never while the audio callback does.
  void let_release_die();
  std::unique_ptr<EffectState> state_;
};

}  // namespace qm::vst3
