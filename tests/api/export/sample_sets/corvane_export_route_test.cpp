// The Corvane export in-process, with a recording writer over sox-made files:
// the gate, the writer load, file names per layer group, the shared sample
// entries and group-local indexes, the loop and key rules, label clashes and
// the failures the writer raises.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../../../app/storage/storage_support.hpp"
#include "api/export/sample_sets/corvane_export_route.hpp"
#include "http/http_core.hpp"
#include "app/storage/http_export.hpp"
#include "../../processing/processing_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::q;
using test::run;

// One recorded write. The JSON arguments are copied, so a test can still inspect them after the
// export has returned.
struct Call {
  Json samples, regions;
  std::string map_path, pack_path;
};

// Test double for the real writer: it records the arguments, can be told to refuse, and otherwise
// writes two tiny files, so the route's file names and cleanup can be checked on disk.
class RecordingWriter final : public CorvaneWriter {
 public:
  std::vector<Call> calls;
  // While this is non-empty, write throws CorvaneExportError with this text and creates no files.
  // It stays set until a test changes it.
  std::string refuse;
  // Runs inside write, after the call is recorded and before any refusal or file, so a test can
  // act in the middle of an export.
  std::function<void()> on_write;
  CorvaneWriteResult write(const Json& samples, const Json& regions, const std::string& map_path,
                           const std::string& pack_path) override {
    // Recorded first, so a refused write still counts as a call.
    calls.push_back({samples, regions, map_path, pack_path});
    if (on_write) on_write();
    if (!refuse.empty()) throw CorvaneExportError(refuse);
    ::qm::test::write_bytes(map_path, "map");
    ::qm::test::write_bytes(pack_path, "pack");
    return {static_cast<std::int64_t>(regions.size()), static_cast<std::int64_t>(samples.size())};
  }
};

// Gives each test its own sandbox and writer. The gate and the writer loader are set through free
// functions and outlive the fixture object, so they must be put back after each test.
class CorvaneExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = sandbox_.work() / "src";
    // Only named here, not created: the failure tests check that a refused export leaves no such
    // folder behind.
    out_ = sandbox_.work() / "out";
    fs::create_directories(src_);
    sandbox_.roots().register_root(src_.string());
    set_corvane_gate([] { return true; });
    // Hands out the fixture's own writer, so the calls the route makes land in the object the test
    // reads. The lambda holds this, which is why TearDown must drop it before the fixture is
    // destroyed.
    set_corvane_writer_loader([this] { return writer_; });
  }
  void TearDown() override {
    set_corvane_gate(nullptr);
    set_corvane_writer_loader(nullptr);
  }

  // Makes a mono 16-bit sine at 44100 Hz and returns its path as a request would carry it. The
  // length sets the frame count: 0.01 s gives 441 frames.
  std::string wav(const std::string& name, const std::string& seconds = "0.01") {
    const fs::path path = src_ / name;
    run("sox -D -n -r 44100 -c 1 -b 16 " + q(path) + " synth " + seconds + " sine 440");
    return path.string();
  }

  // Builds a valid request, then lets extra replace top-level keys. A null in extra is stored as
  // null and does not remove the key, so it tests a null value, not an absent one.
  Json payload(Json regions, Json extra = Json::object()) {
    Json p = {{"project_name", "Kit"}, {"output_dir", out_.string()}, {"regions", std::move(regions)}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
  }

  // The pass must be open around the export and closes on return or throw, so one test can run
  // several exports in a row.
  Json run_export(const Json& body) {
    app::ExportPass pass("CORVANE", body.value("regions", Json::array()).size());
    return export_project_corvane(body);
  }

  // Runs an export that must fail and returns its HTTP status and text. An accepted export records
  // a test failure and gives 0 with an empty text; an exception of another type passes through.
  std::pair<int, std::string> failure(const Json& body) {
    try {
      run_export(body);
    } catch (const http::HttpError& e) {
      return {e.status(), e.detail().get<std::string>()};
    }
    ADD_FAILURE() << "accepted";
    return {0, ""};
  }

  ::qm::test::StorageSandbox sandbox_;
  std::shared_ptr<RecordingWriter> writer_ = std::make_shared<RecordingWriter>();
  fs::path src_, out_;
};

