// The sampler-format export frame in process, with a writer of the test's
// own: folder and name rules, the refusals in their order, left-out and FX
// warnings, the failure answers, and what a cancel leaves behind. Also the
// members' own small rules (envelope copy, the KMP file family).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <set>

#include "tests/common/ended_runs.hpp"
#include "api/export/frame/export_steps.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "api/export/frame/source_preset_parts.hpp"
#include "api/export/sampler_formats/sampler_export_routes.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/export_progress.hpp"
#include "http/http_core.hpp"
#include "app/storage/http_export.hpp"
#include "app/storage/workspace.hpp"
#include "common/errors.hpp"
#include "model/audio_convert.hpp"

namespace qm::api {
namespace {

namespace ep = qm::app::export_progress;

class TestRefusal : public qm::Error {
 public:
  using qm::Error::Error;
};

// A writer that writes the instrument file and, when asked, more, and
// records what it was given.
struct FakeWriter {
  int calls = 0;
  Json regions;
  SamplerExportTarget target;
  std::function<void(const SamplerExportTarget&)> during;  // runs inside the writer
  Json report = Json{{"path", nullptr}, {"zones", 1}, {"warnings", Json::array({"writer note"})}};
  SamplerWriterOutputs outputs;
};

SamplerExportFormat fake_format(const std::shared_ptr<FakeWriter>& writer, std::string extension = ".exs") {
  SamplerExportFormat f;
  f.word = "EXS24";
  f.log_tag = "EXS24 EXPORT";
  f.extension = std::move(extension);
  f.is_refusal = [](const std::exception& e) { return dynamic_cast<const TestRefusal*>(&e) != nullptr; };
  f.write = [writer](const Json& regions, const SamplerExportTarget& target) {
    ++writer->calls;
    writer->regions = regions;
    writer->target = target;
    std::ofstream(target.output_path) << "instrument";
    if (writer->during) writer->during(target);
    Json report = writer->report;
    report["path"] = target.output_path.string();
    return report;
  };
  f.outputs = [writer](const Json&) { return writer->outputs; };
  f.answer = [](const Json& report, const SamplerExportTarget&) {
    report_entry(report, "zones");
    return report;
  };
  return f;
}

class SamplerExportFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    qm::test::sweep_ended_runs("qm_sampler_frame_");
    dir_ = fs::temp_directory_path() / ("qm_sampler_frame_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
    fs::create_directories(dir_ / "outside");
    app::install_allowed_roots(
        std::make_shared<app::AllowedRoots>((dir_ / "roots.json").string(), (dir_ / "legacy.json").string()));
    app::register_session_root((dir_ / "src").string());
    out_ = dir_ / "out";
    AudioBuffer<double> audio(1, 4000);
    for (std::size_t f = 0; f < audio.frames(); ++f) audio.at(0, f) = 0.25 * ((f / 50) % 2 ? 1.0 : -1.0);
    model::write_audio(dir_ / "src" / "a.wav", audio, 44100, "PCM_16");
    model::write_audio(dir_ / "outside" / "x.wav", audio, 44100, "PCM_16");
  }
  void TearDown() override {
    set_fx_rack(nullptr);
    ep::finish();
    fs::remove_all(dir_);
  }

  Json region(const std::string& label = "") const {
    Json r{{"absolute_path", (dir_ / "src" / "a.wav").string()}, {"pitch_keycenter", 60}, {"lokey", 0}, {"hikey", 127}};
    if (!label.empty()) r["waveName"] = label;
    return r;
  }
  static Json missing(const std::string& label) { return Json{{"waveName", label}, {"sample", "/nowhere/" + label}}; }

  SamplerExportRequest request(Json regions, Json project_name = "Piano") const {
    // The request refers to the payload's regions, as a route's refers to
    // its bound body: the payload lives as long as the test.
    const Json& payload = payloads_.emplace_back(Json{{"project_name", project_name},
                                                      {"output_dir", out_.string()},
                                                      {"regions", std::move(regions)},
                                                      {"instrument_name", nullptr},
                                                      {"overwrite", false}});
    return read_sampler_export_request(payload);
  }

  // Runs one export inside its pass; the build folders it makes are noted.
  Json run(const SamplerExportFormat& format, const SamplerExportRequest& req, bool cancel_first = false) {
    pass_dirs_.clear();
    app::set_build_folder_made_hook_for_testing([this](const std::string& path) { pass_dirs_.push_back(path); });
    struct Unhook {
      ~Unhook() { app::set_build_folder_made_hook_for_testing(nullptr); }
    } unhook;
    app::ExportPass pass("EXS24", req.region_list().size());
    if (cancel_first) ep::request_cancel();
    return run_sampler_export(format, req);
  }

