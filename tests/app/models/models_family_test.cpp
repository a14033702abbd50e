// Every request model family against a case table: defaults, required keys,
// null handling, nested models and the hooks, as the front-end sends them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "http/http_core.hpp"
#include "app/models/request_model.hpp"
#include "common/json_text.hpp"
#include "common/regex.hpp"

namespace qm::app {
namespace {

// A text the field takes: its first word, one its pattern matches, or any.
Json text_inside(const FieldType& t) {
  // A field without bounds takes any text, so "s" will do. From here on the bounds pointer is
  // known to be set.
  if (!t.bounds) return "s";
  // A fixed word list wins over a pattern, and its first entry is sent.
  if (!t.bounds->words.empty()) return t.bounds->words.front();
  if (t.bounds->compiled) {
    // The samples are tried in order and the whole text has to match, not a part of it. A pattern
    // that takes digits alone, for example, passes over "s" and "" and settles on "24".
    for (const char* text : {"s", "", "24"})
      if (t.bounds->compiled->fullmatch(text)) return text;
    // This records a failure but does not stop the test, so the function still returns "s" and the
    // caller carries on. A new pattern that none of the three samples fits needs its own sample in
    // the list above.
    ADD_FAILURE() << "no sample text matches " << t.bounds->pattern;
  }
  return "s";
}

// `expect` lists fields the bound record must hold (exact values and JSON
// types); `refused` lists the field paths of the 422 issues, in order, or is
// nullptr when the body must bind.
struct Case {
  // The name the catalogue knows the model by. The four members are plain pointers that own
  // nothing, so text built at run time has to outlive the run_cases call.
  const char* model;
  const char* body;
  // A partial record: bound fields not listed here are not looked at. It may be nullptr when
  // `refused` is set, because that branch does not read it.
  const char* expect;
  const char* refused;
};

// Binds each body in turn and compares the outcome with its case. A case with `refused` set passes
// when the binding throws and the issue paths agree. Other cases pass when the binding returns and
// each expected key holds the expected value.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Prefixes failures in this pass with the model and the body, since many cases share the same
    // assertion lines.
    SCOPED_TRACE(std::string(c.model) + " " + c.body);
    Json body = qm::parse_json(c.body);
    if (c.refused == nullptr) {
      Json out;
      // Catching the refusal here turns it into one recorded failure, so the remaining cases still
      // run. Any other exception type leaves the function and ends the test.
      try {
        out = bind_model(c.model, body);
      } catch (const http::RequestValidationError& e) {
        ADD_FAILURE() << "refused: " << e.detail().dump();
        continue;
      }
      Json want = qm::parse_json(c.expect);
      // The walk goes over the expected keys, so a surplus key in the bound record goes unnoticed
      // here. Tests that care about absence or size check it separately.
      for (auto it = want.begin(); it != want.end(); ++it) {
        // The key must be present before it is read below, because operator[] on a non-const
        // object adds a null member, and a missing field would then equal an expected null. Being
        // an ASSERT, a miss also leaves run_cases and skips the later cases.
        ASSERT_TRUE(out.contains(it.key())) << it.key();
        EXPECT_EQ(out[it.key()], it.value()) << it.key();
        // JSON numbers compare by value, so 12 and 12.0 are equal to the line above. This check
        // separates them, but for top-level fields alone: numbers inside nested objects or lists
        // are compared by value.
        EXPECT_EQ(out[it.key()].is_number_float(), it.value().is_number_float()) << it.key() << " number kind";
      }
    } else {
      try {
        bind_model(c.model, body);
        // Reached when bind_model returned instead of throwing, which means the body was taken
        // although the case expects a refusal.
        ADD_FAILURE() << "accepted";
      } catch (const http::RequestValidationError& e) {
        // Gathers the path of each issue, in the order reported, into one array that can be
        // compared as a whole.
        Json locs = Json::array();
        for (const auto& i : e.issues()) {
          Json loc = i.loc;
          // Dropping the leading element lets the cases write paths relative to the body: ["body",
          // "note"] becomes ["note"].
          loc.erase(loc.begin());  // "body"
          locs.push_back(loc);
        }
        // One comparison covers the number of issues, their order and their paths. The kind of
        // issue and its message are not compared, so a case shows where a body was refused and not
        // why.
        EXPECT_EQ(locs, qm::parse_json(c.refused));
      }
    }
  }
}

TEST(ModelsFamily, PluginControl) {
  // The empty bodies show either the defaults or the required keys. The others separate absent
  // from null: SelectPluginPayload without latency gets "low", while a null sent for it stays
  // null. Numbers are brought to the field's kind, so gain_db 12 becomes 12.0 and the text "64"
  // becomes 64. A velocity of 0 is kept and not replaced by the default 100.
  run_cases({
      {"KontaktGroupCopyPayload", "{}", R"({"calibrate": false, "test_permission": false})", nullptr},
      {"KontaktLoopUiImportPayload", "{}",
       R"({"test_permission": false, "batch": false, "count": 1, "step_method": "arrow-right"})", nullptr},
      {"KeyswitchHoldPayload", "{}", R"({"notes": []})", nullptr},
      {"TempoPayload", "{}", R"({"tempo": 120.0})", nullptr},
      {"OpenEditorPayload", "{}", nullptr, R"([["path"]])"},
      {"KontaktCalibrationPayload", "{}", nullptr, R"([["loop_start"], ["loop_end"], ["crossfade"]])"},
      {"SelectPluginPayload", "{}", nullptr, R"([["path"]])"},
      {"NoteOnPayload", "{}", nullptr, R"([["note"]])"},
      {"NoteOffPayload", "{}", nullptr, R"([["note"]])"},
      {"RetriggerPayload", "{}", nullptr, R"([["note"]])"},
      {"ControlChangePayload", "{}", nullptr, R"([["control"], ["value"]])"},
      {"GainPayload", "{}", nullptr, R"([["gain_db"]])"},
      {"MonitorPayload", "{}", nullptr, R"([["enabled"]])"},
      {"HostStreamPayload", "{}", nullptr, R"([["suspended"]])"},
      {"SelectPluginPayload", R"({"path": "x", "latency": null})",
       R"({"latency": null, "sample_rate": null, "force_restart": false})", nullptr},
      {"SelectPluginPayload", R"({"path": "x"})", R"({"latency": "low"})", nullptr},
      {"NoteOnPayload", R"({"note": 60, "velocity": 0})", R"({"note": 60, "velocity": 0})", nullptr},
      {"NoteOnPayload", R"({"note": 60, "channel": 2})", R"({"note": 60, "velocity": 100})", nullptr},
      {"GainPayload", R"({"gain_db": 12})", R"({"gain_db": 12.0})", nullptr},
      {"KontaktCalibrationPayload", R"({"loop_start": {}, "loop_end": {}, "crossfade": 3})", nullptr,
       R"([["crossfade"]])"},
      {"RetriggerPayload", R"({"note": 1, "off_note": null})", R"({"velocity": 100, "off_note": null})", nullptr},
      {"ControlChangePayload", R"({"control": 1, "value": "64"})", R"({"value": 64, "channel": 0})", nullptr},
  });
  // A key the model does not declare is dropped without an issue. This needs a check of its own
  // because run_cases does not look for surplus keys.
  EXPECT_FALSE(bind_model("NoteOnPayload", Json{{"note", 60}, {"channel", 2}}).contains("channel"));
}

