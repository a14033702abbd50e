// Saving project packages in process: the archive's form, the document
// rules, sample embedding and naming, the backup, failures at every step,
// the rack and instrument hooks, and what killed saves leave behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <thread>

#include "../../app/storage/storage_support.hpp"
#include "api/export/frame/export_steps.hpp"
#include "api/project/package_save.hpp"
#include "api/project/project_package.hpp"
#include "http/http_core.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::write_bytes;

// Directory iteration gives entries in no fixed order, so the names are sorted to let tests
// compare whole lists. Hidden names are included, which is how a leftover staged file shows up. A
// folder that does not exist throws.
std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Names stay in archive order, unsorted, so a comparison also checks the order in which the save
// wrote its members.
std::vector<std::string> member_names(const fs::path& package) {
  std::vector<std::string> out;
  for (const auto& m : list_package_members(package)) out.push_back(m.name);
  return out;
}

// A package without the document makes value() throw, so a test fails there instead of going on
// with an empty document.
Json package_document(const fs::path& package) {
  PackageReader reader(package);
  return parse_json(reader.read_member("project.json", 1 << 30).value());
}

// The temporary reader lives until the end of the full expression, and the text is returned by
// value, so nothing refers to the closed archive.
std::string package_member(const fs::path& package, const std::string& name) {
  return PackageReader(package).read_member(name, 1 << 30).value();
}

// Stands in for the hosted effects rack. It either hands back the JSON it was given or throws, so
// both outcomes of reading a rack during a save can be produced on demand.
class RackStandIn : public ExportFxRack {
 public:
  explicit RackStandIn(Json persisted) : persisted_(std::move(persisted)) {}
  // A tag type that selects the throwing constructor, so it cannot be confused with the one taking
  // JSON.
  struct Failing {};
  // A rack whose persisted form cannot be read.
  explicit RackStandIn(Failing) : fails_(true) {}
  std::optional<Json> to_persist() const override {
    if (fails_) throw RuntimeError("rack unavailable");
    return persisted_;
  }

 private:
  // Stays empty in the failing form, where to_persist throws before reaching it.
  std::optional<Json> persisted_{};
  bool fails_ = false;
};

// Each test gets its own sandbox with three folders: allowed_ is a registered root for samples,
// outside_ exists but is not registered, and out_ is only named, so a save without a package path
// has to make it. The rack and the instrument capture are process-wide settings and are cleared on
// both sides of each test.
class PackageSave : public ::testing::Test {
 protected:
  void SetUp() override {
    allowed_ = sandbox_.work() / "allowed";
    outside_ = sandbox_.work() / "outside";
    out_ = sandbox_.work() / "out";
    fs::create_directories(allowed_);
    fs::create_directories(outside_);
    // Only allowed_ is registered. Tests rely on outside_ staying unregistered to see samples
    // refused.
    sandbox_.roots().register_root(allowed_.string());
    set_fx_rack(nullptr);
    set_instrument_state_capture(nullptr);
  }
  // Clearing again here matters because a test may install a capture that refers to its own local
  // variables, which are gone once the body returns.
  void TearDown() override {
    set_fx_rack(nullptr);
    set_instrument_state_capture(nullptr);
  }

  // Puts a file with the given bytes below the allowed root and returns its full path, ready for a
  // region's absolute_path.
  fs::path sample(const std::string& relative, const std::string& bytes) {
    const fs::path p = allowed_ / relative;
    write_bytes(p, bytes);
    return p;
  }

  // With no package path the save derives the file from the name and folder, giving out_/Song.qmp.
  // Embedding and overwriting keep the request's defaults, and tests that need other values set
  // them on the result.
  PackageSaveRequest request(Json project, std::optional<std::string> package_path = std::nullopt) {
    PackageSaveRequest r;
    r.project_name = "Song";
    r.output_dir = out_.string();
    r.package_path = std::move(package_path);
    r.project = std::move(project);
    return r;
  }

  static Json regions_of(std::initializer_list<Json> items) { return Json{{"regions", Json(items)}}; }
  // The lokey member has nothing to do with packaging. It is there so that comparisons of whole
  // regions notice when a save drops or reorders members it does not own.
  static Json region_at(const fs::path& p) { return Json{{"absolute_path", p.string()}, {"lokey", 60}}; }

  test::StorageSandbox sandbox_;
  fs::path allowed_, outside_, out_;
};

