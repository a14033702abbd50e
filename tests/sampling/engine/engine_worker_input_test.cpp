// What a sampling worker reads from the backend: long integer lists under
// the request's keys held packed wherever they lie, everything else as the
// plain reader reads it, and the worker's readers of those lists reading
// them as they read the plain lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/packed_integers.hpp"
#include "sampling/engine/sample_plugin.hpp"
#include "sampling/engine/sampling_jobs.hpp"
#include "sampling/engine/sampling_settings.hpp"
#include "sampling/engine/worker_input.hpp"
#include "sampling/hardware/hardware_rig.hpp"
#include "sampling/legato/legato_run.hpp"

namespace qm::sampling {
namespace {

// Repeats `values` in order up to `count` entries, cutting the last round short: {127, 64, 1} at
// 1000 gives 333 whole rounds and one more 127. `values` must not be empty unless `count` is zero,
// since the index is taken modulo its size.
Json cycled(const std::vector<int>& values, std::size_t count) {
  std::vector<int> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(values[i % values.size()]);
  return Json(out);
}

// One document mixes lists that must be packed with near misses that must not, so a reader going
// by length alone or by key alone fails here. The packed ones lie at the top level, in a nested
// object and in an object inside an array; the shortest has 256 entries.
TEST(WorkerInput, LongIntegerListsUnderTheRequestsKeysArePackedWhereverTheyLie) {
  const Json long_velocities = cycled({127, 64, 1}, 1000);
  const Json document{
      {"type", "offline_render_live_current_state"},
      {"velocities", long_velocities},
      {"keyswitch_hold_notes", cycled({24, 25}, 300)},
      {"hardware", {{"input_channels", cycled({1, 2}, 500)}, {"midi_channel", 1}}},
      {"layers", Json::array({Json{{"velocities", long_velocities}}})},
      {"notes", cycled({60}, 256)},
      {"short", {{"velocities", {64, 127}}}},
      {"other", cycled({0}, 1000)},
      {"texts", {{"velocities", Json(std::vector<std::string>(300, "64"))}}},
  };
  const std::string text = to_json_text(document, JsonStyle::Protocol);
  const Json read = parse_worker_input(text);
  // Packing must not show in the text: written out again, the document matches what was read,
  // packed lists included.
  EXPECT_EQ(to_json_text(read, JsonStyle::Protocol), text);
  for (const Json* packed : {&read["velocities"], &read["keyswitch_hold_notes"], &read["hardware"]["input_channels"],
                             &read["layers"][0]["velocities"], &read["notes"]})
    EXPECT_TRUE(is_packed_integers(*packed)) << to_json_text(*packed, JsonStyle::Protocol).substr(0, 40);
  // Each of these fails one condition: two entries are too few, `other` is not a packed key, and
  // 300 strings are not integers.
  for (const Json* plain : {&read["short"]["velocities"], &read["other"], &read["texts"]["velocities"]})
    EXPECT_TRUE(plain->is_array()) << to_json_text(*plain, JsonStyle::Protocol).substr(0, 40);
  // Truncated text makes one entry point throw and the other return an empty optional.
  EXPECT_THROW(parse_worker_input(R"({"velocities": [1, 2)"), ValueError);
  EXPECT_EQ(try_parse_worker_input("{\"velocities\": [1,"), std::nullopt);
  EXPECT_EQ(try_parse_worker_input(R"({"velocities": [1, 2]})"), (Json{{"velocities", {1, 2}}}));
}

TEST(WorkerInput, TheWorkersReadersReadAPackedListAsThePlainOne) {
  const Json payload{{"project_name", "Piano"},
                     {"output_dir", "/tmp/out"},
                     {"start_note", 48},
                     {"end_note", 72},
                     {"step_size", 12},
                     {"velocities", cycled({127, 64, 100, 64}, 2000)},
                     {"keyswitch_hold_notes", cycled({25, 24, 200, -1}, 2000)},
                     {"input_channels", cycled({2, 1, 3}, 400)}};
  const std::string text = to_json_text(payload, JsonStyle::Protocol);
  const Json packed = parse_worker_input(text);
  const Json plain = parse_json(text);
  // Stops the test if nothing was packed, as the comparisons below would then only set one plain
  // list against another.
  ASSERT_TRUE(is_packed_integers(packed["velocities"]));
  // Renders what the settings and the plugin parameters derive from a payload as one text, so a
  // single comparison covers jobs, warnings, velocities and MIDI fields.
  const auto settings_text = [](const Json& p) {
    const SamplingSettings s = SamplingSettings::from_payload(p);
    Json midi = Json::object();
    s.midi.write_to(midi);
    const SamplePluginParams params = SamplePluginParams::from_settings(s);
    return to_json_text(Json{{"jobs", s.jobs},
                             {"warnings", s.warnings},
                             {"velocities", s.velocities},
                             {"midi", midi},
                             {"run velocities", params.velocities}},
                        JsonStyle::Protocol);
  };
  EXPECT_EQ(settings_text(packed), settings_text(plain));
  // The list cycles through 25, 24, 200 and -1: repeats collapse, 200 and -1 are dropped, and the
  // rest comes out ascending.
  EXPECT_EQ(hold_notes_from(packed["keyswitch_hold_notes"]), (std::vector<int>{24, 25}));
  EXPECT_EQ(hold_notes_from(packed["keyswitch_hold_notes"]), hold_notes_from(plain["keyswitch_hold_notes"]));
  const VelocityLayers layers = layer_velocities(packed["velocities"]);
  EXPECT_EQ(layers.layers, (std::vector<std::int64_t>{64, 100, 127}));
  // Three distinct velocities are left of 2000 entries, so 2000 - 3 = 1997 count as merged.
  EXPECT_EQ(layers.merged, 1997u);
  const auto legato_text = [](const Json& velocities) {
    Json out = Json::array();
    for (const LegatoLayer& l : legato_velocity_layers(velocities))
      out.push_back(Json::array({l.velocity, l.lo_vel, l.hi_vel}));
    return to_json_text(out, JsonStyle::Protocol);
  };
  EXPECT_EQ(legato_text(packed["velocities"]), legato_text(plain["velocities"]));
  // The list holds channels 1, 2 and 3, and the highest one sets the minimum.
  EXPECT_EQ(min_input_channels(packed), 3);
  EXPECT_EQ(min_input_channels(packed), min_input_channels(plain));
}

}  // namespace
}  // namespace qm::sampling
