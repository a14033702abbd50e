// A request's JSON body read for its model: its errors, the budget of
// bytes and memory the bodies in flight share, the reader's filter (list
// items refused where they are met, records past the issue limit read but
// not kept) and the record it binds, the same as its whole document's.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "http/http_core.hpp"
#include "app/models/request_model.hpp"
#include "common/json_text.hpp"
#include "common/packed_integers.hpp"

namespace qm::app {
namespace {

TEST(RequestBody, AnEmptyOrBrokenBodyIsRefusedAtTheBody) {
  auto issues_for = [](std::string text) {
    http::Request req;
    req.method = "POST";
    req.body = std::make_shared<http::MemoryBody>(std::move(text));
    try {
      bind_request_body("OpenEditorPayload", req);
    } catch (const http::RequestValidationError& e) {
      return e.issues();
    }
    return std::vector<http::ValidationIssue>{};
  };
  auto empty = issues_for("");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].type, "missing");
  EXPECT_EQ(empty[0].loc, Json::array({"body"}));
  auto broken = issues_for("{\"path\": ");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].type, "json_invalid");
  EXPECT_TRUE(issues_for(R"({"path": "x"})").empty());
}

// A body that hands out its first chunk and then waits to be let go on:
// a request still being read.
class HeldBody : public http::BodySource {
 public:
  explicit HeldBody(std::string text) : text_(std::move(text)) {}
  std::optional<std::string> next_chunk() override {
    if (step_ == 0) {
      ++step_;
      started_.set_value();
      return text_.substr(0, 1);
    }
    if (step_ == 1) {
      ++step_;
      std::unique_lock lock(mutex_);
      released_cv_.wait(lock, [&] { return released_; });
      return text_.substr(1);
    }
    return std::nullopt;
  }
  bool complete() const override { return step_ == 2; }
  std::future<void> started() { return started_.get_future(); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  std::string text_;
  int step_ = 0;
  std::promise<void> started_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

TEST(RequestBody, BodiesBoundAtOnceShareABudgetOfBytes) {
  // With a 1,000-byte limit, the bodies in flight may hold 2,000 bytes: one
  // of 1,250 being read leaves room for 700 more, not for 800; the 800 get
  // a 503 with Retry-After before any of it is read. A body alone passes.
  auto request_of = [](std::shared_ptr<http::BodySource> body, std::size_t size) {
    http::Request req;
    req.method = "POST";
    req.json_body_limit = 1000;
    req.headers.emplace_back("content-length", std::to_string(size));
    req.body = std::move(body);
    return req;
  };
  auto body_of = [](std::size_t size) {
    std::string text = R"({"path": ")";
    text += std::string(size - text.size() - 2, 'p');
    return text + "\"}";
  };
  const std::string held_text = body_of(1250);
  auto held = std::make_shared<HeldBody>(held_text);
  std::future<void> started = held->started();
  http::Request first = request_of(held, held_text.size());
  first.json_body_limit = 1500;
  std::future<Json> first_bound =
      std::async(std::launch::async, [&] { return bind_request_body("OpenEditorPayload", first); });
  started.wait();
  {
    const std::string text = body_of(800);
    auto unread = std::make_shared<http::MemoryBody>(text);
    http::Request second = request_of(unread, text.size());
    try {
      bind_request_body("OpenEditorPayload", second);
      ADD_FAILURE() << "a body past the budget was bound";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 503);
      ASSERT_EQ(e.headers().size(), 1u);
      EXPECT_EQ(e.headers()[0], (std::pair<std::string, std::string>{"Retry-After", "1"}));
    }
    EXPECT_FALSE(unread->complete());  // nothing of it was read
  }
  {
    const std::string text = body_of(700);
    http::Request fits = request_of(std::make_shared<http::MemoryBody>(text), text.size());
    EXPECT_EQ(bind_request_body("OpenEditorPayload", fits)["path"], std::string(700 - 12, 'p'));
  }
  held->release();
  EXPECT_EQ(first_bound.get()["path"].get<std::string>().size(), held_text.size() - 12);
  const std::string text = body_of(1000);
  http::Request alone = request_of(std::make_shared<http::MemoryBody>(text), text.size());
  EXPECT_EQ(bind_request_body("OpenEditorPayload", alone)["path"].get<std::string>().size(), 1000u - 12);
}