  // The answer of a refused export: status and body.
  std::pair<int, Json> refused(const SamplerExportFormat& format, const SamplerExportRequest& req,
                               bool cancel_first = false) {
    try {
      run(format, req, cancel_first);
    } catch (const http::HttpError& e) {
      return {e.status(), e.detail()};
    }
    ADD_FAILURE() << "the export did not fail";
    return {0, nullptr};
  }

  bool temp_folders_gone() const {
    for (const std::string& d : pass_dirs_) {
      if (fs::exists(d)) return false;
    }
    return true;
  }

  fs::path dir_, out_;
  std::vector<std::string> pass_dirs_;
  mutable std::list<Json> payloads_;
};

TEST_F(SamplerExportFrame, NamesTheInstrumentFileFromTheProjectName) {
  const struct {
    Json project_name;
    Json instrument_name;
    std::string extension, file, instrument;
  } cases[] = {
      {"Piano", nullptr, ".exs", "Piano.exs", "Piano"},
      {nullptr, nullptr, ".exs", "Quillmere_Export.exs", "Quillmere_Export"},
      {"", "", ".gig", "Quillmere_Export.gig", "Quillmere_Export"},
      {"   ", nullptr, ".exs", "Quillmere_Export.exs", "Quillmere_Export"},
      {"Kits/Snare", nullptr, ".exs", "Snare.exs", "Kits/Snare"},
      {"A:B?", nullptr, ".exs", "A_B.exs", "A:B?"},
      {" Grand ", "  Lead  ", ".exs", "Grand.exs", "  Lead  "},
      {"Piano", nullptr, ".KMP", "Piano.kmp", "Piano"},
  };
  for (const auto& c : cases) {
    auto writer = std::make_shared<FakeWriter>();
    Json payload{{"project_name", c.project_name},
                 {"output_dir", "  " + out_.string() + " "},
                 {"regions", Json::array({region()})},
                 {"instrument_name", c.instrument_name}};
    run(fake_format(writer, c.extension), read_sampler_export_request(payload));
    ASSERT_EQ(writer->calls, 1) << c.file;
    EXPECT_EQ(writer->target.output_path, out_ / c.file);
    EXPECT_EQ(writer->target.instrument_name, c.instrument);
    fs::remove_all(out_);
  }
}

TEST_F(SamplerExportFrame, RefusesBeforeAnythingIsMade) {
  auto writer = std::make_shared<FakeWriter>();
  const SamplerExportFormat format = fake_format(writer);

  SamplerExportRequest blank = request(Json::array({region()}));
  blank.output_dir = "";
  auto [status, detail] = refused(format, blank);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(detail, "No output folder chosen for the EXS24 export.");
  EXPECT_EQ(read_sampler_export_request(Json{{"output_dir", "   "}}).output_dir, "");

  // A source outside the allowed folders: refused before any folder is made
  // for the bakes, whatever the other regions are.
  Json outside{{"absolute_path", (dir_ / "outside" / "x.wav").string()}};
  std::tie(status, detail) = refused(format, request(Json::array({region(), outside})));
  EXPECT_EQ(status, 400);
  EXPECT_EQ(detail, "Path is outside allowed directories.");
  EXPECT_TRUE(pass_dirs_.empty());

  // An existing instrument file, a dangling link included.
  fs::create_directories(out_);
  fs::create_symlink(dir_ / "gone.exs", out_ / "Piano.exs");
  std::tie(status, detail) = refused(format, request(Json::array({region()})));
  EXPECT_EQ(status, 409);
  EXPECT_EQ(detail, (Json{{"code", "file_exists"},
                          {"path", (out_ / "Piano.exs").string()},
                          {"message", "Piano.exs already exists in the export folder."}}));
  EXPECT_TRUE(pass_dirs_.empty()) << "a refused export made a temporary folder";
  EXPECT_EQ(writer->calls, 0);

  SamplerExportRequest again = request(Json::array({region()}));
  again.overwrite = true;
  fs::remove(out_ / "Piano.exs");
  std::ofstream(out_ / "Piano.exs") << "old";
  EXPECT_EQ(run(format, again)["zones"], 1);
  EXPECT_EQ(writer->calls, 1);

  // A format that refuses nothing writes over the file.
  SamplerExportFormat open = format;
  open.refuses_existing = false;
  EXPECT_NO_THROW(run(open, request(Json::array({region()}))));
}

// A kit's sources, gathered for the frame's checks, are each path once as
// named, in the order first named, however many regions of however many
// layers name it (a path written another way is the frame's own set's to
// tell apart, as before); one outside the allowed folders is refused
// wherever it comes.
TEST_F(SamplerExportFrame, AKitsSourcesAreEachFileOnceInTheOrderFirstNamed) {
  AudioBuffer<double> audio(1, 100);
  model::write_audio(dir_ / "src" / "b.wav", audio, 44100, "PCM_16");
  const fs::path a = dir_ / "src" / "a.wav", b = dir_ / "src" / "b.wav", b_again = dir_ / "src" / "." / "b.wav";
  Json second = region();
  second["absolute_path"] = (dir_ / "src" / "b.wav").string();
  Json relinked{{"filePath", b_again.string()}};
  const Json layers = Json::array({
      {{"name", "One"}, {"regions", Json::array({second, region(), second, missing("gone")})}},
      {{"name", "Two"}, {"regions", Json::array({region(), relinked})}},
      {{"name", "Odd"}, {"regions", 5}},
      7,
  });
  EXPECT_EQ(export_layer_sources(layers), (std::vector<fs::path>{b, a, b_again}));
  EXPECT_EQ(export_region_sources(layers[0]["regions"]), (std::vector<fs::path>{b, a}));
  EXPECT_TRUE(export_layer_sources(Json::array()).empty());
  Json outside = layers;
  outside[1]["regions"].push_back(Json{{"absolute_path", (dir_ / "outside" / "x.wav").string()}});
  try {
    export_layer_sources(outside);
    ADD_FAILURE() << "a source outside the allowed folders was taken";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.detail(), "Path is outside allowed directories.");
  }
}

