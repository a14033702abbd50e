// A project over its life, against real backends: saved with a sample
// missing or out of reach, saved by two backends at once, opened by a newer
// build's package or a damaged one, saved under a long name. For each, what
// the answer says, what the package holds after it, and what a fresh backend
// opens from it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "../command_support.hpp"
#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "api/project/project_package.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::http_request;
using qm::testing::quote;

constexpr const char* kToken = "package-life-token";
const std::string kBearer = std::string("Bearer ") + kToken;
const std::string kHostileZip = std::string(QM_TEST_FIXTURES) + "/../tools/make_hostile_zip.py";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> sample_members(const fs::path& package) {
  std::vector<std::string> out;
  for (const auto& m : list_package_members(package))
    if (m.name.rfind("samples/", 0) == 0) out.push_back(m.name);
  return out;
}

Json package_document(const fs::path& package) {
  return parse_json(PackageReader(package).read_member("project.json", 1 << 30).value());
}

class PackageLife : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_package_life_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    allowed_ = root_ / "allowed";
    outside_ = root_ / "outside";
    fs::create_directories(allowed_ / "out");
    fs::create_directories(outside_);
    backend_ = start();
  }
  void TearDown() override {
    backend_.reset();
    fs::remove_all(root_);
  }

  // A backend on the suite's data folder: every backend of a test shares it.
  std::unique_ptr<BackendProcess> start() {
    auto backend = qm::testing::backend_with_allowed_root(kToken, root_ / "data", allowed_);
    EXPECT_TRUE(backend->wait_ready()) << backend->err();
    return backend;
  }

  fs::path wav(const fs::path& path, double freq) {
    fs::create_directories(path.parent_path());
    const std::string cmd = "sox -n -r 44100 -c 1 -b 16 " + quote(path) + " synth 0.05 sine " + std::to_string(freq) +
                            " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return path;
  }

  static std::pair<int, Json> post(BackendProcess& backend, const std::string& route, const Json& body) {
    auto r = http_request(backend.port(), "POST", route,
                          {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                          qm::to_json_text(body, qm::JsonStyle::Http));
    return {r.status, Json::parse(r.body)};
  }
  std::pair<int, Json> save(BackendProcess& backend, const fs::path& package, const Json& project,
                            Json extra = Json::object()) {
    Json body = {{"project_name", "Song"}, {"package_path", package.string()}, {"project", project}};
    for (const auto& [k, v] : extra.items()) body[k] = v;
    return post(backend, "/api/project/save-package", body);
  }
  std::pair<int, Json> load(BackendProcess& backend, const fs::path& package) {
    return post(backend, "/api/project/load-package", {{"package_path", package.string()}});
  }
  // What a backend that never saw the package opens from it.
  std::pair<int, Json> fresh_load(const fs::path& package) {
    auto fresh = start();
    return load(*fresh, package);
  }

  fs::path make_zip(const Json& spec, const std::string& file) {
    const fs::path out = allowed_ / file;
    const fs::path held = root_ / (file + ".json");
    std::ofstream(held) << spec.dump();
    const std::string cmd = "/usr/bin/python3 " + quote(kHostileZip) + " " + quote(out) + " '@" + held.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }

  fs::path root_, allowed_, outside_;
  std::unique_ptr<BackendProcess> backend_;
};