// A zone takes several settings under two spellings, such as lo_key and loKey, and the bound zone
// holds both. The table pins which spelling wins and what each one shows when nothing was sent.
TEST(ModelsFamily, SamplingPlanZone) {
  // This is a printf format whose single %s receives the zone, so a literal percent sign added to
  // it would have to be doubled.
  const char* base = R"({"path": "p", "output_dir": "o", "project_name": "n", "sample_rate": 48000,
                         "sustain_time": 1, "release_time": 0.5, "trim_silence": true, "trim_threshold": -60,
                         "sampling_plan": [%s]})";
  // Binds a whole sampling body around one zone and hands back that zone as bound. The deduced
  // return type is a plain Json, so the zone is copied out before the temporary record is gone.
  auto zone_of = [&](const char* zone) {
    // The base text and the zone have to fit in 1023 characters together. snprintf cuts longer
    // text, and the cut body would no longer be complete JSON.
    char text[1024];
    std::snprintf(text, sizeof text, base, zone);
    return bind_model("RealtimeSamplePayload", qm::parse_json(text))["sampling_plan"][0];
  };
  struct ZoneCase {
    const char* zone;
    const char* expect;
  };
  // A non-null underscore value wins over the other spelling: 40 beside 50 gives 40 in both. When
  // it is null or absent the other value is copied across, so null beside 50 gives 50 in both.
  // With neither sent, roundRobin shows its default 1 while round_robin stays null, and a null
  // sent for roundRobin leaves both null.
  const ZoneCase cases[] = {
      {R"({"id": "a", "lo_key": 40})", R"({"loKey": 40, "lo_key": 40})"},
      {R"({"id": "a", "loKey": 40})", R"({"loKey": 40, "lo_key": 40})"},
      {R"({"id": "a", "lo_key": 40, "loKey": 50})", R"({"loKey": 40, "lo_key": 40})"},
      {R"({"id": "a", "lo_key": null, "loKey": 50})", R"({"loKey": 50, "lo_key": 50})"},
      {R"({"id": "a"})",
       R"({"roundRobin": 1, "rrCount": 1, "sequenceIndex": 0, "group": "default", "round_robin": null,
           "rr_count": null, "sequence_index": null, "output_file_name": null})"},
      {R"({"id": "a", "roundRobin": null})", R"({"roundRobin": null, "round_robin": null})"},
      {R"({"id": "a", "round_robin": 2})", R"({"roundRobin": 2, "round_robin": 2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    Json zone = zone_of(c.zone);
    // The record has the same 22 keys whichever spelling was sent. The size is taken before the
    // loop below, whose operator[] would add a missing key.
    EXPECT_EQ(zone.size(), 22u);
    Json want = Json::parse(c.expect);
    for (auto it = want.begin(); it != want.end(); ++it) EXPECT_EQ(zone[it.key()], it.value()) << it.key();
  }
  // Key names are matched with their exact case: "lokey" is neither loKey nor lo_key, so it is
  // dropped like any undeclared key.
  EXPECT_FALSE(zone_of(R"({"id": "a", "lokey": 3})").contains("lokey"));
  // List elements are checked one by one and a bad one does not stop the rest. The elements 5 and
  // "z" are no objects and are refused at their index, while the third is an object and is refused
  // at its missing id.
  run_cases({
      {"HardwareSamplePayload",
       R"({"output_dir": "o", "project_name": "n", "sample_rate": 48000, "sustain_time": 1, "release_time": 1,
           "trim_silence": false, "trim_threshold": 0, "hardware": {}, "sampling_plan": [5, "z", {"lo_key": 1}]})",
       nullptr, R"([["sampling_plan", 0], ["sampling_plan", 1], ["sampling_plan", 2, "id"]])"},
  });
}

TEST(ModelsFamily, Sampling) {
  // Serves as the smallest useful body for several models below, and the models that do not
  // declare all of these keys are given bodies of their own.
  const char* required = R"({"path": "p", "output_dir": "o", "project_name": "n", "sample_rate": 48000,
                             "sustain_time": 1, "release_time": 0.5, "trim_silence": true, "trim_threshold": -60})";
  // Issues come in the order the model declares its fields, not in body order: round_robins is
  // sent before bit_depth, yet bit_depth is reported first. The empty real-time body gets no issue
  // for trim_threshold, so that field has a default. An empty `hardware` object is enough to fill
  // in all its nested defaults, but leaving the object out is refused. The two midi_channel fields
  // differ: 0 at the top, 1 inside `hardware`.
  run_cases({
      {"RealtimeSamplePayload", required,
       R"({"legato_pre_trigger_ms": 80, "bit_depth": "24", "channels": "Auto", "start_note": null,
           "velocities": null, "round_robins": 1, "midi_channel": 0, "sustain_time": 1.0, "kontakt_loop_capture": null,
           "mode": "automatic", "naming_style": "project_note_vel", "auto_loop_mode": "None", "settle_time_ms": 150,
           "parallel_render": null, "parallel_render_workers": null})",
       nullptr},
      // The run's shard settings reach it as given.
      {"SamplePayload",
       R"({"path": "p", "output_dir": "o", "project_name": "n", "sample_rate": 48000, "sustain_time": 1,
           "release_time": 0.5, "trim_silence": true, "trim_threshold": -60, "parallel_render": false,
           "parallel_render_workers": "3"})",
       R"({"parallel_render": false, "parallel_render_workers": 3})", nullptr},
      {"RealtimeSamplePayload", "{}", nullptr,
       R"([["path"], ["output_dir"], ["project_name"], ["sustain_time"], ["release_time"], ["sample_rate"],
           ["trim_silence"]])"},
      {"RealtimeSamplePayload",
       R"({"path": "p", "output_dir": "o", "project_name": "n", "sample_rate": 48000, "sustain_time": 1,
           "release_time": 1, "trim_silence": true, "trim_threshold": 0, "round_robins": null, "bit_depth": null,
           "replace_existing": null})",
       nullptr, R"([["bit_depth"], ["round_robins"], ["replace_existing"]])"},
      {"HardwareSamplePayload",
       R"({"output_dir": "o", "project_name": "n", "sample_rate": 48000, "sustain_time": 1, "release_time": 1,
           "trim_silence": false, "trim_threshold": 0})",
       nullptr, R"([["hardware"]])"},
      {"HardwareSamplePayload",
       R"({"output_dir": "o", "project_name": "n", "sample_rate": 48000, "sustain_time": 1, "release_time": 1,
           "trim_silence": false, "trim_threshold": 0, "hardware": {}})",
       R"({"path": "", "hardware": {"midi_port_name": "", "midi_port_index": null, "midi_channel": 1,
           "input_device_name": "", "input_device_index": null, "input_device_hostapi": "", "input_channels": [1, 2],
           "pre_roll_ms": 300, "lead_in_ms": 3.0, "note_gap_ms": 400, "adaptive_decay": true, "max_gap_ms": 3000,
           "measured_latency_ms": null, "onset_margin_db": 12.0, "onset_search_ms": 500,
           "silence_between_notes": false, "all_notes_off_between": false, "reset_pedals_on_start": true,
           "reset_pitch_bend_on_start": true, "reset_all_controllers_on_start": false, "program_change": null,
           "bank_msb": null, "bank_lsb": null, "patch_settle_ms": 500, "abort_on_silence": true,
           "silence_abort_first_n": 3, "stop_on_clip": false}, "midi_channel": 0})",
       nullptr},
      {"HardwareTestNotePayload", "{}",
       R"({"note": 60, "velocity": 100, "duration_ms": 600, "release_ms": 600, "sample_rate": 48000,
           "midi_channel": 1, "input_channels": [1, 2]})",
       nullptr},
      {"HardwareCaptureOptions", "{}", R"({"midi_port_name": "", "midi_channel": 1})", nullptr},
      {"HardwareCaptureOptions", R"({"input_channels": null})", nullptr, R"([["input_channels"]])"},
      {"LegatoPayload", R"({"path": "p", "output_dir": "o", "project_name": "n"})", nullptr,
       R"([["pairs"], ["velocities"]])"},
      {"LegatoPayload", R"({"path": "p", "output_dir": "o", "project_name": "n", "pairs": [], "velocities": [90],
                            "direction": "down"})",
       R"({"direction": "down", "pairs": [], "pre_trigger_ms": 80, "sustain_time": 3.0, "release_time": 1.5,
           "trim_threshold": -60.0, "channels": "Auto"})",
       nullptr},
      {"LegatoPayload", R"({"path": "p", "output_dir": "o", "project_name": "n", "pairs": [{"source": 60}],
                            "velocities": []})",
       nullptr, R"([["pairs", 0, "target"]])"},
      {"NativeSamplingOpenPayload", required,
       R"({"render_channels": 2, "render_sample_rate": 0, "ambience_bus": 0, "slots": null, "preview": false,
           "legato_pre_trigger_ms": 80})",
       nullptr},
      {"NativeSamplingRunPayload", required, R"({"session_id": "", "manifest": []})", nullptr},
      {"NativeSamplingMixItemPayload", "{}", R"({"session_id": "", "index": -1})", nullptr},
      {"NativeSamplingClosePayload", "{}", R"({"session_id": null})", nullptr},
  });
  // The legato fields of the real-time model keep their base positions.
  auto fields = ModelCatalog::instance().get("RealtimeSamplePayload").fields();
  // ASSERT stops the test here on another count, so the fixed index below stays inside the list.
  ASSERT_EQ(fields.size(), 48u);
  EXPECT_EQ(fields[0].name, "path");
  // Position counts because issues are reported in declaration order. Index 31 is the
  // thirty-second field, and a field declared before it would move it and break this check.
  EXPECT_EQ(fields[31].name, "legato_pre_trigger_ms");
  // The last of the 48 fields, at index 47.
  EXPECT_EQ(fields.back().name, "kontakt_loop_capture");
}