// A route with steps of its own: the frame's checks run in their one
// order before them, its hooks decide what is checked, made and refused,
// and a folder the steps leave by failing goes again.
TEST_F(SamplerExportFrame, OwnStepsRunOnlyOnceTheChecksPassedInTheirOrder) {
  const fs::path notes = dir_ / "src" / "notes.wav";
  std::ofstream(notes) << "no audio";
  std::ofstream(dir_ / "src" / "plain") << "a file";
  const std::string under_file = "The output folder cannot be made: '" + (dir_ / "src" / "plain").string() +
                                 "' is a file.";
  const Json damaged = Json::array({Json{{"absolute_path", notes.string()}}});
  struct Case {
    std::string name;
    std::function<void(SamplerExportFormat&, SamplerExportRequest&)> change;
    int status;          // 0: the steps ran
    std::string detail;  // what the refusal's text holds
    bool model_only = false;
  };
  const std::vector<Case> cases = {
      {"the model is judged before the folder is named",
       [](SamplerExportFormat& f, SamplerExportRequest& r) {
         f.check_model = [] { throw http::HttpError(422, "kit refused"); };
         r.output_dir.clear();
       },
       422, "kit refused"},
      {"a judgement alone needs no folder", [](SamplerExportFormat&, SamplerExportRequest& r) { r.output_dir.clear(); },
       0, "", true},
      {"a folder is named", [](SamplerExportFormat&, SamplerExportRequest& r) { r.output_dir.clear(); }, 400,
       "No output folder chosen for the EXS24 export."},
      {"an optional folder may be left out",
       [](SamplerExportFormat& f, SamplerExportRequest& r) {
         f.output_folder = OutputFolderUse::Optional;
         r.output_dir.clear();
       },
       0, ""},
      {"the member's checks come before the sources",
       [&](SamplerExportFormat& f, SamplerExportRequest& r) {
         f.check_request = [] { throw http::HttpError(400, "no regions"); };
         r.own_regions() = damaged;
       },
       400, "no regions"},
      {"a source that is no audio comes before a folder under a file",
       [&](SamplerExportFormat&, SamplerExportRequest& r) {
         r.own_regions() = damaged;
         r.output_dir = (dir_ / "src" / "plain" / "out").string();
       },
       400, notes.string()},
      {"the hook's sources are the ones opened",
       [&](SamplerExportFormat& f, SamplerExportRequest&) {
         f.source_files = [&](const Json&) { return std::vector<fs::path>{notes}; };
       },
       400, notes.string()},
      {"an optional folder under a file is refused too",
       [&](SamplerExportFormat& f, SamplerExportRequest& r) {
         f.output_folder = OutputFolderUse::Optional;
         r.output_dir = (dir_ / "src" / "plain" / "out").string();
       },
       400, under_file},
      {"the member's own output name is the one refused",
       [&](SamplerExportFormat& f, SamplerExportRequest&) {
         fs::create_directories(out_);
         std::ofstream(out_ / "Own.bundle") << "earlier";
         f.name_output = [](SamplerExportTarget& t) { t.output_path = t.output_dir / "Own.bundle"; };
       },
       409, "Own.bundle already exists in the export folder."},
      {"a failure of ours in the member's words",
       [](SamplerExportFormat& f, SamplerExportRequest&) {
         f.failure_text = [](const std::exception& e) { return std::string("kit failed: ") + e.what(); };
       },
       500, "kit failed: the steps broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    SamplerExportFormat format = fake_format(std::make_shared<FakeWriter>());
    SamplerExportRequest req = request(Json::array({region()}));
    c.change(format, req);
    const bool fails_in_steps = c.status == 500;
    bool ran = false;
    try {
      const Json answer = run_export_frame<Json>(
          format, req,
          [&](const SamplerExportTarget& target, const SamplerExportRequest&) {
            ran = true;
            if (fails_in_steps) throw qm::RuntimeError("the steps broke");
            return Json{{"folder", target.output_dir.string()}};
          },
          c.model_only);
      EXPECT_EQ(c.status, 0) << answer;
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), c.status) << e.detail();
      EXPECT_NE(e.detail().dump().find(c.detail), std::string::npos) << e.detail();
    }
    EXPECT_EQ(ran, c.status == 0 || fails_in_steps);
    if (c.status != 409) {
      EXPECT_FALSE(fs::exists(out_)) << "a folder was left by an export that did not make it through";
    }
  }

  // A folder the writer must find: registered, never made.
  SamplerExportFormat existing = fake_format(std::make_shared<FakeWriter>());
  existing.output_folder = OutputFolderUse::Existing;
  existing.refuses_existing = false;
  fs::remove_all(out_);
  run_export_frame<Json>(existing, request(Json::array({region()})),
                         [](const SamplerExportTarget&, const SamplerExportRequest&) { return Json::object(); });
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_TRUE(app::inside_allowed_root((out_ / "x").string()));
}

