// The SFZ drum-kit bundle export end to end on sox-made samples: the bundle
// read back, its replacement, every refusal, failures while staging and the
// rollback of a failed swap, and runs killed at each step of the swap.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/json_text.hpp"
#include "formats/sfz/drum_bundle.hpp"
#include "formats/sfz/drum_model.hpp"
#include "formats/sfz/drum_validate.hpp"
#include "model/kit_drums.hpp"
#include "formats/sfz/sfz_document.hpp"
#include "tests/common/spawn_self.hpp"

namespace qm::formats::sfz {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class DrumExport : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_drum_export_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "src");
    fs::create_directories(root_ / "out");
    make("kick1.wav", "-b 16");
    make("kick2.wav", "-b 16");
    make("hat.aif", "-b 24");
  }
  void TearDown() override {
    set_swap_rename(nullptr);
    fs::remove_all(root_);
  }

  void make(const std::string& name, const std::string& format) {
    const std::string cmd = "sox -D -n -r 44100 -c 1 " + format + " '" + (root_ / "src" / name).string() +
                            "' synth 0.1 sine 200 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  Json kit(const std::string& name = "Brushes", const std::string& hat_source = "hat.aif") {
    auto take = [&](int key, int rr, const std::string& file) {
      return Json{{"lokey", key},
                  {"hikey", key},
                  {"lovel", 1},
                  {"hivel", 127},
                  {"rr", rr},
                  {"samplePath", (root_ / "src" / file).string()},
                  {"samplePoolItemId", file},
                  {"sampleEnd", 4410}};
    };
    return build_sfz_drum_kit(
        {{"kitName", name},
         {"layers",
          {{{"name", "Kick"}, {"regions", {take(36, 1, "kick1.wav"), take(36, 2, "kick2.wav")}}},
           {{"name", "Open Hat"}, {"chokeGroup", "hats"}, {"regions", {take(46, 1, hat_source)}}}}}});
  }

  std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  SfzExportError refusal(const Json& k, const Json& out, std::string_view profile = SFZ_V1_PORTABLE,
                         bool validate = true) {
    try {
      export_sfz_drum_kit(k, out, profile, nullptr, validate);
    } catch (const SfzExportError& e) {
      return e;
    }
    ADD_FAILURE() << "exported";
    return SfzExportError("none");
  }

  fs::path root_;
};