// Covers the region model as a whole: its size, the nulls it leaves out, the fields that turn
// unusable input into null instead of refusing it, and the numbers and texts it converts.
TEST(ModelsFamily, SavedRegion) {
  // The six keys a region cannot do without. The later case that drops hivel is refused for that
  // key alone.
  const char* six = R"({"sample": "a.wav", "pitch_keycenter": 60, "lokey": 0, "hikey": 127, "lovel": 1, "hivel": 127})";
  const auto& spec = ModelCatalog::instance().get("SaveSFZRegion");
  // The counts below build on this total, so a field added to the model changes this number and
  // the sums that use it.
  ASSERT_EQ(spec.fields().size(), 135u);
  Json out = bind_model("SaveSFZRegion", Json::parse(six));
  // Thirty-five fields are left out while null; put back, the record is whole.
  EXPECT_EQ(out.size(), 100u);
  // complete_record adds the fields that binding left out, using the model's own field list.
  const Json whole = complete_record(spec, out);
  std::size_t nulls = 0;
  for (auto it = whole.begin(); it != whole.end(); ++it) nulls += it.value().is_null() ? 1 : 0;
  EXPECT_EQ(whole.size(), 135u);
  // Of 135 fields, six were sent and five have defaults other than null: volume, pan, fine_tune,
  // coarse_tune and cutAfterLoopApplied. That leaves 124 nulls.
  EXPECT_EQ(nulls, 135u - 6u - 5u);
  // Lays extra keys over the six required ones and returns the text run_cases expects. A key in
  // both takes the extra value, which is how lokey 0 becomes 60.5 in one of the bodies.
  auto with = [&](const char* extra) {
    Json body = Json::parse(six);
    Json more = Json::parse(extra);
    for (auto it = more.begin(); it != more.end(); ++it) body[it.key()] = it.value();
    return body.dump();
  };
  // The cases below hold c_str() pointers into these strings, so the vector has to stay alive and
  // unchanged until run_cases returns. They pick bodies by index, so a new body belongs at the end
  // unless the indexes are moved along.
  std::vector<std::string> bodies{with(R"({"chokeGroup": 2.5, "medeli": "x", "drum_kit": "maybe"})"),
                                  with(R"({"chokeGroup": "two", "medeli": {"a": [1, 2]}})"),
                                  with(R"({"ppf_eg_fields": {"attack": 10, "mode": "fast", "level": 0.5}})"),
                                  with(R"({"ppf_eg_fields": {"mode": "fast"}, "fine_tune": null, "tune": 3})"),
                                  with(R"({"loop_crossfade_curve_amount": 1, "loopCrossfadeCurveAmount": 2,
                                           "hikey": 10, "lokey": 100})"),
                                  with(R"({"lokey": 60.5})"),
                                  with(R"({"pitch_keytrack": [], "drum_decay2": "x", "drum_one_shot": 3})"),
                                  // A fine tune as an import gives it (a PPF key bank's 37.5 cents).
                                  with(R"({"fine_tune": 37.5, "coarse_tune": -1})"),
                                  // Key switches as an SFZ import hands them over: text, or numbers.
                                  with(R"({"sw_lokey": "c1", "sw_hikey": 35, "sw_last": "24", "sw_default": 24.0,
                                           "sw_up": "d#1", "sw_down": null, "sw_previous": "b0"})"),
                                  with(R"({"sw_last": 24.5})"), with(R"({"tune": "half"})")};
  // Some fields turn unusable input into null: chokeGroup 2.5 or "two", and medeli "x". In
  // ppf_eg_fields the numeric members survive, so attack 10 becomes 10.0 and the text "fast" goes;
  // with nothing left the field is null. Ordinary fields still refuse, as lokey 60.5 does. A key
  // switch takes an integer or a text, so 24.0 becomes 24 while 24.5 yields two issues, one for
  // each alternative. A lokey of 100 above a hikey of 10 binds, as the two are not compared.
  run_cases({
      {"SaveSFZRegion", six,
       R"({"volume": 0.0, "pan": 0.0, "fine_tune": 0, "coarse_tune": 0, "cutAfterLoopApplied": false,
           "chokeGroup": null, "ppf_eg_fields": null})",
       nullptr},
      {"SaveSFZRegion", R"({"sample": "a", "pitch_keycenter": 60, "lokey": 0, "hikey": 1, "lovel": 1})", nullptr,
       R"([["hivel"]])"},
      {"SaveSFZRegion", bodies[0].c_str(), R"({"chokeGroup": null, "medeli": null, "drum_kit": null})", nullptr},
      {"SaveSFZRegion", bodies[1].c_str(), R"({"chokeGroup": null, "medeli": {"a": [1, 2]}})", nullptr},
      {"SaveSFZRegion", bodies[2].c_str(), R"({"ppf_eg_fields": {"attack": 10.0, "level": 0.5}})", nullptr},
      // A tune sent beside the other two fields is kept: it is the one
      // the writers take the detune from.
      {"SaveSFZRegion", bodies[3].c_str(), R"({"ppf_eg_fields": null, "fine_tune": null, "tune": 3.0})", nullptr},
      {"SaveSFZRegion", bodies[4].c_str(),
       R"({"loop_crossfade_curve_amount": 1.0, "loopCrossfadeCurveAmount": 2.0, "hikey": 10, "lokey": 100})", nullptr},
      {"SaveSFZRegion", bodies[5].c_str(), nullptr, R"([["lokey"]])"},
      {"SaveSFZRegion", bodies[6].c_str(), R"({"pitch_keytrack": null, "drum_decay2": null, "drum_one_shot": null})",
       nullptr},
      {"SaveSFZRegion", bodies[7].c_str(), R"({"fine_tune": 37.5, "coarse_tune": -1})", nullptr},
      {"SaveSFZRegion", bodies[8].c_str(),
       R"({"sw_lokey": "c1", "sw_hikey": 35, "sw_last": "24", "sw_default": 24, "sw_up": "d#1",
           "sw_previous": "b0"})",
       nullptr},
      {"SaveSFZRegion", bodies[9].c_str(), nullptr, R"([["sw_last", "int"], ["sw_last", "str"]])"},
      {"SaveSFZRegion", bodies[10].c_str(), nullptr, R"([["tune"]])"},
  });
  // sw_down was sent as null in this body and has to be missing from the record, which the case
  // table cannot express.
  EXPECT_FALSE(bind_model("SaveSFZRegion", Json::parse(bodies[8])).contains("sw_down"));
}