// Follows one save with two samples through everything it produces: reply, log line, member list,
// member attributes and times, document text, key order, file mode and folder contents.
TEST_F(PackageSave, ArchiveFormDocumentAndReply) {
  const fs::path kick = sample("drums/kick.wav", std::string(70000, 'k'));
  const fs::path pad = sample("pads/Pad é.aif", "pad bytes");
  // A source time before the zip epoch is moved to its first day.
  struct utimbuf old_time {
    // Access time, then modification time: one day after the start of 1970, which is before 1980
    // in every time zone.
    86400, 86400
  };
  ASSERT_EQ(::utime(kick.c_str(), &old_time), 0);

  // The project deliberately carries values the save has to replace: an old format, a wrong sample
  // name in the first region and a stale package_sample in the second. Replacing must happen in
  // place, as the key order is checked further down.
  Json project = Json::object();
  project["title"] = "Caf\u00e9";
  project["format"] = "old";
  project["regions"] = Json::array({Json{{"sample", "x"}, {"absolute_path", kick.string()}},
                                    Json{{"absolute_path", pad.string()}, {"package_sample", "stale"}}});
  // Standard JSON has no NaN, and the JSON library by itself would print null. The checks below
  // expect the bare word NaN in the text and a parser that takes it back.
  project["ratio"] = std::numeric_limits<double>::quiet_NaN();
  testing::internal::CaptureStdout();
  const Json reply = save_project_package(request(project));
  const std::string log = testing::internal::GetCapturedStdout();

  const fs::path package = out_ / "Song.qmp";
  // Comparing the dumped text checks the order of the reply's keys as well as their values. The
  // revision is computed again from the file on disk, so the reply must describe the package as it
  // was finally put in place.
  EXPECT_EQ(reply.dump(), Json({{"status", "success"},
                                {"package_path", package.string()},
                                {"embedded_samples", 2},
                                {"left_out_samples", Json::array()},
                                {"warnings", Json::array()},
                                {"package_revision", package_revision_on_disk(package.string())}})
                              .dump());
  EXPECT_EQ(reply["package_revision"].get<std::string>().size(), 32u);
  EXPECT_NE(log.find("[QUILLMERE PACKAGE] saved " + package.string() + " (2 samples embedded)\n"), std::string::npos)
      << log;
  // Samples come first in region order, then the two placeholder members, and the document last.
  // Names outside ASCII are stored as UTF-8.
  EXPECT_EQ(member_names(package), (std::vector<std::string>{"samples/kick.wav", "samples/Pad \u00e9.aif",
                                                             "processed/.keep", "assets/.keep", "project.json"}));
  for (const auto& m : list_package_members(package)) {
    // The host system field decides how the external attributes are read. With Unix as the host,
    // the upper 16 bits hold the file mode, which is why the next check shifts by 16 before
    // testing for a regular file.
    EXPECT_EQ(m.opsys, ZIP_OPSYS_UNIX) << m.name;
    EXPECT_TRUE(S_ISREG(m.external_attributes >> 16)) << m.name;
    EXPECT_FALSE(m.is_dir);
  }
  EXPECT_EQ(package_member(package, "samples/kick.wav"), read_bytes(kick));
  EXPECT_EQ(package_member(package, "samples/Pad \u00e9.aif"), "pad bytes");
  EXPECT_EQ(package_member(package, "processed/.keep"), "");

  // Member times: the source's (clamped into the zip range) and the save's.
  {
    PackageReader reader(package);
    zip_stat_t st;
    ASSERT_EQ(zip_stat(reader.archive(), "samples/kick.wav", 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    // Every time below the lower bound clamps to the same value, so clamping 0 gives the time
    // expected for a source dated one day later.
    EXPECT_EQ(st.mtime, clamp_zip_time(0));
    // Zip times carry no time zone and are read as local time, so the year has to be taken from
    // local time too. In UTC the first day of 1980 could still fall in 1979.
    std::tm lowest = *std::localtime(&st.mtime);
    EXPECT_EQ(lowest.tm_year + 1900, 1980);
    ASSERT_EQ(zip_stat(reader.archive(), "project.json", 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    // The tolerance covers the two-second steps of zip times and the time the save itself takes.
    EXPECT_LE(std::abs(std::difftime(st.mtime, std::time(nullptr))), 60.0);
  }

  const std::string text = package_member(package, "project.json");
  // Inside the document text, characters outside ASCII are written as escapes, unlike the member
  // names, which hold the raw UTF-8 bytes.
  EXPECT_NE(text.find("\"title\": \"Caf\\u00e9\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"ratio\": NaN"), std::string::npos);
  // An opening brace, a line break and two spaces: the document is indented by two.
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  const Json doc = parse_json(text);
  // Existing members keep their place, new ones follow in the fixed order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "format", "regions", "ratio", "project_name", "format_version",
                                            "app_version", "sample_members"}));
  // The map goes from each source path to the member holding its bytes, so a sample can be found
  // from either side: here, or through package_sample in the region.
  EXPECT_EQ(doc["sample_members"],
            (Json{{kick.string(), "samples/kick.wav"}, {pad.string(), "samples/Pad \u00e9.aif"}}));
  EXPECT_EQ(doc["format"], "quillmere");
  EXPECT_EQ(doc["format_version"], 1);
  EXPECT_TRUE(doc["app_version"].is_string());
  EXPECT_EQ(doc["project_name"], "Song");
  // The first region had no package_sample, so it is appended after the existing members, while
  // sample is overwritten where it stood, from x to kick.wav.
  EXPECT_EQ(
      doc["regions"][0].dump(),
      Json({{"sample", "kick.wav"}, {"absolute_path", kick.string()}, {"package_sample", "samples/kick.wav"}}).dump());
  EXPECT_EQ(doc["regions"][1]["package_sample"], "samples/Pad \u00e9.aif");
  EXPECT_EQ(doc["regions"][1]["sample"], "Pad \u00e9.aif");

  struct stat st {};
  ASSERT_EQ(::stat(package.c_str(), &st), 0);
  // The mask keeps the permission and special bits only. The package must be readable and writable
  // by its owner and by nobody else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A first save has no previous package to back up, so the package stands alone, with no .bak and
  // no staged file.
  EXPECT_EQ(folder_entries(out_), std::vector<std::string>{"Song.qmp"});
}

// Saves one project whose regions cover the naming rules and the reasons for leaving a sample out,
// then compares each saved region with what its row expects.
TEST_F(PackageSave, SampleNamesSharingAndWhatIsNotEmbedded) {
  const fs::path a = sample("a/kick.wav", "A");
  const fs::path b = sample("b/kick_2.wav", "B");
  const fs::path c = sample("c/kick.wav", "C");
  const fs::path upper = sample("d/Kick.wav", "D");
  const fs::path ncw = sample("e/lib.ncw", "N");
  const fs::path text = sample("f/notes.txt", "T");
  const fs::path hidden = sample("g/.wav", "H");
  write_bytes(outside_ / "far.wav", "F");
  // The link lies inside the allowed root but its target does not. A check of the path text alone
  // would let it through, so this case needs the link resolved.
  fs::create_symlink(outside_ / "far.wav", allowed_ / "link-out.wav");
  // Opening a FIFO for reading normally waits for a writer. With none here, a save that opened it
  // like a plain file would hang instead of failing an expectation.
  ASSERT_EQ(::mkfifo((allowed_ / "pipe.wav").c_str(), 0600), 0);

  struct Case {
    Json region;
    std::optional<std::string> member;  // nullopt: left exactly as received
  };
  // Row order matters, because names are given out in turn. The second kick.wav finds _2 taken by
  // a real kick_2.wav and becomes kick_3.wav. Kick.wav then clashes with kick.wav when case is
  // ignored, _2 and _3 are taken, and it becomes Kick_4.wav, keeping its own capital.
  const std::vector<Case> cases = {
      {region_at(a), "kick.wav"},
      {region_at(b), "kick_2.wav"},
      {region_at(c), "kick_3.wav"},
      {region_at(a), "kick.wav"},        // the same text shares one member
      {region_at(upper), "Kick_4.wav"},  // letter case does not make a name free
      {region_at(ncw), "lib.ncw"},
      {region_at(text), std::nullopt},
      {region_at(hidden), std::nullopt},  // a leading dot is no extension
      {region_at(allowed_ / "missing.wav"), std::nullopt},
      {Json{{"lokey", 1}}, std::nullopt},
      {Json{{"absolute_path", 7}}, std::nullopt},
      {Json{{"absolute_path", ""}, {"package_sample", "kept"}}, std::nullopt},
      {region_at(outside_ / "far.wav"), std::nullopt},
      {region_at(allowed_ / "link-out.wav"), std::nullopt},
      {region_at(allowed_ / "pipe.wav"), std::nullopt},
  };
  Json regions = Json::array();
  for (const auto& c : cases) regions.push_back(c.region);
  testing::internal::CaptureStdout();
  const Json reply = save_project_package(request(Json{{"regions", regions}}));
  const std::string log = testing::internal::GetCapturedStdout();
  // Six regions get a member but two of them name the same file, so the count is of distinct
  // samples: a, b, c, upper and ncw.
  EXPECT_EQ(reply["embedded_samples"], 5);

  const fs::path package = out_ / "Song.qmp";
  const Json saved = package_document(package)["regions"];
  ASSERT_EQ(saved.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].region.dump());
    if (cases[i].member) {
      EXPECT_EQ(saved[i]["sample"], *cases[i].member);
      EXPECT_EQ(saved[i]["package_sample"], "samples/" + *cases[i].member);
      // The original path survives embedding. The member name is added beside it and does not
      // replace it.
      EXPECT_EQ(saved[i]["absolute_path"], cases[i].region["absolute_path"]);
    } else {
      // Comparing dumped text means that not even the key order may change. The row with an empty
      // path shows that its old package_sample value is kept rather than cleared.
      EXPECT_EQ(saved[i].dump(), cases[i].region.dump());
    }
  }
  EXPECT_EQ(package_member(package, "samples/kick_3.wav"), "C");
  EXPECT_EQ(package_member(package, "samples/Kick_4.wav"), "D");
  // Five samples plus the two placeholders and the document.
  EXPECT_EQ(member_names(package).size(), 8u);
  EXPECT_NE(log.find("[QUILLMERE PACKAGE] not embedded: " + (outside_ / "far.wav").string() +
                     " (outside the allowed folders)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("not embedded: " + (allowed_ / "link-out.wav").string() + " (outside the allowed folders)"),
            std::string::npos);
  EXPECT_NE(log.find("not embedded: " + (allowed_ / "pipe.wav").string() + " (not a regular file)"), std::string::npos);
}

