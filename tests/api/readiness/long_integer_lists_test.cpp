// The integer lists of sampling requests (velocities, keyswitch hold notes,
// input channels): a long one is read packed from a request body, and every
// road that reads such a list answers, plans and sends on to its worker
// exactly what it does for the same list read as plain JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/readiness/hardware_plan.hpp"
#include "api/readiness/hardware_routes.hpp"
#include "api/sampling/sampling_routes.hpp"
#include "app/models/request_model.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/packed_integers.hpp"
#include "http/http_core.hpp"
#include "readiness_support.hpp"
#include "sampling/engine/plan_check.hpp"
#include "sampling/engine/sampling_jobs.hpp"
#include "sampling/engine/sampling_settings.hpp"
#include "sampling/hardware/hardware_rig.hpp"
#include "sampling/native/native_render_plan.hpp"
#include "sampling/native/native_sampling_session.hpp"

namespace qm::api {
namespace {

using testing::fake_command;
using testing::read_text;
using testing::Scratch;

std::string list_text(const std::vector<int>& items) { return to_json_text(Json(items), JsonStyle::Protocol); }

// `count` items cycling through `values`.
std::vector<int> cycled(const std::vector<int>& values, std::size_t count) {
  std::vector<int> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(values[i % values.size()]);
  return out;
}

// The record as a route gets it, from a request body (a long list packed).
Json from_body(const std::string& model, const std::string& text) {
  http::Request req;
  req.method = "POST";
  req.body = std::make_shared<http::MemoryBody>(text);
  return app::bind_request_body(model, req);
}

// What a road makes of a record, as text: its answer, or its refusal.
template <class Road>
std::string outcome(Road road) {
  try {
    return to_json_text(road(), JsonStyle::Protocol);
  } catch (const std::exception& e) {
    return std::string("refused: ") + e.what();
  }
}

// Where two texts part, with a little of each around it (the texts of a
// long list are too long to be read whole).
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  if (at == a.size() && at == b.size()) return "";
  const std::size_t from = at > 80 ? at - 80 : 0;
  return "at " + std::to_string(at) + ":\n  " + a.substr(from, 200) + "\n  " + b.substr(from, 200);
}

HardwareRunOptions fake(std::vector<std::string> args) {
  HardwareRunOptions o;
  o.command = fake_command(std::move(args));
  o.term_grace_s = 0.5;
  return o;
}

class LongIntegerLists : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_scratch_roots(scratch_); }

  std::string sampling_body(const std::string& fields) const {
    return R"({"path": "/plugins/Synth.vst3", "output_dir": ")" + (scratch_.path() / "out").string() +
           R"(", "project_name": "Piano", "sustain_time": 1, "release_time": 0.5, "sample_rate": 48000,
             "trim_silence": false, "trim_threshold": -60, "start_note": 48, "end_note": 72, "step_size": 12)" +
           fields + "}";
  }
  std::string legato_body(const std::string& fields) const {
    return R"({"path": "/plugins/Synth.vst3", "output_dir": ")" + (scratch_.path() / "out").string() +
           R"(", "project_name": "Lead", "pairs": [{"source": 60, "target": 62}, {"source": 62, "target": 64,
             "velocity": 90}])" +
           fields + "}";
  }
  std::string hardware_body(const std::string& fields, const std::string& hardware) const {
    return R"({"output_dir": ")" + (scratch_.path() / "out").string() +
           R"(", "project_name": "Poly", "sustain_time": 1, "release_time": 0.5, "sample_rate": 0,
             "trim_silence": false, "trim_threshold": -60, "start_note": 48, "end_note": 72, "step_size": 12,
             "hardware": {"midi_port_name": "Poly")" +
           hardware + "}" + fields + "}";
  }

  // Every road's outcome for one record, in one text.
  std::string roads(const std::string& model, const Json& p) {
    Json out = Json::object();
    out["plan check"] = outcome([&] { return Json(sampling::sampling_plan_refusal(p).value_or("none")); });
    if (model == "RealtimeSamplePayload") {
      out["settings"] = outcome([&] {
        const auto s = sampling::SamplingSettings::from_payload(p);
        Json midi = Json::object();
        s.midi.write_to(midi);
        return Json{{"jobs", s.jobs},
                    {"warnings", s.warnings},
                    {"velocities", s.velocities},
                    {"midi", midi},
                    {"hold", s.midi.keyswitch_hold_notes.get()}};
      });
      out["live render plan"] = outcome([&] { return sampling::build_live_render_plan(p, "/w"); });
      out["legato items"] = outcome([&] {
        Json q = p;
        q["capture_legato_up"] = true;
        // Each item's take file has a fresh random name.
        Json items = sampling::legato_plan_items(q);
        for (Json& item : items) item.erase("file");
        return items;
      });
      out["stack blockers"] = outcome([&] { return sampling::stack_blockers(p); });
    } else if (model == "LegatoPayload") {
      out["worker payload"] = outcome([&] { return sampling::build_legato_worker_payload(p, "state"); });
    } else if (model == "HardwareSamplePayload") {
      out["plan"] = outcome([&] { return build_hardware_plan(p); });
      const auto got = scratch_.path() / "stdin";
      std::filesystem::remove(got);
      out["preflight"] = outcome([&] {
        return hardware_preflight(p, fake({"--stdin-to", got.string(), "--out", R"({"checks": {}})"}));
      });
      out["preflight worker"] = read_text(got);
      out["channels wanted"] = outcome([&] { return Json(sampling::min_input_channels(p.at("hardware"))); });
    } else if (model == "HardwareTestNotePayload") {
      const auto got = scratch_.path() / "stdin";
      std::filesystem::remove(got);
      out["test note"] = outcome([&] {
        return hardware_test_note(p, fake({"--stdin-to", got.string(), "--out", R"({"success": true})"}));
      });
      out["test note worker"] = read_text(got);
      out["channels wanted"] = outcome([&] { return Json(sampling::min_input_channels(p)); });
    }
    return to_json_text(out, JsonStyle::Protocol);
  }

  Scratch scratch_;
};