TEST_F(SamplerExportFrame, ReportsRegionsLeftOutForLackOfAudio) {
  auto writer = std::make_shared<FakeWriter>();
  const SamplerExportFormat format = fake_format(writer);
  const auto export_of = [&](const SamplerExportFormat& f, const Json& regions) {
    fs::remove_all(out_);
    return run(f, request(regions));
  };
  Json seven = Json::array({region()});
  for (const char* l : {"a", "b", "c", "d", "e", "f", "g"}) seven.push_back(missing(l));
  Json answer = export_of(format, seven);
  EXPECT_EQ(writer->regions.size(), 1u);
  EXPECT_EQ(
      answer["warnings"],
      Json::array({"writer note", "7 region(s) had no readable audio file and were left out: a, b, c, d, e, f\u2026"}));
  EXPECT_EQ(answer["dropped_regions"], Json::array({"a", "b", "c", "d", "e", "f", "g"}));

  Json six = seven;
  six.erase(six.size() - 1);
  answer = export_of(format, six);
  EXPECT_EQ(answer["warnings"][1], "6 region(s) had no readable audio file and were left out: a, b, c, d, e, f");
  EXPECT_EQ(answer["dropped_regions"].size(), 6u);

  // Unnamed regions are counted from 1; none left out gives no key at all.
  answer = export_of(format, Json::array({Json{{"lokey", 1}}, region()}));
  EXPECT_EQ(answer["dropped_regions"], Json::array({"region 1"}));
  answer = export_of(format, Json::array({region()}));
  EXPECT_FALSE(answer.contains("dropped_regions"));
  EXPECT_EQ(answer["warnings"], Json::array({"writer note"}));

  // A writer report without warnings gets a list for the one warning.
  writer->report.erase("warnings");
  answer = export_of(format, Json::array({region(), missing("z")}));
  EXPECT_EQ(answer["warnings"].size(), 1u);

  SamplerExportFormat quiet = format;
  quiet.reports_left_out = false;
  answer = export_of(quiet, seven);
  EXPECT_FALSE(answer.contains("dropped_regions"));
  EXPECT_FALSE(answer.contains("warnings"));
}

TEST_F(SamplerExportFrame, AnswersFailuresWithTheirStatusAndRemovesTheTemporaryFolder) {
  auto writer = std::make_shared<FakeWriter>();
  const SamplerExportFormat format = fake_format(writer);

  auto [status, detail] = refused(format, request(Json::array({missing("a"), missing("b")})));
  EXPECT_EQ(status, 422);
  EXPECT_EQ(detail, "No region has a resolved audio file, so there is nothing to export.");
  EXPECT_EQ(pass_dirs_.size(), 1u);
  EXPECT_TRUE(temp_folders_gone());
  std::tie(status, detail) = refused(format, request(Json::array()));
  EXPECT_EQ(status, 422);

  const struct {
    std::function<void(const SamplerExportTarget&)> during;
    int status;
    std::string detail;
  } cases[] = {
      {[](const SamplerExportTarget&) { throw TestRefusal("No region has a resolved audio file to export"); }, 422,
       "No region has a resolved audio file to export"},
      {[](const SamplerExportTarget&) { throw qm::RuntimeError("disk full"); }, 500, "EXS24 export failed: disk full"},
      {[](const SamplerExportTarget&) { throw std::runtime_error(""); }, 500, "EXS24 export failed: "},
  };
  for (const auto& c : cases) {
    writer->during = c.during;
    std::tie(status, detail) = refused(format, request(Json::array({region()})));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(detail, c.detail);
    EXPECT_TRUE(temp_folders_gone());
    fs::remove_all(out_);
  }

  // A report without a key the member needs fails the export.
  writer->during = nullptr;
  writer->report.erase("zones");
  std::tie(status, detail) = refused(format, request(Json::array({region()})));
  EXPECT_EQ(status, 500);
  EXPECT_EQ(detail, "EXS24 export failed: 'zones'");
}