TEST(RequestBody, BodiesWhoseDocumentOrRecordWouldOutgrowTheirBudgetAre413) {
  // With a 64 KiB limit a body's document and record may each take 256 KiB
  // (or six times the body): a body of empty arrays in a value kept as sent
  // passes that while it is read, a few thousand sparse auto-loop items once
  // each is given its model's two dozen fields.
  auto bind_text = [](const std::string& model, const std::string& text) {
    http::Request req;
    req.method = "POST";
    req.json_body_limit = 64 << 10;
    req.headers.emplace_back("content-length", std::to_string(text.size()));
    req.body = std::make_shared<http::MemoryBody>(text);
    return bind_request_body(model, req);
  };
  auto regions = [](int n) {
    std::string text = R"({"output_dir": "/tmp/x", "project_name": "x", "regions": [)";
    for (int i = 0; i < n; ++i)
      text += std::string(i ? "," : "") +
              R"({"sample":"a.wav","pitch_keycenter":60,"lokey":60,"hikey":60,"lovel":0,"hivel":127})";
    return text + "]}";
  };
  auto items = [](int n) {
    std::string text = R"({"items": [)";
    for (int i = 0; i < n; ++i) text += std::string(i ? "," : "") + R"({"sample_path":"a.wav"})";
    return text + "]}";
  };
  std::string arrays = R"({"rack_state": {"extra": [)";
  for (int i = 0; i < 10000; ++i) arrays += i ? ",[]" : "[]";
  arrays += "]}}";
  for (const auto& [model, text] : {std::pair{std::string("FXRestorePayload"), arrays},
                                    std::pair{std::string("AutoLoopBatchPayload"), items(2000)}}) {
    SCOPED_TRACE(model);
    ASSERT_LT(text.size(), 64u << 10);
    try {
      bind_text(model, text);
      ADD_FAILURE() << "bound";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 413);
      EXPECT_NE(e.detail().get<std::string>().find("more memory than a request may"), std::string::npos);
    }
  }
  // Twenty such items are well inside it, with every field of their model.
  const Json bound = bind_text("AutoLoopBatchPayload", items(20));
  ASSERT_EQ(bound["items"].size(), 20u);
  EXPECT_EQ(bound["items"][19]["sample_path"], "a.wav");
  EXPECT_EQ(bound["items"][19].size(), ModelCatalog::instance().get("AutoLoopPayload").fields().size());
  // A sampler-format export and the processed-sample export hold their
  // regions without their null fields, the hooked ones too, nor the cut
  // flag while false: the hundred fit, each the six fields sent and the
  // four its model gives a value.
  for (const char* model : {"ExportEXS24Payload", "FXExportPayload"}) {
    SCOPED_TRACE(model);
    const Json lean = bind_text(model, regions(100));
    ASSERT_EQ(lean["regions"].size(), 100u);
    EXPECT_EQ(lean["regions"][99]["sample"], "a.wav");
    EXPECT_EQ(lean["regions"][99].size(), 10u);
  }
}