// Two recordings of one file name, the second unreachable when the project
// is saved (an unplugged drive): the package records which member each
// sample became, so the second region never plays the first one's audio; it
// is missing until its own file is back.
TEST_F(PackageLife, TwoSourcesOfOneFileNameWithOneMissingAtSave) {
  const fs::path a = wav(allowed_ / "a" / "pad.wav", 440);
  const fs::path b = allowed_ / "b" / "pad.wav";
  const Json project = {{"regions",
                         {{{"absolute_path", a.string()}, {"sample", "pad.wav"}, {"pitch_keycenter", 60}},
                          {{"absolute_path", b.string()}, {"sample", "pad.wav"}, {"pitch_keycenter", 40}}}},
                        {"instruments",
                         {{{"layers", {{{"regions", {{{"absolute_path", b.string()}, {"sample", "pad.wav"}}}}}}}}}}};
  const fs::path package = allowed_ / "out" / "Pads.qmp";
  const auto [status, reply] = save(*backend_, package, project);
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["embedded_samples"], 1);
  EXPECT_EQ(reply["left_out_samples"], (Json{{{"path", b.string()}, {"reason", "the file is not there"}}}));
  EXPECT_EQ(reply["warnings"], (Json{"Sample " + b.string() + " was not embedded: the file is not there."}));
  EXPECT_EQ(sample_members(package), (std::vector<std::string>{"samples/pad.wav"}));
  EXPECT_EQ(package_document(package)["sample_members"], (Json{{a.string(), "samples/pad.wav"}}));

  struct Case {
    std::string label;
    bool drive_back;
  };
  for (const Case& c : {Case{"drive still unplugged", false}, Case{"drive plugged back", true}}) {
    if (c.drive_back) wav(b, 220);
    const auto [open_status, opened] = fresh_load(package);
    ASSERT_EQ(open_status, 200) << c.label << ": " << opened.dump();
    const std::string first = opened["regions"][0]["absolute_path"].get<std::string>();
    EXPECT_EQ(slurp(first), slurp(a)) << c.label;
    EXPECT_EQ(opened["regions"][1]["absolute_path"], b.string()) << c.label << ": its own file, or none";
    EXPECT_EQ(opened["instruments"][0]["layers"][0]["regions"][0]["absolute_path"], b.string()) << c.label;
    EXPECT_EQ(opened["missing_samples"], c.drive_back ? Json::array() : Json{"pad.wav"}) << c.label;
  }
}

// A project whose regions live only inside instruments (an "all voices"
// import), nested at two depths, with a region that names its file only in
// `sample`: every one of them plays its own embedded sample on a backend
// that never saw the sources, and one whose file was gone at the save is
// named both when saving and when opening.
TEST_F(PackageLife, NestedRegionsAndSampleOnlyRegionsAreEmbeddedAndCounted) {
  const fs::path low = wav(allowed_ / "v1" / "tone.wav", 220);
  const fs::path high = wav(allowed_ / "v2" / "tone.wav", 880);
  const fs::path bare = wav(allowed_ / "v3" / "bare.wav", 330);
  const fs::path deep = wav(allowed_ / "v4" / "deep.wav", 550);
  const fs::path gone = allowed_ / "v5" / "gone.wav";
  const auto layer = [](Json regions) { return Json{{"layers", {{{"regions", std::move(regions)}}}}}; };
  const Json project = {{"instruments",
                         {layer({{{"absolute_path", low.string()}, {"sample", "tone.wav"}, {"lokey", 0}},
                                 {{"absolute_path", high.string()}, {"sample", "tone.wav"}, {"lokey", 60}}}),
                          layer({{{"sample", bare.string()}, {"lokey", 10}},
                                 {{"absolute_path", gone.string()}, {"sample", "gone.wav"}, {"lokey", 20}}}),
                          {{"groups", {{{"regions", {{{"absolute_path", deep.string()}, {"lokey", 30}}}}}}}}}}};
  const fs::path package = allowed_ / "out" / "Voices.qmp";
  const auto [status, reply] = save(*backend_, package, project);
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["embedded_samples"], 4);
  EXPECT_EQ(reply["left_out_samples"], (Json{{{"path", gone.string()}, {"reason", "the file is not there"}}}));
  EXPECT_EQ(sample_members(package).size(), 4u);

  std::map<int, std::string> sources{{0, slurp(low)}, {60, slurp(high)}, {10, slurp(bare)}, {30, slurp(deep)}};
  for (const fs::path& p : {low, high, bare, deep}) fs::remove(p);
  const auto [open_status, opened] = fresh_load(package);
  ASSERT_EQ(open_status, 200) << opened.dump();
  std::map<int, std::string> played;
  const auto collect = [&](const Json& regions) {
    for (const Json& region : regions) {
      const std::string path = region.value("absolute_path", std::string());
      if (fs::is_regular_file(path)) played[region["lokey"].get<int>()] = slurp(path);
    }
  };
  for (const Json& instrument : opened["instruments"]) {
    if (instrument.contains("layers")) collect(instrument["layers"][0]["regions"]);
    if (instrument.contains("groups")) collect(instrument["groups"][0]["regions"]);
  }
  EXPECT_EQ(played, sources) << opened.dump();
  EXPECT_EQ(opened["missing_samples"], Json{"gone.wav"});
}

