#pragma once
// One Audio Unit (effect, music effect or music device) inside the engine,
// on our Audio Unit layer. The VST3 wrapper creates it for ".component"
// paths and forwards its operations here, so the engine sees one kind of
// plug-in object. Failures are a false result with an English message.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/midi_message.hpp"
#include "engine/plugin_identity.hpp"
#include "platform/au/au.hpp"
#include "platform/vst3/buses.hpp"

namespace qm::au {

// Where units are looked up: the platform's (none here) unless a test set one.
void set_registry_for_testing(const Registry* registry);

struct ComponentCodes {
  std::uint32_t type = 0;
  std::uint32_t subtype = 0;
  std::uint32_t manufacturer = 0;
};
// The first "thng" resource of a classic resource file that names an Audio
// Unit; nullopt when there is none or the data ends early.
std::optional<ComponentCodes> parse_rsrc_component(const std::string& bytes);

struct EffectState;

class Effect {
 public:
  Effect();
  ~Effect();
  Effect(const Effect&) = delete;
  Effect& operator=(const Effect&) = delete;

  bool load(const std::string& path, std::string& error);
  bool prepare_stereo(double sample_rate, int max_frames, std::string& error, plugin::Role role);
  bool process_stereo_rt(const float* in, float* out, int frames);
  bool process_instrument_rt(float* out, int frames, const midi::Message* events, unsigned long count, float* aux);
  bool get_state(std::string& state, std::string& error);
  bool set_state(const std::string& state, std::string& error);
  std::int32_t latency_frames() const;
  bool latency_change_pending() const;
  bool refresh_latency(std::string& error);
  std::vector<vst3::OutputBusInfo> output_buses() const;
  bool set_aux_output_bus(int bus, std::string& error);
  std::int32_t aux_output_bus() const;
  bool instrument_mode() const;
  void set_tempo(double bpm);
  double host_tempo() const;
  void rewind_transport();
  bool set_offline(bool offline);
  bool open_editor(std::string& error);
  void close_editor();
  bool ready() const;

  // What the unit's host callbacks report now (tests look at the transport).
  struct Transport {
    bool playing = false;
    bool changed = false;
    double beat = 0.0;
    double tempo = 0.0;
    double sample_position = 0.0;
  };
  Transport transport_report() const;

 private:
  std::unique_ptr<EffectState> state_;
};

}  // namespace qm::au