// A drum kit's body keeps its layers and regions as sent but for the notes
// a bank's import leaves on each region, which no kit export reads: the
// handler gets what binding the parsed body gets, less those members of
// the region records only (a layer's own member of such a name stays),
// read in turn or, in a long list, in pieces side by side. A body either
// binding refuses is refused by both with the same issues.
TEST(RequestBody, AKitBodyKeepsItsRecordsButTheBankNotesAndRefusesAsBefore) {
  auto bind_text = [](const std::string& model, const std::string& text) {
    http::Request req;
    req.method = "POST";
    req.headers.emplace_back("content-length", std::to_string(text.size()));
    req.body = std::make_shared<http::MemoryBody>(text);
    return bind_request_body(model, req);
  };
  auto issues_of = [](const std::function<Json()>& bind) {
    try {
      bind();
    } catch (const http::RequestValidationError& e) {
      Json out = Json::array();
      for (const auto& issue : e.issues()) out.push_back(Json::array({issue.loc, issue.msg, issue.type}));
      return out;
    }
    return Json();
  };
  // What the handler got before: the parsed body bound, minus the notes.
  auto without_notes = [](Json regions) {
    if (!regions.is_array()) return regions;
    for (Json& region : regions) {
      if (!region.is_object()) continue;
      for (const std::string_view key : kit_region_unread_members()) region.erase(std::string(key));
    }
    return regions;
  };
  const std::string region =
      R"({"sample":"a.wav","lokey":36,"hikey":38,"sf2InstrumentName":"Kit","sf2InstrumentIndex":3,)"
      R"("sf2LayerGroupName":"Bank","sf2ScaleTuning":100,"sf2SampleMode":1,"samplePitchCorrection":-2,)"
      R"("totalTuneCents":-2,"sf2DrumPreset":true,"sf2LoopMode":"loop_continuous","reverb_send":20.0,"absolute_path":null,"id":"r1","name":"Snare",)"
      R"("extra":{"sf2DrumPreset":1},"chokeGroup":"2"})";
  auto many = [&](int n, const std::string& last) {
    std::string text = "[";
    for (int i = 0; i < n; ++i) text += (i ? "," : "") + region;
    return text + (last.empty() ? "" : "," + last) + "]";
  };
  struct Case {
    const char* label;
    std::string body;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"loose regions", R"({"output_dir":"/tmp/x","regions":)" + many(3, "") + "}", false},
      {"layers",
       R"({"layers":[{"name":"Kick","sf2DrumPreset":true,"chokeGroup":null,"regions":)" + many(2, "") +
           R"(},{"name":"Empty"},{"regions":5},{"regions":[1,"two",null]}],"regions":)" + many(1, "") + "}",
       false},
      {"a long list read in pieces", R"({"regions":)" + many(3000, "") + "}", false},
      {"a long list of layers' regions", R"({"layers":[{"name":"All","regions":)" + many(3000, "") + "}]}", false},
      {"null lists", R"({"layers":null,"regions":null})", false},
      {"a region that is no object", R"({"regions":)" + many(2, "7") + "}", true},
      {"a late region that is no object", R"({"regions":)" + many(3000, R"("text")") + "}", true},
      {"a layer that is no object", R"({"layers":[{"regions":[]},[1]]})", true},
      {"regions that are no list", R"({"regions":{"a":1}})", true},
      {"layers that are no list", R"({"layers":"kit"})", true},
      {"a wrong field beside them", R"({"regions":)" + many(2, "") + R"(,"WRONG":"maybe"})", true},
  };
  // Each kit model with a yes-or-no field of its own to send wrong.
  const std::pair<const char*, const char*> models[] = {{"ExportPpfDrumKitPayload", "overwrite"},
                                                        {"ExportTxperfDrumKitPayload", "overwrite"},
                                                        {"ExportMedeliKitPayload", "overwrite"},
                                                        {"ExportSfzDrumKitPayload", "strict"}};
  for (const auto& [model, flag] : models) {
    for (Case c : cases) {
      if (const std::size_t at = c.body.find("WRONG"); at != std::string::npos) c.body.replace(at, 5, flag);
      SCOPED_TRACE(std::string(model) + ": " + c.label);
      const Json parsed = qm::parse_json(c.body);
      const Json as_read = issues_of([&] { return bind_text(model, c.body); });
      const Json as_parsed = issues_of([&] { return bind_model(model, parsed); });
      EXPECT_EQ(as_read, as_parsed);
      EXPECT_EQ(as_read.is_array(), c.refused);
      if (c.refused) continue;
      Json expected = bind_model(model, parsed);
      expected["regions"] = without_notes(expected["regions"]);
      if (expected["layers"].is_array()) {
        for (Json& layer : expected["layers"])
          if (layer.is_object() && layer.contains("regions")) layer["regions"] = without_notes(layer["regions"]);
      }
      const Json bound = bind_text(model, c.body);
      EXPECT_EQ(bound, expected);
      if (c.body.find("sf2DrumPreset") != std::string::npos) {
        EXPECT_NE(bound, bind_model(model, parsed)) << "the notes were kept";
      }
    }
  }
}