TEST_F(SamplerExportFrame, ACancelTakesBackOnlyWhatTheWriterAdded) {
  auto writer = std::make_shared<FakeWriter>();
  const SamplerExportFormat format = fake_format(writer);

  // Asked before the bakes: stopped at the first region, nothing written.
  auto [status, detail] = refused(format, request(Json::array({region()})), true);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(detail, "Export cancelled.");
  EXPECT_EQ(writer->calls, 0);
  EXPECT_TRUE(temp_folders_gone());

  // Asked while the writer runs: what it added goes, what was there stays.
  fs::create_directories(out_ / "Old");
  std::ofstream(out_ / "Old" / "old.wav") << "kept";
  std::ofstream(out_ / "notes.txt") << "kept";
  writer->outputs.folders = {out_ / "Samples", out_ / "Old", dir_ / "outside"};
  writer->during = [&](const SamplerExportTarget& target) {
    fs::create_directories(target.output_dir / "Samples");
    std::ofstream(target.output_dir / "Samples" / "a.wav") << "new";
    std::ofstream(target.output_dir / "Old" / "new.wav") << "new";
    ep::request_cancel();
  };
  writer->outputs.files = {out_ / "Piano.exs"};
  std::tie(status, detail) = refused(format, request(Json::array({region()})));
  EXPECT_EQ(status, 409);
  EXPECT_EQ(detail, "Export cancelled.");
  EXPECT_FALSE(fs::exists(out_ / "Piano.exs"));
  EXPECT_FALSE(fs::exists(out_ / "Samples"));
  EXPECT_FALSE(fs::exists(out_ / "Old" / "new.wav"));
  EXPECT_TRUE(fs::exists(out_ / "Old" / "old.wav"));
  EXPECT_TRUE(fs::exists(out_ / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "x.wav")) << "a folder outside the export was touched";
  EXPECT_TRUE(temp_folders_gone());

  // A file the writer replaced was there before: it stays.
  writer->outputs.folders.clear();
  SamplerExportRequest over = request(Json::array({region()}));
  over.overwrite = true;
  std::ofstream(out_ / "Piano.exs") << "old";
  std::tie(status, detail) = refused(format, over);
  EXPECT_EQ(status, 409);
  EXPECT_TRUE(fs::exists(out_ / "Piano.exs"));
}

// An FX chain that fails every render: each region goes out dry.
class FailingRack : public ExportFxRack {
 public:
  bool has_any_fx() const override { return true; }
  bool has_fx(const Json&) const override { return true; }
  AudioBuffer<double> process(const AudioBuffer<double>&, double, const Json&) override {
    throw qm::RuntimeError("plug-in crashed");
  }
};

// A writer of a whole set works in a hidden folder of the output folder:
// nothing appears under a final name until all of it is written, the
// instrument file last; a sample folder that another export made meanwhile
// is refused as an existing output, and nothing of this set is left.
TEST_F(SamplerExportFrame, AStagedSetAppearsWholeAndAFolderMadeMeanwhileIsRefused) {
  auto writer = std::make_shared<FakeWriter>();
  SamplerExportFormat format = fake_format(writer);
  format.stages_set = true;
  bool race = true;
  std::vector<std::string> seen_while_writing;
  writer->during = [&](const SamplerExportTarget& target) {
    fs::create_directories(target.output_dir / "Piano Samples");
    std::ofstream(target.output_dir / "Piano Samples" / "a.wav") << "sample";
    for (const auto& e : fs::directory_iterator(out_)) seen_while_writing.push_back(e.path().filename().string());
    if (race) {
      fs::create_directories(out_ / "Piano Samples");
      std::ofstream(out_ / "Piano Samples" / "theirs.wav") << "theirs";
    }
  };
  const auto [status, detail] = refused(format, request(Json::array({region()})));
  EXPECT_EQ(status, 409);
  EXPECT_EQ(detail["code"], "file_exists");
  EXPECT_EQ(detail["path"], (out_ / "Piano Samples").string());
  ASSERT_EQ(seen_while_writing.size(), 1u);
  EXPECT_EQ(seen_while_writing[0].rfind(".qm-staged-", 0), 0u) << seen_while_writing[0];
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(out_)) left.insert(fs::relative(e.path(), out_).string());
  EXPECT_EQ(left, (std::set<std::string>{"Piano Samples", "Piano Samples/theirs.wav"}));

  fs::remove_all(out_ / "Piano Samples");
  race = false;
  const Json answer = run(format, request(Json::array({region()})));
  EXPECT_EQ(answer["path"], (out_ / "Piano.exs").string()) << "the report names the published file";
  left.clear();
  for (const auto& e : fs::recursive_directory_iterator(out_)) left.insert(fs::relative(e.path(), out_).string());
  EXPECT_EQ(left, (std::set<std::string>{"Piano.exs", "Piano Samples", "Piano Samples/a.wav"}));
}