// Checks how the file name, the extension and the name inside the document are derived, since
// these can differ from one another.
TEST_F(PackageSave, ProjectNamesAndPackagePaths) {
  struct Case {
    std::string project_name;
    Json project;
    std::optional<std::string> package_path;
    std::string expected_path;  // relative to out_
    std::string expected_document_name;
  };
  // A blank name falls back to Quillmere_Project, and surrounding spaces are trimmed for the file
  // name. A project_name already in the project wins inside the document even when empty, as the
  // Mine row shows. The extension match is case-sensitive: Song.QMP gets a second extension, while
  // Song.quillmere is accepted as it is.
  const std::vector<Case> cases = {
      {"   ", Json::object(), std::nullopt, "Quillmere_Project.qmp", "Quillmere_Project"},
      {"", Json::object(), std::nullopt, "Quillmere_Project.qmp", "Quillmere_Project"},
      {"  Mine ", Json{{"project_name", ""}}, std::nullopt, "Mine.qmp", ""},
      {"X", Json::object(), (out_ / "Song").string(), "Song.qmp", "X"},
      {"X", Json::object(), (out_ / "Song.zip").string(), "Song.zip.qmp", "X"},
      {"X", Json::object(), (out_ / "Song.QMP").string(), "Song.QMP.qmp", "X"},
      {"X", Json::object(), (out_ / "Song.quillmere").string(), "Song.quillmere", "X"},
      {"X", Json::object(), (out_ / "deeper" / "Song.qmp").string(), "deeper/Song.qmp", "X"},
  };
  // A folder named through a package path must exist beforehand, because the save refuses a
  // missing one instead of making it.
  fs::create_directories(out_ / "deeper");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project_name + " " + c.package_path.value_or("-"));
    PackageSaveRequest r = request(c.project, c.package_path);
    r.project_name = c.project_name;
    testing::internal::CaptureStdout();
    const Json reply = save_project_package(r);
    testing::internal::GetCapturedStdout();
    // With no package path the workspace is the output folder itself.
    EXPECT_EQ(reply["package_path"], (out_ / c.expected_path).string());
    EXPECT_EQ(package_document(out_ / c.expected_path)["project_name"], c.expected_document_name);
  }
  // The package's folder is an allowed root once a package is in place there.
  EXPECT_TRUE(sandbox_.roots().inside(fs::canonical(out_ / "deeper").string()));
}