// A list long enough to be bound a batch of records at a time on helper
// threads binds as a short one does: every record as it binds alone, in
// order; the issues of records refused part way in the records' order; and
// the memory budget of a request body still stops it.
TEST(RequestBody, LongListsOfRecordsBindAsShortOnesDo) {
  auto region = [](int i) {
    return Json{{"sample", "s" + std::to_string(i % 7) + ".wav"},
                {"pitch_keycenter", 36 + i % 50},
                {"lokey", i % 128},
                {"hikey", i % 128},
                {"lovel", 0},
                {"hivel", 127},
                {"volume", -0.5 * (i % 9)}};
  };
  constexpr int kRegions = 3000;
  Json regions = Json::array();
  for (int i = 0; i < kRegions; ++i) regions.push_back(region(i));
  const Json bound = bind_model("ExportEXS24Payload", Json{{"output_dir", "/tmp/x"}, {"regions", regions}});
  ASSERT_EQ(bound["regions"].size(), static_cast<std::size_t>(kRegions));
  for (const int i : {0, 63, 64, 1023, 1024, 2047, kRegions - 1}) {
    SCOPED_TRACE(i);
    const Json alone =
        bind_model("ExportEXS24Payload", Json{{"output_dir", "/tmp/x"}, {"regions", Json::array({region(i)})}});
    EXPECT_EQ(bound["regions"][static_cast<std::size_t>(i)], alone["regions"][0]);
  }

  // Refused records in several batches: their issues, in order, name them.
  Json refused = regions;
  const std::vector<int> bad = {5, 700, 1500, 2999};
  for (const int i : bad) refused[static_cast<std::size_t>(i)]["lokey"] = "low";
  try {
    bind_model("ExportEXS24Payload", Json{{"output_dir", "/tmp/x"}, {"regions", refused}});
    ADD_FAILURE() << "bound";
  } catch (const http::RequestValidationError& e) {
    ASSERT_EQ(e.issues().size(), bad.size());
    for (std::size_t k = 0; k < bad.size(); ++k) {
      EXPECT_EQ(e.issues()[k].loc, Json::array({"body", "regions", bad[k], "lokey"}));
      EXPECT_EQ(e.issues()[k].type, "int_parsing");
    }
  }

  // Past the budget a request body's record may take: 413 as for a short list.
  std::string text = R"({"output_dir": "/tmp/x", "regions": [)";
  for (int i = 0; i < 1200; ++i)
    text += std::string(i ? "," : "") +
            R"({"sample":"a.wav","pitch_keycenter":60,"lokey":60,"hikey":60,"lovel":0,"hivel":127})";
  text += "]}";
  http::Request req;
  req.method = "POST";
  req.json_body_limit = 128 << 10;
  req.headers.emplace_back("content-length", std::to_string(text.size()));
  req.body = std::make_shared<http::MemoryBody>(text);
  ASSERT_LT(text.size(), 128u << 10);
  try {
    bind_request_body("ExportEXS24Payload", req);
    ADD_FAILURE() << "bound";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 413);
    EXPECT_NE(e.detail().get<std::string>().find("more memory than a request may"), std::string::npos);
  }
}