TEST_F(DrumExport, WritesABundleThatReadsBack) {
  const Json k = kit();
  const Json before = k;
  const Json result = export_sfz_drum_kit(k, root_ / "out" / "." / "", SFZ_V1_PORTABLE);
  EXPECT_EQ(k, before) << "the kit is not changed";
  const fs::path bundle = root_ / "out" / "Brushes";
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"bundle_dir", "sfz_path", "manifest_path", "profile", "sample_handling",
                                      "assignment_count", "group_count", "region_count", "sample_count", "choke_groups",
                                      "conversions", "conversion_details", "capabilities", "warnings", "errors"}));
  EXPECT_EQ(result["bundle_dir"], bundle.string());
  EXPECT_EQ(result["sfz_path"], (bundle / "Brushes.sfz").string());
  EXPECT_EQ(result["manifest_path"], (bundle / "manifest.txt").string());
  EXPECT_EQ(result["assignment_count"], 2);
  EXPECT_EQ(result["region_count"], 3);
  EXPECT_EQ(result["sample_count"], 3);
  EXPECT_EQ(result["choke_groups"], (Json{{"hats", 1001}}));
  ASSERT_EQ(result["conversions"].size(), 1u);
  EXPECT_EQ(result["conversion_details"][0]["originalFormat"], "AIFF");
  EXPECT_EQ(result["errors"], Json::array());
  EXPECT_EQ(entries(root_ / "out"), std::vector<std::string>{"Brushes"});

  // Every sample= names a file inside the bundle; the file's last frame is
  // the inclusive end.
  const std::string text = read(bundle / "Brushes.sfz");
  int samples = 0;
  for (const SfzSection& s : parse_sfz(text)) {
    const Json sample = s.get("sample");
    if (sample.is_null()) continue;
    ++samples;
    EXPECT_TRUE(fs::is_regular_file(bundle / sample.get<std::string>())) << sample;
  }
  EXPECT_EQ(samples, 3);
  EXPECT_NE(text.find("end=4409"), std::string::npos) << text;
  // polyphone converts the bundle; its bank holds one sample per bundle file
  // and the kit's velocity range.
  fs::create_directories(root_ / "pp");
  const std::string convert = "QT_QPA_PLATFORM=offscreen polyphone -1 -i '" + (bundle / "Brushes.sfz").string() +
                              "' -d '" + (root_ / "pp").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(convert.c_str()), 0);
  const std::string dump_file = (root_ / "pp" / "dump.txt").string();
  ASSERT_EQ(
      std::system(("sf2dump '" + (root_ / "pp" / "Brushes.sf2").string() + "' > '" + dump_file + "' 2>&1").c_str()), 0);
  const std::string dump = read(dump_file);
  EXPECT_NE(dump.find("Samples (3)"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Velocity range=1-127"), std::string::npos) << dump;
  const std::string manifest = read(bundle / "manifest.txt");
  EXPECT_NE(manifest.find("Regions               : 3\n"), std::string::npos);
  EXPECT_NE(manifest.find("[converted to WAV]"), std::string::npos);
}

// The route hands its kit over, which is then planned where it lies: the
// bundle and the answer must be those of the same kit lent, its building's
// warnings and the judgement handed in included.
TEST_F(DrumExport, AKitHandedOverWritesTheBundleOfTheKitLent) {
  Json k = kit();
  k[std::string(model::KIT_BUILD_WARNINGS)] = Json::array({"drum \"Kick\": 'kick3' was left out."});
  const Json report = validate_sfz_drum_kit(k, SFZ_V1_PORTABLE, nullptr, true, true);
  fs::create_directories(root_ / "lent");
  fs::create_directories(root_ / "handed");
  Json lent =
      export_sfz_drum_kit(k, (root_ / "lent").string(), SFZ_V1_PORTABLE, nullptr, false, true, true, true, report);
  Json handed = export_sfz_drum_kit(Json(k), (root_ / "handed").string(), SFZ_V1_PORTABLE, nullptr, false, true, true,
                                    true, report);
  const auto files = [](const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read(e.path());
    return out;
  };
  const auto lent_files = files(root_ / "lent");
  EXPECT_EQ(lent_files.size(), 5u);  // the SFZ, its manifest and the three samples
  EXPECT_EQ(files(root_ / "handed"), lent_files);
  for (Json* result : {&lent, &handed})
    for (const char* path : {"bundle_dir", "sfz_path", "manifest_path"}) (*result)[path] = nullptr;
  EXPECT_EQ(handed, lent);
  EXPECT_EQ(lent["warnings"][0], "drum \"Kick\": 'kick3' was left out.") << lent;
}

TEST_F(DrumExport, ASecondExportReplacesTheBundleWhole) {
  export_sfz_drum_kit(kit(), (root_ / "out").string());
  std::ofstream(root_ / "out" / "Brushes" / "only-in-first.txt") << "x";
  const Json result = export_sfz_drum_kit(kit(), (root_ / "out").string(), SFZ_V1_PORTABLE, nullptr, true, true, false);
  EXPECT_FALSE(fs::exists(root_ / "out" / "Brushes" / "only-in-first.txt"));
  EXPECT_FALSE(fs::exists(root_ / "out" / "Brushes" / "manifest.txt"));
  EXPECT_TRUE(result["manifest_path"].is_null());
  EXPECT_EQ(entries(root_ / "out"), std::vector<std::string>{"Brushes"}) << "no staging or backup folder is left";
}

TEST_F(DrumExport, Refusals) {
  std::ofstream(root_ / "a-file") << "x";
  const Json bad_kit = kit("Brushes", "missing.wav");
  const std::string missing = (root_ / "nope").string();
  const struct {
    Json kit;
    Json out;
    std::string profile;
    bool validate;
    std::string message;
    std::vector<std::string> errors;
  } cases[] = {
      {kit(),
       (root_ / "out").string(),
       "sfz_v2",
       true,
       "Unknown SFZ export profile 'sfz_v2'.",
       {"Unknown SFZ export profile 'sfz_v2'."}},
      {kit(),
       "   ",
       "SFZ_V1_PORTABLE",
       true,
       "Export folder does not exist: \"\".",
       {"Export folder does not exist: \"\"."}},
      {kit(),
       (root_ / "a-file").string(),
       "SFZ_V1_PORTABLE",
       true,
       "Export folder does not exist: \"" + (root_ / "a-file").string() + "\".",
       {"Export folder does not exist: \"" + (root_ / "a-file").string() + "\"."}},
      {kit(),
       " " + (root_ / "out" / ".." / "nope").string() + " ",
       "SFZ_V1_PORTABLE",
       true,
       "Export folder does not exist: \"" + missing + "\".",
       {"Export folder does not exist: \"" + missing + "\"."}},
  };
  for (const auto& c : cases) {
    const SfzExportError e = refusal(c.kit, c.out, c.profile, c.validate);
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_EQ(e.errors(), c.errors);
  }
  // Validation comes before the folder.
  const SfzExportError blocked = refusal(bad_kit, missing);
  EXPECT_STREQ(blocked.what(), "SFZ drum kit export blocked by validation.");
  EXPECT_FALSE(blocked.errors().empty());
  EXPECT_EQ(entries(root_ / "out"), std::vector<std::string>{});
}

TEST_F(DrumExport, TakeWithoutASampleIsAnUnsafePath) {
  Json k = kit();
  k["drumAssignments"][0]["velocityLayers"][0]["roundRobins"][0].erase("samplePath");
  const SfzExportError e = refusal(k, (root_ / "out").string(), SFZ_V1_PORTABLE, false);
  EXPECT_STREQ(e.what(), "SFZ drum kit export blocked: unsafe output path.");
  ASSERT_FALSE(e.errors().empty());
  EXPECT_EQ(e.errors()[0], "Generated sample path is not a safe relative path: \"\".");
  EXPECT_EQ(entries(root_ / "out"), std::vector<std::string>{});
}

TEST_F(DrumExport, FailuresWhileStagingLeaveTheEarlierBundle) {
  export_sfz_drum_kit(kit(), (root_ / "out").string());
  const std::string earlier = read(root_ / "out" / "Brushes" / "Brushes.sfz");

  // A source the materialiser refuses (validation switched off).
  std::ofstream(root_ / "src" / "notes.txt") << "text";
  const SfzExportError refused = refusal(kit("Brushes", "notes.txt"), (root_ / "out").string(), SFZ_V1_PORTABLE, false);
  EXPECT_STREQ(refused.what(), "SFZ drum kit export failed: Refusing to copy a non-audio file as a sample: notes.txt");
  EXPECT_EQ(refused.errors(), std::vector<std::string>{"Refusing to copy a non-audio file as a sample: notes.txt"});
  EXPECT_TRUE(refused.cause());
  EXPECT_EQ(entries(root_ / "out"), std::vector<std::string>{"Brushes"});
  EXPECT_EQ(read(root_ / "out" / "Brushes" / "Brushes.sfz"), earlier);

  // The swap cannot move the new bundle in: the earlier one is put back.
  set_swap_rename([](const fs::path& from, const fs::path& to) {
    if (from.parent_path().filename().string().rfind(".sfz-export-", 0) == 0) throw qm::OSError("disk said no");
    fs::rename(from, to);
  });
  const SfzExportError swap = refusal(kit(), (root_ / "out").string());
  EXPECT_STREQ(swap.what(), "SFZ drum kit export failed: disk said no");
  EXPECT_EQ(entries(root_ / "out"), std::vector<std::string>{"Brushes"});
  EXPECT_EQ(read(root_ / "out" / "Brushes" / "Brushes.sfz"), earlier);
}

// Relative path -> size of every regular file under `dir`.
std::map<std::string, std::uintmax_t> files_of(const fs::path& dir) {
  std::map<std::string, std::uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = e.file_size();
  }
  return out;
}