// Two windows of one backend open one package and each saves its edit:
// the one that saves second is told the package changed since its open
// read it, until it opens again or says to overwrite. A save of the project
// under another name is judged by that file alone.
TEST_F(PackageLife, TwoOpensInOneBackend) {
  const fs::path package = allowed_ / "out" / "Twice.qmp";
  ASSERT_EQ(save(*backend_, package, {{"regions", {{{"lokey", 1}}}}}).first, 200);
  // Each window keeps what its open answered and sends it back with its edit.
  auto [first_status, first] = load(*backend_, package);
  auto [second_status, second] = load(*backend_, package);
  ASSERT_EQ(first_status, 200);
  ASSERT_EQ(second_status, 200);
  const auto edit = [](Json window, int lokey) {
    window["regions"] = {{{"lokey", lokey}}};
    return window;
  };
  const auto stored = [&] { return package_document(package)["regions"][0]["lokey"]; };

  const auto [a_status, a_saved] = save(*backend_, package, edit(first, 10));
  ASSERT_EQ(a_status, 200) << a_saved.dump();
  EXPECT_FALSE(package_document(package).contains("package_revision")) << "the window's, not the file's";
  const auto [b_status, b_refused] = save(*backend_, package, edit(second, 20));
  EXPECT_EQ(b_status, 409) << b_refused.dump();
  EXPECT_NE(b_refused.value("detail", std::string()).find("was changed on disk since this project opened"),
            std::string::npos)
      << b_refused.dump();
  EXPECT_EQ(stored(), 10);

  // The first window saves on with the revision its save answered.
  first["package_revision"] = a_saved["package_revision"];
  EXPECT_EQ(save(*backend_, package, edit(first, 11)).first, 200);
  EXPECT_EQ(stored(), 11);
  // The second overwrites; now the first is the one behind.
  EXPECT_EQ(save(*backend_, package, edit(second, 21), {{"overwrite", true}}).first, 200);
  EXPECT_EQ(stored(), 21);
  EXPECT_EQ(save(*backend_, package, edit(first, 12)).first, 409);
  EXPECT_EQ(stored(), 21);

  // Saved under another name that holds another package: its own revision
  // is not the one the project carries, and this backend wrote that file.
  const fs::path other = allowed_ / "out" / "Other.qmp";
  ASSERT_EQ(save(*backend_, other, {{"regions", {{{"lokey", 5}}}}}).first, 200);
  EXPECT_EQ(save(*backend_, other, edit(first, 13)).first, 200);
  EXPECT_EQ(package_document(other)["regions"][0]["lokey"], 13);
}