// The loop-block settings and the Kontakt names are left out of a bound
// region while null, sent so or not sent; with a value they hold their place.
// Put back, the record has every field in declaration order, as before.
TEST(ModelsFamily, SavedRegionLeavesItsUnreadFieldsOutWhileNull) {
  const auto& spec = ModelCatalog::instance().get("SaveSFZRegion");
  // All 35 fields that are left out while null, each with a value its type holds without
  // conversion, so the value should come back equal. The 0.0 for pitcheg_sustain matters: zero is
  // a value and has to be held.
  const std::vector<std::pair<std::string, Json>> omitted = {{"loopBlockEnabled", true},
                                                             {"loopBlockStart", 10},
                                                             {"loopBlockEnd", 900},
                                                             {"loopBlockMinLengthSamples", 64},
                                                             {"loopBlockMinLengthMs", 1.5},
                                                             {"kontaktGroupName", "Pads"},
                                                             {"kontaktZoneName", "Zone 1"},
                                                             {"tune", -0.25},
                                                             {"sw_lokey", "c1"},
                                                             {"sw_hikey", "b1"},
                                                             {"sw_last", "c#1"},
                                                             {"sw_default", "c1"},
                                                             {"sw_up", "d1"},
                                                             {"sw_down", "e1"},
                                                             {"sw_previous", "f1"},
                                                             {"sw_lolast", "c2"},
                                                             {"sw_hilast", "e2"},
                                                             {"sf2PresetIndex", 3},
                                                             {"sf2PresetBank", 128},
                                                             {"sf2PresetProgram", 24},
                                                             {"sf2PresetName", "Standard"},
                                                             {"sf2PresetZoneIndex", 2},
                                                             {"ampeg_delay", 0.01},
                                                             {"ampeg_hold", 0.6},
                                                             {"reverb_send", 15.0},
                                                             {"chorus_send", 50.0},
                                                             {"cutoff", 5001.04},
                                                             {"resonance", 3.0},
                                                             {"pitcheg_delay", 0.25},
                                                             {"pitcheg_attack", 0.01},
                                                             {"pitcheg_hold", 0.02},
                                                             {"pitcheg_decay", 0.127},
                                                             {"pitcheg_sustain", 0.0},
                                                             {"pitcheg_release", 1.06},
                                                             {"pitcheg_depth", 19}};
  std::vector<std::string> order;
  // The declared names in sequence are the yardstick for the key order of completed records.
  for (const auto& f : spec.fields()) order.push_back(f.name);
  // Lists the keys in iteration order. Comparing that with the declaration order relies on Json
  // objects keeping the order in which keys were inserted.
  auto keys_of = [](const Json& record) {
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    return keys;
  };
  // loop_start is sent as null on purpose: it defaults to null too, but it is not among the
  // omitted fields, so it has to stay in the record.
  const Json six = Json::parse(R"({"sample": "a.wav", "pitch_keycenter": 60, "lokey": 0, "hikey": 127,
                                   "lovel": 1, "hivel": 127, "loop_start": null})");
  // The reference record: none of the omitted fields was sent, and the loop compares against it.
  const Json bare = bind_model("SaveSFZRegion", six);
  for (const auto& [name, value] : omitted) {
    SCOPED_TRACE(name);
    // Checks the declaration itself first, so a failure shows whether the field list or the
    // binding is at odds with the table.
    EXPECT_EQ(spec.field(name)->presence, FieldPresence::UnlessNull);
    EXPECT_FALSE(bare.contains(name));
    Json sent_null = six;
    sent_null[name] = nullptr;
    // Sending null and sending nothing have to give the same record, without a trace of the key.
    EXPECT_EQ(bind_model("SaveSFZRegion", sent_null), bare);
    Json sent = six;
    sent[name] = value;
    const Json held = bind_model("SaveSFZRegion", sent);
    EXPECT_EQ(held.at(name), value);
    // The other 34 fields are put back around the one that is held, each in its declared place.
    // Appending them at the end would hold the same data but fail here.
    EXPECT_EQ(keys_of(complete_record(spec, held)), order);
    // Completing a record must not overwrite a held value with null.
    EXPECT_EQ(complete_record(spec, held).at(name), value);
    // Text that converts is still converted.
    if (value.is_number_integer()) {
      // An integer is sent again as its decimal text, so the sf2PresetBank value 128 goes in as
      // "128" and has to come back as the number 128.
      sent[name] = std::to_string(value.get<std::int64_t>());
      EXPECT_EQ(bind_model("SaveSFZRegion", sent).at(name), value);
    }
  }
  // Every other field defaulted to null stays, null as sent.
  EXPECT_TRUE(bare.at("loop_start").is_null());
  // The bare record has all 35 fields missing at once, which is the largest gap complete_record
  // has to fill for this model.
  const Json whole = complete_record(spec, bare);
  EXPECT_EQ(keys_of(whole), order);
  for (const auto& [name, value] : omitted) EXPECT_TRUE(whole.at(name).is_null()) << name;
  // A whole record, and keys no field declares, come back as they are.
  EXPECT_EQ(complete_record(spec, whole), whole);
  // Completing 100 held fields gives 135, and the undeclared "frames" makes 136. It is placed
  // after the declared fields instead of being dropped, unlike in binding.
  Json extra = bare;
  extra["frames"] = 5;
  const Json completed = complete_record(spec, extra);
  EXPECT_EQ(completed.size(), 136u);
  EXPECT_EQ(keys_of(completed).back(), "frames");
  // A value that is no object has no fields to complete and is handed back unchanged.
  EXPECT_EQ(complete_record(spec, Json::array({1})), Json::array({1}));
}

