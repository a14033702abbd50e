// Raw state, parameters and MIDI message records.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cmath>
#include <cstring>

#include "platform/plughost/plughost.hpp"
#include "qm_test_plugins.hpp"
#include "test_audio.hpp"

namespace qm::plughost {
namespace {

using ::testing::ElementsAre;

// Builds the value low byte first, so the bytes 34 00 00 00 (hex) give 52. The cast through
// unsigned char matters where char is signed: a byte of 0x80 or more would otherwise sign-extend
// and set the higher bits. There is no bounds check, so the caller must know that four bytes exist
// at the offset.
std::uint32_t u32le(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// The duration is 0.3 seconds, which is 14,400 frames at 48 kHz. Tests that compare two renders
// share these options so that only the plug-in's state can differ.
RenderOptions one_second() {
  RenderOptions o;
  o.duration = 0.3;
  o.sample_rate = 48000;
  o.num_channels = 2;
  o.reset = true;
  return o;
}

TEST(RawState, IsAQmv1BlobWithBothParts) {
  auto synth = load_plugin(QM_TEST_SYNTH_BUNDLE);
  const std::string blob = synth->raw_state();
  // 12 bytes is the smallest whole blob: the four-byte tag plus two four-byte lengths with both
  // parts empty. This is an ASSERT because the reads below index straight into the string.
  ASSERT_GE(blob.size(), 12u);
  EXPECT_EQ(blob.substr(0, 4), "QMV1");
  const auto c = u32le(blob, 4);
  // The first part is 4 + 48 = 52 bytes, so the second length sits at offset 60, its four bytes of
  // data at 64, and the whole blob is 68 bytes long.
  EXPECT_EQ(c, 4u + 6u * 8u);  // version and six parameters
  const auto k = u32le(blob, 8 + c);
  EXPECT_EQ(k, 4u);
  EXPECT_EQ(blob.substr(12 + c, k), "QTSC");
  EXPECT_EQ(blob.size(), 12 + c + k);
  // The same state gives the same bytes.
  EXPECT_EQ(synth->raw_state(), blob);
}

TEST(RawState, WrittenBackRestoresParametersAndSound) {
  auto synth = load_plugin(QM_TEST_SYNTH_BUNDLE);
  const std::string fresh = synth->raw_state();
  synth->parameter("Gain").set_value(0.5);
  synth->parameter("Release").set_value(1000.0);
  synth->parameter("Latency").set_value(64);
  // The state is captured before rendering, so the blob holds just the three edits above and
  // nothing that playing a note might add.
  const std::string edited = synth->raw_state();
  EXPECT_NE(edited, fresh);
  auto edited_audio = synth->render({MidiMessage::note_on(0, 69, 127, 0.0)}, one_second());

  auto other = load_plugin(QM_TEST_SYNTH_BUNDLE);
  // Two new instances must start from identical bytes. Without this, the match after set_raw_state
  // would not show that the blob carried the edits over.
  EXPECT_EQ(other->raw_state(), fresh);
  other->set_raw_state(edited);
  EXPECT_EQ(other->raw_state(), edited);
  EXPECT_DOUBLE_EQ(other->parameter("Gain").value(), 0.5);
  EXPECT_DOUBLE_EQ(other->parameter("Release").value(), 1000.0);
  // Latency is checked through what the plug-in reports, not just through its parameter, so
  // restoring state must also refresh the value the host reads.
  EXPECT_EQ(other->reported_latency_samples(), 64);
  auto restored_audio = other->render({MidiMessage::note_on(0, 69, 127, 0.0)}, one_second());
  // Samples must match exactly, with no tolerance. ASSERT stops at the first difference instead of
  // logging thousands of them.
  for (std::size_t i = 0; i < edited_audio.frames(); ++i) ASSERT_EQ(restored_audio.at(0, i), edited_audio.at(0, i));

  // And back to the start.
  other->set_raw_state(fresh);
  EXPECT_DOUBLE_EQ(other->parameter("Gain").value(), 1.0);
  EXPECT_EQ(other->reported_latency_samples(), 0);
}

TEST(RawState, SingleComponentEffectRoundTrips) {
  auto fx = load_plugin(QM_TEST_FX_BUNDLE);
  fx->parameter("Feedback").set_raw_value(0.25);
  const std::string blob = fx->raw_state();
  auto other = load_plugin(QM_TEST_FX_BUNDLE);
  other->set_raw_state(blob);
  EXPECT_DOUBLE_EQ(other->parameter("Feedback").raw_value(), 0.25);
}

TEST(RawState, MalformedBlobsAreRefusedAndChangeNothing) {
  auto synth = load_plugin(QM_TEST_SYNTH_BUNDLE);
  const std::string before = synth->raw_state();
  struct Case {
    std::string blob;
    const char* message;
  };
  // Blobs with embedded zeros need the explicit length, or the string would end at the first zero.
  // In order: too short for the tag, wrong tag, first length cut off after one byte, a first part
  // claiming 16 bytes with 3 present, and a second part claiming 5 with 2 present.
  const Case cases[] = {
      {"QMV", "Not a Quillmere VST3 state blob."},
      {std::string("XXXX\0\0\0\0\0\0\0\0", 12), "Not a Quillmere VST3 state blob."},
      {"QMV1\x01", "Truncated VST3 state blob."},
      {std::string("QMV1\x10\0\0\0abc", 11), "Truncated VST3 state blob."},
      {std::string("QMV1\0\0\0\0\x05\0\0\0ab", 14), "Truncated VST3 state blob."},
  };
  for (const auto& c : cases) {
    try {
      synth->set_raw_state(c.blob);
      // Reached only when the blob was accepted. The failure is non-fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Two empty parts (and trailing bytes) apply nothing and succeed.
  synth->set_raw_state(std::string("QMV1\0\0\0\0\0\0\0\0trailing", 20));
  // One comparison covers all the calls above: the five refused blobs and the empty one must each
  // have left the state as it was.
  EXPECT_EQ(synth->raw_state(), before);
  // A component part the plug-in cannot read is its refusal, not ours.
  EXPECT_THROW(synth->set_raw_state(std::string("QMV1\x02\0\0\0xx\0\0\0\0", 14)), PluginError);
}

TEST(Parameters, ListNamesUnitsAndConversions) {
  auto synth = load_plugin(QM_TEST_SYNTH_BUNDLE);
  std::vector<std::string> names, ids;
  for (const auto& p : synth->parameters()) {
    names.push_back(p.name());
    ids.push_back(p.identifier());
  }
  EXPECT_THAT(names, ElementsAre("Gain", "Release", "Tempo", "Latency", "Volume", "Harmonics", "Process Mode"));
  EXPECT_THAT(ids, ElementsAre("gain", "release", "tempo", "latency", "volume", "harmonics", "process_mode"));

  auto tempo = synth->parameter("tempo");  // by identifier
  EXPECT_EQ(tempo.name(), "Tempo");
  EXPECT_EQ(tempo.units(), "bpm");
  EXPECT_DOUBLE_EQ(tempo.value(), 120.0);
  // The range is 30 to 300, so 150 maps to (150 - 30) / (300 - 30), about 0.444.
  EXPECT_DOUBLE_EQ(tempo.raw_value_for(150.0), 120.0 / 270.0);
  tempo.set_raw_value(tempo.raw_value_for(150.0));
  EXPECT_DOUBLE_EQ(tempo.value(), 150.0);
  // A second handle, looked up by display name, sees the change made through the first, so the
  // value does not live in the handle.
  EXPECT_DOUBLE_EQ(synth->parameter("Tempo").raw_value(), 120.0 / 270.0);
  const auto range = tempo.range();
  EXPECT_DOUBLE_EQ(*range.min, 30.0);
  EXPECT_DOUBLE_EQ(*range.max, 300.0);
  EXPECT_FALSE(range.step.has_value());
  EXPECT_TRUE(tempo.value_texts().empty());

  auto latency = synth->parameter("Latency");
  EXPECT_EQ(latency.step_count(), 4096);
  EXPECT_DOUBLE_EQ(*latency.range().step, 1.0);
  EXPECT_TRUE(latency.value_texts().empty());  // too many to list

  EXPECT_THROW(synth->parameter("Cutoff"), KeyError);
  // NaN has to be refused rather than clamped, since it has no place in the range; 7.0 below is
  // simply pulled down to 1.0, which is 300 bpm.
  EXPECT_THROW(tempo.set_raw_value(NAN), ValueError);
  // Raw values are clamped to the normalised range.
  tempo.set_raw_value(7.0);
  EXPECT_DOUBLE_EQ(tempo.value(), 300.0);
}

TEST(Parameters, TypedValuesFollowTheParameterKind) {
  auto synth = load_plugin(QM_TEST_SYNTH_BUNDLE);
  auto harmonics = synth->parameter("Harmonics");
  EXPECT_TRUE(harmonics.is_boolean());
  EXPECT_EQ(harmonics.typed_value(), Json(true));
  EXPECT_EQ(harmonics.valid_values(), (std::vector<Json>{false, true}));
  harmonics.set_typed_value(false);
  EXPECT_EQ(harmonics.typed_value(), Json(false));
  EXPECT_DOUBLE_EQ(harmonics.raw_value(), 0.0);

  auto tempo = synth->parameter("Tempo");
  EXPECT_EQ(tempo.typed_value(), Json(120.0));
  EXPECT_TRUE(tempo.valid_values().empty());
  // An integer is accepted for a continuous parameter and read as 90.0.
  tempo.set_typed_value(90);
  EXPECT_DOUBLE_EQ(tempo.value(), 90.0);
  tempo.set_typed_value("150");  // parsed by the plug-in
  EXPECT_DOUBLE_EQ(tempo.value(), 150.0);
  EXPECT_THROW(tempo.set_typed_value("fast"), ValueError);
  EXPECT_THROW(tempo.set_typed_value(Json::array()), ValueError);
  // Both refused values must leave the last good one, 150, in place.
  EXPECT_DOUBLE_EQ(tempo.value(), 150.0);
}

TEST(Parameters, WithoutHarmonicsTheToneIsAPureSine) {
  auto synth = load_plugin(QM_TEST_SYNTH_BUNDLE);
  synth->parameter("Harmonics").set_typed_value(false);
  RenderOptions o;
  o.duration = 0.1;
  o.sample_rate = 48000;
  // Note 69 is A4, 440 Hz. The comparison skips the first 480 frames, which is 10 ms, and then
  // takes every seventh frame up to the end.
  auto audio = synth->render({MidiMessage::note_on(0, 69, 127, 0.0)}, o);
  // sin(2 pi 440 t) * 0.5 exactly once the attack is over.
  for (std::size_t i = 480; i < audio.frames(); i += 7)
    ASSERT_NEAR(audio.at(0, i), 0.5 * std::sin(2 * M_PI * 440.0 * i / 48000.0), 1e-4) << i;
}

TEST(Parameters, NameNormaliser) {
  // Letters become lower case, each run of other characters becomes one underscore, and
  // underscores at the ends are dropped. A leading digit gains an underscore. The two UTF-8 bytes
  // of the accented letter and the space after it form a single run, giving "caf_gain".
  const std::pair<const char*, const char*> cases[] = {
      {"Tempo", "tempo"},
      {"Delay Time (ms)", "delay_time_ms"},
      {"2nd Osc", "_2nd_osc"},
      {"  Mix  ", "mix"},
      {"LFO->Rate", "lfo_rate"},
      {"", ""},
      {"Caf\xc3\xa9 Gain", "caf_gain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_parameter_name(in), out) << in;
}

TEST(MidiRecords, FromAndToRecords) {
  const auto m = MidiMessage::from_record(
      Json::parse(R"({"type": "note_on", "channel": 2, "note": 60, "velocity": 100, "time": 0.25})"));
  EXPECT_EQ(m.type, MidiMessage::Type::NoteOn);
  EXPECT_EQ(m.channel, 2);
  EXPECT_EQ(m.note, 60);
  EXPECT_EQ(m.velocity, 100);
  EXPECT_DOUBLE_EQ(m.time, 0.25);
  // Compares records rather than messages: converting there and back a second time must change
  // nothing.
  EXPECT_EQ(MidiMessage::from_record(m.to_record()).to_record(), m.to_record());

  // These records leave out fields such as channel and time, which must not be an error. A whole
  // number written as 60.0 counts as a note, and an integer time is accepted.
  const auto list = midi_messages_from_records(Json::parse(
      R"([{"type": "control_change", "channel": 0, "control": 7, "value": 64},
          {"type": "program_change", "program": 5, "time": 1},
          {"type": "note_off", "note": 60.0},
          {"type": "clock", "time": 0.5}])"));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].control, 7);
  EXPECT_EQ(list[1].program, 5);
  EXPECT_DOUBLE_EQ(list[1].time, 1.0);
  EXPECT_EQ(list[2].note, 60);
  EXPECT_EQ(list[3].type, MidiMessage::Type::Clock);
  // A null JSON value means no messages, whereas a lone object, tested at the end, is refused
  // because a list is expected.
  EXPECT_TRUE(midi_messages_from_records(Json()).empty());

  // In order: unknown type, missing type, fractional note, note above 127, time as text, negative
  // channel, and an array in place of an object.
  for (const char* bad : {R"({"type": "sysex"})", R"({"note": 60})", R"({"type": "note_on", "note": 60.5})",
                          R"({"type": "note_on", "note": 200})", R"({"type": "note_on", "time": "soon"})",
                          R"({"type": "note_on", "channel": -1})", R"([1])"}) {
    EXPECT_THROW(MidiMessage::from_record(Json::parse(bad)), ValueError) << bad;
  }
  EXPECT_THROW(midi_messages_from_records(Json::parse(R"({"type": "clock"})")), ValueError);
}

// A synth that derives its tuning from the rate it is set up at when its
// state arrives plays in tune at the rate it renders at, whether the state
// came before any set-up or at another rate; a parameter change after the
// state is kept through a new rate.
TEST(RawState, AStateIsAppliedAgainAtTheRateThePluginRendersAt) {
  struct Case {
    const char* what;
    bool render_at_44100_first;
  } cases[] = {{"state before any set-up", false}, {"state at 44100 Hz", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto synth = load_plugin(QM_TEST_STATE_TUNED_SYNTH_BUNDLE);
    RenderOptions o = one_second();
    // This render sets the plug-in up at 44100 Hz, so the state below arrives under the wrong rate
    // for the final render.
    if (c.render_at_44100_first) {
      o.sample_rate = 44100;
      (void)synth->render({MidiMessage::note_on(0, 69, 100, 0.0)}, o);
      o.sample_rate = 48000;
    }
    // Writing back the plug-in's own state changes no values; it is done so that the plug-in
    // receives a state at this point.
    synth->set_raw_state(synth->raw_state());
    const auto audio = synth->render({MidiMessage::note_on(0, 69, 100, 0.0)}, o);
    // Tuning worked out for 44100 Hz but played at 48000 would give about 479 Hz, far outside the
    // 2 Hz tolerance. Measuring starts at frame 2400, 50 ms in.
    EXPECT_NEAR(testing::zero_crossing_frequency(audio.channel(0), 48000, 2400, audio.frames()), 440.0, 2.0);
  }
  auto synth = load_plugin(QM_TEST_STATE_TUNED_SYNTH_BUNDLE);
  synth->set_raw_state(synth->raw_state());
  // The order matters: the edit comes after the state, so applying that state again during the
  // render's set-up must not bring the old gain back.
  synth->parameter("gain").set_raw_value(0.25);
  RenderOptions o = one_second();
  (void)synth->render({}, o);
  EXPECT_DOUBLE_EQ(synth->parameter("gain").raw_value(), 0.25);
}

}  // namespace
}  // namespace qm::plughost