// Embedding can be switched off by false or by null, and either way the regions go into the
// document unchanged.
TEST_F(PackageSave, WithoutEmbeddingOnlyTheFixedMembers) {
  const fs::path kick = sample("kick.wav", "K");
  for (const Json& setting : {Json(false), Json(nullptr)}) {
    // The request is read from JSON here, since how a null setting is understood is decided in
    // that reading.
    PackageSaveRequest r = PackageSaveRequest::from_json(Json{{"project_name", "Song"},
                                                              {"output_dir", out_.string()},
                                                              {"embed_samples", setting},
                                                              {"project", regions_of({region_at(kick)})}});
    testing::internal::CaptureStdout();
    EXPECT_EQ(save_project_package(r)["embedded_samples"], 0);
    testing::internal::GetCapturedStdout();
    // The placeholders are written even without samples, so a package has the same fixed members
    // in either mode.
    EXPECT_EQ(member_names(out_ / "Song.qmp"),
              (std::vector<std::string>{"processed/.keep", "assets/.keep", "project.json"}));
    EXPECT_EQ(package_document(out_ / "Song.qmp")["regions"][0].dump(), region_at(kick).dump());
  }
  // Embedding on with regions absent or empty: the same three members.
  for (const Json& project : {Json::object(), Json{{"regions", Json::array()}}, Json{{"regions", nullptr}}}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(save_project_package(request(project))["embedded_samples"], 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(member_names(out_ / "Song.qmp").size(), 3u);
  }
}

// Walks one path through a series of contents: version 1, version 2, a non-zip file, version 3, a
// zip with an unusable document, version 4. The backup becomes version 1 at the second save and
// must stay so, as later saves find nothing worth keeping.
TEST_F(PackageSave, BackupKeepsThePreviousReadablePackageOnly) {
  const fs::path package = out_ / "Song.qmp";
  const fs::path backup = out_ / "Song.qmp.bak";
  // The capture stays open across the saves below, because the test framework allows only one
  // capture of standard output at a time.
  testing::internal::CaptureStdout();
  save_project_package(request(Json{{"v", 1}}));
  EXPECT_FALSE(fs::exists(backup));
  const std::string first = read_bytes(package);
  save_project_package(request(Json{{"v", 2}}));
  // Equal bytes show that the backup is the earlier package itself, not one built again from its
  // contents.
  EXPECT_EQ(read_bytes(backup), first);
  EXPECT_EQ(package_document(package)["v"], 2);
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A foreign file at the path is replaced; the older backup stays. It was
  // written by another program, so the save says to overwrite.
  const auto overwriting = [&](Json project) {
    // Starts from the usual request and sets only the overwrite flag, which the plain saves above
    // did not need for replacing their own package.
    PackageSaveRequest r = request(std::move(project));
    r.overwrite = true;
    return r;
  };
  write_bytes(package, "not a zip");
  save_project_package(overwriting(Json{{"v", 3}}));
  EXPECT_EQ(read_bytes(backup), first);
  EXPECT_EQ(package_document(package)["v"], 3);

  // A zip without a readable document is no previous save either.
  fs::remove(package);
  {
    // Builds a genuine zip whose document is an array. It opens as an archive, so only a look at
    // the document's type can tell that it is no earlier save. The writer is closed before its
    // descriptor, since finishing the archive still writes to it.
    const int fd = create_exclusive(package, 0600);
    PackageWriter writer(fd);
    writer.add_bytes("project.json", "[1, 2]", std::time(nullptr));
    writer.close();
    ::close(fd);
  }
  save_project_package(overwriting(Json{{"v", 4}}));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_bytes(backup), first);
  // Two replacements and two rejected backups later, no staged file remains.
  EXPECT_EQ(folder_entries(out_), (std::vector<std::string>{"Song.qmp", "Song.qmp.bak"}));
}

// A failure on a staged file (here a full disk while it is flushed) is
// said of the package the user named, not of the hidden staged name.
TEST_F(PackageSave, FailuresOfStagedFilesSpeakOfThePackage) {
  const fs::path package = out_ / "Song.qmp";
  PackageSaveHooks hooks;
  // Runs once the staged package has been validated and throws the error a full disk would give,
  // naming the hidden .tmp file. Were no such file present, nothing would be thrown and the empty
  // text would fail the comparison below.
  hooks.after_step = [&](PackageSaveStep step) {
    if (step != PackageSaveStep::Validation) return;
    for (const auto& e : fs::directory_iterator(out_))
      if (e.path().extension() == ".tmp") throw_os_error(ENOSPC, e.path().string());
  };
  std::string text;
  try {
    save_project_package(request(Json::object()), hooks);
  } catch (const OSError& e) {
    text = e.what();
  }
  // The wording is rebuilt around the package's own path, keeping only the system's reason from
  // the original error.
  EXPECT_EQ(text, "Cannot save the package " + package.string() + ": No space left on device");
  EXPECT_EQ(folder_entries(out_), std::vector<std::string>{}) << "and the staged file is gone";
}

// A project whose package its open would refuse is refused by the save,
// with a 413 giving the open's reason; the package saved before stays as
// it was, and no staged file is left beside it.
TEST_F(PackageSave, AProjectItsOpenWouldRefuseIsRefusedWithTheOpensReason) {
  // Millions of zeros pack past the open's ratio; megabytes of noise pass
  // the ratio but make a document larger than a package may hold.
  Json zeros = Json::array();
  // With two-space indentation each zero takes a line of 7 bytes: a line break, four spaces, the
  // digit and a comma. Six million make about 42 MB, which is under the document limit, so the
  // packing ratio is what refuses this case.
  zeros.get_ref<Json::array_t&>().assign(6'000'000, Json(0));
  Json noise = Json::array();
  // A fixed start makes the noise the same on every run. It must not be zero, because the shifts
  // and exclusive-ors below would then yield zero for ever.
  std::uint64_t x = 88172645463325252ULL;
  // Seventy strings of 1 MiB are 73,400,320 bytes, more than 64 MB whether counted in powers of
  // ten or of two.
  for (int i = 0; i < 70; ++i) {
    std::string text(std::size_t{1} << 20, ' ');
    for (char& c : text) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // The low four bits pick one of 16 digits. Each byte thus carries four random bits, so it
      // packs to roughly half and stays far from the ratio limit. The digits need no escaping, so
      // the text does not grow in the document.
      c = "0123456789abcdef"[x & 15];
    }
    noise.push_back(std::move(text));
  }
  struct Case {
    const char* what;
    Json extra;
    const char* reason;
  };
  const Case cases[] = {
      {"zeros", std::move(zeros), "a file in it unpacks to more than 200 times its packed size"},
      {"noise", std::move(noise), "its project document is larger than 64 MB"},
  };
  const fs::path package = out_ / "Song.qmp";
  testing::internal::CaptureStdout();
  save_project_package(request(Json{{"v", 1}}));
  testing::internal::GetCapturedStdout();
  const std::string before = read_bytes(package);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both start at values no refusal can give, so a save that wrongly succeeds fails the checks
    // after the catch.
    int status = 0;
    std::string text;
    testing::internal::CaptureStdout();
    try {
      save_project_package(request(Json{{"regions", Json::array()}, {"extra", c.extra}}));
    } catch (const http::HttpError& e) {
      status = e.status();
      text = e.what();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 413);
    EXPECT_EQ(text, "Cannot save the package " + package.string() + ": it could not be opened again, as " + c.reason +
                        "; the previous save was kept untouched.");
    // Comparing inside EXPECT_TRUE keeps a failure report to the message instead of printing two
    // binary archives.
    EXPECT_TRUE(read_bytes(package) == before) << "the package saved before was changed";
    for (const auto& e : fs::directory_iterator(out_))
      EXPECT_FALSE(e.path().extension() == ".tmp") << e.path() << " was left behind";
  }
}

