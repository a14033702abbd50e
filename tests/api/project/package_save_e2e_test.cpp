// POST /api/project/save-package against the real backend, with the saved
// packages read back by unzip, zipinfo and Python's zipfile; and a backend
// killed at random moments while it saves a large project.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "../command_support.hpp"
#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "api/project/package_save.hpp"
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

// Given to the backend in its environment and sent back as the bearer token with each save.
constexpr const char* kToken = "package-save-token";
const std::string kBearer = std::string("Bearer ") + kToken;
const std::string kReader = std::string(QM_TEST_FIXTURES) + "/../tools/zip_reference_reader.py";

using qm::testing::quote;
using qm::testing::run;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Reads the "v" that the tests put in the project, which tells which save a package came from. The
// document may be at most 1 MiB here, and a missing member throws.
int package_document_version(const fs::path& package) {
  return parse_json(PackageReader(package).read_member("project.json", 1 << 20).value()).at("v").get<int>();
}

// Permission bits without the file type. A missing file gives 0, which can't pass for the expected
// 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs a real backend against a private root. Sources and output lie under "allowed", the one
// folder it is permitted to use, while its own data lies outside that.
class PackageSaveRoute : public ::testing::Test {
 protected:
  // The allowed roots are written before the backend starts, so it finds them from its first
  // request on.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_package_save_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    src_ = root_ / "allowed" / "src";
    out_ = root_ / "allowed" / "out";
    fs::create_directories(src_);
    fs::create_directories(out_);
    qm::testing::write_allowed_roots(root_ / "data", root_ / "allowed");
    start();
  }
  // The backend is stopped before its folders are removed, so it can't write into them meanwhile.
  void TearDown() override {
    backend_.reset();
    fs::remove_all(root_);
  }

  // Also used to bring up a new backend after a kill, each time on a newly chosen port. The ASSERT
  // leaves only this function, not the test that called it.
  void start() {
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()}},
        free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }

  // Makes a 16-bit stereo sine at 44.1 kHz. Half a second is 22,050 frames of 4 bytes, or 88,200
  // bytes of audio.
  fs::path sox_wav(const std::string& name, double seconds, double freq) {
    const fs::path p = src_ / name;
    const std::string cmd = "sox -n -r 44100 -c 2 -b 16 " + quote(p) + " synth " + std::to_string(seconds) + " sine " +
                            std::to_string(freq) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return p;
  }

  // Returns the status and the parsed reply. A broken connection or a body that isn't JSON throws,
  // which the kill test counts on catching.
  std::pair<int, Json> save(const Json& body) {
    auto r = http_request(backend_->port(), "POST", "/api/project/save-package",
                          {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                          qm::to_json_text(body, qm::JsonStyle::Http));
    return {r.status, Json::parse(r.body)};
  }

  // Error output is merged into the result, so a failing reader explains itself in the test log.
  Json read_with_python(const fs::path& package) {
    auto [status, out] = run("/usr/bin/python3 " + quote(kReader) + " " + quote(package) + " 2>&1");
    EXPECT_EQ(status, 0) << out;
    return status == 0 ? parse_json(out) : Json::object();
  }

  fs::path root_, src_, out_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(PackageSaveRoute, SavedPackagesReadBackByIndependentTools) {
  const fs::path kick = sox_wav("kick.wav", 0.5, 60);
  const fs::path pad = sox_wav("pad.wav", 1.0, 440);
  // Source times the members must carry (local 2001-02-03 04:05:06).
  std::tm when{};
  // Years count from 1900 and months from 0, so 101 and 1 mean February 2001. The seconds are even
  // because zip's basic time field counts in steps of two.
  when.tm_year = 101, when.tm_mon = 1, when.tm_mday = 3, when.tm_hour = 4, when.tm_min = 5, when.tm_sec = 6;
  // Lets mktime work out whether summer time applied. Zip times are local and carry no zone, so
  // the stamp has to be made from local time.
  when.tm_isdst = -1;
  const std::time_t stamp = std::mktime(&when);
  struct utimbuf times {
    stamp, stamp
  };
  ASSERT_EQ(::utime(kick.c_str(), &times), 0);

  // Three regions use two files: kick.wav comes twice and must be embedded once.
  const Json regions = Json::array({Json{{"absolute_path", kick.string()}, {"lokey", 36}},
                                    Json{{"absolute_path", pad.string()}, {"lokey", 60}},
                                    Json{{"absolute_path", kick.string()}, {"lokey", 37}}});
  const Json body = {{"project_name", "Live Set"},
                     {"output_dir", out_.string()},
                     {"project", {{"title", "Caf\u00e9 \U0001F3B9"}, {"regions", regions}}}};
  auto [status, reply] = save(body);
  ASSERT_EQ(status, 200) << reply.dump() << backend_->err();
  const fs::path package = out_ / "Live Set.qmp";
  // Compares the whole reply, so an added or missing key fails as well. Two samples are counted
  // for the three regions.
  EXPECT_EQ(reply, Json({{"status", "success"},
                         {"package_path", package.string()},
                         {"embedded_samples", 2},
                         {"left_out_samples", Json::array()},
                         {"warnings", Json::array()},
                         {"package_revision", package_revision_on_disk(package.string())}}));
  EXPECT_NE(backend_->out().find("[QUILLMERE PACKAGE] saved " + package.string() + " (2 samples embedded)"),
            std::string::npos);

  // Unpacks each member in memory and checks its CRC with a tool that shares no code with the
  // backend.
  auto [test_status, test_out] = run("unzip -t " + quote(package) + " 2>&1");
  EXPECT_EQ(test_status, 0) << test_out;
  EXPECT_NE(test_out.find("No errors detected"), std::string::npos) << test_out;

  // zipinfo: member order, deflate everywhere, regular files, the source's time.
  auto [info_status, info] = run("zipinfo " + quote(package) + " 2>&1");
  ASSERT_EQ(info_status, 0) << info;
  std::vector<std::string> names;
  std::istringstream lines(info);
  for (std::string line; std::getline(lines, line);) {
    // Lines for regular files begin with "-". This skips the heading and the totals, but it would
    // also skip a folder or a link, which the member count further down would reveal.
    if (line.empty() || line[0] != '-') continue;
    EXPECT_EQ(line.substr(0, 10), "-rw-r--r--") << line;
    EXPECT_NE(line.find(" defN "), std::string::npos) << line;
    // Takes the text after the last space, which is the whole name because none of these names
    // holds a space.
    names.push_back(line.substr(line.rfind(' ') + 1));
    if (names.back() == "samples/kick.wav") {
      EXPECT_NE(line.find("01-Feb-03 04:05"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"samples/kick.wav", "samples/pad.wav", "processed/.keep", "assets/.keep",
                                             "project.json"}));

  const Json read = read_with_python(package);
  ASSERT_EQ(read["members"].size(), 5u);
  EXPECT_EQ(read["members"][0]["sha256"], sha256_file_hex(kick));
  EXPECT_EQ(read["members"][1]["sha256"], sha256_file_hex(pad));
  // The seconds come back unchanged, as 6 is a multiple of two.
  EXPECT_EQ(read["members"][0]["date_time"], Json({2001, 2, 3, 4, 5, 6}));
  // Method 8 is deflate, used even for the empty .keep members.
  for (const auto& m : read["members"]) EXPECT_EQ(m["compress_type"], 8) << m.dump();
  const std::string text = read["document_text"].get<std::string>();
  // The document is stored as plain ASCII. U+1F3B9 lies above 0xFFFF, so it is written as a pair:
  // 0xF3B9 remains after taking off 0x10000, which gives d83c and dfb9.
  EXPECT_NE(text.find("Caf\\u00e9 \\ud83c\\udfb9"), std::string::npos) << text;
  // The third region points to the same member as the first instead of a second copy.
  EXPECT_EQ(read["document"]["regions"][2]["package_sample"], "samples/kick.wav");
  EXPECT_EQ(read["document"]["format"], "quillmere");
  EXPECT_EQ(mode_of(package), 0600u);

  // The second save keeps the first as the backup, byte for byte.
  fs::copy_file(package, root_ / "first.qmp");
  // The same body is accepted again without "overwrite", although the file now exists: this
  // backend wrote it itself.
  auto [again_status, again] = save(body);
  ASSERT_EQ(again_status, 200) << again.dump();
  EXPECT_EQ(run("cmp " + quote(root_ / "first.qmp") + " " + quote(out_ / "Live Set.qmp.bak")).first, 0);
  EXPECT_EQ(mode_of(out_ / "Live Set.qmp.bak"), 0600u);

  // Without embedding: exactly the three fixed members.
  Json plain = body;
  plain["embed_samples"] = false;
  // Given without an extension; the reply must show that ".qmp" was added.
  plain["package_path"] = (out_ / "Plain").string();
  auto [plain_status, plain_reply] = save(plain);
  ASSERT_EQ(plain_status, 200) << plain_reply.dump();
  EXPECT_EQ(plain_reply["package_path"], (out_ / "Plain.qmp").string());
  const Json plain_read = read_with_python(out_ / "Plain.qmp");
  ASSERT_EQ(plain_read["members"].size(), 3u);
  EXPECT_EQ(plain_read["members"][2]["name"], "project.json");
  // With embedding off, the regions keep their paths and gain no "package_sample".
  EXPECT_EQ(plain_read["document"]["regions"], regions);

  // A foreign file at the path is replaced without a backup.
  std::ofstream(out_ / "Foreign.qmp") << "not a package";
  Json foreign = body;
  foreign["package_path"] = (out_ / "Foreign.qmp").string();
  EXPECT_EQ(save(foreign).first, 200);
  EXPECT_TRUE(package_readable(out_ / "Foreign.qmp"));
  // Only a readable package is worth keeping as a backup, so the replaced text file leaves none.
  EXPECT_FALSE(fs::exists(out_ / "Foreign.qmp.bak"));
}

TEST_F(PackageSaveRoute, FailuresAnswerWithoutTouchingThePreviousSave) {
  const fs::path kick = sox_wav("kick.wav", 0.2, 60);
  const Json good = {{"project_name", "Song"}, {"output_dir", out_.string()}, {"project", {{"v", 1}}}};
  ASSERT_EQ(save(good).first, 200);
  // The bytes of the good save, to prove later that the failed one didn't change them.
  const std::string before = qm::testing::read_text(out_ / "Song.qmp");

  Json bad = good;
  // The first region is valid, so the failure comes only at the second. Regions count from 0,
  // hence "Region 1".
  bad["project"]["regions"] = Json::array({Json{{"absolute_path", kick.string()}}, 5});
  auto [status, reply] = save(bad);
  EXPECT_EQ(status, 422);  // the request's value, not a fault of ours
  EXPECT_EQ(reply["detail"], "Region 1 is not an object.");
  EXPECT_NE(backend_->err().find("save failed: Region 1 is not an object."), std::string::npos) << backend_->err();
  EXPECT_EQ(qm::testing::read_text(out_ / "Song.qmp"), before);
  // Neither a temporary file nor a backup may remain after a failed save.
  EXPECT_EQ(entries(out_), std::vector<std::string>{"Song.qmp"});

  // Bodies that do not fit the model never reach the save.
  for (const Json& body : {Json{{"project_name", "Song"}}, Json{{"project_name", "Song"}, {"project", "text"}},
                           Json{{"project", Json::object()}}}) {
    // In turn: no project, a project that is text, and no project name.
    EXPECT_EQ(save(body).first, 422) << body.dump();
  }
  EXPECT_EQ(entries(out_), std::vector<std::string>{"Song.qmp"});
}

// The backend is killed at random moments while it saves a project with a
// 300 MB sample; the package path always holds a whole package.
TEST_F(PackageSaveRoute, KilledSavesNeverCostTheLastGoodSave) {
  // The sample is large so that a save lasts long enough for a kill to land in the middle of it.
  const fs::path big = src_ / "long take.wav";
  {
    std::mt19937 rng(7);
    std::string block(1 << 16, '\0');
    // Keeps 6 of 8 random bits, so deflate can shrink the data a little but has real work to do.
    // The 64 KiB block repeats beyond deflate's 32 KiB window, so the repeats can't be packed
    // away.
    for (char& c : block) c = static_cast<char>(rng() & 0x3f);
    std::ofstream out(big, std::ios::binary);
    // 300 x 16 blocks of 64 KiB make 300 MiB.
    for (int i = 0; i < 300 * 16; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // Each backend after a kill never opened the package the one before it
  // wrote: its saves say they replace it.
  auto body = [&](int version) {
    return Json{{"project_name", "Big"},
                {"output_dir", out_.string()},
                {"overwrite", true},
                {"project", {{"v", version}, {"regions", Json::array({Json{{"absolute_path", big.string()}}})}}}};
  };
  const fs::path package = out_ / "Big.qmp";
  // Times one undisturbed save, which sets the range for the kills below and leaves a good package
  // to protect.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(save(body(0)).first, 200);
  const auto full = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  std::mt19937 rng(12345);
  // The newest version known to be saved. The client thread writes it and the test reads it only
  // after joining, so no lock is needed.
  int last_done = 0;
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE(round);
    // The round is captured by copy. Exceptions must be caught inside the thread, because one that
    // escaped would end the whole test program.
    std::thread client([&, round] {
      try {
        if (save(body(round)).first == 200) last_done = round;
      } catch (...) {
        // The backend died under the request.
      }
    });
    // Up to a quarter beyond a full save: at 2000 ms the kill falls between 0 and 2500 ms, so some
    // may land just after the package was put in place.
    std::uniform_int_distribution<long> moment(0, full.count() + full.count() / 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(rng)));
    // SIGKILL can't be caught, so the backend gets no chance to clean up.
    backend_->signal(SIGKILL);
    // The client still uses the backend object, so it has to finish before that is released.
    client.join();
    backend_.reset();

    // Checked before a new backend starts, so what is read is exactly what the kill left behind.
    ASSERT_TRUE(package_readable(package));
    const int v = package_document_version(package);
    // The package holds either the last known save or this round's. The second is possible without
    // a reply, when the kill came after the package was in place but before the answer went out.
    EXPECT_TRUE(v == last_done || v == round) << v;
    // This round's package is on disk, so the next round has to start from it even if the client
    // got no reply.
    if (v == round) last_done = round;
    // A backup need not exist after a kill, but one that does must be whole.
    if (fs::exists(out_ / "Big.qmp.bak")) {
      EXPECT_TRUE(package_readable(out_ / "Big.qmp.bak"));
    }
    start();
  }
  ASSERT_EQ(save(body(99)).first, 200);
  // After one undisturbed save nothing else may be left: the debris of the killed saves has to be
  // gone by now.
  EXPECT_EQ(entries(out_), (std::vector<std::string>{"Big.qmp", "Big.qmp.bak"}));
  EXPECT_EQ(package_document_version(package), 99);
}

}  // namespace
}  // namespace qm::api
