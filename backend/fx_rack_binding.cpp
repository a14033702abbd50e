/*
 * Lets the export layer use the process's FX rack through the api::ExportFxRack interface, without
 * linking the rack itself. bind_fx_rack_for_exports registers one adapter object, which has to
 * happen before exports can reach the rack this way. The adapter holds no state: each call fetches
 * the rack anew and passes the request on, turning group ids into optional text and sample rates
 * into whole numbers. Double audio is converted to float for the rack and back again, while the
 * float variants skip that step.
 */
#include "fx_rack_binding.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "api/export/frame/export_steps.hpp"
#include "common/audio_buffer.hpp"
#include "common/converted_audio.hpp"
#include "common/text.hpp"
#include "common/value.hpp"
#include "plugins/fx_rack/fx_rack.hpp"

namespace qm {

namespace {

// Null means no particular group and becomes nullopt. An id that is not a string is turned into
// its text form, so a numeric id 3 is looked up as "3".
std::optional<std::string> group_of(const Json& group_id) {
  if (group_id.is_null()) return std::nullopt;
  return group_id.is_string() ? group_id.get<std::string>() : value_text(group_id);
}

// Created rack and all only on first use: a backend that never touches the
// rack starts no plug-in services.
class ProcessRack final : public api::ExportFxRack {
 public:
  bool export_with_fx() const override { return rack().export_with_fx; }
  bool enabled() const override { return rack().enabled; }
  bool bypass_all() const override { return rack().bypass_all; }
  bool has_any_fx() const override { return rack().has_any_fx(); }
  double output_gain_db() const override { return rack().output_gain_db; }
  double input_gain_db() const override { return rack().input_gain_db; }
  double tail_ms() const override { return rack().tail_ms; }
  bool has_fx(const Json& group_id) const override { return rack().has_fx(group_of(group_id)); }
  std::vector<std::string> passthrough_warnings(const Json& group_id) const override {
    return rack().passthrough_warnings(group_of(group_id));
  }
  // The rack works in float, so the audio passes through float precision on the way. The rate is
  // rounded to the nearest integer: 44099.6 becomes 44100.
  AudioBuffer<double> process(const AudioBuffer<double>& audio, double sample_rate, const Json& group_id) override {
    return converted<double>(
        rack().process(converted<float>(audio), static_cast<int>(std::lround(sample_rate)), group_of(group_id)));
  }
  AudioBuffer<double> process_with_tail(const AudioBuffer<double>& audio, double sample_rate, const Json& group_id,
                                        double tail_ms) override {
    // Unlike the rate, the tail length is cut to whole milliseconds: 250.9 becomes 250.
    return converted<double>(rack().process_with_tail(converted<float>(audio),
                                                      static_cast<int>(std::lround(sample_rate)),
                                                      static_cast<int>(tail_ms), group_of(group_id)));
  }
  // Takes the buffer by value and moves it into the rack, so a caller that moves its own buffer in
  // avoids a copy as well as the double conversion.
  AudioBuffer<float> process_with_tail_float(AudioBuffer<float> audio, double sample_rate, const Json& group_id,
                                             double tail_ms) override {
    return rack().process_with_tail(std::move(audio), static_cast<int>(std::lround(sample_rate)),
                                    static_cast<int>(tail_ms), group_of(group_id));
  }
  // The result goes into the caller's `out` instead of a returned buffer.
  void process_with_tail_float_into(AudioBuffer<float> audio, double sample_rate, const Json& group_id, double tail_ms,
                                    AudioBuffer<float>& out) override {
    rack().process_with_tail_into(std::move(audio), static_cast<int>(std::lround(sample_rate)),
                                  static_cast<int>(tail_ms), group_of(group_id), out);
  }
  std::optional<Json> to_persist() const override { return rack().to_persist(); }
  Json to_dict() const override { return rack().to_dict(); }
  std::vector<std::string> restore(const Json& data) override { return rack().restore(data); }

 private:
  // Looked up on every call and never stored, which is what delays the rack's creation until the
  // first real use; registering the adapter does not touch it.
  static plugins::FXRack& rack() { return plugins::get_fx_rack(); }
};

}  // namespace

void bind_fx_rack_for_exports() { api::set_fx_rack(std::make_shared<ProcessRack>()); }

}  // namespace qm