// A SoundFont 2 export binds its regions holding only what is not null
// (the hooked fields too, left out when their hook finds nothing usable)
// and the cut flag only when it is not false: the same record as a saved
// region once the left-out fields are put back, for regions sent sparse,
// with values, with explicit nulls, with texts that convert and with the
// flag sent every way.
TEST(ModelsFamily, AnSf2ExportRegionIsASavedRegionWithoutItsNulls) {
  const auto& saved = ModelCatalog::instance().get("SaveSFZRegion");
  const auto& sf2 = ModelCatalog::instance().get("ExportSF2Region");
  std::vector<std::string> saved_order, sf2_order;
  for (const auto& f : saved.fields()) saved_order.push_back(f.name);
  for (const auto& f : sf2.fields()) sf2_order.push_back(f.name);
  // The two models may differ in when a field is left out, but not in names or order. The
  // comparison of completed records further down depends on that.
  EXPECT_EQ(sf2_order, saved_order);
  // Written without its braces so that each case can append further members before closing the
  // object.
  const std::string six =
      R"("sample": "a.wav", "pitch_keycenter": 60, "lokey": 0, "hikey": 127, "lovel": 1, "hivel": 127)";
  // Local to this test, where it hides the file's own Case. It carries a key count in place of an
  // expected record.
  struct Case {
    const char* what;
    std::string body;
    std::size_t held;  // keys of the bound SF2 region
  };
  // A sparse region holds 10 keys: the six sent plus volume, pan, fine_tune and coarse_tune. A cut
  // flag of false, or the text "false", adds nothing, while 1 converts to true and makes 11. A
  // null flag is not false, so it is held too and also gives 11. The case with values adds eight
  // declared fields, hence 18, and "100" counts like a number.
  const std::vector<Case> cases = {
      {"sparse", "{" + six + "}", 10},
      {"explicit nulls", "{" + six + R"(, "loop_start": null, "layerName": null, "volume": null, "chokeGroup": null})",
       10},
      {"hooked values no hook can use", "{" + six + R"(, "chokeGroup": "loud", "ppf_eg_fields": 3, "drum_kit": "x"})",
       10},
      {"a cut sent false", "{" + six + R"(, "cutAfterLoopApplied": "false"})", 10},
      {"a cut sent true", "{" + six + R"(, "cutAfterLoopApplied": 1})", 11},
      {"a cut sent null", "{" + six + R"(, "cutAfterLoopApplied": null})", 11},
      {"values and texts that convert",
       "{" + six + R"(, "loop_start": "100", "loop_end": 900, "loop_mode": "loop_continuous", "seq_length": 2,
                       "seq_position": 1, "exportInstrumentName": "Pad", "loopBlockStart": 4, "chokeGroup": 3})",
       18},
      {"undeclared keys", "{" + six + R"(, "rootKey": 61, "id": "r1"})", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json sent = Json::parse(c.body);
    const Json held = bind_model("ExportSF2Region", sent);
    // The whole record is printed on a mismatch, since a bare count would not tell which key is
    // extra or missing.
    EXPECT_EQ(held.size(), c.held) << held.dump();
    for (auto it = held.begin(); it != held.end(); ++it) {
      const FieldSpec* f = sf2.field(it.key());
      // An undeclared key has to stop the test here, because the pointer is read in the checks
      // below.
      ASSERT_NE(f, nullptr) << it.key();
      if (it.value().is_null()) {
        // A null may stay in the record only where the field does not ask to be left out, as with
        // the cut flag that was sent as null.
        EXPECT_NE(f->presence, FieldPresence::UnlessNull) << it.key();
      }
      // This matches a JSON false and not the number 0, so a lokey of 0 does not enter the branch.
      if (it.value() == false) {
        EXPECT_NE(f->presence, FieldPresence::UnlessFalse) << it.key();
      }
    }
    // Both sides are completed before they are compared. The saved region holds the cut flag even
    // when it is false, so completing the SF2 region has to put back false there, not null.
    EXPECT_EQ(complete_record(sf2, held), complete_record(saved, bind_model("SaveSFZRegion", sent)));
    // The same region inside an export payload has to bind exactly as it does alone, which ties
    // the nested model to the one tested above.
    const Json payload = bind_model("ExportSF2Payload", Json{{"regions", Json::array({sent})}});
    EXPECT_EQ(payload["regions"][0], held);
  }
}

TEST(ModelsFamily, Export) {
  // A null for `overwrite` depends on the model: ExportX7LPayload refuses it, ExportEXS24Payload
  // keeps it. Where a number or a text is allowed, each keeps its kind, so performance 2 and
  // waveform "2" come back as sent. Issues inside a region carry the list name and the index
  // before the field, and a missing key and a bad null are reported together, as for
  // ExportPayload.
  run_cases({
      {"ExportSF2Payload", R"({"regions": []})", R"({"project_name": "Quillmere_Export"})", nullptr},
      {"ExportTxProgPayload", R"({"regions": [], "format": "x"})", R"({"project_name": "Quillmere_Export"})", nullptr},
      {"ExportSF2Payload", R"({"regions": [{"sample": "a"}]})", nullptr,
       R"([["regions", 0, "pitch_keycenter"], ["regions", 0, "lokey"], ["regions", 0, "hikey"],
           ["regions", 0, "lovel"], ["regions", 0, "hivel"]])"},
      {"ExportSF2Payload", R"({"regions": [3]})", nullptr, R"([["regions", 0]])"},
      {"ExportMedeliKitPayload", "{}", R"({"project_name": "Quillmere_Export"})", nullptr},
      {"ExportX7LPayload", R"({"regions": []})", nullptr, R"([["template_path"]])"},
      {"ExportX7LPayload", R"({"regions": [], "template_path": "", "overwrite": null})", nullptr, R"([["overwrite"]])"},
      {"ExportX7LPayload", R"({"regions": [], "template_path": "", "performance": 2, "waveform": "2"})",
       R"({"performance": 2, "waveform": "2", "overwrite": false})", nullptr},
      {"ExportEXS24Payload", R"({"regions": [], "overwrite": null})", R"({"overwrite": null})", nullptr},
      {"ExportPpfDrumKitPayload", "{}", R"({"project_name": "Quillmere Pack"})", nullptr},
      {"ExportTxperfDrumKitPayload", R"({"validate_only": true})", R"({"validate_only": true})", nullptr},
      {"ExportSfzDrumKitPayload", "{}",
       R"({"project_name": "Quillmere_Export", "profile": "SFZ_V1_PORTABLE", "strict": true, "write_manifest": true,
           "include_source_paths": true, "validate_only": false})",
       nullptr},
      {"ExportWavePayload", "{}", nullptr, R"([["regions"]])"},
      {"ExportPayload", R"({"regions": [], "project_name": "x", "output_dir": "y", "bit_depth": null})", nullptr,
       R"([["format"], ["bit_depth"]])"},
      {"OpenFolderPayload", "{}", nullptr, R"([["path"]])"},
      {"InstallDrumTemplatePayload", "{}", nullptr, R"([["path"]])"},
  });
  // The KMP export refuses to write over earlier KMP files unless asked to.
  EXPECT_TRUE(ModelCatalog::instance().get("ExportKmpPayload").field("overwrite"));
  // field() returns a pointer that is null for a name the model does not declare. These two models
  // have no overwrite setting at all, as opposed to one that defaults to false.
  EXPECT_FALSE(ModelCatalog::instance().get("ExportNsmpprojPayload").field("overwrite"));
  EXPECT_FALSE(ModelCatalog::instance().get("ExportCorvanePayload").field("overwrite"));
}