TEST_F(PackageSave, MissingPackageFolderIsNamedAndNotMade) {
  // The user's package path names a folder that is not there: the answer
  // names that folder (not a staged file in it) and makes nothing.
  const fs::path missing = sandbox_.work() / "nowhere" / "deeper";
  int status = 0;
  std::string text;
  try {
    // The package path takes precedence over the output folder here, so the folder that has to
    // exist is the one holding Song.qmp.
    save_project_package(request(Json::object(), (missing / "Song.qmp").string()));
  } catch (const http::HttpError& e) {
    status = e.status();
    text = e.what();
  }
  EXPECT_EQ(status, 400);
  EXPECT_EQ(text, "Cannot save the package " + (missing / "Song.qmp").string() + ": the folder " + missing.string() +
                      " does not exist. Choose an existing folder, or create it first.");
  // Looks at the upper of the two missing folders, so creating just part of the path would be
  // noticed too.
  EXPECT_FALSE(fs::exists(sandbox_.work() / "nowhere"));
}

TEST_F(PackageSave, FullDiskIsAnsweredInsufficientStorageOtherFailuresAsBefore) {
  // A save that runs out of room on its staged file: 507, with the
  // package's own text as the reason.
  PackageSaveHooks hooks;
  // Fails the save on its staged file after validation, so the error passes through the save's own
  // rewording before it is turned into an HTTP answer.
  hooks.after_step = [&](PackageSaveStep step) {
    if (step != PackageSaveStep::Validation) return;
    for (const auto& e : fs::directory_iterator(out_))
      if (e.path().extension() == ".tmp") throw_os_error(ENOSPC, e.path().string());
  };
  // Stays empty if the save does not throw. The assertion below stops the test before an empty
  // value is read.
  std::optional<http::HttpError> answer;
  try {
    save_project_package(request(Json::object()), hooks);
  } catch (const std::exception& e) {
    answer = package_save_failure(e);
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status(), 507);
  EXPECT_EQ(std::string(answer->what()),
            "Cannot save the package " + (out_ / "Song.qmp").string() + ": No space left on device");

  // The status follows the error code, not the text: quota and no space give 507, even when the
  // latter arrives as a filesystem_error, a path that runs through a file gives 400, and too many
  // open files or an error without a code gives 500.
  const struct {
    std::function<void()> fail;
    int status;
  } cases[] = {
      {[] { throw OSError("/x/Song.qmp: Disk quota exceeded", EDQUOT); }, 507},
      {[] { throw fs::filesystem_error("copy", "/x/a.wav", std::make_error_code(std::errc::no_space_on_device)); },
       507},
      {[] { throw OSError("/x/Song.qmp: Too many open files", EMFILE); }, 500},
      {[] { throw OSError("/x/file/Song.qmp: Not a directory", ENOTDIR); }, 400},
      {[] { throw RuntimeError("rack unavailable"); }, 500},
  };
  for (const auto& c : cases) {
    // Each error is really thrown and caught through its base class, so the mapping has to
    // recognise the actual type behind the reference.
    try {
      c.fail();
    } catch (const std::exception& e) {
      const http::HttpError mapped = package_save_failure(e);
      EXPECT_EQ(mapped.status(), c.status) << e.what();
      // Mapping chooses a status only. The reason reaches the user word for word.
      EXPECT_EQ(std::string(mapped.what()), std::string(e.what()));
    }
  }
}

// Two saves come first, so that there is both a package and a backup that a failed save could
// damage.
TEST_F(PackageSave, BadRegionsFailWithoutTouchingThePreviousSave) {
  const fs::path kick = sample("kick.wav", "K");
  testing::internal::CaptureStdout();
  save_project_package(request(Json{{"v", 1}}));
  save_project_package(request(Json{{"v", 2}}));
  const std::string package_before = read_bytes(out_ / "Song.qmp");
  const std::string backup_before = read_bytes(out_ / "Song.qmp.bak");
  // The first value puts the bad item after a good sample, so the failure comes when part of the
  // list is already valid. The others are a text item, a text in place of the list, and an object
  // in place of the list.
  for (const Json& regions :
       {Json::array({region_at(kick), 5}), Json::array({"text"}), Json("abc"), Json{{"a", region_at(kick)}}}) {
    SCOPED_TRACE(regions.dump());
    EXPECT_THROW(save_project_package(request(Json{{"regions", regions}})), TypeError);
    EXPECT_EQ(read_bytes(out_ / "Song.qmp"), package_before);
    EXPECT_EQ(read_bytes(out_ / "Song.qmp.bak"), backup_before);
    EXPECT_EQ(folder_entries(out_), (std::vector<std::string>{"Song.qmp", "Song.qmp.bak"}));
  }
  // The same regions save when embedding is off: nothing examines them.
  PackageSaveRequest r = request(Json{{"regions", Json::array({5})}});
  r.embed_samples = false;
  EXPECT_NO_THROW(save_project_package(r));
  testing::internal::GetCapturedStdout();
}