// A sample out of reach is named in the answer; a save that would embed
// fewer samples than the package it replaces is refused until the caller
// says so, and the package stays whole meanwhile.
TEST_F(PackageLife, SamplesLeftOutAreNamedAndAPackageNeverEmptiesUnseen) {
  const fs::path kick = wav(allowed_ / "in" / "kick.wav", 100);
  const fs::path far = wav(outside_ / "far.wav", 200);
  const Json project = {
      {"regions",
       {{{"absolute_path", kick.string()}, {"lokey", 36}}, {{"absolute_path", far.string()}, {"lokey", 38}}}}};
  const fs::path package = allowed_ / "out" / "Kit.qmp";
  const auto [status, reply] = save(*backend_, package, project);
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["embedded_samples"], 1);
  EXPECT_EQ(reply["left_out_samples"], (Json{{{"path", far.string()}, {"reason", "outside the allowed folders"}}}));
  EXPECT_EQ(reply["warnings"].size(), 1u);
  const std::string complete = slurp(package);

  fs::remove(kick);  // the drive is gone at the next save
  struct Case {
    std::string label;
    Json extra;
    int status;
    std::size_t samples_after;
  };
  const std::vector<Case> cases{
      {"a save that would embed none", Json::object(), 409, 1},
      {"the same with embedding off", {{"embed_samples", false}}, 409, 1},
      {"confirmed", {{"allow_fewer_samples", true}}, 200, 0},
  };
  for (const Case& c : cases) {
    const auto [again_status, again] = save(*backend_, package, project, c.extra);
    EXPECT_EQ(again_status, c.status) << c.label << ": " << again.dump();
    EXPECT_EQ(sample_members(package).size(), c.samples_after) << c.label;
    if (c.status == 409) {
      const std::string detail = again["detail"].get<std::string>();
      EXPECT_NE(detail.find("The package " + package.string() +
                            " holds 1 embedded sample(s) and this save would "
                            "embed 0"),
                std::string::npos)
          << detail;
      EXPECT_NE(detail.find("allow_fewer_samples"), std::string::npos) << detail;
      EXPECT_EQ(slurp(package), complete) << c.label << ": the package is untouched";
      const auto [open_status, opened] = fresh_load(package);
      ASSERT_EQ(open_status, 200) << opened.dump();
      EXPECT_EQ(opened["missing_samples"], Json::array()) << opened.dump();
      EXPECT_TRUE(fs::is_regular_file(opened["regions"][0]["absolute_path"].get<std::string>()))
          << "the kick still opens from the package";
    }
  }
  EXPECT_EQ(slurp(package.string() + ".bak"), complete) << "the confirmed save kept the whole one as its backup";

  // Fewer samples because regions were removed is no loss: no question.
  const fs::path snare = wav(allowed_ / "in" / "snare.wav", 300);
  const fs::path hat = wav(allowed_ / "in" / "hat.wav", 400);
  const fs::path trimmed = allowed_ / "out" / "Trimmed.qmp";
  const Json both = {{"regions", {{{"absolute_path", snare.string()}}, {{"absolute_path", hat.string()}}}}};
  ASSERT_EQ(save(*backend_, trimmed, both).first, 200);
  const auto [fewer_status, fewer] = save(*backend_, trimmed, {{"regions", {{{"absolute_path", hat.string()}}}}});
  EXPECT_EQ(fewer_status, 200) << fewer.dump();
  EXPECT_EQ(sample_members(trimmed), (std::vector<std::string>{"samples/hat.wav"}));
}

// Two backends on one data folder open one package and each saves its
// edit: the second is refused, naming the package, until it opens the
// package again or says to overwrite.
TEST_F(PackageLife, TwoBackendsSavingOnePackage) {
  const fs::path package = allowed_ / "out" / "Shared.qmp";
  const auto region = [](int lokey) { return Json{{"lokey", lokey}}; };
  ASSERT_EQ(save(*backend_, package, {{"regions", {region(1), region(2)}}}).first, 200);
  auto other = start();
  ASSERT_EQ(load(*backend_, package).first, 200);
  ASSERT_EQ(load(*other, package).first, 200);

  struct Case {
    std::string label;
    BackendProcess* backend;
    Json project;
    Json extra;
    int status;
    Json lokeys_after;  // of the package on disk
  };
  const std::vector<Case> cases{
      {"first writer", backend_.get(), {{"regions", {region(10), region(2)}}}, Json::object(), 200, {10, 2}},
      {"second writer, unseen", other.get(), {{"regions", {region(1), region(20)}}}, Json::object(), 409, {10, 2}},
      {"second writer, overwriting",
       other.get(),
       {{"regions", {region(1), region(20)}}},
       {{"overwrite", true}},
       200,
       {1, 20}},
      {"first writer again, unseen",
       backend_.get(),
       {{"regions", {region(11), region(2)}}},
       Json::object(),
       409,
       {1, 20}},
  };
  for (const Case& c : cases) {
    const auto [status, reply] = save(*c.backend, package, c.project, c.extra);
    EXPECT_EQ(status, c.status) << c.label << ": " << reply.dump();
    if (status == 409) {
      EXPECT_NE(reply["detail"].get<std::string>().find("The package " + package.string() + " was changed on disk"),
                std::string::npos)
          << reply.dump();
    }
    Json lokeys = Json::array();
    const Json stored = package_document(package);
    for (const Json& r : stored["regions"]) lokeys.push_back(r["lokey"]);
    EXPECT_EQ(lokeys, c.lokeys_after) << c.label;
  }
  // Opening it again makes it the package this backend knows.
  ASSERT_EQ(load(*backend_, package).first, 200);
  EXPECT_EQ(save(*backend_, package, {{"regions", {region(11), region(20)}}}).first, 200);
  const auto [status, opened] = fresh_load(package);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(opened["regions"][0]["lokey"], 11);
  EXPECT_EQ(opened["regions"][1]["lokey"], 20);
}