TEST_F(LongIntegerLists, EveryRoadReadsAPackedListAsThePlainOne) {
  struct Case {
    const char* what;
    std::string model;
    std::string text;
    std::string key;  // the list, at the record's top or in "hardware"
    bool nested = false;
  };
  const std::vector<int> velocity_values = {127, 64, 100, 64, 1};
  const std::vector<int> notes = {24, 25, 24, 130, -1};
  std::vector<Case> cases;
  for (const std::size_t n : {std::size_t{3}, std::size_t{300}, std::size_t{100000}}) {
    const std::string count = std::to_string(n);
    const std::string velocities = list_text(cycled(velocity_values, n));
    cases.push_back({"velocities of a plug-in run", "RealtimeSamplePayload",
                     sampling_body(R"(, "velocities": )" + velocities), "velocities"});
    cases.push_back({"keyswitch hold notes", "RealtimeSamplePayload",
                     sampling_body(R"(, "keyswitch_hold_notes": )" + list_text(cycled(notes, n))),
                     "keyswitch_hold_notes"});
    cases.push_back(
        {"velocities of a legato run", "LegatoPayload", legato_body(R"(, "velocities": )" + velocities), "velocities"});
    cases.push_back({"velocities of a hardware run", "HardwareSamplePayload",
                     hardware_body(R"(, "velocities": )" + velocities, ""), "velocities"});
    cases.push_back({"input channels of a hardware run", "HardwareSamplePayload",
                     hardware_body("", R"(, "input_channels": )" + list_text(cycled({2, 1, 4}, n))), "input_channels",
                     true});
    cases.push_back({"input channels of a test note", "HardwareTestNotePayload",
                     R"({"midi_port_name": "Poly", "input_channels": )" + list_text(cycled({1, 3}, n)) + "}",
                     "input_channels"});
  }
  // A velocity out of range late in a long list is refused as in a short one.
  std::vector<int> late_out_of_range = cycled(velocity_values, 400);
  late_out_of_range[390] = 200;
  cases.push_back({"a long list with a velocity out of range", "RealtimeSamplePayload",
                   sampling_body(R"(, "velocities": )" + list_text(late_out_of_range)), "velocities"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " (" + c.text.substr(0, 40) + "…, " + std::to_string(c.text.size()) + " bytes)");
    const Json packed = from_body(c.model, c.text);
    const Json plain = app::bind_model(c.model, parse_json(c.text));
    const Json& list = c.nested ? packed.at("hardware").at(c.key) : packed.at(c.key);
    EXPECT_EQ(is_packed_integers(list), integer_list_size(list) >= PackedIntegersKeep::PACK_FROM);
    EXPECT_EQ(to_json_text(packed, JsonStyle::Protocol), to_json_text(plain, JsonStyle::Protocol));
    EXPECT_EQ(first_difference(roads(c.model, packed), roads(c.model, plain)), "");
  }
}