// A list item of the wrong type is refused as the body's text is read, at
// the first such item, with the binder's own issue for it: what comes after
// it is never read (a long list, or a fault in the text).
TEST(RequestBody, AListItemOfTheWrongTypeIsRefusedWhereItIsMet) {
  auto refused = [](const std::string& model, const std::string& text) -> std::vector<http::ValidationIssue> {
    http::Request req;
    req.method = "POST";
    req.body = std::make_shared<http::MemoryBody>(text);
    try {
      bind_request_body(model, req);
    } catch (const http::RequestValidationError& e) {
      return e.issues();
    }
    return {};
  };
  const std::string region =
      R"({"sample": "a.wav", "pitch_keycenter": 60, "lokey": 0, "hikey": 127, "lovel": 1, "hivel": 127})";
  std::string many_notes;
  for (int i = 0; i < 200000; ++i) many_notes += ", 60";
  std::string some_notes;  // enough to be held packed
  for (int i = 0; i < 300; ++i) some_notes += ", 64";
  const std::string sampling = R"("output_dir": "/tmp/o", "project_name": "P", "sustain_time": 1, "release_time": 0.5,
      "sample_rate": 44100, "trim_silence": false, "trim_threshold": -60)";
  struct Case {
    const char* what;
    std::string model;
    std::string text;
    Json loc;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"a text that holds no integer", "KeyswitchHoldPayload", R"({"notes": [60, "61", 62.0, "x", 64]})",
       Json::array({"body", "notes", 3}), "int_parsing"},
      {"a record among integers, the text broken after it", "KeyswitchHoldPayload", R"({"notes": [60, {"n": 1}, 62, [)",
       Json::array({"body", "notes", 1}), "int_type"},
      {"a text at the head of a long list", "KeyswitchHoldPayload", R"({"notes": [60, "C4")" + many_notes + "]}",
       Json::array({"body", "notes", 1}), "int_parsing"},
      {"a magnitude past the limit deep in a long plain list", "KeyswitchHoldPayload",
       R"({"notes": [60)" + many_notes + ", 9007199254740992" + many_notes + "]}",
       Json::array({"body", "notes", 200001}), "less_than_equal"},
      {"a fraction at the end of a long plain list", "KeyswitchHoldPayload",
       R"({"notes": [60)" + many_notes + ", 60.5]}", Json::array({"body", "notes", 200001}), "int_from_float"},
      {"a text deep in a long velocity list", "LegatoPayload",
       R"({"path": "/p/x.vst3", )" + sampling + R"(, "pairs": [], "velocities": [64)" + some_notes + R"(, "loud"]})",
       Json::array({"body", "velocities", 301}), "int_parsing"},
      {"a record in a long list of hold notes", "SamplePayload",
       R"({"path": "/p/x.vst3", )" + sampling + R"(, "keyswitch_hold_notes": [64)" + some_notes + R"(, {}]})",
       Json::array({"body", "keyswitch_hold_notes", 301}), "int_type"},
      {"a fraction in a hardware run's long channel list", "HardwareSamplePayload",
       "{" + sampling + R"(, "hardware": {"input_channels": [1)" + some_notes + R"(, 2.5]}})",
       Json::array({"body", "hardware", "input_channels", 301}), "int_from_float"},
      {"null among a test note's channels", "HardwareTestNotePayload", R"({"input_channels": [1, null]})",
       Json::array({"body", "input_channels", 1}), "int_type"},
      {"a list where a region belongs", "ExportEXS24Payload", R"({"regions": [)" + region + R"(, [1], 5]})",
       Json::array({"body", "regions", 1}), "model_type"},
      {"a number among optional texts", "ExportMedeliVoiPayload", R"({"regions": [], "wave_names": [null, "a", 3, 4]})",
       Json::array({"body", "wave_names", 2}), "string_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto issues = refused(c.model, c.text);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].loc, c.loc);
    EXPECT_EQ(issues[0].type, c.type);
    // The binder's own issue for that item, where the whole text is JSON.
    const std::optional<Json> document = qm::try_parse_json(c.text);
    if (!document) continue;
    try {
      bind_model(c.model, *document);
      ADD_FAILURE() << "the whole document binds";
    } catch (const http::RequestValidationError& e) {
      const auto same = std::find_if(e.issues().begin(), e.issues().end(),
                                     [&](const http::ValidationIssue& i) { return i.loc == c.loc; });
      ASSERT_NE(same, e.issues().end());
      EXPECT_EQ(same->msg, issues[0].msg);
      EXPECT_EQ(same->type, issues[0].type);
    }
  }
  // Items the binder converts pass as they are read: texts and whole
  // floats for integers, null for an optional text.
  http::Request req;
  req.method = "POST";
  req.body = std::make_shared<http::MemoryBody>(R"({"notes": [60, "61", 62.0, " 6_3 "]})");
  EXPECT_EQ(bind_request_body("KeyswitchHoldPayload", req)["notes"], Json::array({60, 61, 62, 63}));
}