// Stops a third save after each of its steps in turn and checks which version the package and the
// backup hold. The step order is staged write, validation, flush, backup copy, backup rename,
// package rename, folder flush.
TEST_F(PackageSave, FailureAfterEachStepLeavesOnlyTheNamedFiles) {
  const fs::path package = out_ / "Song.qmp";
  const fs::path backup = out_ / "Song.qmp.bak";
  // Two renames mark the turning points. After the backup rename both files hold version 2. After
  // the package rename the package holds version 3 and the backup version 2. A failure later than
  // a rename does not undo it.
  struct Case {
    PackageSaveStep step;
    int package_version;  // the version the package holds afterwards
    int backup_version;   // the version the backup holds afterwards
  };
  // Before each case: the package holds version 2, the backup version 1.
  const std::vector<Case> cases = {
      {PackageSaveStep::StagedWrite, 2, 1}, {PackageSaveStep::Validation, 2, 1},   {PackageSaveStep::Flush, 2, 1},
      {PackageSaveStep::BackupCopy, 2, 1},  {PackageSaveStep::BackupRename, 2, 2}, {PackageSaveStep::Rename, 3, 2},
      {PackageSaveStep::FolderFlush, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    // The previous case may have left version 3 in place, so each one starts again from an empty
    // folder and builds versions 1 and 2 itself.
    fs::remove_all(out_);
    testing::internal::CaptureStdout();
    save_project_package(request(Json{{"v", 1}}));
    save_project_package(request(Json{{"v", 2}}));
    PackageSaveHooks hooks;
    // Earlier steps pass untouched, so everything up to and including the chosen step has really
    // been done when the error is thrown.
    hooks.after_step = [&](PackageSaveStep step) {
      if (step == c.step) throw OSError("[Errno 28] No space left on device", 28);
    };
    try {
      save_project_package(request(Json{{"v", 3}}), hooks);
      ADD_FAILURE() << "the injected failure did not stop the save";
    } catch (const OSError& e) {
      // This error does not name a staged file, and its text comes out unchanged, unlike one that
      // does.
      EXPECT_EQ(std::string(e.what()), "[Errno 28] No space left on device");
    }
    const std::string log = testing::internal::GetCapturedStdout();
    // Counts the success lines in the log. Only the two preparing saves may have printed one, so
    // even a failure in the very last step must come before the third line is written.
    std::size_t saved_lines = 0;
    for (std::size_t at = log.find("] saved "); at != std::string::npos; at = log.find("] saved ", at + 1))
      ++saved_lines;
    EXPECT_EQ(saved_lines, 2u) << log;
    EXPECT_EQ(package_document(package)["v"], c.package_version);
    EXPECT_EQ(package_document(backup)["v"], c.backup_version);
    EXPECT_EQ(folder_entries(out_), (std::vector<std::string>{"Song.qmp", "Song.qmp.bak"}));
  }
}

TEST_F(PackageSave, ValidationFailureAnswersTheFixedText) {
  testing::internal::CaptureStdout();
  save_project_package(request(Json{{"v", 1}}));
  const std::string before = read_bytes(out_ / "Song.qmp");
  PackageSaveHooks hooks;
  // The damage is done between writing and validating, the one moment at which validation can
  // still catch it before anything in place is touched.
  hooks.after_step = [&](PackageSaveStep step) {
    if (step != PackageSaveStep::StagedWrite) return;
    // Damage the staged package the way a failing disk would.
    for (const auto& name : folder_entries(out_)) {
      // Searching backwards from position 0 is a test for a prefix. The leading dot separates the
      // staged file from Song.qmp itself.
      if (name.rfind(".Song.qmp.", 0) == 0) {
        const std::string path = (out_ / name).string();
        // Truncating the existing file keeps the same inode, so the damage is seen through the
        // path and through any descriptor already open on it. A replacement file would not have
        // that effect.
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        // These four bytes are the signature that begins a zip member. The file starts like an
        // archive but has no directory of members, so it cannot be opened as one.
        ASSERT_EQ(::write(fd, "PK\x03\x04", 4), 4);
        ::close(fd);
      }
    }
  };
  try {
    save_project_package(request(Json{{"v", 2}}), hooks);
    ADD_FAILURE() << "a damaged staged package passed";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.detail(), "Save failed validation \u2014 previous save kept untouched.");
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_bytes(out_ / "Song.qmp"), before);
  // The missing .bak shows that validation comes before the backup: version 1 was readable and
  // would otherwise have been copied.
  EXPECT_EQ(folder_entries(out_), std::vector<std::string>{"Song.qmp"});
}

// Both states are read at save time and replace the request's values when available. When reading
// fails, the save goes on and the request's own value is kept.
TEST_F(PackageSave, RackAndInstrumentStateGoIntoTheDocument) {
  const Json own_rack = {{"slots", Json::array({"from request"})}};
  struct Case {
    std::shared_ptr<ExportFxRack> rack;
    Json expected_rack;
  };
  const Json persisted = {{"enabled", true}, {"slots", Json::array()}};
  // The three rows are no rack, a rack that answers and a rack that throws. Only the answering one
  // may change the document.
  const std::vector<Case> racks = {
      {nullptr, own_rack},  // no rack hosted: the request's own value stays
      {std::make_shared<RackStandIn>(persisted), persisted},
      {std::make_shared<RackStandIn>(RackStandIn::Failing{}), own_rack},
  };
  for (const auto& c : racks) {
    set_fx_rack(c.rack);
    testing::internal::CaptureStdout();
    save_project_package(request(Json{{"fx_rack", own_rack}}));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(package_document(out_ / "Song.qmp")["fx_rack"], c.expected_rack);
    // The throwing rack is passed over without the log line that a failing instrument capture
    // gives.
    EXPECT_EQ(log.find("not captured"), std::string::npos);
  }
  set_fx_rack(nullptr);

  const Json state = {{"plugin_path", "/p/synth.vst3"}, {"raw_state", "AAEC"}, {"state_size", 3}};
  // The capture holds a reference to the local state, so it must be replaced before this test
  // ends, which the next call does.
  set_instrument_state_capture([&] { return std::optional<Json>(state); });
  testing::internal::CaptureStdout();
  save_project_package(request(Json{{"instrument_plugin", "old"}}));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(package_document(out_ / "Song.qmp")["instrument_plugin"], state);

  // The return type is spelled out because a body that only throws would otherwise be taken to
  // return nothing.
  set_instrument_state_capture([]() -> std::optional<Json> { throw RuntimeError("worker gone"); });
  testing::internal::CaptureStdout();
  save_project_package(request(Json{{"instrument_plugin", "old"}}));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[QUILLMERE PACKAGE] instrument state not captured: worker gone\n"), std::string::npos) << log;
  EXPECT_EQ(package_document(out_ / "Song.qmp")["instrument_plugin"], "old");

  // A worker that never answers costs the save its limit, not forever.
  auto release = std::make_shared<std::atomic<bool>>(false);
  PackageSaveHooks hooks;
  // This capture belongs to one save and is used in place of the process-wide one, which still
  // throws at this point. It holds the flag through a shared pointer, because the save gives up on
  // it while it is still running and it may outlive the test's own variable.
  hooks.capture = [release]() -> std::optional<Json> {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Json{{"late", true}};
  };
  hooks.capture_limit = std::chrono::milliseconds(200);
  testing::internal::CaptureStdout();
  // The steady clock is not moved by changes of the system time, so the measured duration can be
  // trusted.
  const auto started = std::chrono::steady_clock::now();
  save_project_package(request(Json::object()), hooks);
  const auto took = std::chrono::steady_clock::now() - started;
  log = testing::internal::GetCapturedStdout();
  // Lets the waiting capture finish. It must come after the save, or the capture could answer
  // within the limit and no timeout would be seen.
  release->store(true);
  // The limit is 200 ms. The wide bound leaves room for a slow machine while still telling a
  // timeout from an endless wait.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_NE(log.find("instrument state not captured: timed out after 200 ms"), std::string::npos) << log;
  // The request brought no instrument_plugin, so the key must be absent: the late answer is
  // dropped and no empty value takes its place.
  EXPECT_FALSE(package_document(out_ / "Song.qmp").contains("instrument_plugin"));
}

