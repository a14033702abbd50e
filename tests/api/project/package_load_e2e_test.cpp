// POST /api/project/load-package against the real backend: packages the
// save route wrote come back with every sample pointed at its unpacked copy;
// crafted packages show how members are resolved; hostile archives answer
// their texts and leave nothing behind; loads of the same bytes reuse the
// unpacked files untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "tests/common/ended_runs.hpp"
#include "../command_support.hpp"
#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "api/project/project_package.hpp"
#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

// The backend is started with this token and each request sends it back in kBearer, so the two
// have to change together. The kill test hands it over again at every restart.
constexpr const char* kToken = "package-load-token";
const std::string kBearer = std::string("Bearer ") + kToken;
const std::string kHostileZip = std::string(QM_TEST_FIXTURES) + "/../tools/make_hostile_zip.py";

using qm::testing::quote;
using qm::testing::run;

// A path that cannot be opened gives an empty string, not an error. Binary mode keeps audio bytes
// as they are.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every file below `dir` with its inode and modification time.
std::map<std::string, std::pair<ino_t, std::int64_t>> stamps(const fs::path& dir) {
  // Two maps are equal only if the same files exist, none was replaced (a rename over a file
  // changes its inode) and none was written in place (that moves its time). Times are kept in
  // nanoseconds, so a quick rewrite shows as well.
  std::map<std::string, std::pair<ino_t, std::int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // lstat does not follow links, so a symbolic link fails S_ISREG and stays out of the map, as
    // folders do.
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      out[e.path().string()] = {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

// Fixture that gives each test its own backend process and a fresh folder tree. Crafted zips go to
// pk_, project sources to src_ and saves to out_. Requests go out through post() and load(), and
// extraction_folder() tells where the backend must have unpacked a given package, so that tests
// can look at the disk behind the reply.
class PackageLoadRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    qm::test::sweep_ended_runs("qm_package_load_");
    // The process id keeps test programs running at the same time apart. Tests within one process
    // share the path, so it is emptied before each.
    root_ = fs::temp_directory_path() / ("qm_package_load_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // src_ and out_ lie below the root handed to the backend as allowed. pk_ lies outside it, so
    // loading a crafted package also shows that a package may come from elsewhere.
    src_ = root_ / "allowed" / "src";
    out_ = root_ / "allowed" / "out";
    pk_ = root_ / "pk";
    for (const fs::path& p : {src_, out_, pk_}) fs::create_directories(p);
    backend_ = qm::testing::backend_with_allowed_root(kToken, root_ / "data", root_ / "allowed");
    // A fatal failure here skips the test body, while TearDown still runs.
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  void TearDown() override {
    // The backend has to be gone before its data folder is removed, or it could still be writing
    // there.
    backend_.reset();
    fs::remove_all(root_);
  }

  // Makes a 16-bit stereo sine wave. The two channels matter: the round trip expects a channel
  // count of 2. A failing sox is recorded as a test failure, but the path is returned all the
  // same.
  fs::path sox_wav(const std::string& name, double seconds, double freq) {
    const fs::path p = src_ / name;
    const std::string cmd = "sox -n -r 44100 -c 2 -b 16 " + quote(p) + " synth " + std::to_string(seconds) + " sine " +
                            std::to_string(freq) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return p;
  }

  // Turns a spec into an archive by running the Python script. The spec travels in a file named
  // after '@', so its size is not bound by the length limit of a command line.
  fs::path make_zip(const Json& spec, const std::string& file) {
    const fs::path out = pk_ / file;
    const fs::path held = root_ / (file + ".json");
    // The stream is a temporary, closed at the end of this statement, so the spec is complete on
    // disk before the script reads it.
    std::ofstream(held) << spec.dump();
    const std::string cmd = "/usr/bin/python3 " + quote(kHostileZip) + " " + quote(out) + " '@" + held.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }

  // Returns the status with the parsed body. Refusals are parsed in the same way, so an error
  // reply has to be JSON too; tests read its "detail".
  std::pair<int, Json> post(const std::string& route, const Json& body) {
    auto r = http_request(backend_->port(), "POST", route,
                          {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                          qm::to_json_text(body, qm::JsonStyle::Http));
    return {r.status, Json::parse(r.body)};
  }
  std::pair<int, Json> load(const fs::path& package) {
    return post("/api/project/load-package", {{"package_path", package.string()}});
  }

  fs::path qmp_store() const { return root_ / "data" / "materialized-audio" / "QMP"; }
  // The name comes from the package's bytes, not from its file name: a copy under another name
  // maps to the same folder. The file is hashed at each call, so it must exist and be readable. A
  // hash is 64 hex digits, so with "-m1" the folder name has 67 characters.
  fs::path extraction_folder(const fs::path& package) const { return qmp_store() / (sha256_file_hex(package) + "-m1"); }

  fs::path root_, src_, out_, pk_;
  // Held by pointer so that a test can kill the process and put a new one in its place.
  std::unique_ptr<BackendProcess> backend_;
};

// A project that keeps its regions only in its instruments' layers (an
// "all voices" import) counts them; one with its own list counts that list,
// which holds the open instrument's regions again.
TEST_F(PackageLoadRoute, TheRegionCountTakesRegionsNestedInInstruments) {
  // Builds a layer of n regions, s0.wav to s(n-1).wav. None of these files is in the package, so
  // the count must not depend on samples being found.
  const auto layer = [](int n) {
    Json regions = Json::array();
    for (int i = 0; i < n; ++i) regions.push_back(Json{{"sample", "s" + std::to_string(i) + ".wav"}, {"lokey", i}});
    return Json{{"regions", regions}};
  };
  // Two layers of 2 and 3 regions and one of 4 make the 9 expected below.
  const Json instruments = Json::array({Json{{"id", "a"}, {"layers", Json::array({layer(2), layer(3)})}},
                                        Json{{"id", "b"}, {"layers", Json::array({layer(4)})}}});
  // An empty top-level list counts like a missing one: both fall back to the nested 9. With 2
  // regions of its own the answer is 2, not 2 + 9 = 11.
  const struct {
    const char* what;
    Json project;
    int count;
  } cases[] = {
      {"nested only", {{"regions", Json::array()}, {"instruments", instruments}}, 9},
      {"no list of its own", {{"instruments", instruments}}, 9},
      {"its own list", {{"regions", layer(2)["regions"]}, {"instruments", instruments}}, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A member's "data" is its content as text, so the project is dumped to a string first and not
    // nested as JSON.
    const fs::path package = make_zip({{"members", {{{"name", "project.json"}, {"data", c.project.dump()}}}}},
                                      "nested" + std::to_string(n++) + ".qmp");
    auto [status, reply] = load(package);
    ASSERT_EQ(status, 200) << reply.dump() << backend_->err();
    EXPECT_EQ(reply.at("region_count"), c.count);
  }
}

TEST_F(PackageLoadRoute, SavedProjectComesBackFromItsUnpackedCopy) {
  // Different lengths and pitches give the two files different bytes, so swapped copies would fail
  // the comparisons below.
  const fs::path kick = sox_wav("kick.wav", 0.3, 60);
  const fs::path pad = sox_wav("pad.wav", 0.5, 440);
  const Json regions = Json::array({Json{{"absolute_path", kick.string()}, {"sample", "kick.wav"}, {"lokey", 36}},
                                    Json{{"absolute_path", pad.string()}, {"sample", "pad.wav"}, {"lokey", 60}}});
  // The nested region shares the kick's path but has another sample name. It can only follow the
  // kick by its path, since a lookup by name would find nothing.
  const Json instruments = Json::array(
      {Json{{"id", "i1"},
            {"layers", Json::array({Json{{"regions", Json::array({Json{{"absolute_path", kick.string()},
                                                                       {"sample", "other-name.wav"}}})}}})}}});
  auto [saved_status, saved] =
      post("/api/project/save-package",
           {{"project_name", "Set"},
            {"output_dir", out_.string()},
            {"project", {{"regions", regions}, {"instruments", instruments}, {"ui_state", {{"zoom", 2}}}}}});
  ASSERT_EQ(saved_status, 200) << saved.dump() << backend_->err();
  const fs::path package = saved.at("package_path").get<std::string>();
  // The sources go away: the loaded project must play the unpacked copies.
  const std::string kick_bytes = slurp(kick), pad_bytes = slurp(pad);
  fs::remove(kick);
  fs::remove(pad);

  auto [status, reply] = load(package);
  ASSERT_EQ(status, 200) << reply.dump() << backend_->err();
  // The vector comparison covers order as well as names: a key that is added, dropped or moved in
  // the reply fails here.
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(
      keys,
      (std::vector<std::string>{
          "project_name",      "layers",          "layers_meta",        "layer_group_name",  "regions",
          "ui_state",          "instruments",     "activeInstrumentId", "activeSessionId",   "recordingSessions",
          "autoSamplerConfig", "customZones",     "sample_pool",        "output_dir",        "fx_rack",
          "saved_fx_rack",     "native_fx",       "instrument_plugin",  "native_instrument", "native_instrument_stack",
          "fx_errors",         "missing_samples", "region_count",       "package_revision"}));
  // The file as this open read it is the one the save wrote.
  EXPECT_EQ(reply.at("package_revision"), saved.at("package_revision"));
  const fs::path folder = extraction_folder(package);
  EXPECT_EQ(reply.at("project_name"), "Set");
  // The nested region is not added, because the project has a top-level list.
  EXPECT_EQ(reply.at("region_count"), 2);
  EXPECT_EQ(reply.at("missing_samples"), Json::array());
  EXPECT_EQ(reply.at("ui_state"), Json({{"zoom", 2}}));
  EXPECT_EQ(reply.at("output_dir"), out_.string());
  const std::string kick_copy = reply.at("regions")[0].at("absolute_path").get<std::string>();
  const std::string pad_copy = reply.at("regions")[1].at("absolute_path").get<std::string>();
  // Each copy lies exactly one folder below the extraction folder.
  EXPECT_EQ(fs::path(kick_copy).parent_path().parent_path(), folder);
  EXPECT_EQ(slurp(kick_copy), kick_bytes);
  EXPECT_EQ(slurp(pad_copy), pad_bytes);
  // The posted regions carried no channel count; 2 matches the stereo files sox made.
  EXPECT_EQ(reply.at("regions")[0].at("channels"), 2);
  // The nested region follows the top-level region with its stored path.
  EXPECT_EQ(reply.at("instruments")[0]["layers"][0]["regions"][0].at("absolute_path"), kick_copy);

  // A second load, two at once, and a byte-identical copy under another
  // name: one folder, nothing rewritten.
  const auto before = stamps(folder);
  // Two empty maps would compare equal, so without this the "nothing rewritten" check below could
  // pass with no files at all.
  ASSERT_FALSE(before.empty());
  const fs::path copy = pk_ / "copy of set.qmp";
  fs::copy_file(package, copy);
  std::pair<int, Json> parallel;
  // The thread fills `parallel`, which is read only after the join. No ASSERT may stand between
  // start and join: it would return from the test and destroy a running std::thread, which ends
  // the whole program.
  std::thread other([&] { parallel = load(package); });
  auto [again_status, again] = load(copy);
  other.join();
  EXPECT_EQ(again_status, 200) << again.dump();
  EXPECT_EQ(parallel.first, 200) << parallel.second.dump();
  // Equal regions include equal absolute paths, so the copy was answered from the first load's
  // folder.
  EXPECT_EQ(again.at("regions"), reply.at("regions"));
  // The output folder follows the file that was opened: the copy lies in pk_, though the project
  // was saved to out_.
  EXPECT_EQ(again.at("output_dir"), pk_.string());
  EXPECT_EQ(stamps(folder), before);
  std::vector<std::string> store;
  for (const auto& e : fs::directory_iterator(qmp_store())) store.push_back(e.path().filename().string());
  EXPECT_EQ(store, std::vector<std::string>{folder.filename().string()});
}

TEST_F(PackageLoadRoute, MembersResolveInsideTheFolderOnly) {
  // A real file outside the package. Regions whose member is turned down can fall back to it,
  // which tells "stored path kept" from "sample missing".
  const fs::path kept = sox_wav("kept.wav", 0.1, 220);
  // Absolute target of exactly 241 characters for the long member.
  const std::size_t base = (qmp_store() / std::string(67, 'x')).string().size() + 1;
  // The subtraction below is unsigned and would wrap for a long base. With base at most 199, at
  // least 241 - 199 - 14 = 28 letters remain.
  ASSERT_LT(base, 200u);
  // The 8 is "samples/" and the 6 is "-l.wav". With a base of 120 there are 241 - 120 - 14 = 107
  // letters, the name has 121 characters and the full path 241.
  const std::string long_name = "samples/" + std::string(241 - base - 8 - 6, 'l') + "-l.wav";
  // Each region takes one way through the lookup: a plain member, a name that climbs out, a member
  // that is no audio, an overlong name, a missing member whose sample name still matches by its
  // last part, and two that nothing can resolve. The nested regions have no package_sample, so the
  // first goes by stored path and the second by sample name.
  const Json project = {
      {"regions",
       Json::array({
           Json{{"package_sample", "samples/a.wav"}, {"absolute_path", "/gone/a.wav"}, {"sample", "a.wav"}},
           Json{{"package_sample", "samples/../../../../../../etc/hostname.wav"}, {"absolute_path", kept.string()}},
           Json{{"package_sample", "samples/notes.txt"}, {"absolute_path", kept.string()}},
           Json{{"package_sample", long_name}, {"sample", "long.wav"}},
           Json{{"package_sample", "samples/none.wav"}, {"absolute_path", "/gone/sub/b.wav"}, {"sample", "sub/b.wav"}},
           Json{{"absolute_path", "/gone/lost.wav"}, {"sample", "lost.wav"}},
           Json{{"absolute_path", "/gone/nameless.wav"}},
       })},
      {"instruments",
       Json::array({Json{{"layers", Json::array({Json{{"regions", Json::array({Json{{"absolute_path", "/gone/a.wav"},
                                                                                    {"sample", "zzz.wav"}},
                                                                               Json{{"sample", "b.wav"}}})}}})}}})},
      {"sample_pool", Json::array({Json{{"filePath", "relative/none.wav"}}})}};
  // notes.txt really is in the archive, so its region is turned down for the kind of file and not
  // because the member is absent.
  const fs::path package = make_zip({{"members",
                                      {{{"name", "project.json"}, {"data", project.dump()}},
                                       {{"name", "samples/a.wav"}, {"data", "A"}},
                                       {{"name", "samples/b.wav"}, {"data", "B"}},
                                       {{"name", "samples/notes.txt"}, {"data", "N"}},
                                       {{"name", long_name}, {"data", "L"}}}}},
                                    "crafted.qmp");
  auto [status, reply] = load(package);
  ASSERT_EQ(status, 200) << reply.dump() << backend_->err();
  const fs::path folder = extraction_folder(package);
  // Proves that the filler had the right length; otherwise the long target would not be 241
  // characters and the case would test something else.
  ASSERT_EQ(folder.string().size() + 1, base);
  const Json& r = reply.at("regions");
  EXPECT_EQ(r[0].at("absolute_path"), (folder / "samples" / "a.wav").string());
  EXPECT_EQ(r[1].at("absolute_path"), kept.string());  // climbing out: stored path kept
  EXPECT_EQ(r[2].at("absolute_path"), kept.string());  // not an audio member
  const std::string short_file = r[3].at("absolute_path").get<std::string>();
  // The content shows that the right member was unpacked although its file has another name, one
  // that starts with "~".
  EXPECT_EQ(slurp(short_file), "L");
  EXPECT_EQ(fs::path(short_file).filename().string().rfind("~", 0), 0u) << short_file;
  EXPECT_EQ(r[4].at("absolute_path"), (folder / "samples" / "b.wav").string());  // fallback by sample name
  // A lost region is listed by its sample name, or by its stored path if it has none. The two that
  // kept an existing file are not listed.
  EXPECT_EQ(reply.at("missing_samples"), Json::array({"lost.wav", "/gone/nameless.wav"}));
  const Json& nested = reply.at("instruments")[0]["layers"][0]["regions"];
  // The sample name zzz.wav matches nothing; the region follows the first top-level region, which
  // had the same stored path /gone/a.wav.
  EXPECT_EQ(nested[0].at("absolute_path"), (folder / "samples" / "a.wav").string());
  EXPECT_EQ(nested[1].at("absolute_path"), (folder / "samples" / "b.wav").string());
  // A pool entry that cannot be resolved keeps its path and is not added to missing_samples.
  EXPECT_EQ(reply.at("sample_pool")[0].at("filePath"), "relative/none.wav");
  // The document holds no project name, so the file name without its extension is used.
  EXPECT_EQ(reply.at("project_name"), "crafted");
  EXPECT_EQ(reply.at("saved_fx_rack"), nullptr);
  EXPECT_EQ(reply.at("fx_errors"), Json::array());
}

TEST_F(PackageLoadRoute, HostilePackagesAnswerTheirTextsAndLeaveNothing) {
  const Json doc = {{"name", "project.json"}, {"data", "{}"}};
  // Puts a valid project.json in front, so that a refusal comes from the member under test and not
  // from a missing document.
  const auto with_doc = [&](Json members) {
    members.insert(members.begin(), doc);
    return Json{{"members", members}};
  };
  const std::string refused = "This project package cannot be opened: ";
  struct stat probe {};
  ASSERT_EQ(::stat(root_.c_str(), &probe), 0);
  struct Case {
    std::string label;
    // "declared" sets the size the archive claims for a member, apart from the data it really
    // holds, so huge sizes need no huge files.
    Json spec;
    int status;
    std::string detail;  // the whole text, or its start when it ends in "*"
  };
  // Seventeen members of 4 GiB - 2 each stay under the member limit but add up to 68 GiB - 34
  // bytes. Sixteen would make 64 GiB - 32 and stay under the total, so 17 is the smallest number
  // that trips it.
  const std::uint64_t four_gib = 1ull << 32;
  // The NUL name is built with an explicit length of 15, or the string would end at the NUL. The
  // U+0001 literal is split because "b" would otherwise be read as another hex digit. Mode 0120777
  // marks a symbolic link. The bomb declares fewer bytes than it packs to, so the ratio rule does
  // not catch it and unpacking has to. The oversized document is random data, which does not
  // shrink, so only its size can refuse it.
  std::vector<Case> cases{
      {"50,001 members", {{"members", {doc}}, {"filler", 50000}}, 400, refused + "it holds more than 50,000 files."},
      {"tab", with_doc({{{"name", "samples/a\tb.wav"}, {"data", "x"}}}), 400,
       refused + "a file name in it contains a control character."},
      {"NUL", with_doc({{{"name", std::string("samples/a\0b.wav", 15)}, {"data", "x"}}}), 400,
       refused + "a file name in it contains a control character."},
      {"U+0001 without the UTF-8 flag",
       with_doc({{{"name", "samples/a\x01"
                           "b.wav"},
                  {"data", "x"}}}),
       400, refused + "a file name in it contains a control character."},
      {"DEL", with_doc({{{"name", "samples/a\x7f.wav"}, {"data", "x"}}}), 400,
       refused + "a file name in it contains a control character."},
      {"link mode", with_doc({{{"name", "samples/l.wav"}, {"data", "/etc/passwd"}, {"mode", 0120777}}}), 400,
       refused + "it contains a symbolic link."},
      {"4 GiB + 1", with_doc({{{"name", "samples/big.wav"}, {"declared", four_gib + 1}}}), 400,
       refused + "a file in it is larger than 4 GB."},
      {"17 x (4 GiB - 2)",
       with_doc(Json(std::vector<Json>(17, Json{{"name", "samples/x.wav"}, {"declared", four_gib - 2}}))), 400,
       refused + "it would unpack to more than 64 GB."},
      {"dot-dot", with_doc({{{"name", "../outside.wav"}, {"data", "x"}}}), 400,
       refused + "a file name in it leaves its folder."},
      {"absolute", with_doc({{{"name", "/tmp/take.wav"}, {"data", "x"}}}), 400,
       refused + "a file name in it is absolute."},
      {"drive", with_doc({{{"name", "C:x.wav"}, {"data", "x"}}}), 400, refused + "a file name in it names a drive."},
      {"backslash", with_doc({{{"name", "a\\b.wav"}, {"data", "x"}}}), 400,
       refused + "a file name in it holds a backslash."},
      {"bomb",
       with_doc({{{"name", "samples/bomb.wav"}, {"zeros", 100 << 20}, {"method", "deflate"}, {"declared", 1000}}}), 400,
       refused + "Damaged package member samples/bomb.wav: its data runs past the size it declares."},
      // A damaged member is the package's fault, never one of ours.
      {"CRC", with_doc({{{"name", "samples/a.wav"}, {"data", "payload"}, {"method", "deflate"}, {"bad_crc", true}}}),
       400, refused + "Damaged package member samples/a.wav: *"},
      // Exactly 4 GiB passes the member rule, not the one of its packed size.
      {"exactly 4 GiB from one byte", with_doc({{{"name", "samples/big.wav"}, {"data", "x"}, {"declared", four_gib}}}),
       400, refused + "a file in it unpacks to more than 200 times its packed size."},
      // 1 GiB of zeros deflates to a thousandth: refused before a byte is
      // written.
      {"64 MiB of zeros", with_doc({{{"name", "samples/zeros.wav"}, {"zeros", 64 << 20}, {"method", "deflate"}}}), 400,
       refused + "a file in it unpacks to more than 200 times its packed size."},
      // A document is parsed whole: over 64 MiB it is refused before it is
      // unpacked, however well it packs.
      {"document over 64 MiB",
       {{"members", {{{"name", "project.json"}, {"random", (64 << 20) + 1}}}}},
       400,
       refused + "its project document is larger than 64 MB."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path package = make_zip(c.spec, "hostile-" + std::to_string(i) + ".qmp");
    auto [status, reply] = load(package);
    EXPECT_EQ(status, c.status) << c.label << ": " << reply.dump();
    const std::string detail = reply.value("detail", std::string());
    // The star stands for a tail that is not pinned down: the text before it must match from
    // position 0.
    if (!c.detail.empty() && c.detail.back() == '*') {
      EXPECT_EQ(detail.rfind(c.detail.substr(0, c.detail.size() - 1), 0), 0u) << c.label << ": " << detail;
    } else {
      EXPECT_EQ(detail, c.detail) << c.label;
    }
    // Checked per case, while the package that names the folder is at hand.
    EXPECT_FALSE(fs::exists(extraction_folder(package))) << c.label;
  }
  // Nothing escaped, and no staging folder was left in the store.
  EXPECT_FALSE(fs::exists(root_ / "outside.wav"));
  EXPECT_FALSE(fs::exists(pk_.parent_path() / "outside.wav"));
  // The store need not exist if no load got that far, and is_empty throws on a missing path. A
  // "../outside.wav" written from an extraction folder would land right here, so the check covers
  // that too.
  if (fs::exists(qmp_store())) {
    EXPECT_TRUE(fs::is_empty(qmp_store()));
  }
}

// A package that cannot be opened at all leaves no extraction folder of its
// own in the store, whatever step refused it.
TEST_F(PackageLoadRoute, UnopenablePackagesLeaveNoFolder) {
  struct Case {
    const char* label;
    std::string bytes;  // written as the file when not empty
    Json spec;          // else a zip made from this
  };
  // These fail at different depths: no archive, no document, a document that does not parse, and
  // one that declares 5000 bytes but holds 2.
  const std::vector<Case> cases = {
      {"not a zip", "this is no archive at all", nullptr},
      {"zip without project.json", "", {{"members", {{{"name", "samples/a.wav"}, {"data", "x"}}}}}},
      {"project.json no JSON", "", {{"members", {{{"name", "project.json"}, {"data", "{\"regions\": ["}}}}}},
      {"project.json cut", "", {{"members", {{{"name", "project.json"}, {"data", "{}"}, {"declared", 5000}}}}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string name = "unopenable-" + std::to_string(i) + ".qmp";
    fs::path package;
    if (!c.bytes.empty()) {
      package = pk_ / name;
      // The temporary stream closes with this statement, so the bytes are on disk before the load.
      std::ofstream(package, std::ios::binary) << c.bytes;
    } else {
      package = make_zip(c.spec, name);
    }
    auto [status, reply] = load(package);
    // Only the failure is required here; the exact status is left open.
    EXPECT_NE(status, 200) << c.label << ": " << reply.dump();
    EXPECT_FALSE(fs::exists(extraction_folder(package))) << c.label;
  }
  if (fs::exists(qmp_store())) {
    EXPECT_TRUE(fs::is_empty(qmp_store()));
  }
}

// Levels a package holds as NaN or infinities open as the import defaults
// with the normalisation's warning, top-level and nested regions alike.
TEST_F(PackageLoadRoute, NonFiniteLevelsOpenAsDefaultsWithWarnings) {
  // Written as raw text because NaN and Infinity are no JSON values and a dumped Json object could
  // not carry them. Three bad levels in the first region and two in the nested one give the five
  // warnings counted below; b.wav has finite levels and adds none.
  const std::string doc =
      R"({"regions": [{"sample": "a.wav", "volume": NaN, "pan": Infinity, "tune": -Infinity, "lokey": 40},)"
      R"( {"sample": "b.wav", "volume": -3.5, "pan": 0.25}],)"
      R"( "instruments": [{"layers": [{"regions": [{"sample": "a.wav", "volume": NaN, "fine_tune": Infinity}]}]}]})";
  const fs::path package = make_zip({{"members", {{{"name", "project.json"}, {"data", doc}}}}}, "levels.qmp");
  auto [status, reply] = load(package);
  ASSERT_EQ(status, 200) << reply.dump() << backend_->err();
  const Json& first = reply.at("regions")[0];
  EXPECT_EQ(first.at("volume"), 0.0);
  EXPECT_EQ(first.at("pan"), 0.0);
  EXPECT_EQ(first.at("tune"), 0.0);
  // Only the bad fields are replaced; the rest of the same region stays as stored.
  EXPECT_EQ(first.at("lokey"), 40);
  EXPECT_EQ(reply.at("regions")[1].at("volume"), -3.5);
  EXPECT_EQ(reply.at("regions")[1].at("pan"), 0.25);
  const Json& nested = reply.at("instruments")[0]["layers"][0]["regions"][0];
  EXPECT_EQ(nested.at("volume"), 0.0);
  EXPECT_EQ(nested.at("fine_tune"), 0.0);
  ASSERT_TRUE(reply.contains("warnings")) << reply.dump();
  ASSERT_EQ(reply.at("warnings").size(), 5u) << reply.at("warnings").dump();
  for (const Json& w : reply.at("warnings")) {
    EXPECT_NE(w.get<std::string>().find("is not a finite number; 0.0 is used instead."), std::string::npos) << w;
  }
  EXPECT_NE(reply.at("warnings")[0].get<std::string>().find("'a.wav'"), std::string::npos) << reply.at("warnings")[0];
}

TEST_F(PackageLoadRoute, EdgesOfThePathAndTheArchive) {
  // A real link member, made the way users make them.
  fs::create_directories(root_ / "z" / "samples");
  std::ofstream(root_ / "z" / "project.json") << "{}";
  // With --symlinks, zip stores the link itself instead of the content of its target.
  fs::create_symlink("/etc/passwd", root_ / "z" / "samples" / "link.wav");
  const fs::path linked = pk_ / "linked.qmp";
  ASSERT_EQ(
      run("cd " + quote(root_ / "z") + " && zip -q --symlinks -r " + quote(linked) + " project.json samples").first, 0);

  // Opening a FIFO for reading normally blocks until a writer comes. None does here, so the
  // expected 400 also shows that the route answers without waiting.
  const fs::path fifo = pk_ / "pipe.qmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(pk_ / "text.qmp") << "not a zip";
  // A project.json in a subfolder does not count as the project document.
  const fs::path no_doc = make_zip({{"members", {{{"name", "sub/project.json"}, {"data", "{}"}}}}}, "nodoc.qmp");
  // 50,000 members pass the count, and Python's zipfile counts them alike.
  const fs::path many =
      make_zip({{"members", {{{"name", "project.json"}, {"data", "{}"}}}}, {"filler_dirs", 49999}}, "many.qmp");
  auto [count_status, count_out] = run(
      "/usr/bin/python3 -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))' " + quote(many));
  EXPECT_EQ(count_out, "50000\n");
  // The backend's own reader has to agree with Python on the number.
  EXPECT_EQ(list_package_members(many).size(), 50000u);

  struct Case {
    std::string label;
    std::string path;
    int status;
    std::string detail;
  };
  // A path with nothing behind it answers 404; one that exists but cannot be used as a package
  // answers 400. Details are compared whole, paths included.
  const std::vector<Case> cases{
      {"empty", "", 404, "Package file not found."},
      {"nothing there", (pk_ / "none.qmp").string(), 404, "Package file not found."},
      {"folder", pk_.string(), 400, pk_.string() + " is a folder, not a regular file."},
      {"FIFO", fifo.string(), 400, fifo.string() + " is a named pipe, not a regular file."},
      {"no document", no_doc.string(), 400, "Not a valid project package (missing project.json)."},
      {"link", linked.string(), 400, "This project package cannot be opened: it contains a symbolic link."},
  };
  for (const Case& c : cases) {
    auto [status, reply] = load(c.path);
    EXPECT_EQ(status, c.status) << c.label << ": " << reply.dump();
    EXPECT_EQ(reply.value("detail", std::string()), c.detail) << c.label;
  }
  auto [text_status, text_reply] = load(pk_ / "text.qmp");
  EXPECT_EQ(text_status, 400);
  EXPECT_EQ(text_reply.value("detail", std::string()),
            "This project package cannot be opened: it is not a zip archive.");
  EXPECT_FALSE(fs::exists(extraction_folder(pk_ / "text.qmp")));
  EXPECT_FALSE(fs::exists(extraction_folder(linked)));

  auto [many_status, many_reply] = load(many);
  EXPECT_EQ(many_status, 200) << many_reply.dump();
  EXPECT_EQ(many_reply.at("project_name"), "many");
  // Folders are numbered from 0, so 49998 is the last of 49,999. It exists although no file lies
  // in it.
  EXPECT_TRUE(fs::is_directory(extraction_folder(many) / "filler" / "49998"));
}

TEST_F(PackageLoadRoute, BackendKilledDuringLoadsLeavesNothingTheNextLoadDoesNotMend) {
  Json members =
      Json::array({{{"name", "project.json"},
                    {"data", Json{{"regions", Json::array({Json{{"package_sample", "samples/t0.wav"}}})}}.dump()}}});
  // 40 members of 2 MiB make 80 MiB of random data, which does not compress, so unpacking lasts
  // long enough for a kill to land in the middle.
  for (int i = 0; i < 40; ++i)
    members.push_back({{"name", "samples/t" + std::to_string(i) + ".wav"}, {"random", 2 << 20}});
  const fs::path package = make_zip({{"members", members}}, "big.qmp");
  const fs::path folder = extraction_folder(package);
  // The fixed seed repeats the same delays from run to run with the same standard library.
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    // The port is copied when the thread is made, because backend_ is reset while the client is
    // still running.
    std::thread client([&, port = backend_->port()] {
      // An exception that left the thread function would end the whole test program.
      try {
        (void)http_request(port, "POST", "/api/project/load-package",
                           {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                           Json{{"package_path", package.string()}}.dump());
      } catch (const std::exception&) {
        // The backend died under the request: that is the point.
      }
    });
    // Delays from 0 to 900 ms spread the kills over different stages of a load.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 900)(rng)));
    // The kill has to come before the join: it cuts the connection the client may be waiting on.
    backend_.reset();  // SIGKILL
    client.join();
    // Every file that carries a member's name is that member, whole.
    if (fs::exists(folder)) {
      const PackageReader reader(package);
      // Each regular file in the folder is compared, so a half-written one under its final name
      // fails. A folder that lacks members is fine at this point.
      for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        const std::string name = fs::relative(e.path(), folder).string();
        EXPECT_EQ(slurp(e.path()), reader.read_member(name, 1 << 30).value()) << round << ": " << name;
      }
    }
    // The new process gets the same data folder, so it meets whatever the killed one left. It
    // listens on a new free port, which is why the next round asks for the port again.
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()}},
        free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  auto [status, reply] = load(package);
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply.at("missing_samples"), Json::array());
  const PackageReader reader(package);
  // This goes from the package to the folder, the other way round from the loop above, so members
  // that were never unpacked are found too. project.json is among them.
  for (const auto& m : reader.members())
    EXPECT_EQ(slurp(folder / m.name), reader.read_member(m.name, 1 << 30).value()) << m.name;
  // The staging of killed loads is gone once a load has run.
  std::vector<std::string> store;
  // Just one entry may remain after six kills: the finished extraction folder.
  for (const auto& e : fs::directory_iterator(qmp_store())) store.push_back(e.path().filename().string());
  EXPECT_EQ(store, std::vector<std::string>{folder.filename().string()});
}

}  // namespace
}  // namespace qm::api