// The binding stops at its first MAX_ISSUES issues and binds a list's
// records in order, so once a list has met that many records lacking a
// field their model requires, it never looks at a later one: the body's
// reading keeps none of them, though it still reads each and checks its
// kind. The answer is the one binding the whole document gives, and the
// document read holds the list up to that record.
TEST(RequestBody, RecordsPastTheIssueLimitAreReadButNotKept) {
  const auto answer = [](const std::function<Json()>& bind) -> Json {
    try {
      return bind();
    } catch (const http::RequestValidationError& e) {
      Json issues = Json::array();
      for (const auto& i : e.issues()) issues.push_back(Json::array({i.loc, i.msg, i.type}));
      return issues;
    }
  };
  const auto body_answer = [&](const std::string& model, const std::string& text) {
    return answer([&] {
      http::Request req;
      req.method = "POST";
      req.headers.emplace_back("content-length", std::to_string(text.size()));
      req.body = std::make_shared<http::MemoryBody>(text);
      return bind_request_body(model, req);
    });
  };
  const std::string region =
      R"({"sample": "Samples/Piano_C4_v127_rr1.wav", "absolute_path": "/work/out/Samples/Piano_C4_v127_rr1.wav",
          "name": "Piano C4", "pitch_keycenter": 60, "lokey": 58, "hikey": 61, "lovel": 1, "hivel": 127})";
  std::string lacking = region;  // no "hivel": every other field as sent
  lacking.replace(lacking.find(", \"hivel\": 127"), 14, "");
  std::string sent_null = region;  // a required field sent as null is refused, but not for sure
  const std::string sample = R"("Samples/Piano_C4_v127_rr1.wav")";
  sent_null.replace(sent_null.find(sample), sample.size(), "null");
  // `n` items, item i of `item(i)`, and whatever follows them.
  const auto list = [](std::size_t n, const std::function<std::string(std::size_t)>& item, const std::string& after) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += (i ? ", " : "") + item(i);
    return text + after + "]";
  };
  const auto all = [](const std::string& one) { return [one](std::size_t) { return one; }; };
  const auto alternate = [](const std::string& odd, const std::string& even) {
    return [odd, even](std::size_t i) { return i % 2 ? odd : even; };
  };
  const std::string exs = R"({"output_dir": "/tmp/x", "regions": )";
  const std::string legato = R"({"path": "/p/x.vst3", "output_dir": "/tmp/o", "project_name": "P", "velocities": [1],
      "pairs": )";
  const std::string sampling = R"({"path": "/p/x.vst3", "output_dir": "/tmp/o", "project_name": "P", "sustain_time": 1,
      "release_time": 0.5, "sample_rate": 44100, "trim_silence": false, "trim_threshold": -60, "sampling_plan": )";
  constexpr std::size_t kNone = SIZE_MAX;
  struct Case {
    const char* what;
    std::string model;
    std::string text;
    std::vector<std::string> list;  // where the list lies in the document
    std::size_t kept;               // the items the document read holds; kNone: no document
  };
  const std::vector<Case> cases = {
      {"5000 empty records", "ExportEXS24Payload", exs + list(5000, all("{}"), "") + "}", {"regions"}, 1000},
      {"999 records lacking a field, good ones among them",
       "ExportEXS24Payload",
       exs + list(1998, alternate(lacking, region), "") + "}",
       {"regions"},
       1998},
      {"1000 of them, the last at the list's end",
       "ExportEXS24Payload",
       exs + list(2000, alternate(lacking, region), "") + "}",
       {"regions"},
       2000},
      {"1001 of them", "ExportEXS24Payload", exs + list(2002, alternate(lacking, region), "") + "}", {"regions"}, 2000},
      {"5000 of them, good ones among them, read in pieces",
       "ExportEXS24Payload",
       exs + list(10000, alternate(lacking, region), "") + "}",
       {"regions"},
       2000},
      {"5000 of them after 3000 good ones, read in pieces",
       "ExportEXS24Payload",
       exs +
           list(
               8000, [&](std::size_t i) { return i < 3000 ? region : lacking; }, "") +
           "}",
       {"regions"},
       4000},
      {"required fields sent as null are not counted",
       "ExportEXS24Payload",
       exs + list(1500, all(sent_null), "") + "}",
       {"regions"},
       1500},
      {"an item of the wrong kind after them",
       "ExportEXS24Payload",
       exs + list(1500, all("{}"), ", [1]") + "}",
       {"regions"},
       kNone},
      {"a fault in the text after them",
       "ExportEXS24Payload",
       exs + list(1500, all("{}"), R"(, {"sample": tru})") + "}",
       {"regions"},
       kNone},
      {"a text the library's reader reads",
       "ExportEXS24Payload",
       R"({"junk": 1e400, "output_dir": "/tmp/x", "regions": )" + list(5000, all("{}"), "") + "}",
       {"regions"},
       1000},
      {"another route's records",
       "LegatoPayload",
       legato + list(3000, all(R"({"source": 60})"), "") + "}",
       {"pairs"},
       1000},
      {"records whose model has a before step are all kept",
       "SamplePayload",
       sampling + list(1500, all("{}"), "") + "}",
       {"sampling_plan"},
       1500},
      {"a kit's layers' regions, which any object passes, are all kept",
       "ExportPpfDrumKitPayload",
       R"({"overwrite": "maybe", "layers": [{"name": "All", "regions": )" + list(1500, all("{}"), "") + "}]}",
       {"layers", "0", "regions"},
       1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json from_body = body_answer(c.model, c.text);
    ASSERT_TRUE(from_body.is_array());
    const std::optional<Json> document = qm::try_parse_json(c.text);
    if (c.text.find(", [1]]") != std::string::npos) {
      // Refused where it is met, as before: its own issue alone.
      EXPECT_EQ(from_body, Json::parse(R"([[["body", "regions", 1500],
          "Input should be a valid dictionary or instance of ExportRegion", "model_type"]])"));
    } else if (!document) {
      EXPECT_EQ(from_body, Json::parse(R"([[["body", 0], "JSON decode error", "json_invalid"]])"));
    } else {
      EXPECT_EQ(from_body, answer([&] { return bind_model(c.model, *document); }));
    }
    if (c.kept == kNone) continue;
    Json read = qm::parse_json_within(c.text, std::size_t{1} << 32, request_body_filter(c.model));
    const Json* at = &read;
    for (const std::string& step : c.list) at = at->is_array() ? &(*at)[std::stoul(step)] : &(*at)[step];
    EXPECT_EQ(at->size(), c.kept);
  }
}