TEST_F(SamplerExportFrame, FxWarningsFollowTheWritersAndTheLeftOutWarning) {
  set_fx_rack(std::make_shared<FailingRack>());
  auto writer = std::make_shared<FakeWriter>();
  const Json answer = run(fake_format(writer), request(Json::array({region(), missing("b")})));
  ASSERT_EQ(answer["warnings"].size(), 4u) << answer.dump();
  EXPECT_EQ(answer["warnings"][0], "writer note");
  EXPECT_EQ(answer["warnings"][1], "1 region(s) had no readable audio file and were left out: b");
  EXPECT_EQ(answer["warnings"][2], "1 sample(s) could not be rendered through the FX chain and were exported DRY.");
  EXPECT_EQ(answer["fx_dry_samples"], Json::array({"a.wav"}));
  // The dry region reaches the writer from its own file.
  EXPECT_EQ(writer->regions[0]["absolute_path"], (dir_ / "src" / "a.wav").string());
}

TEST(SamplerExportMembers, EnvelopesAreCopiedOnlyWhenThereIsOnePerRegion) {
  const Json two = Json::array({Json{{"ampeg_attack", 0.1}, {"ampeg_sustain", 50.0}}, Json{{"ampeg_attack", 0.2}}});
  const Json envelopes = Json::array(
      {Json{{"ampeg_attack", " 0.25 "}, {"ampeg_sustain", nullptr}, {"ampeg_decay", "slow"}, {"ampeg_release", true}},
       Json{{"ampeg_attack", 40},
            {"ampeg_decay", 1},
            {"ampeg_sustain", Json::array()},
            {"ampeg_release", "1e-1"},
            {"other", 3}}});
  Json regions = two;
  apply_envelopes(regions, read_envelopes(Json{{"envelopes", envelopes}}));
  EXPECT_EQ(regions[0], (Json{{"ampeg_attack", 0.25}, {"ampeg_sustain", 50.0}, {"ampeg_release", 1.0}}));
  EXPECT_EQ(regions[1], (Json{{"ampeg_attack", 40.0}, {"ampeg_decay", 1.0}, {"ampeg_release", 0.1}}));

  for (const Json& ignored : {Json(nullptr), Json::array(), Json::array({envelopes[0]}),
                              Json::array({envelopes[0], envelopes[1], envelopes[1]})}) {
    regions = two;
    apply_envelopes(regions, read_envelopes(Json{{"envelopes", ignored}}));
    EXPECT_EQ(regions, two) << ignored.dump();
  }
}

TEST(SamplerExportMembers, KmpRefusesEveryFileOfItsFamily) {
  const fs::path dir = fs::temp_directory_path() / ("qm_kmp_family_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const struct {
    std::string entry;
    bool folder_with_ksf;
    bool refused;
  } cases[] = {
      {"Piano.kmp", false, true},     {"Piano_L.kmp", false, true},  {"Piano_V2_R.kmp", false, true},
      {"Piano_V12.kmp", false, true}, {"Piano", true, true},         {"Piano_V1_L", true, true},
      {"Piano", false, false},        {"Piano_V.kmp", false, false}, {"Piano_X.kmp", false, false},
      {"Pianos.kmp", false, false},   {"Piano.KMP", false, false},   {"Piano_L.wav", false, false},
      {"Piano.x", false, false},
  };
  for (const auto& c : cases) {
    fs::create_directories(dir);
    if (c.folder_with_ksf || c.entry.find('.') == std::string::npos) {
      fs::create_directories(dir / c.entry);
      if (c.folder_with_ksf) std::ofstream(dir / c.entry / "MS000001.KSF") << "x";
    } else {
      std::ofstream(dir / c.entry) << "x";
    }
    int status = 0;
    try {
      refuse_existing_kmp_family(dir.string(), "Piano.kmp");
    } catch (const http::HttpError& e) {
      status = e.status();
      EXPECT_EQ(e.detail()["path"], (dir / c.entry).string());
    }
    EXPECT_EQ(status, c.refused ? 409 : 0) << c.entry;
    fs::remove_all(dir);
  }
}