TEST_F(LongIntegerLists, OptionalListsSentAsNullOrLeftOutReadAsBefore) {
  for (const char* fields : {"", R"(, "velocities": null, "keyswitch_hold_notes": null)"}) {
    SCOPED_TRACE(fields);
    const Json p = from_body("RealtimeSamplePayload", sampling_body(fields));
    EXPECT_EQ(p.at("velocities"), nullptr);
    EXPECT_EQ(p.at("keyswitch_hold_notes"), nullptr);
    const Json plain = app::bind_model("RealtimeSamplePayload", parse_json(sampling_body(fields)));
    EXPECT_EQ(first_difference(roads("RealtimeSamplePayload", p), roads("RealtimeSamplePayload", plain)), "");
    const auto s = sampling::SamplingSettings::from_payload(p);
    EXPECT_EQ(s.jobs.size(), 3u);  // one layer at 127 on each of three notes
    EXPECT_TRUE(s.midi.keyswitch_hold_notes.get().empty());
  }
  // The required lists are refused as null, as ever.
  EXPECT_THROW(from_body("LegatoPayload", legato_body(R"(, "velocities": null)")), http::RequestValidationError);
  EXPECT_THROW(from_body("HardwareTestNotePayload", R"({"input_channels": null})"), http::RequestValidationError);
}

// A long velocity list costs little once read, but each of its items is a
// legato layer of its own: a plan of more takes than a sampling plan holds
// is refused on every legato road, naming the list and the limit, whatever
// form the list reached it in.
TEST_F(LongIntegerLists, ALegatoPlanOfMoreTakesThanAPlanHoldsIsRefused) {
  const std::string refusal =
      "The legato plan would hold more than 65536 takes (70000 velocities a pair); narrow the velocities, the "
      "pairs, the note range or the round robins.";
  const std::string velocities = R"(, "velocities": )" + list_text(cycled({64, 127}, 70000));
  struct Case {
    const char* what;
    std::string model;
    std::string text;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a legato run", "LegatoPayload", legato_body(velocities), true},
      {"legato takes of a plug-in run", "RealtimeSamplePayload",
       sampling_body(velocities + R"(, "capture_legato_down": true)"), true},
      {"a plug-in run without legato", "RealtimeSamplePayload", sampling_body(velocities), false},
      {"a legato run at the limit", "LegatoPayload",
       legato_body(R"(, "round_robins": 2, "velocities": )" + list_text(cycled({64, 127}, 32767))), false},
      {"a legato run one take past it", "LegatoPayload",
       legato_body(R"(, "round_robins": 2, "velocities": )" + list_text(cycled({64, 127}, 32768))), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Json& p : {from_body(c.model, c.text), app::bind_model(c.model, parse_json(c.text))}) {
      const std::optional<std::string> got = sampling::sampling_plan_refusal(p);
      EXPECT_EQ(got.has_value(), c.refused) << got.value_or("");
      if (got) {
        if (std::string(c.what) == "a legato run") {
          EXPECT_EQ(*got, refusal);
        }
        EXPECT_NE(got->find("65536"), std::string::npos) << *got;
      }
    }
  }
  // Through the route: a 422 before anything is captured or started.
  try {
    (void)sampling::stream_legato_sampling(from_body("LegatoPayload", legato_body(velocities)));
    ADD_FAILURE() << "started";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 422);
    EXPECT_EQ(e.detail(), refusal);
  }
}

// A long hold list or velocity list merges to the few values MIDI has: the
// run plans what the short list of those values plans.
TEST_F(LongIntegerLists, ALongListPlansWhatItsDistinctValuesPlan) {
  const auto settings = [&](const std::string& fields) {
    return sampling::SamplingSettings::from_payload(from_body("RealtimeSamplePayload", sampling_body(fields)));
  };
  const auto long_run = settings(R"(, "velocities": )" + list_text(cycled({127, 64, 100, 64}, 1 << 20)) +
                                 R"(, "keyswitch_hold_notes": )" + list_text(cycled({25, 24, 200}, 1 << 20)));
  const auto short_run = settings(R"(, "velocities": [64, 100, 127], "keyswitch_hold_notes": [24, 25])");
  EXPECT_EQ(to_json_text(Json(long_run.jobs), JsonStyle::Protocol),
            to_json_text(Json(short_run.jobs), JsonStyle::Protocol));
  EXPECT_EQ(long_run.midi.keyswitch_hold_notes.get(), (std::vector<int>{24, 25}));
  ASSERT_EQ(long_run.warnings.size(), 1u);
  EXPECT_EQ(long_run.warnings[0],
            "Velocities repeat after clamping to 1..127: 1048573 duplicate layer(s) merged; layers rendered at 64, "
            "100, 127");
}

}  // namespace
}  // namespace qm::api