// A body's undeclared keys are dropped as its text is read; the record, or
// the 422 issues, are those of binding the whole document. Values of fields
// that are kept as sent (objects, maps, hooked fields) keep every key, and a
// model with a before step sees all of its raw object.
TEST(RequestBody, ARequestBodyBindsAsItsWholeDocumentDoes) {
  auto bound_from_body = [](const std::string& model, const std::string& text) -> Json {
    http::Request req;
    req.method = "POST";
    req.body = std::make_shared<http::MemoryBody>(text);
    try {
      return bind_request_body(model, req);
    } catch (const http::RequestValidationError& e) {
      Json issues = Json::array();
      for (const auto& i : e.issues()) issues.push_back(Json{{"loc", i.loc}, {"msg", i.msg}, {"type", i.type}});
      return Json{{"refused", issues}};
    }
  };
  auto bound_from_document = [](const std::string& model, const std::string& text) -> Json {
    try {
      return bind_model(model, qm::parse_json(text));
    } catch (const http::RequestValidationError& e) {
      Json issues = Json::array();
      for (const auto& i : e.issues()) issues.push_back(Json{{"loc", i.loc}, {"msg", i.msg}, {"type", i.type}});
      return Json{{"refused", issues}};
    }
  };
  const std::string region =
      R"("sample": "a.wav", "pitch_keycenter": 60, "lokey": 0, "hikey": 127, "lovel": 1, "hivel": 127)";
  const std::string sampling = R"("path": "/p/x.vst3", "output_dir": "/tmp/o", "project_name": "P", "sustain_time": 1,
      "release_time": 0.5, "sample_rate": 44100, "trim_silence": false, "trim_threshold": -60)";
  // A list long enough to be held packed, its values cycling from `first`.
  const auto long_list = [](int first) {
    std::string text = "[";
    for (int i = 0; i < 1000; ++i) text += (i ? ", " : "") + std::to_string(first + i % 3);
    return text + "]";
  };
  struct Case {
    const char* what;
    std::string model;
    std::string text;
    bool binds;
  };
  const std::vector<Case> cases = {
      {"undeclared keys at the root and in regions", "ExportSF2Payload",
       R"({"junk": {"regions": [1]}, "regions": [{)" + region +
           R"(, "id": "r1", "path": {"deep": [1, {"x": 2}]}, "loopBlockStart": 4, "kontaktZoneName": null},
           {)" +
           region + R"(, "rootKey": 61}], "output_dir": "/tmp/o", "tail": [[]]})",
       true},
      {"values kept as sent keep every key", "ExportSF2Payload",
       R"({"regions": [{)" + region +
           R"(, "medeli": {"zz": {"q": 1}, "a": [1, 2]}, "ppf_eg_fields": {"attack": 10, "mode": "fast"},
           "chokeGroup": "two", "pitch_keytrack": {"odd": 1}}]})",
       true},
      {"refusals in and beside undeclared keys", "ExportSF2Payload",
       R"({"regions": [{)" + region + R"(, "lokey": "low", "junk": {"lokey": "x"}}, {"sample": 1, "extra": 2}]})",
       false},
      {"a model with a before step", "SamplePayload",
       "{" + sampling + R"(, "sampling_plan": [{"id": "z", "loKey": 40, "hi_key": 50, "unknown": 1}]})", true},
      {"a body that is no record", "ExportSF2Payload", R"([{"regions": []}])", false},
      {"long integer lists of a sampling run", "RealtimeSamplePayload",
       "{" + sampling + R"(, "velocities": )" + long_list(64) + R"(, "keyswitch_hold_notes": )" + long_list(24) + "}",
       true},
      {"optional integer lists sent as null", "RealtimeSamplePayload",
       "{" + sampling + R"(, "velocities": null, "keyswitch_hold_notes": null})", true},
      {"a long velocity list of a legato run", "LegatoPayload",
       "{" + sampling + R"(, "pairs": [], "velocities": )" + long_list(100) + "}", true},
      {"a required velocity list sent as null", "LegatoPayload",
       "{" + sampling + R"(, "pairs": [], "velocities": null})", false},
      {"long channel lists of a hardware run and a test note", "HardwareSamplePayload",
       R"({"output_dir": "/tmp/o", "project_name": "P", "sustain_time": 1, "release_time": 0.5, "sample_rate": 48000,
           "trim_silence": false, "trim_threshold": -60, "hardware": {"input_channels": )" +
           long_list(2) + "}}",
       true},
      {"a long channel list of a test note", "HardwareTestNotePayload", R"({"input_channels": )" + long_list(1) + "}",
       true},
      {"a channel list sent as null", "HardwareTestNotePayload", R"({"input_channels": null})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json from_body = bound_from_body(c.model, c.text);
    // By text: a long list of integers read from a body is held packed.
    EXPECT_EQ(to_json_text(from_body, JsonStyle::Protocol),
              to_json_text(bound_from_document(c.model, c.text), JsonStyle::Protocol));
    EXPECT_EQ(!from_body.contains("refused"), c.binds) << from_body.dump();
    // ... and so it is, wherever it lies in the record.
    for (const Json* record : {&from_body, from_body.contains("hardware") ? &from_body["hardware"] : nullptr}) {
      if (record == nullptr) continue;
      for (const char* key : {"velocities", "keyswitch_hold_notes", "input_channels"}) {
        const Json* list = find_key(*record, key);
        if (list != nullptr && qm::integer_list_size(*list) >= qm::PackedIntegersKeep::PACK_FROM) {
          EXPECT_TRUE(qm::is_packed_integers(*list)) << key;
        }
      }
    }
  }
  const Json kept = bound_from_body("ExportSF2Payload", cases[1].text);
  EXPECT_EQ(kept["regions"][0]["medeli"], Json::parse(R"({"zz": {"q": 1}, "a": [1, 2]})"));
  // A body's records are built where their objects were read, which were
  // read with the room the records need: none to spare, none to grow.
  for (const Json* record : {&kept, &kept["regions"][0]}) {
    const auto& members = static_cast<const Json::object_t::Container&>(record->get_ref<const Json::object_t&>());
    EXPECT_EQ(members.capacity(), members.size());
  }
}

}  // namespace
}  // namespace qm::app