// The one mapping every export's failures go through, routes outside the
// frame included: what each kind of failure is answered with.
TEST(ExportFailure, EachFailureIsAnsweredByItsKind) {
  const auto is_refusal = [](const std::exception& e) { return dynamic_cast<const TestRefusal*>(&e) != nullptr; };
  const auto answer = [&](const std::function<void()>& fail, bool with_refusal) -> std::pair<int, Json> {
    try {
      try {
        fail();
      } catch (...) {
        throw_export_failure(std::current_exception(), "PPF drum", "PPF DRUMS",
                             with_refusal ? std::function<bool(const std::exception&)>(is_refusal) : nullptr);
      }
    } catch (const http::HttpError& e) {
      return {e.status(), e.detail()};
    }
    ADD_FAILURE() << "no HttpError";
    return {0, nullptr};
  };
  const struct {
    std::function<void()> fail;
    bool with_refusal;
    int status;
    Json detail;
  } cases[] = {
      // An answer already made is kept as it was, detail and all.
      {[] {
         throw http::HttpError(409, Json{{"path", "/x"}});
       },
       false, 409, Json{{"path", "/x"}}},
      {[] { throw TestRefusal("too many zones"); }, true, 422, "too many zones"},
      // Without a refusal rule the same failure is ours.
      {[] { throw TestRefusal("too many zones"); }, false, 500, "PPF drum export failed: too many zones"},
      // The request's fault is answered as such, not as an export failure.
      {[] { throw qm::ValueError("bad level"); }, false, 422, "bad level"},
      {[] { throw qm::RuntimeError("disk full"); }, true, 500, "PPF drum export failed: disk full"},
      // A full disk, by its code or by the system's words, is said as such.
      {[] { throw qm::OSError("/out/a.wav: No space left on device", ENOSPC); }, true, 507,
       "PPF drum export failed: /out/a.wav: No space left on device"},
      {[] { throw qm::OSError("/out/a.wav: write failed", EDQUOT); }, false, 507,
       "PPF drum export failed: /out/a.wav: write failed"},
      {[] { throw qm::RuntimeError("writing a.wav: No space left on device"); }, false, 507,
       "PPF drum export failed: writing a.wav: No space left on device"},
      {[] { throw qm::OSError("/out/a.wav: Too many open files", EMFILE); }, false, 500,
       "PPF drum export failed: /out/a.wav: Too many open files"},
  };
  for (const auto& c : cases) {
    const auto [status, detail] = answer(c.fail, c.with_refusal);
    EXPECT_EQ(status, c.status) << detail;
    EXPECT_EQ(detail, c.detail);
  }
  // What is no std::exception is not the export's to answer.
  EXPECT_THROW(
      {
        try {
          throw 7;
        } catch (...) {
          throw_export_failure(std::current_exception(), "PPF drum", "PPF DRUMS");
        }
      },
      int);
}