TEST(ModelsFamily, LoopAndProcessing) {
  // Nested items are compared whole, so the ConvertFormatPayload item must hold sample_path and
  // the filled-in null item_id and nothing else. An expectation of "{}" checks no field and shows
  // merely that the body binds.
  run_cases({
      {"AutoLoopPayload", R"({"sample_path": "s"})", R"({"crossfade_type": "Equal Power"})", nullptr},
      {"AutoLoopBatchPayload", "{}", R"({"items": []})", nullptr},
      {"AutoLoopBatchPayload", R"({"items": [{}]})", nullptr, R"([["items", 0, "sample_path"]])"},
      {"QuickLoopPayload", R"({"sample_path": "s"})", nullptr,
       R"([["loop_start_pct"], ["loop_end_pct"], ["xfade_pct"]])"},
      {"LevelingPayload", R"({"regions": []})", nullptr, R"([["anchor_note"], ["tilt_db"], ["output_dir"]])"},
      {"NormalizePayload", R"({"sample_path": "s"})", R"({"target_db": -0.1})", nullptr},
      {"ConvertFormatPayload", R"({"output_dir": "o", "items": [{"sample_path": "a"}]})",
       R"({"items": [{"sample_path": "a", "item_id": null}]})", nullptr},
      {"ConvertFormatPayload", R"({"output_dir": "o", "items": [{"item_id": "x"}]})", nullptr,
       R"([["items", 0, "sample_path"]])"},
      {"MergeCleanupPayload", R"({"output_dir": "o"})", R"({"paths": []})", nullptr},
      {"SwapStereoSidesPayload", R"({"output_dir": "o"})", R"({"paths": []})", nullptr},
      {"MergeScalePayload", R"({"output_dir": "o"})", R"({"paths": [], "gain_db": 0.0})", nullptr},
      {"AnalyzeLoudnessPayload", "{}", "{}", nullptr},
      {"BatchTrimPayload", "{}", nullptr, R"([["items"]])"},
      {"BatchTrimCancelPayload", "{}", nullptr, R"([["job_id"]])"},
  });
}

TEST(ModelsFamily, BrowseAndLoad) {
  // For X7LLoadPayload a performance of 2 stays a number and "2" stays a text, unlike plain
  // integer fields, which convert. An empty search_roots list is kept apart from the null that
  // stands for none sent.
  run_cases({
      {"BrowseFolderPayload", "{}", R"({"initial_dir": "~"})", nullptr},
      {"BrowseFilePayload", "{}", "{}", nullptr},
      {"BrowseAudioFilesPayload", "{}", "{}", nullptr},
      {"BrowseSaveFilePayload", "{}", "{}", nullptr},
      {"LinkSamplesPayload", "{}", nullptr, R"([["paths"], ["output_dir"]])"},
      {"LinkSamplesPayload", R"({"paths": [], "output_dir": "o"})", R"({"paths": []})", nullptr},
      {"PpfLoadPayload", "{}", nullptr, R"([["ppf_path"]])"},
      {"CorvaneLoadPayload", "{}", "{}", nullptr},
      {"SF2LoadPayload", R"({"sf2_path": "x", "bank": 5, "preset": null})", R"({"bank": 5, "preset": null})", nullptr},
      {"X7LLoadPayload", R"({"x7l_path": "p", "performance": 2})", R"({"performance": 2})", nullptr},
      {"X7LLoadPayload", R"({"x7l_path": "p", "performance": "2"})", R"({"performance": "2"})", nullptr},
      {"X7LLoadPayload", R"({"x7l_path": "p"})", R"({"performance": null})", nullptr},
      {"EXS24LoadPayload", R"({"exs_path": "p"})", R"({"search_roots": null, "map_mode": null})", nullptr},
      {"EXS24LoadPayload", R"({"exs_path": "p", "search_roots": []})", R"({"search_roots": []})", nullptr},
      {"MedeliLoadPayload", R"({"extra": 1})", nullptr, R"([["medeli_path"]])"},
      {"MedeliLoadPayload", R"({"medeli_path": "m", "extra": 1})", R"({"medeli_path": "m"})", nullptr},
  });
  // These loaders each have at least one required key, so an empty body has to be refused.
  // CorvaneLoadPayload is not in the list because it binds an empty body, as the table above
  // shows.
  for (const char* m :
       {"SF2LoadPayload", "GigLoadPayload", "NKILoadPayload", "TxProgLoadPayload", "TxPerfLoadPayload",
        "RolandLoadPayload", "RolandTonesPayload", "MedeliLoadPayload", "Nsmp3LoadPayload", "X7LLoadPayload",
        "KorgKscLoadPayload", "KorgKmpLoadPayload", "NsmpprojLoadPayload", "EXS24LoadPayload"}) {
    EXPECT_THROW(bind_model(m, Json::object()), http::RequestValidationError) << m;
  }
}

TEST(ModelsFamily, FxAndAnalysis) {
  // The list in one bound record is changed before the same model is bound again in the table
  // below. The second record must still show an empty group_ids, which proves that bound records
  // do not share their default list.
  Json first = bind_model("FXPruneRoutingPayload", Json::object());
  first["group_ids"].push_back("x");
  // A parameter value may be text, boolean or number, and its JSON kind has to survive: true must
  // not become 1. The empty chain element is reported once for each of its two missing keys.
  run_cases({
      {"FXGlobalPayload", "{}", "{}", nullptr},
      {"FXPruneRoutingPayload", "{}", R"({"group_ids": []})", nullptr},
      {"FXRoutingMigrationPayload", "{}", R"({"version": 2, "updates": []})", nullptr},
      {"FXNativeBakePayload", R"({"source_path": "s", "chain": []})", R"({"chain": [], "tail_seconds": 0.0})", nullptr},
      {"FXParameterPayload", R"({"slot_index": 0, "name": "n", "value": "v"})", R"({"value": "v"})", nullptr},
      {"FXParameterPayload", R"({"slot_index": 0, "name": "n", "value": true})", R"({"value": true})", nullptr},
      {"FXParameterPayload", R"({"slot_index": 0, "name": "n", "value": 0.5})", R"({"value": 0.5})", nullptr},
      {"FXNativeBakePayload", R"({"source_path": "s", "chain": [{}]})", nullptr,
       R"([["chain", 0, "slot"], ["chain", 0, "plugin_path"]])"},
  });
  // The table row for this model checks nothing beyond a successful binding, so its defaults are
  // examined here: whatever the record holds has to be null.
  Json global = bind_model("FXGlobalPayload", Json::object());
  for (auto it = global.begin(); it != global.end(); ++it) EXPECT_TRUE(it.value().is_null()) << it.key();
}

