// Every export route of the route table, against the real backend, with one
// bad request of each kind: a source sound file cut short (12, 30 and 44
// bytes), a source that is no audio, a damaged template, and an output
// folder named under a regular file or by a relative path. Each is the
// request's fault, so each answers 4xx with its reason, never 500, and
// leaves no folder behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/common/tool_output.hpp"
#include "../../../formats/x7l/x7l_builder.hpp"
#include "../../../http/http_backend_process.hpp"
#include "../../../http/http_test_client.hpp"
#include "app/app_routes.hpp"
#include "app/models/request_model.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

constexpr const char* kToken = "export-refusals-token";

int run(const std::string& command) { return qm::test::tool_status(command); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The export routes: every row that writes a project, a kit or a sample set.
std::vector<const app::RouteRow*> export_rows() {
  std::vector<const app::RouteRow*> rows;
  for (const app::RouteRow& row : app::route_table()) {
    const std::string path = row.path;
    if (row.kind == app::RequestKind::Body && path.starts_with("/api/project/export")) rows.push_back(&row);
  }
  return rows;
}

class ExportRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_export_refusals_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    src_ = root_ / "allowed" / "src";
    fs::create_directories(src_);
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "home");
    root_ = fs::canonical(root_);
    src_ = root_ / "allowed" / "src";
    qm::testing::write_allowed_roots(root_ / "data", root_ / "allowed");
    // The backend works in a folder of its own, so that what appears there
    // is its doing and not that of another test in the build tree's folder.
    fs::create_directories(root_ / "work");
    previous_cwd_ = fs::current_path();
    fs::current_path(root_ / "work");
    ASSERT_EQ(run("sox -R -n -r 44100 -b 16 -c 1 '" + (src_ / "a.wav").string() + "' synth 0.2 sine 440"), 0);
    x7ltest::write_library((src_ / "Template.X7L").string(), x7ltest::sample_library());
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()},
                                           {"HOME", (root_ / "home").string()},
                                           {"QM_DOCUMENTS_ROOT", (root_ / "home" / "Documents").string()}},
        free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  void TearDown() override {
    backend_.reset();
    if (!previous_cwd_.empty()) fs::current_path(previous_cwd_);
    fs::remove_all(root_);
  }

  qm::testing::ClientResponse post(const std::string& target, const Json& body) {
    return http_request(backend_->port(), "POST", target,
                        {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
                        qm::to_json_text(body, qm::JsonStyle::Http));
  }

  static Json region(const fs::path& sample) {
    return Json{{"sample", sample.filename().string()},
                {"absolute_path", sample.string()},
                {"pitch_keycenter", 36},
                {"lokey", 36},
                {"hikey", 36},
                {"lovel", 1},
                {"hivel", 127}};
  }

  // A request a careful client sends to the export route `row`: the fields
  // every export shares, the kit fields, and each other required field of
  // its model as a plain value.
  Json body(const app::RouteRow& row, const fs::path& sample, const fs::path& output_dir,
            const fs::path& template_path) const {
    const Json regions = Json::array({region(sample)});
    Json b = {{"project_name", "Set"},
              {"kit_name", "Kit"},
              {"output_dir", output_dir.string()},
              {"regions", regions},
              {"layers", Json::array({Json{{"name", "Kick"}, {"regions", regions}}})}};
    if (std::string(row.path) == "/api/project/export-x7l") b["template_path"] = template_path.string();
    // The project export writes the format it is told.
    if (std::string(row.path) == "/api/project/export") {
      b["format"] = "sfz";
      b["bit_depth"] = "24";
    }
    const app::ModelSpec* spec = row.model != nullptr ? app::ModelCatalog::instance().find(row.model) : nullptr;
    if (spec != nullptr) {
      for (const app::FieldSpec& f : spec->fields()) {
        if (!f.required() || b.contains(f.name)) continue;
        b[f.name] = f.type.kind == app::FieldType::Kind::Integer ? Json(1) : Json("a");
      }
    }
    return b;
  }

  fs::path root_, src_, previous_cwd_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(ExportRefusals, EveryExportRouteAnswersADamagedSourceOrAFileAsItsFolderWith4xx) {
  const std::string good = slurp(src_ / "a.wav");
  ASSERT_GT(good.size(), 100u);
  struct Kind {
    std::string name;
    fs::path sample;
    fs::path output_dir;
    fs::path template_path;
    // A header with no audio after it may read as an empty sample: any
    // answer but a server error.
    bool refused = true;
  };
  std::vector<Kind> kinds;
  for (const std::size_t cut : {12, 30, 44}) {
    const fs::path p = src_ / ("cut" + std::to_string(cut) + ".wav");
    spit(p, good.substr(0, cut));
    kinds.push_back({"a source cut at " + std::to_string(cut) + " bytes", p, root_ / "allowed" / "out",
                     src_ / "Template.X7L", cut < 44});
  }
  spit(src_ / "notes.wav", "these are notes, not audio\n");
  kinds.push_back({"a source that is no audio", src_ / "notes.wav", root_ / "allowed" / "out", src_ / "Template.X7L"});
  spit(src_ / "plain", "a file");
  kinds.push_back({"a folder under a file", src_ / "a.wav", src_ / "plain" / "out", src_ / "Template.X7L"});
  // A template cut inside its header, and inside its catalogue.
  const std::string library = slurp(src_ / "Template.X7L");
  for (const std::size_t cut : {std::size_t{70}, library.size() / 2}) {
    const fs::path p = src_ / ("Cut" + std::to_string(cut) + ".X7L");
    spit(p, library.substr(0, cut));
    kinds.push_back(
        {"a template cut at " + std::to_string(cut) + " bytes", src_ / "a.wav", root_ / "allowed" / "out", p});
  }

  // The routes that open every source as sound before they write: each
  // refuses a damaged one with the library's reason, as a copy of it would
  // be no sample and leaving it out would hide it.
  const std::set<std::string> opening_sources = {"/api/project/export-sf2",
                                                 "/api/project/export-ppf",
                                                 "/api/project/export-exs24",
                                                 "/api/project/export-gig",
                                                 "/api/project/export-kontakt-v3",
                                                 "/api/project/export-nsmpproj",
                                                 "/api/project/export-kmp",
                                                 "/api/project/export-x7l",
                                                 "/api/project/export-medeli-voi",
                                                 "/api/project/export-medeli-kit",
                                                 "/api/project/export-wave",
                                                 "/api/project/export-txprog",
                                                 "/api/project/export"};
  std::map<std::string, Json> damaged_source_sentence;  // by kind, as the first route answered it
  const std::vector<const app::RouteRow*> rows = export_rows();
  ASSERT_GE(rows.size(), 17u);
  int n = 0;
  for (const app::RouteRow* row : rows) {
    // A route closed in this build answers the same for every request.
    const fs::path good = root_ / "allowed" / ("good" + std::to_string(++n));
    fs::create_directories(good);  // the SFZ drum kit writes only into a folder that exists
    const auto open = post(row->path, body(*row, src_ / "a.wav", good, src_ / "Template.X7L"));
    if (open.status == 403 || open.status == 404 || open.status == 501) continue;
    EXPECT_EQ(open.status, 200) << row->path << ": " << open.body;
    for (const Kind& kind : kinds) {
      const bool template_kind = kind.template_path != src_ / "Template.X7L";
      if (template_kind && std::string(row->path) != "/api/project/export-x7l") continue;
      SCOPED_TRACE(std::string(row->path) + " with " + kind.name);
      fs::remove_all(root_ / "allowed" / "out");
      const auto answer = post(row->path, body(*row, kind.sample, kind.output_dir, kind.template_path));
      EXPECT_LT(answer.status, 500) << answer.body;
      // A damaged source may be left out of an export that goes on (its
      // answer names it), unless the route opens every source first; a
      // damaged template or a file in the folder's place never is.
      const bool damaged_source = kind.sample != src_ / "a.wav";
      const bool opens_sources = opening_sources.count(row->path) != 0;
      if (((damaged_source && !opens_sources) || !kind.refused) && answer.status == 200) continue;
      EXPECT_GE(answer.status, 400) << answer.body;
      const Json reply = Json::parse(answer.body, nullptr, false);
      EXPECT_TRUE(reply.is_object() && reply.contains("detail")) << answer.body;
      if (damaged_source && opens_sources && kind.refused) {
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_NE(answer.body.find(kind.sample.string()), std::string::npos) << "the reason names the file";
        // And in one sentence, whichever route was asked.
        const Json detail = reply.is_object() ? reply.value("detail", Json()) : Json();
        const auto [first, added] = damaged_source_sentence.emplace(kind.name, detail);
        if (!added) {
          EXPECT_EQ(detail, first->second) << "the sentence " << first->first << " got elsewhere";
        }
      }
      EXPECT_FALSE(fs::exists(root_ / "allowed" / "out")) << "a refused export left its folder";
    }
  }
  const auto alive = http_request(backend_->port(), "GET", "/api/export/progress",
                                  {{"Authorization", std::string("Bearer ") + kToken}}, "");
  EXPECT_EQ(alive.status, 200);
}

// The same bad request gets the same answer from every export route, in a
// sentence of our own: an output folder below a regular file, and one named
// by a relative path (it would be made inside the backend's working folder)
// before anything is made.
TEST_F(ExportRefusals, ABadOutputFolderGetsOneAnswerFromEveryExport) {
  const fs::path plain = src_ / "plain";
  spit(plain, "a file");
  const std::string under_file = "The output folder cannot be made: '" + plain.string() + "' is a file.";
  const auto relative = [](const std::string& text) {
    return "Refusing to write to " + text +
           ": an output folder is named by its full path; a relative one would be made inside the backend's "
           "working folder.";
  };
  struct Case {
    std::string output;
    int status;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {plain.string(), 400, under_file},
      {(plain / "out").string(), 400, under_file},
      {(plain / "out" / "deeper").string(), 400, under_file},
      {"relative/out", 400, relative("relative/out")},
      {"allowed/folder/../../escape", 400, relative("allowed/folder/../../escape")},
      {"~/out", 400, relative("~/out")},
  };
  // The backend works in its own folder: nothing may appear there.
  const auto entries = [] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::current_path())) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = entries();
  int answered = 0;
  for (const app::RouteRow* row : export_rows()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(row->path) + " into " + c.output);
      const auto answer = post(row->path, body(*row, src_ / "a.wav", c.output, src_ / "Template.X7L"));
      if (answer.status == 404) continue;  // a route closed in this build
      ++answered;
      EXPECT_EQ(answer.status, c.status) << answer.body;
      const Json reply = Json::parse(answer.body, nullptr, false);
      EXPECT_EQ(reply.is_object() ? reply.value("detail", Json()) : Json(), c.sentence) << answer.body;
    }
  }
  EXPECT_GE(answered, 16 * static_cast<int>(cases.size()));
  EXPECT_TRUE(fs::is_regular_file(plain));
  EXPECT_EQ(entries(), before);
}