TEST_F(PackageSave, StagedFilesOfKilledSavesAreSweptLiveOnesKept) {
  fs::create_directories(out_);
  // One staged package and one staged backup, both with twelve hexadecimal digits and no lock, as
  // a killed process leaves them.
  const std::vector<std::string> abandoned = {".Song.qmp.0123456789ab.tmp", ".Song.qmp.bak.0123456789ab.tmp"};
  for (const auto& name : abandoned) write_bytes(out_ / name, "partial");
  // Not ours, or still written by a live writer: kept.
  const std::vector<std::string> kept = {".Song.qmp.live00000000.tmp", ".Other.qmp.0123456789ab.tmp",
                                         ".Song.qmp.XYZ.tmp", "notes.txt"};
  for (const auto& name : kept) write_bytes(out_ / name, "x");
  // The first name has letters outside the hexadecimal digits and would be kept for its form
  // alone. Renamed, it matches the pattern, so only the lock taken below can protect it.
  fs::rename(out_ / ".Song.qmp.live00000000.tmp", out_ / ".Song.qmp.aaaaaaaaaaaa.tmp");
  const int live = ::open((out_ / ".Song.qmp.aaaaaaaaaaaa.tmp").c_str(), O_RDONLY);
  ASSERT_GE(live, 0);
  // A flock lock belongs to the open file, not to the process. The save opens the file anew and
  // therefore meets this lock even though it runs in the same process.
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  testing::internal::CaptureStdout();
  save_project_package(request(Json::object()));
  testing::internal::GetCapturedStdout();
  ::close(live);
  // The order is by byte value: a dot comes before letters and capitals before small letters,
  // which puts XYZ ahead of the run of a's.
  EXPECT_EQ(folder_entries(out_), (std::vector<std::string>{".Other.qmp.0123456789ab.tmp", ".Song.qmp.XYZ.tmp",
                                                            ".Song.qmp.aaaaaaaaaaaa.tmp", "Song.qmp", "notes.txt"}));
}

TEST_F(PackageSave, StartSweepTakesKilledSavesOfAnyPackageInEachFolder) {
  // At start no package name is known: every package's staged files of a
  // killed save go from each folder, a live save's and other files stay.
  const fs::path second = sandbox_.work() / "second";
  fs::create_directories(out_);
  fs::create_directories(second / "deeper");
  // The names vary what a sweep without a known package must accept: a space or a dot in the name,
  // the backup form, and both package extensions.
  const std::vector<std::string> abandoned = {".Song.qmp.0123456789ab.tmp", ".Other Song.qmp.bak.0123456789ab.tmp",
                                              ".Song.quillmere.abcdefabcdef.tmp", ".a.b.qmp.0123456789ab.tmp"};
  // Apart from the locked file and the finished package, each name misses the pattern by one
  // point: a foreign extension, capital digits, an empty package name, no leading dot, no digits,
  // or text after .tmp.
  const std::vector<std::string> kept = {".Song.qmp.aaaaaaaaaaaa.tmp",  // locked: a live save
                                         ".Song.wav.0123456789ab.tmp",
                                         ".Song.qmp.0123456789AB.tmp",
                                         ".qmp.0123456789ab.tmp",
                                         "Song.qmp.0123456789ab.tmp",
                                         ".Song.qmp.bak.tmp",
                                         ".Song.qmp.0123456789ab.tmp.x",
                                         "Song.qmp"};
  for (const fs::path& dir : {out_, second}) {
    for (const auto& name : abandoned) write_bytes(dir / name, "partial");
    for (const auto& name : kept) write_bytes(dir / name, "x");
  }
  write_bytes(second / "deeper" / ".Song.qmp.0123456789ab.tmp", "not directly in a folder swept");
  // The link's own name fits the pattern and its target is a regular file, yet it has to stay. The
  // sweep must judge the entry itself and not what it points to.
  fs::create_symlink(out_ / "Song.qmp", second / ".Link.qmp.0123456789ab.tmp");
  std::vector<int> live;
  for (const fs::path& dir : {out_, second}) {
    live.push_back(::open((dir / ".Song.qmp.aaaaaaaaaaaa.tmp").c_str(), O_RDONLY));
    ASSERT_GE(live.back(), 0);
    ASSERT_EQ(::flock(live.back(), LOCK_EX), 0);
  }
  // Four abandoned names in each of two folders give 8. The folder that does not exist adds
  // nothing and does not stop the sweep.
  EXPECT_EQ(sweep_package_staging({out_.string(), second.string(), (sandbox_.work() / "missing").string()}),
            2 * abandoned.size());
  for (int fd : live) ::close(fd);
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_entries(out_), expected);
  // The second folder also holds the link and the subfolder, so the list is extended and sorted
  // again before comparing.
  expected.push_back(".Link.qmp.0123456789ab.tmp");
  expected.push_back("deeper");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_entries(second), expected);
  EXPECT_EQ(folder_entries(second / "deeper"), std::vector<std::string>{".Song.qmp.0123456789ab.tmp"});
}