TEST(ModelsFamily, RoutePartModels) {
  // The category is a closed choice: "effect" binds and "whatever" is refused at that key. The
  // optional texts of BlacklistPayload default to empty strings and not to null.
  run_cases({
      {"BlacklistPayload", R"({"path": "p"})", R"({"name": "", "type": "", "manufacturer": "", "error": ""})", nullptr},
      {"SavePluginPathsPayload", R"({"paths": []})", R"({"paths": []})", nullptr},
      {"CategoryOverridePayload", R"({"path": "p", "category": "effect"})", R"({"category": "effect"})", nullptr},
      {"CategoryOverridePayload", R"({"path": "p", "category": "whatever"})", nullptr, R"([["category"]])"},
      {"AutosaveClaimPayload", R"({"session_id": "s"})", R"({"session_id": "s"})", nullptr},
  });
}

// Every model of the catalogue binds a body that gives each required field a
// value of its type, and refuses an empty body exactly when it has one.
// Every model that carries a project's regions keeps a region's `tune` and
// its key switches: a region tuned only by `tune`, or an articulation of a
// key-switched instrument, reaches the writer as it was sent.
TEST(ModelsFamily, EveryExportModelKeepsTuneAndKeySwitches) {
  const auto& catalog = ModelCatalog::instance();
  // Integers and a text are mixed among the key switches on purpose, since such a field has to
  // keep either kind. The tune of 0.3 is not whole, so rounding it would show.
  const Json region = Json::parse(R"({"sample": "a.wav", "pitch_keycenter": 60, "lokey": 48, "hikey": 72,
                                      "lovel": 1, "hivel": 127, "tune": 0.3, "sw_lokey": 24, "sw_hikey": 29,
                                      "sw_last": "c#1", "sw_default": 24, "sw_up": 26, "sw_down": 27,
                                      "sw_previous": 28, "sw_lolast": 20, "sw_hilast": 31})");
  // Collects the models that were really examined, for the check after the loop.
  std::set<std::string> met;
  for (const auto& name : catalog.names()) {
    const FieldSpec* regions = catalog.get(name).field("regions");
    // The models are found by shape, a list field named "regions", so a new export model is
    // covered without being listed here. The null test has to come first because the pointer is
    // read next.
    if (regions == nullptr || regions->type.kind != FieldType::Kind::List) continue;
    SCOPED_TRACE(name);
    Json body = Json::object();
    // Builds the smallest body the model accepts: optional fields are left to their defaults, and
    // required ones get a simple value that suits their type.
    for (const auto& f : catalog.get(name).fields()) {
      if (!f.required()) continue;
      switch (f.type.kind) {
        case FieldType::Kind::String: body[f.name] = text_inside(f.type); break;
        case FieldType::Kind::Boolean: body[f.name] = false; break;
        // Numbers take the 1 directly. A required `regions` list lands here as well and briefly
        // holds 1, which is no list.
        default: body[f.name] = 1; break;
      }
    }
    // Has to follow the loop above, because it replaces the placeholder a required `regions` was
    // given there.
    body["regions"] = Json::array({region});
    const Json bound = catalog.bind(name, body);
    // Checked with ASSERT so that the element access below works on an array.
    ASSERT_TRUE(bound["regions"].is_array());
    const Json& held = bound["regions"][0];
    // value() gives null for a key the region model left out, so a lost field shows up as a failed
    // comparison and not as an exception.
    EXPECT_EQ(held.value("tune", Json()), 0.3);
    for (const char* key :
         {"sw_lokey", "sw_hikey", "sw_last", "sw_default", "sw_up", "sw_down", "sw_previous", "sw_lolast", "sw_hilast"})
      EXPECT_EQ(held.value(key, Json()), region[key]) << key;
    // Without this record, the loop could skip a model whose `regions` changed shape and the test
    // would still pass. The names checked after the loop must have come this far.
    met.insert(name);
  }
  // The routes of the writers this matters most to were among them.
  for (const char* name : {"ExportSF2Payload", "ExportPayload", "ExportEXS24Payload", "ExportGIGPayload",
                           "ExportKontaktV3Payload", "ExportKmpPayload", "ExportWavePayload", "ExportTxProgPayload"})
    EXPECT_TRUE(met.count(name)) << name;
}

TEST(ModelsFamily, EveryModelBindsItsRequiredFields) {
  const auto& catalog = ModelCatalog::instance();
  // Pins the size of the catalogue, so adding or removing a model means changing this number too.
  EXPECT_EQ(catalog.names().size(), 125u);
  // Builds a value that fits a given type, calling itself for list items, map values and nested
  // models. It is a std::function and not a plain lambda because a lambda held in an `auto`
  // variable cannot name itself in its own body.
  std::function<Json(const FieldType&)> sample = [&](const FieldType& t) -> Json {
    switch (t.kind) {
      case FieldType::Kind::String: return text_inside(t);
      // A value inside the field's declared range.
      case FieldType::Kind::Integer:
        // One above the minimum fits whether or not the bound itself is allowed: a minimum of 0
        // gives 1. The maximum is not consulted here, so a range with both ends needs room for
        // that step.
        if (t.bounds && t.bounds->minimum) return static_cast<std::int64_t>(*t.bounds->minimum) + 1;
        // With just an upper bound the value lies one below it, so a maximum of 127 would give
        // 126.
        if (t.bounds && t.bounds->maximum) return static_cast<std::int64_t>(*t.bounds->maximum) - 1;
        return 1;
      case FieldType::Kind::Number:
        // With both ends known the midpoint is used, which suits narrow ranges where a fixed step
        // could overshoot: 0 to 1 gives 0.5.
        if (t.bounds && t.bounds->minimum && t.bounds->maximum) return (*t.bounds->minimum + *t.bounds->maximum) / 2;
        // With one bound known the value keeps a distance of 1.5 from it; a minimum of 0 gives
        // 1.5.
        if (t.bounds && t.bounds->minimum) return *t.bounds->minimum + 1.5;
        if (t.bounds && t.bounds->maximum) return *t.bounds->maximum - 1.5;
        return 1.5;
      case FieldType::Kind::Boolean: return true;
      case FieldType::Kind::Object: return Json::object();
      case FieldType::Kind::Any: return 1;
      case FieldType::Kind::IntOrStr: return 2;
      // One element is enough to run the item type through the binding, while an empty list would
      // leave it untried. List and map types need their item type set, as it is read without a
      // check.
      case FieldType::Kind::List: return Json::array({sample(*t.item)});
      case FieldType::Kind::Map: return Json{{"k", sample(*t.item)}};
      // Fills in required fields alone, at each level of nesting. The recursion ends because
      // optional fields are not followed, so a model must not require itself through its required
      // fields.
      case FieldType::Kind::Model: {
        Json body = Json::object();
        for (const auto& f : catalog.get(t.model).fields()) {
          if (f.required()) body[f.name] = sample(f.type);
        }
        return body;
      }
    }
    // Follows a switch in which each listed kind returns, so it is reached only by a kind that has
    // no case there.
    return nullptr;
  };
  for (const auto& name : catalog.names()) {
    SCOPED_TRACE(name);
    FieldType t;
    // Wrapping the model's name in a type of kind Model lets the same generator build the complete
    // body.
    t.kind = FieldType::Kind::Model;
    t.model = name;
    // A refusal is not caught here, so it would end the test, with the trace naming the model.
    Json out = catalog.bind(name, sample(t));
    // Every field but those left out while null, and with those put back,
    // every field.
    std::size_t always = 0;
    // Since just the required fields were sent, the fields with another presence rule are expected
    // to be missing from the record.
    for (const auto& f : catalog.get(name).fields()) always += f.presence == FieldPresence::Always ? 1 : 0;
    EXPECT_EQ(out.size(), always);
    // Completing the record has to bring back exactly the declared number of fields, whichever
    // rule left some out.
    EXPECT_EQ(complete_record(catalog.get(name), out).size(), catalog.get(name).fields().size());
    bool has_required = false;
    for (const auto& f : catalog.get(name).fields()) has_required = has_required || f.required();
    bool refused = false;
    try {
      // The bound record is of no interest here, only whether the call throws.
      catalog.bind(name, Json::object());
    } catch (const http::RequestValidationError&) {
      refused = true;
    }
    // Equality checks both directions: a model with a required field must refuse the empty body,
    // and one without must accept it.
    EXPECT_EQ(refused, has_required);
  }
}