// A bank split into a file per source preset hands each writer call the same
// records whether the list is the caller's (copied) or handed over (moved
// out, each record null once its part has it); a list of one preset goes to
// the writer whole, and stays as it was.
TEST(SourcePresetParts, HandedOverRecordsReachTheWritersAsCopiedOnesDo) {
  const auto preset = [](int index, int program, const char* name, const char* sample) {
    return Json{{"sample", sample},
                {"sf2PresetIndex", index},
                {"sf2PresetBank", 0},
                {"sf2PresetProgram", program},
                {"sf2PresetName", name}};
  };
  SamplerExportTarget target;
  target.output_dir = "/out";
  target.name = "Bank";
  target.output_path = "/out/Bank.nki";
  target.instrument_name = "Bank";
  const struct {
    const char* name;
    Json regions;
    std::size_t calls;
  } cases[] = {
      {"three presets and regions of none",
       Json::array({preset(0, 1, "Piano", "a.wav"), Json{{"sample", "own.wav"}}, preset(1, 5, "Organ", "b.wav"),
                    preset(0, 1, "Piano", "c.wav"), preset(2, 9, "Flute", "d.wav")}),
       4},
      {"one preset", Json::array({preset(0, 1, "Piano", "a.wav"), preset(0, 1, "Piano", "b.wav")}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<Json, std::string>> copied, moved;
    // Whether each call was its records' owner: a part's records are its
    // own, copied or moved; a whole list only when it was handed over.
    std::vector<bool> copied_owned, moved_owned;
    const auto recorder = [](std::vector<std::pair<Json, std::string>>& calls, std::vector<bool>& owners) {
      return [&calls, &owners](const Json& regions, Json* owned, const SamplerExportTarget& one) {
        EXPECT_TRUE(owned == nullptr || owned == &regions);
        owners.push_back(owned != nullptr);
        calls.emplace_back(regions, one.output_path.string() + "|" + one.name + "|" + one.instrument_name);
        return Json{{"path", one.output_path.string()}};
      };
    };
    const Json from_copies = write_source_preset_parts(c.regions, target, ".nki", recorder(copied, copied_owned));
    Json handed = c.regions;
    const Json from_moved = write_source_preset_parts_taking(handed, target, ".nki", recorder(moved, moved_owned));
    EXPECT_EQ(from_moved, from_copies);
    EXPECT_EQ(moved, copied);
    EXPECT_EQ(copied_owned, std::vector<bool>(c.calls, c.calls > 1));
    EXPECT_EQ(moved_owned, std::vector<bool>(c.calls, true));
    ASSERT_EQ(copied.size(), c.calls);
    ASSERT_EQ(handed.size(), c.regions.size());
    for (std::size_t i = 0; i < handed.size(); ++i)
      EXPECT_EQ(handed[i], c.calls == 1 ? c.regions[i] : Json(nullptr)) << i;
  }
}

// A bank written as a file per preset says each kind of loss once: a line
// each file counts for itself is one line with the counts added up, a line
// of the same text once, and lines of other counts inside stay apart.
TEST(SourcePresetParts, EachFilesLossIsSaidOnceForTheBankWithItsCounts) {
  const Json report = {
      {"parts",
       Json::array(
           {Json{{"path", "/out/000-000 Piano.exs"},
                 {"warnings", Json::array({"9 region(s) were written without their envelope.",
                                           "Same words in every file.", "2 zones (1 with pan) left as they are.",
                                           "EXS24 stores no filter: 2 region(s) were written without theirs.",
                                           "Key 60: tuned 3 cents apart."})}},
            Json{{"path", "/out/000-001 Organ.exs"},
                 {"warnings", Json::array({"3 region(s) were written without their envelope.",
                                           "Same words in every file.", "4 zones (4 with pan) left as they are.",
                                           "EXS24 stores no filter: 5 region(s) were written without theirs.",
                                           "Key 61: tuned 3 cents apart."})}},
            Json{{"path", "/out/128-000 Kit.exs"}, {"warnings", Json::array()}}})}};
  const Json merged = merged_part_report(report, "path");
  // A count inside a line (before its "region(s)") is added up too; other
  // numbers inside are no count and keep their lines apart.
  EXPECT_EQ(merged["warnings"], Json::array({"12 region(s) were written without their envelope.",
                                             "Same words in every file.", "2 zones (1 with pan) left as they are.",
                                             "EXS24 stores no filter: 7 region(s) were written without theirs.",
                                             "Key 60: tuned 3 cents apart.", "4 zones (4 with pan) left as they are.",
                                             "Key 61: tuned 3 cents apart."}));
  EXPECT_EQ(merged["instrument_count"], 3);
}

// The warnings header of any list of losses stays within its limit: a kind
// named twice is one entry with the counts summed and its first message, a
// message past its own limit is cut at a character and says where it is
// whole, and the kinds past the room are counted in a last "more" entry.
TEST(ExportWarningsHeader, EveryListOfLossesFitsItsLimitAndSaysWhereTheRestIs) {
  EXPECT_EQ(export_warnings_header({}), "");
  const std::string one = export_warnings_header({{"a", 1, "short"}, {"a", 2, "second"}, {"b", 3, "other"}});
  EXPECT_EQ(Json::parse(one), Json::parse(R"([{"kind": "a", "count": 3, "message": "short"},
                                              {"kind": "b", "count": 3, "message": "other"}])"));
  std::string wide;
  for (int i = 0; i < 40000; ++i) wide += "\xe2\x82\xac";  // three bytes a character
  const struct {
    const char* what;
    std::vector<ExportLoss> losses;
  } cases[] = {
      {"one long message", {{"keyswitches_not_held", 1, std::string(200000, 'k')}}},
      {"one long message of wide characters", {{"names_cut", 7, "x" + wide}}},
      {"many kinds of long messages",
       [] {
         std::vector<ExportLoss> many;
         for (int i = 0; i < 2000; ++i) many.push_back({"kind_" + std::to_string(i), 1, std::string(3000, 'm')});
         return many;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = export_warnings_header(c.losses);
    EXPECT_LE(text.size(), EXPORT_WARNINGS_HEADER_LIMIT);
    for (const unsigned char ch : text) EXPECT_LT(ch, 0x80) << "a header carries ASCII only";
    const Json entries = Json::parse(text);
    ASSERT_FALSE(entries.empty());
    std::int64_t counted = 0, sent = 0;
    for (const ExportLoss& loss : c.losses) sent += loss.count;
    for (const Json& e : entries) {
      counted += e["count"].get<std::int64_t>();
      const std::string message = e["message"].get<std::string>();
      EXPECT_LE(message.size(), EXPORT_WARNING_MESSAGE_LIMIT);
      EXPECT_NE(message.find(EXPORT_WARNINGS_IN_FULL), std::string::npos) << message.substr(0, 80);
    }
    EXPECT_EQ(counted, sent) << "every loss is counted, shown or not";
    if (c.losses.size() > entries.size()) {
      EXPECT_EQ(entries.back()["kind"], "more");
      EXPECT_EQ(entries.back()["message"].get<std::string>().find(std::to_string(c.losses.size() - entries.size() + 1)),
                0u);
    }
  }
}

}  // namespace
}  // namespace qm::api