// Names of the staging and backup folders in `dir`.
std::vector<std::string> debris(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".sfz-export-", 0) == 0 || name.rfind(".sfz-backup-", 0) == 0) names.push_back(name);
  }
  return names;
}

enum class Move { Backup, Staged, Restore };

constexpr const char* KILLED_KIT = "QM_TEST_SFZ_KILLED_KIT";
constexpr const char* KILLED_OUT = "QM_TEST_SFZ_KILLED_OUT";
constexpr const char* KILLED_AT = "QM_TEST_SFZ_KILLED_AT";
constexpr const char* KILLED_AFTER = "QM_TEST_SFZ_KILLED_AFTER";

// The export killed just before or after a move of its swap: this program
// started again, before any test or thread of its own. A fork of the test
// could wait for ever on an allocator lock another of its threads held.
[[maybe_unused]] const bool g_killed_export = [] {
  const char* kit = std::getenv(KILLED_KIT);
  const char* out = std::getenv(KILLED_OUT);
  const char* at_text = std::getenv(KILLED_AT);
  const char* after_text = std::getenv(KILLED_AFTER);
  if (kit == nullptr || out == nullptr || at_text == nullptr || after_text == nullptr) return false;
  const Move at = static_cast<Move>(std::atoi(at_text));
  const bool after = std::atoi(after_text) != 0;
  set_swap_rename([at, after](const fs::path& from, const fs::path& to) {
    const bool staged = from.parent_path().filename().string().rfind(".sfz-export-", 0) == 0;
    const Move move = staged ? Move::Staged : to.filename() == "previous" ? Move::Backup : Move::Restore;
    if (move == at && !after) ::raise(SIGKILL);
    if (staged && at == Move::Restore) throw qm::OSError("disk said no");
    fs::rename(from, to);
    if (move == at) ::raise(SIGKILL);
  });
  try {
    export_sfz_drum_kit(parse_json(kit), out);
  } catch (...) {
  }
  ::_exit(0);
}();