// Exports whose output replaces an earlier one by design: the bank goes to
// the client, the SFZ drum kit's writer swaps its bundle whole, and the
// NSMPPROJ writer replaces a project it wrote.
const std::set<std::string> kReplacesItsOutput = {"/api/project/export-sf2", "/api/project/export-sfz-drumkit",
                                                  "/api/project/export-nsmpproj"};

// Exports whose request model judges the samples themselves: the TX16Wx
// drum kit's validation reads every sample's header, so a damaged sample is
// the kit's error, answered first (400 "TXPERF export blocked:" and the
// library's sentence inside its own).
const std::set<std::string> kModelJudgesSources = {"/api/project/export-txperf-drumkit"};

// One bad request of each kind, and requests with two faults at once, sent
// to every export route: each kind gets one status and one sentence from all
// of them, and of two faults the one checked first answers (the request's
// values, the refused folders, the sources, a folder that cannot be made, an
// existing output).
TEST_F(ExportRefusals, OneBadRequestOfEachKindGetsOneAnswerFromEveryExport) {
  const fs::path plain = src_ / "plain";
  spit(plain, "a file");
  const fs::path notes = src_ / "notes.wav";
  spit(notes, "these are notes, not audio\n");
  const fs::path cut = src_ / "cut.wav";
  spit(cut, slurp(src_ / "a.wav").substr(0, 30));
  const fs::path refused_folder = "/etc/quillmere-export-refusals";
  const std::string under_file = "The output folder cannot be made: '" + plain.string() + "' is a file.";
  const std::string refused_sentence = "Refusing to write into " + refused_folder.string() +
                                       ": folders inside /etc hold system or key files and are never used as "
                                       "sample or output folders.";
  struct Kind {
    std::string name;
    fs::path sample;
    Json output_dir;  // a path, or a value of the wrong type
    int status;
    std::string sentence;  // empty: the same sentence from every route, naming `names`
    std::string names;
  };
  const fs::path out = root_ / "allowed" / "out";
  const std::vector<Kind> kinds = {
      {"an output folder that is no text", src_ / "a.wav", 5, 422, "", "output_dir"},
      {"a request's values before a refused folder", notes, 5, 422, "", "output_dir"},
      {"a refused folder", src_ / "a.wav", refused_folder.string(), 403, refused_sentence, ""},
      {"a refused folder before a source that is no audio", notes, refused_folder.string(), 403, refused_sentence, ""},
      {"a source that is no audio", notes, out.string(), 400, "", notes.string()},
      {"a source cut inside its header", cut, out.string(), 400, "", cut.string()},
      {"an output folder under a file", src_ / "a.wav", (plain / "out").string(), 400, under_file, ""},
      {"a source that is no audio before a folder under a file", notes, (plain / "out").string(), 400, "",
       notes.string()},
  };
  std::map<std::string, std::pair<std::string, Json>> first_answer;  // per kind: the route and its detail
  int n = 0;
  for (const app::RouteRow* row : export_rows()) {
    const std::string path = row->path;
    const fs::path good = root_ / "allowed" / ("good" + std::to_string(++n));
    fs::create_directories(good);  // the SFZ drum kit writes only into a folder that exists
    const auto first = post(path, body(*row, src_ / "a.wav", good, src_ / "Template.X7L"));
    if (first.status == 403 || first.status == 404 || first.status == 501) continue;  // closed in this build
    ASSERT_EQ(first.status, 200) << path << ": " << first.body;

    for (const Kind& kind : kinds) {
      SCOPED_TRACE(path + " with " + kind.name);
      fs::remove_all(out);
      Json request = body(*row, kind.sample, out, src_ / "Template.X7L");
      request["output_dir"] = kind.output_dir;
      const auto answer = post(path, request);
      EXPECT_LT(answer.status, 500) << answer.body;
      EXPECT_FALSE(fs::exists(refused_folder));
      EXPECT_FALSE(fs::exists(out)) << "a refused export left its folder";
      const Json reply = Json::parse(answer.body, nullptr, false);
      const Json detail = reply.is_object() ? reply.value("detail", Json()) : Json();
      const bool model_judges = kModelJudgesSources.count(path) != 0 && kind.sample != src_ / "a.wav" &&
                                kind.status != 422;
      if (model_judges) {
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_NE(detail.dump().find("Error opening '" + kind.sample.string() + "': "), std::string::npos)
            << answer.body;
      } else {
        EXPECT_EQ(answer.status, kind.status) << answer.body;
      }
      if (!kind.sentence.empty()) {
        if (!model_judges) {
          EXPECT_EQ(detail, kind.sentence) << answer.body;
        }
        continue;
      }
      EXPECT_NE(detail.dump().find(kind.names), std::string::npos) << answer.body;
      const auto [at, fresh] = first_answer.try_emplace(kind.name, path, detail);
      if (fresh) continue;
      if (model_judges && detail.is_string() && at->second.second.is_string()) {
        EXPECT_NE(detail.get<std::string>().find(at->second.second.get<std::string>()), std::string::npos)
            << answer.body << " holds no " << at->second.second << " as " << at->second.first << " answers";
      } else {
        EXPECT_EQ(detail, at->second.second) << "answered otherwise by " << at->second.first;
      }
    }

    // The output exists already: refused whole, unless the export replaces
    // its output by design; a source that is no audio is answered first.
    SCOPED_TRACE(path + " into a folder that holds its output");
    const auto existing = post(path, body(*row, src_ / "a.wav", good, src_ / "Template.X7L"));
    const auto damaged = post(path, body(*row, notes, good, src_ / "Template.X7L"));
    EXPECT_LT(existing.status, 500) << existing.body;
    EXPECT_LT(damaged.status, 500) << damaged.body;
    EXPECT_EQ(damaged.status, 400) << damaged.body;
    EXPECT_NE(damaged.body.find(notes.string()), std::string::npos) << damaged.body;
    if (kReplacesItsOutput.count(path) != 0) {
      EXPECT_EQ(existing.status, 200) << existing.body;
      continue;
    }
    EXPECT_EQ(existing.status, 409) << existing.body;
    const Json reply = Json::parse(existing.body, nullptr, false);
    const Json detail = reply.is_object() ? reply.value("detail", Json()) : Json();
    ASSERT_TRUE(detail.is_object()) << existing.body;
    EXPECT_EQ(detail.value("code", ""), "file_exists");
    const fs::path taken = detail.value("path", "");
    EXPECT_TRUE(fs::exists(taken)) << taken;
    EXPECT_EQ(detail.value("message", ""), taken.filename().string() + " already exists in the export folder.");
  }
  EXPECT_EQ(first_answer.size(), 5u) << "every kind without a fixed sentence was answered";
}

}  // namespace
}  // namespace qm::api