// A package of a newer build opens with a warning; every member of the
// document the reply has no key of its own for comes back in the reply,
// and so goes into the next save.
TEST_F(PackageLife, ANewerFormatVersionWarnsAndUnknownMembersComeBack) {
  const Json document = {{"format", "quillmere"},   {"format_version", 99},     {"app_version", "9.0.0"},
                         {"project_name", "Later"}, {"tempo_bpm", 121.5},       {"master_tune_hz", 442},
                         {"notes", "bridge x2"},    {"regions", Json::array()}, {"panel", {{"zoom", 3}}}};
  const fs::path newer = make_zip({{"members", {{{"name", "project.json"}, {"data", document.dump()}}}}}, "Newer.qmp");
  const auto [status, opened] = load(*backend_, newer);
  ASSERT_EQ(status, 200) << opened.dump();
  EXPECT_EQ(opened["warnings"],
            (Json{"This package has format version 99 (Quillmere 9.0.0); this build reads format version 1, so "
                  "parts of the project may not open as they were saved. Saving it here writes format version 1."}));
  for (const char* key : {"tempo_bpm", "master_tune_hz", "notes", "panel"})
    EXPECT_EQ(opened[key], document[key]) << key;
  EXPECT_FALSE(opened.contains("format_version"));

  // The front-end sends back what it was given.
  Json project = opened;
  for (const char* key :
       {"fx_rack", "saved_fx_rack", "fx_errors", "missing_samples", "region_count", "warnings", "output_dir"})
    project.erase(key);
  const fs::path resaved = allowed_ / "out" / "Resaved.qmp";
  ASSERT_EQ(save(*backend_, resaved, project).first, 200);
  const Json stored = package_document(resaved);
  EXPECT_EQ(stored["format_version"], 1);
  for (const char* key : {"tempo_bpm", "master_tune_hz", "notes", "panel"})
    EXPECT_EQ(stored[key], document[key]) << key;
  const auto [fresh_status, fresh] = fresh_load(resaved);
  ASSERT_EQ(fresh_status, 200) << fresh.dump();
  EXPECT_FALSE(fresh.contains("warnings")) << fresh.dump();
  EXPECT_EQ(fresh["tempo_bpm"], 121.5);
}