// The second region says " Soft " with a null index yet must join the first one's group, so names
// are trimmed before grouping.
TEST_F(CorvaneExportTest, TwoLayersGiveTwoPairsWithGroupLocalSamples) {
  const std::string a = wav("a.wav", "0.01");  // 441 frames
  const std::string b = wav("b.wav", "0.02");  // 882 frames
  const Json regions = {
      {{"absolute_path", a},
       {"pitch_keycenter", 60},
       {"lokey", 0},
       {"hikey", 64},
       {"layerName", "Soft"},
       {"layerIndex", 0}},
      {{"absolute_path", a},
       {"pitch_keycenter", 72},
       {"lokey", 65},
       {"hikey", 127},
       {"layerName", " Soft "},
       {"layerIndex", nullptr}},
      {{"absolute_path", b}, {"pitch_keycenter", 60}, {"layerName", "Hard"}, {"layerIndex", 1}},
      {{"absolute_path", a}, {"pitch_keycenter", 48}, {"layerName", "Hard"}, {"layerIndex", 1}},
  };
  const Json reply = run_export(payload(regions));

  ASSERT_EQ(writer_->calls.size(), 2u);
  // These references point into the vector of calls and hold only because no further export runs
  // in this test.
  const Call& soft = writer_->calls[0];
  const Call& hard = writer_->calls[1];
  EXPECT_EQ(soft.map_path, (out_ / "Kit - Soft.msamp").string());
  EXPECT_EQ(soft.pack_path, (out_ / "Kit - Soft.mspl").string());
  EXPECT_EQ(hard.map_path, (out_ / "Kit - Hard.msamp").string());
  // Two regions on one file share one entry.
  EXPECT_EQ(soft.samples, (Json::array({{{"index", 0}, {"path", a}, {"source_path", "Kit Samples/a.wav"}}})));
  EXPECT_EQ(soft.regions[0]["sample_index"], 0);
  EXPECT_EQ(soft.regions[1]["sample_index"], 0);
  // The end is the frame count, 441, not the last frame's index, 440.
  EXPECT_EQ(soft.regions[0]["sample_end_frame"], 441);
  // The file used by both groups is listed again, with its local index.
  EXPECT_EQ(hard.samples.size(), 2u);
  // Indexes follow first use within the group: the first Hard region uses b, so b gets 0 and a
  // gets 1, although a was 0 in the Soft pair.
  EXPECT_EQ(hard.samples[0]["path"], b);
  EXPECT_EQ(hard.samples[1], (Json{{"index", 1}, {"path", a}, {"source_path", "Kit Samples/a.wav"}}));
  EXPECT_EQ(hard.regions[0]["sample_index"], 0);
  EXPECT_EQ(hard.regions[0]["sample_end_frame"], 882);
  EXPECT_EQ(hard.regions[1]["sample_index"], 1);

  EXPECT_EQ(reply["status"], "ok");
  // The top-level paths repeat those of the first pair.
  EXPECT_EQ(reply["path"], soft.map_path);
  EXPECT_EQ(reply["pack_path"], soft.pack_path);
  EXPECT_EQ(reply["regions_exported"], 4);
  // Samples are summed over pairs, 1 for Soft plus 2 for Hard, so the file shared by both groups
  // counts twice.
  EXPECT_EQ(reply["samples"], 3);
  EXPECT_EQ(reply["pairs"][0]["group"], "Soft");
  EXPECT_EQ(reply["pairs"][1], (Json{{"group", "Hard"},
                                     {"path", hard.map_path},
                                     {"pack_path", hard.pack_path},
                                     {"regions_exported", 2},
                                     {"samples", 2}}));
  EXPECT_EQ(reply["warnings"], Json::array());
  EXPECT_FALSE(reply.contains("fx_dry_samples"));
  EXPECT_TRUE(fs::exists(out_ / "Kit - Hard.mspl"));
}