// A run killed at any step of the swap leaves under the bundle's name either
// the earlier bundle or the new one, each whole, or nothing while the earlier
// one waits whole in its backup. The next export into the folder, of any
// kit, first puts a waiting bundle back and removes the killed run's folders.
TEST_F(DrumExport, RunsKilledDuringTheSwapAreSettledByTheNextExport) {
  fs::create_directories(root_ / "ref");
  export_sfz_drum_kit(kit(), (root_ / "ref").string());
  const auto fresh = files_of(root_ / "ref" / "Brushes");
  auto earlier = fresh;
  earlier["only-in-first.txt"] = 1;

  enum class Left { Earlier, Nothing, Fresh };
  struct Case {
    const char* name;
    bool earlier_bundle;  // an earlier bundle is to be replaced
    Move at;              // the move the run is killed at
    bool after;           // killed just after that move, else just before it
    Left left;            // under the bundle's name right after the kill
    Left settled;         // under the bundle's name after the next export of another kit
  };
  const Case cases[] = {
      {"while staging, with no earlier bundle", false, Move::Staged, false, Left::Nothing, Left::Nothing},
      {"before the earlier bundle is moved aside", true, Move::Backup, false, Left::Earlier, Left::Earlier},
      {"between the two moves", true, Move::Staged, false, Left::Nothing, Left::Earlier},
      {"just after the new bundle is moved in", true, Move::Staged, true, Left::Fresh, Left::Fresh},
      {"while restoring after a failed replacement", true, Move::Restore, false, Left::Nothing, Left::Earlier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "out");
    fs::create_directories(root_ / "out");
    if (c.earlier_bundle) {
      fs::copy(root_ / "ref" / "Brushes", root_ / "out" / "Brushes", fs::copy_options::recursive);
      std::ofstream(root_ / "out" / "Brushes" / "only-in-first.txt") << "x";
    }

    const pid_t child = test::spawn_self({{KILLED_KIT, to_json_text(kit(), JsonStyle::Protocol)},
                                          {KILLED_OUT, (root_ / "out").string()},
                                          {KILLED_AT, std::to_string(static_cast<int>(c.at))},
                                          {KILLED_AFTER, c.after ? "1" : "0"}});
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    const fs::path bundle = root_ / "out" / "Brushes";
    auto expect = [&](Left left) {
      switch (left) {
        case Left::Earlier: EXPECT_EQ(files_of(bundle), earlier); break;
        case Left::Fresh: EXPECT_EQ(files_of(bundle), fresh); break;
        case Left::Nothing: EXPECT_FALSE(fs::exists(bundle)); break;
      }
    };
    expect(c.left);
    EXPECT_FALSE(debris(root_ / "out").empty()) << "the killed run left its folders";
    if (c.left == Left::Nothing && c.settled == Left::Earlier) {
      const std::vector<std::string> left = debris(root_ / "out");
      const auto backup =
          std::find_if(left.begin(), left.end(), [](const std::string& n) { return n.rfind(".sfz-backup-", 0) == 0; });
      ASSERT_NE(backup, left.end());
      EXPECT_EQ(files_of(root_ / "out" / *backup / "previous"), earlier);
    }

    export_sfz_drum_kit(kit("Other"), (root_ / "out").string());
    expect(c.settled);
    EXPECT_EQ(debris(root_ / "out"), std::vector<std::string>{});
    export_sfz_drum_kit(kit(), (root_ / "out").string());
    EXPECT_EQ(files_of(bundle), fresh);
    EXPECT_EQ(debris(root_ / "out"), std::vector<std::string>{});
  }
}