// A damaged document is the file's fault: a 4xx with the reason, never a
// failure of ours. A document of millions of empty records would take
// dozens of times its size once read: it is refused within a few times it.
TEST_F(PackageLife, DamagedDocumentsAreRefusedAsTheFilesFault) {
  struct Case {
    std::string label;
    std::string text;
    std::string detail;  // "<pkg>" stands for the package's path
    int status = 422;
  };
  std::string empty_regions = "{\"regions\": [{}";
  for (int i = 1; i < 2'000'000; ++i) empty_regions += ",{}";
  empty_regions += "]}";
  const std::vector<Case> cases{
      {"not JSON", "{\"regions\": [", "The project document of <pkg> is not valid JSON."},
      {"an array", "[1, 2]", "The project document is not an object."},
      {"regions as text", "{\"regions\": \"all of them\"}", "The project's regions is not a list."},
      {"a region that is no object", "{\"regions\": [3]}", "A region is not an object."},
      {"instruments as a number", "{\"instruments\": 7}", "The project's instruments is not a list."},
      {"millions of empty regions", empty_regions,
       "This project package cannot be opened: its project document needs more memory than the backend can give it.",
       413},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path package =
        make_zip({{"members", {{{"name", "project.json"}, {"data", c.text}}}}}, "Damaged" + std::to_string(i) + ".qmp");
    std::string detail = c.detail;
    if (const std::size_t at = detail.find("<pkg>"); at != std::string::npos) detail.replace(at, 5, package.string());
    for (const bool fresh : {false, true}) {
      const auto [status, reply] = fresh ? fresh_load(package) : load(*backend_, package);
      EXPECT_EQ(status, c.status) << c.label << ": " << reply.dump();
      EXPECT_EQ(reply["detail"], detail) << c.label;
    }
  }
}

// Names at the edge: a package name of 240 characters saves, reopens and
// saves again beside its backup; a sample whose member name was too long to
// unpack keeps its name through an open and a save; a package holding two
// members of one name is refused as damaged.
TEST_F(PackageLife, LongNamesAndDuplicateMembers) {
  const std::string name = std::string(236, 'p') + ".qmp";
  const fs::path package = allowed_ / "out" / name;
  const std::string long_sample = std::string(230, 's') + ".wav";
  const fs::path sample = wav(allowed_ / "long" / long_sample, 330);
  const Json project = {{"regions", {{{"absolute_path", sample.string()}}}}};
  for (int round = 0; round < 2; ++round) {
    const auto [status, reply] = save(*backend_, package, project);
    ASSERT_EQ(status, 200) << round << ": " << reply.dump();
    EXPECT_EQ(reply["package_path"], package.string());
  }
  EXPECT_TRUE(fs::exists(package.string() + ".bak"));
  for (const auto& e : fs::directory_iterator(package.parent_path()))
    EXPECT_EQ(e.path().extension().string() == ".tmp", false) << e.path();

  const auto [open_status, opened] = fresh_load(package);
  ASSERT_EQ(open_status, 200) << opened.dump();
  EXPECT_EQ(opened["missing_samples"], Json::array());
  const std::string unpacked = opened["regions"][0]["absolute_path"].get<std::string>();
  EXPECT_EQ(slurp(unpacked), slurp(sample));
  Json again = {{"regions", opened["regions"]}};
  const fs::path resaved = allowed_ / "out" / "Resaved.qmp";
  ASSERT_EQ(save(*backend_, resaved, again).first, 200);
  EXPECT_EQ(sample_members(resaved), (std::vector<std::string>{"samples/" + long_sample}))
      << "the unpacked file's short name is not the member's name";

  const fs::path twice = make_zip({{"members",
                                    {{{"name", "project.json"}, {"data", "{}"}},
                                     {{"name", "samples/a.wav"}, {"data", "first"}},
                                     {{"name", "samples/a.wav"}, {"data", "second"}}}}},
                                  "Twice.qmp");
  const auto [twice_status, twice_reply] = load(*backend_, twice);
  EXPECT_EQ(twice_status, 400) << twice_reply.dump();
  EXPECT_EQ(twice_reply["detail"], "This project package cannot be opened: it holds two files named samples/a.wav.");

  // A member where another needs a folder: refused in words of the package,
  // never of the backend's own staging folder.
  const fs::path clash = make_zip({{"members",
                                    {{{"name", "project.json"}, {"data", "{}"}},
                                     {{"name", "samples/a"}, {"data", "file"}},
                                     {{"name", "samples/a/b.wav"}, {"data", "under it"}}}}},
                                  "Clash.qmp");
  const auto [clash_status, clash_reply] = load(*backend_, clash);
  EXPECT_EQ(clash_status, 400) << clash_reply.dump();
  EXPECT_EQ(clash_reply.value("detail", std::string()).find("qmp_extract_"), std::string::npos) << clash_reply.dump();
}

}  // namespace
}  // namespace qm::api