// Every number field of every model, alone or inside a list or map, against
// NaN and both infinities: a 422 "finite_number" at that field, or (for the
// fields whose unusable value counts as absent) null. Nested models are
// models of the catalogue themselves, so their fields are met at the top.
TEST(ModelsFamily, EveryNumberFieldRefusesNonFiniteValues) {
  const auto& catalog = ModelCatalog::instance();
  // Follows the same rules as the generator in the test before this one. The two are separate
  // copies, so a new field kind has to be added to both.
  std::function<Json(const FieldType&)> sample = [&](const FieldType& t) -> Json {
    switch (t.kind) {
      case FieldType::Kind::String: return text_inside(t);
      // A value inside the field's declared range.
      case FieldType::Kind::Integer:
        if (t.bounds && t.bounds->minimum) return static_cast<std::int64_t>(*t.bounds->minimum) + 1;
        if (t.bounds && t.bounds->maximum) return static_cast<std::int64_t>(*t.bounds->maximum) - 1;
        return 1;
      case FieldType::Kind::Number:
        if (t.bounds && t.bounds->minimum && t.bounds->maximum) return (*t.bounds->minimum + *t.bounds->maximum) / 2;
        if (t.bounds && t.bounds->minimum) return *t.bounds->minimum + 1.5;
        if (t.bounds && t.bounds->maximum) return *t.bounds->maximum - 1.5;
        return 1.5;
      case FieldType::Kind::Boolean: return true;
      case FieldType::Kind::Object: return Json::object();
      case FieldType::Kind::Any: return 1;
      case FieldType::Kind::IntOrStr: return 2;
      case FieldType::Kind::List: return Json::array({sample(*t.item)});
      case FieldType::Kind::Map: return Json{{"k", sample(*t.item)}};
      case FieldType::Kind::Model: {
        Json body = Json::object();
        for (const auto& f : catalog.get(t.model).fields()) {
          if (f.required()) body[f.name] = sample(f.type);
        }
        return body;
      }
    }
    return nullptr;
  };
  // The value that puts `bad` where the field holds a number, or nullopt.
  const auto carrying = [](const FieldType& t, const Json& bad) -> std::optional<Json> {
    // The bad value is placed directly in the field, or below as the single element of a list or
    // the single member of a map.
    if (t.kind == FieldType::Kind::Number) return bad;
    if (t.kind == FieldType::Kind::List && t.item->kind == FieldType::Kind::Number) return Json::array({bad});
    if (t.kind == FieldType::Kind::Map && t.item->kind == FieldType::Kind::Number) return Json{{"k", bad}};
    // Other kinds, integers among them, are not examined by this test, and neither are deeper
    // nestings such as a list of lists.
    return std::nullopt;
  };
  // The two texts belong here because number fields convert text. "inf" and "NaN" must not become
  // a way past the check that stops the numeric forms.
  const Json bad_values[] = {Json(std::nan("")), Json(HUGE_VAL), Json(-HUGE_VAL), Json("inf"), Json("NaN")};
  for (const auto& name : catalog.names()) {
    FieldType model;
    model.kind = FieldType::Kind::Model;
    model.model = name;
    // A body that binds as it stands, so a refusal further down comes from the one field that was
    // replaced.
    const Json base = sample(model);
    for (const auto& f : catalog.get(name).fields()) {
      for (const Json& bad : bad_values) {
        const std::optional<Json> value = carrying(f.type, bad);
        if (!value) continue;
        // Text is shown as it is. JSON has no spelling for NaN or the infinities, and dump()
        // writes them as null, so a trace ending in "null" means one of the three numeric values.
        SCOPED_TRACE(name + "." + f.name + " <- " + (bad.is_string() ? bad.get<std::string>() : bad.dump()));
        // A fresh copy for each value keeps an earlier bad value from staying in the body.
        Json body = base;
        body[f.name] = *value;
        try {
          const Json out = catalog.bind(name, body);
          // A hooked field holds none: null, or nothing where its model
          // leaves it out while null.
          const Json* held = qm::find_key(out, f.name);
          // Reaching this line means the body was accepted, which is allowed only for a field with
          // a hook, since a hook may treat an unusable value as absent.
          EXPECT_NE(f.hook, FieldHook::None) << "accepted " << (held != nullptr ? held->dump() : "nothing");
          if (held != nullptr) {
            EXPECT_TRUE(held->is_null()) << held->dump();
          } else {
            // The key may be missing altogether only where the model leaves the field out while it
            // is null.
            EXPECT_EQ(f.presence, FieldPresence::UnlessNull);
          }
        } catch (const http::RequestValidationError& e) {
          ASSERT_FALSE(e.issues().empty());
          // One matching issue is enough, and others beside it are tolerated.
          bool finite_issue = false;
          for (const auto& issue : e.issues()) {
            // The path starts with "body", so the field name is its second element. For a list or
            // map the path may go on below the field, which is why the size is tested as at least
            // two and the rest is ignored.
            finite_issue = finite_issue ||
                           (issue.type == "finite_number" && issue.loc.size() >= 2 && issue.loc[1] == f.name);
          }
          EXPECT_TRUE(finite_issue) << e.detail().dump();
        }
      }
    }
  }
}

}  // namespace
}  // namespace qm::app