TEST_F(PackageSave, SavesOfOnePathRunOneAfterAnother) {
  // Concurrent saves through two spellings of one path: every result is a
  // whole package and the backup is always one of the saved versions.
  fs::create_directories(out_);
  // The link gives the same folder a second path. Saves that were kept apart by path text alone
  // would run at the same time on one file.
  fs::create_symlink(out_, sandbox_.work() / "alias");
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    // The index is copied, because the loop changes it while the threads are running. The rest is
    // shared by reference and stays alive until the joins.
    threads.emplace_back([&, i] {
      const fs::path dir = i % 2 == 0 ? out_ : sandbox_.work() / "alias";
      // An exception leaving a thread function would end the whole process, so failures are
      // counted and checked after the joins.
      try {
        save_project_package(request(Json{{"v", i}}, (dir / "Song.qmp").string()));
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(package_readable(out_ / "Song.qmp"));
  // Six saves of one path mean that every save after the first finds a readable package to back
  // up, so a whole backup must exist at the end.
  EXPECT_TRUE(package_readable(out_ / "Song.qmp.bak"));
  EXPECT_EQ(folder_entries(out_), (std::vector<std::string>{"Song.qmp", "Song.qmp.bak"}));
}

TEST(PackageNames, StagedNamesAndExtensionRule) {
  struct Case {
    const char* name;
    bool staged;
  };
  // A staged name is a dot, the package name, optionally .bak, another dot, twelve lowercase
  // hexadecimal digits and .tmp. The refused rows break one part each, such as eleven digits or
  // the longer name Song.qmpx.
  for (const Case& c : std::vector<Case>{{".Song.qmp.0123456789ab.tmp", true},
                                         {".Song.qmp.bak.0123456789ab.tmp", true},
                                         {".Song.qmp.0123456789AB.tmp", false},
                                         {".Song.qmp.0123456789a.tmp", false},
                                         {"Song.qmp.0123456789ab.tmp", false},
                                         {".Song.qmp.bak.tmp", false},
                                         {".Song.qmpx.0123456789ab.tmp", false},
                                         {".Song.qmp.0123456789ab.tmpx", false}}) {
    EXPECT_EQ(is_staged_package_name(c.name, "Song.qmp"), c.staged) << c.name;
  }
  // A long package name is cut in its staged names, which still fit a
  // folder and are still known as its own (so a killed save's are swept).
  const std::string long_name = std::string(236, 'p') + ".qmp";
  // The dot and 233 letters make 234 characters, and the longest ending, .bak.0123456789ab.tmp,
  // adds 21, which gives exactly 255. The uncut 240-character name would need 262.
  const std::string cut = "." + std::string(233, 'p');
  for (const std::string& staged : {cut + ".0123456789ab.tmp", cut + ".bak.0123456789ab.tmp"}) {
    EXPECT_LE(staged.size(), 255u);
    EXPECT_TRUE(is_staged_package_name(staged, long_name)) << staged;
    // Cutting must not loosen the match so far that a different long name claims the file.
    EXPECT_FALSE(is_staged_package_name(staged, std::string(236, 'q') + ".qmp")) << staged;
  }
  EXPECT_EQ(with_package_extension("a/Song"), "a/Song.qmp");
  // The extension test is case-sensitive, so a capital .QMP counts as part of the name.
  EXPECT_EQ(with_package_extension("Song.QMP"), "Song.QMP.qmp");
  EXPECT_EQ(with_package_extension("Song.quillmere"), "Song.quillmere");
  EXPECT_EQ(resolved_package_project_name(" \t"), "Quillmere_Project");
  EXPECT_EQ(resolved_package_project_name(" My Song "), "My Song");
}

TEST(PackageZipTime, ClampedIntoTheZipRange) {
  const std::time_t far_future = 7258118400;  // 2200-01-01
  // Zip dates count years from 1980 in seven bits, so the last year they can hold is 1980 + 127 =
  // 2107.
  std::time_t clamped = clamp_zip_time(far_future);
  std::tm tm = *std::localtime(&clamped);
  EXPECT_EQ(tm.tm_year + 1900, 2107);
  // Months count from zero, so 11 is December.
  EXPECT_EQ(tm.tm_mon, 11);
  EXPECT_EQ(tm.tm_mday, 31);
  const std::time_t inside = 1700000000;
  // A time in 2023 lies within the range and must come back unchanged to the second.
  EXPECT_EQ(clamp_zip_time(inside), inside);
}

TEST(PackageReadable, RefusesEverythingButAnObjectDocument) {
  test::StorageSandbox sandbox;
  const fs::path dir = sandbox.work();
  // Writes a valid archive with a single member of the given name and text, so each case below
  // differs only in what the document holds or is called.
  auto write_zip = [&](const std::string& name, const std::string& member, const std::string& text) {
    const fs::path p = dir / name;
    const int fd = create_exclusive(p, 0600);
    PackageWriter writer(fd);
    writer.add_bytes(member, text, std::time(nullptr));
    writer.close();
    ::close(fd);
    return p;
  };
  // NaN must be accepted when reading, since the save writes it for values that are not numbers.
  EXPECT_TRUE(package_readable(write_zip("ok.qmp", "project.json", "{\"a\": NaN}")));
  EXPECT_FALSE(package_readable(write_zip("array.qmp", "project.json", "[]")));
  EXPECT_FALSE(package_readable(write_zip("broken.qmp", "project.json", "{\"a\": ")));
  // A valid object under another member name does not count, because the document is looked up by
  // its fixed name.
  EXPECT_FALSE(package_readable(write_zip("other.qmp", "doc.json", "{}")));
  write_bytes(dir / "text.qmp", "hello");
  EXPECT_FALSE(package_readable(dir / "text.qmp"));
  EXPECT_FALSE(package_readable(dir / "missing.qmp"));
  // A folder opens on some systems without an error, so it is checked as a case of its own.
  EXPECT_FALSE(package_readable(dir));
  // A FIFO is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "pipe.qmp").c_str(), 0600), 0);
  EXPECT_FALSE(package_readable(dir / "pipe.qmp"));
  // A damaged member (its CRC no longer matches) is unreadable.
  const fs::path good =
      write_zip("crc.qmp", "project.json", std::string("{\"k\": \"") + std::string(4000, 'x') + "\"}");
  std::string bytes = read_bytes(good);
  // The first match is the name in the member's own header, as the archive's directory comes at
  // the end. Twelve steps pass the name and ten more land beyond it, near the start of the packed
  // data.
  const std::size_t at = bytes.find("project.json") + 12 + 10;
  // An exclusive-or with a value other than zero always changes the byte, whatever it was before.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
  write_bytes(good, bytes);
  EXPECT_FALSE(package_readable(good));
}

}  // namespace
}  // namespace qm::api