// The sweep touches only folders of owners that are gone: not those of this
// live process, not names of another form, and not a backup whose bundle
// name is taken by something other than a bundle folder, or whose failed
// run sent the user to it.
TEST_F(DrumExport, TheSweepLeavesWhatMayStillBeNeeded) {
  const fs::path out = root_ / "out";
  const std::string me = std::to_string(::getpid());
  // This process's id with another start time: a process that reused the id.
  const std::string reused = me + "-1-";
  auto backup = [&](const std::string& owner, const std::string& suffix, const std::string& bundle_name,
                    bool kept = false) {
    const fs::path dir = out / (".sfz-backup-" + owner + suffix);
    fs::create_directories(dir / "previous");
    std::ofstream(dir / "previous" / "old.sfz") << "old";
    if (!bundle_name.empty()) std::ofstream(dir / "bundle") << bundle_name;
    if (kept) std::ofstream(dir / "kept");
    return dir;
  };
  std::ifstream stat("/proc/self/stat");
  std::string text;
  std::getline(stat, text);
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  const std::string live = me + "-" + field + "-";

  const fs::path mine = backup(live, "aaaaaa", "Free");
  const fs::path no_name = backup(reused, "bbbbbb", "");
  const fs::path taken_by_file = backup(reused, "cccccc", "AFile");
  std::ofstream(out / "AFile") << "not a bundle";
  const fs::path kept = backup(reused, "dddddd", "Kit", true);
  fs::create_directories(out / "Kit");
  const fs::path unowned = out / ".sfz-export-abcdef";
  fs::create_directories(unowned);
  const fs::path dead_staging = out / (".sfz-export-" + reused + "eeeeee");
  fs::create_directories(dead_staging / "Brushes");
  const fs::path empty_backup = out / (".sfz-backup-" + reused + "ffffff");
  fs::create_directories(empty_backup);
  const fs::path restored = backup(reused, "gggggg", "Gone");

  EXPECT_EQ(sweep_abandoned_export_folders(out), 3u);
  for (const fs::path& stays : {mine, no_name, taken_by_file, kept, unowned}) {
    EXPECT_TRUE(fs::exists(stays / (stays == unowned ? "" : "previous/old.sfz"))) << stays;
  }
  for (const fs::path& gone : {dead_staging, empty_backup, restored}) EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_EQ(read(out / "Gone" / "old.sfz"), "old");
  EXPECT_EQ(read(out / "AFile"), "not a bundle");
}

}  // namespace
}  // namespace qm::formats::sfz