TEST_F(CorvaneExportTest, RegionEntryRules) {
  const std::string a = wav("a.wav");
  // Each case sends one region with just the fields in question. For example, a low velocity of -5
  // is raised to 0 and a high velocity of 0 becomes 127, while a loop from 100 to 100 spans
  // nothing, so its mode and both frames become 0.
  struct Case {
    const char* what;
    Json fields;
    Json expected;  // the keys checked
  } cases[] = {
      {"defaults when keys are missing",
       Json::object(),
       {{"root_key", 60},
        {"key_low", 0},
        {"key_high", 127},
        {"velocity_low", 0},
        {"velocity_high", 127},
        {"loop_mode", 0}}},
      {"note 0 stays on note 0",
       {{"pitch_keycenter", 0}, {"lokey", 0}, {"hikey", 0}},
       {{"root_key", 0}, {"key_low", 0}, {"key_high", 0}}},
      {"negative low velocity and zero high velocity",
       {{"lovel", -5}, {"hivel", 0}},
       {{"velocity_low", 0}, {"velocity_high", 127}}},
      {"empty loop",
       {{"loop_mode", "loop_continuous"}, {"loop_start", 100}, {"loop_end", 100}},
       {{"loop_mode", 0}, {"loop_start_frame", 0}, {"loop_end_frame", 0}}},
      {"one_shot with a loop span still loops",
       {{"loop_mode", "one_shot"}, {"loop_start", 10}, {"loop_end", 200}},
       {{"loop_mode", 2}, {"loop_start_frame", 10}, {"loop_end_frame", 200}}},
      {"off spelled loosely",
       {{"loop_mode", " No_Loop "}, {"loop_start", 10}, {"loop_end", 200}},
       {{"loop_mode", 0}, {"loop_end_frame", 0}}},
      {"loop without an end", {{"loop_mode", "loop_continuous"}, {"loop_start", 10}}, {{"loop_mode", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one writer; without this the second case would see two calls and fail the
    // count below.
    writer_->calls.clear();
    Json region = c.fields;
    region["absolute_path"] = a;
    run_export(payload(Json::array({region})));
    ASSERT_EQ(writer_->calls.size(), 1u);
    const Json& entry = writer_->calls[0].regions.at(0);
    // Guards the whole shape of an entry: an added or dropped key fails here even when no case
    // names it.
    EXPECT_EQ(entry.size(), 11u);
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it) EXPECT_EQ(entry[it.key()], it.value()) << it.key();
  }
}

// A single group takes the bare project name, while several groups append their label. Characters
// such as ":" and "/" become "_" in file names, but the reply keeps the label as sent.
TEST_F(CorvaneExportTest, NamesAndLabels) {
  const std::string a = wav("a.wav");
  auto region = [&](Json layer_name, Json layer_index) {
    return Json{{"absolute_path", a}, {"layerName", layer_name}, {"layerIndex", layer_index}};
  };
  // The files are stems without extension, matched by position with the groups. "A_B" and "a_b"
  // differ only in case, so the second gets "_2" and the pairs cannot overwrite each other where
  // file names ignore case.
  struct Case {
    const char* what;
    Json project;
    Json regions;
    std::vector<std::string> files;
    std::vector<std::string> groups;
  } cases[] = {
      {"one group without layer fields", "My:Kit", Json::array({Json{{"absolute_path", a}}}), {"My_Kit"}, {"Group 1"}},
      {"blank project name", "   ", Json::array({region("Pad", 0)}), {"Quillmere_Export"}, {"Pad"}},
      {"null project name", nullptr, Json::array({region("Pad", 0)}), {"Quillmere_Export"}, {"Pad"}},
      {"slashes in a layer name",
       "Kit",
       Json::array({region("A/B", 0), region("", 1)}),
       {"Kit - A_B", "Kit - Group 2"},
       {"A/B", "Group 2"}},
      // Both fold to one label: the second gets its own pair.
      {"clashing labels",
       "Kit",
       Json::array({region("A/B", 0), region("a:b", 1)}),
       {"Kit - A_B", "Kit - a_b_2"},
       {"A/B", "a:b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writer_->calls.clear();
    const Json reply = run_export(payload(c.regions, {{"project_name", c.project}}));
    // Must stop the test on a mismatch, since the loop below indexes the calls by the expected
    // count.
    ASSERT_EQ(writer_->calls.size(), c.files.size());
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(writer_->calls[i].map_path, (out_ / (c.files[i] + ".msamp")).string());
      EXPECT_EQ(writer_->calls[i].pack_path, (out_ / (c.files[i] + ".mspl")).string());
      EXPECT_EQ(reply["pairs"][i]["group"], c.groups[i]);
    }
  }
  // The source path keeps the project name as sent.
  EXPECT_EQ(writer_->calls[0].samples[0]["source_path"], "Kit Samples/a.wav");
}

TEST_F(CorvaneExportTest, Failures) {
  const std::string a = wav("a.wav");
  // A region that is valid by itself, so each refusal using it comes from the other part of the
  // request.
  const Json one = Json::array({Json{{"absolute_path", a}}});

  EXPECT_EQ(failure(payload(one, {{"output_dir", "  "}})),
            std::make_pair(400, std::string("No output folder chosen for the Corvane export.")));
  EXPECT_EQ(failure(payload(Json::array())),
            std::make_pair(400, std::string("No exportable regions with readable audio.")));
  EXPECT_EQ(failure(payload(Json::array({Json{{"absolute_path", (src_ / "gone.wav").string()}}}))),
            std::make_pair(400, std::string("No exportable regions with readable audio.")));
  // A refused export takes back the output folder it made.
  EXPECT_FALSE(fs::exists(out_));

  // A file that is no audio is the request's, refused in the words every
  // export uses, before any writer call.
  ::qm::test::write_bytes(src_ / "junk.wav", "not audio at all");
  const auto [status, detail] = failure(payload(Json::array({Json{{"absolute_path", (src_ / "junk.wav").string()}}})));
  EXPECT_EQ(status, 400);
  EXPECT_EQ(detail, "Error opening '" + (src_ / "junk.wav").string() + "': Format not recognised.");
  EXPECT_TRUE(writer_->calls.empty());
  EXPECT_FALSE(fs::exists(out_));

  // A system or key folder is refused before anything is made in it.
  for (const fs::path& folder :
       {fs::path("/etc") / ("qm-audit-" + std::to_string(::getpid())), sandbox_.home() / ".ssh" / "qm"}) {
    // The process id in the first folder name keeps leftovers of another run from upsetting the
    // existence check.
    const auto [refused, why] = failure(payload(one, {{"output_dir", folder.string()}}));
    EXPECT_EQ(refused, 403) << folder;
    EXPECT_NE(why.find("hold system or key files"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(folder)) << folder;
    std::error_code ec;
    // Cleans up if a folder was made after all; the error code keeps a failed removal from
    // throwing.
    fs::remove_all(folder, ec);
  }
  // The loop removes only the inner folder, so a parent created on the way would still show here.
  EXPECT_FALSE(fs::exists(sandbox_.home() / ".ssh"));

  // The writer's own text must reach the client unchanged, as a 422.
  writer_->refuse = "too many zones";
  EXPECT_EQ(failure(payload(one)), std::make_pair(422, std::string("too many zones")));

  // Checks run in order: the gate, then the writer load, then the folder.
  set_corvane_writer_loader(nullptr);
  // The null folder would be refused too, so getting the 500 proves that the writer load is
  // checked first.
  EXPECT_EQ(failure(payload(one, {{"output_dir", nullptr}})),
            std::make_pair(500, std::string("Corvane export failed: the Corvane writer is not part of this build")));
  set_corvane_gate(nullptr);
  // This request lacks a folder and the loader is still unset, yet the closed gate answers first
  // with 404.
  EXPECT_EQ(failure(Json{{"regions", one}}), std::make_pair(404, std::string("Not found")));
}

TEST_F(CorvaneExportTest, CancelStopsTheLoopStepButNotTheWriterCalls) {
  const std::string a = wav("a.wav");
  const Json two_groups = Json::array({Json{{"absolute_path", a}, {"layerName", "Soft"}},
                                       Json{{"absolute_path", a}, {"layerName", "Hard"}, {"layerIndex", 1}}});
  {
    // Opened by hand rather than through run_export, so that the cancel falls inside the pass but
    // before the export starts. The enclosing braces end this pass before the next export opens
    // its own.
    app::ExportPass pass("CORVANE", 2);
    app::export_cancel();
    try {
      export_project_corvane(payload(two_groups));
      ADD_FAILURE() << "a cancelled export went on";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 409);
      EXPECT_EQ(e.detail(), "Export cancelled.");
    }
  }
  EXPECT_TRUE(writer_->calls.empty());

  // Asked to stop while the first pair is written: the second is written too.
  writer_->on_write = [] { app::export_cancel(); };
  // Once writing has begun a cancel is not honoured, so the reply lists both pairs, not a
  // half-finished set.
  const Json reply = run_export(payload(two_groups));
  EXPECT_EQ(writer_->calls.size(), 2u);
  EXPECT_EQ(reply["pairs"].size(), 2u);
}

TEST_F(CorvaneExportTest, ProductGateStaysClosedWhateverTheVariableSays) {
  set_corvane_gate(nullptr);
  for (const char* value : {"1", "0"}) {
    ::qm::test::StorageEnv env("QUILLMERE_DEV_CORVANE", value);
    // With the gate open, an empty region list would give 400, so the 404 shows that the gate
    // refused the request under either value.
    EXPECT_EQ(failure(payload(Json::array())), std::make_pair(404, std::string("Not found")));
  }
  EXPECT_TRUE(writer_->calls.empty());
}

}  // namespace
}  // namespace qm::api
