// The Medeli sample store: content keys, names, the index, and files that
// concurrent backends never replace; the extracted WAV files read back by
// independent tools.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <string>

#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "formats/medeli/medeli_store.hpp"
#include "formats/medeli/medeli_wav.hpp"
#include "tests/common/spawn_self.hpp"

namespace qm::formats::medeli {
namespace {

namespace fs = std::filesystem;
using scratch::q;
using scratch::ScratchDir;
using scratch::sh;
using scratch::slurp;
using scratch::spit;

// Samples run from -10000 to 9999, so they fit 16 bits. The seed shifts the start: seed 1 begins
// -8991, -8954, seed 2 begins -7982. Seeds less than 20000 apart start on different values, which
// gives each its own audio key. The result holds frames * channels samples.
std::vector<std::int16_t> tone(int frames, int seed, int channels = 1) {
  std::vector<std::int16_t> out;
  for (int i = 0; i < frames * channels; ++i)
    out.push_back(static_cast<std::int16_t>((i * 37 + seed * 1009) % 20000 - 10000));
  return out;
}

// A writer that counts its calls.
struct Writer {
  std::vector<std::int16_t> audio;
  int channels = 1;
  int calls = 0;
  // The returned function keeps a pointer to this Writer, so the Writer must outlive it and stay
  // where it is. The rate and channels it writes are those key() hashes, so the file and the key
  // agree.
  std::function<void(const fs::path&)> fn() {
    return [this](const fs::path& p) {
      ++calls;
      write_wav(p, audio, channels, 44100, 60, std::nullopt);
    };
  }
  std::string key() const { return audio_key(audio, channels, 44100); }
};

TEST(MedeliStore, ContentAndNameKeys) {
  const std::vector<std::int16_t> frames = {1, -2, 3, -4};
  // The expected key is built by hand: a head with the channels, the rate and the number of frames
  // (4 samples in 2 channels make 2), then each sample low byte first. For example, -2 becomes
  // 0xFFFE and is added as FE FF.
  std::string bytes = "pcm16|2|44100|2|";
  for (auto s : frames) {
    bytes += static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF);
    bytes += static_cast<char>(static_cast<std::uint16_t>(s) >> 8);
  }
  // The fraction of the rate is dropped before hashing, so 44100.9 gives the key of 44100.
  EXPECT_EQ(audio_key(frames, 2, 44100.9), sha256_hex(bytes));
  EXPECT_NE(audio_key(frames, 1, 44100), audio_key(frames, 2, 44100));
  EXPECT_EQ(name_key("Pad.wav"), name_key("PAD.WAV"));
  // The same letter as one code point and as an e with a combining accent must count as one name.
  EXPECT_EQ(name_key("\xc3\xa9.wav"), name_key("e\xcc\x81.wav"));
  // Sharp s folds to ss. The literal is split because the e after \x9f would otherwise be read as
  // another digit of the hex escape.
  EXPECT_EQ(name_key("Stra\xc3\x9f"
                     "e.wav"),
            name_key("STRASSE.wav"));

  ScratchDir dir("medeli-key");
  write_wav(dir / "a.wav", frames, 2, 44100, 60, std::nullopt);
  EXPECT_EQ(file_audio_key(dir / "a.wav"), audio_key(frames, 2, 44100));
  spit(dir / "b.wav", "not audio");
  // Content that is no audio and a file that is missing both give no key instead of an exception.
  EXPECT_EQ(file_audio_key(dir / "b.wav"), std::nullopt);
  EXPECT_EQ(file_audio_key(dir / "none.wav"), std::nullopt);
}

TEST(MedeliStore, NamesAreClaimedOncePerAudio) {
  ScratchDir dir("medeli-names");
  auto store = SampleStore::open(dir / "s", dir / "index.json");
  Writer a{tone(100, 1)}, b{tone(100, 2)}, c{tone(100, 3)}, d{tone(100, 4)};
  EXPECT_EQ(store->path_for(a.key(), "Pad", a.fn()), dir / "s" / "Pad.wav");
  EXPECT_EQ(store->path_for(b.key(), "Pad", b.fn()), dir / "s" / "Pad 2.wav");
  EXPECT_EQ(store->path_for(c.key(), "Pad", c.fn()), dir / "s" / "Pad 3.wav");
  // Names are compared without regard to case, so PAD meets the three Pad files and gets number 4,
  // but the spelling asked for is kept in the file name.
  EXPECT_EQ(store->path_for(d.key(), "PAD", d.fn()), dir / "s" / "PAD 4.wav");
  // A key that already has a file gets that file back whatever name is proposed, and its writer is
  // not called again.
  EXPECT_EQ(store->path_for(a.key(), "Other", a.fn()), dir / "s" / "Pad.wav");
  EXPECT_EQ(a.calls, 1);
  EXPECT_TRUE(store->dirty());
  // A known key whose file went is written again, nothing else changes.
  store->save();
  fs::remove(dir / "s" / "Pad 2.wav");
  EXPECT_EQ(store->path_for(b.key(), "x", b.fn()), dir / "s" / "Pad 2.wav");
  EXPECT_EQ(b.calls, 2);
  // The key keeps its old name, so restoring the file leaves the index as saved and there is
  // nothing new to write.
  EXPECT_FALSE(store->dirty());
  EXPECT_EQ(file_audio_key(dir / "s" / "Pad 2.wav"), b.key());
  // A writer that fails claims nothing and leaves no temporary.
  Writer e{tone(10, 5)};
  EXPECT_THROW(store->path_for(e.key(), "Bad", [](const fs::path&) { throw qm::OSError("disk full"); }), qm::OSError);
  // Temporaries have names starting with a dot, so one left behind by the failed writer would show
  // up here.
  for (const auto& entry : fs::directory_iterator(dir / "s")) EXPECT_NE(entry.path().filename().string()[0], '.');
  EXPECT_EQ(store->audio().count(e.key()), 0u);
}

TEST(MedeliStore, FilesFoundWithoutTheIndexAreReusedOrLeftAlone) {
  ScratchDir dir("medeli-lost");
  Writer a{tone(50, 1)}, b{tone(50, 2)};
  write_wav(dir / "Pad.wav", a.audio, 1, 44100, 60, std::nullopt);
  const std::string before = slurp(dir / "Pad.wav");
  auto store = SampleStore::open(dir.path());
  EXPECT_EQ(store->path_for(a.key(), "Pad", a.fn()), dir / "Pad.wav");
  // The file on disk already holds this audio under the wanted name, so it is taken over without a
  // write.
  EXPECT_EQ(a.calls, 0);
  auto other = SampleStore::open(dir / "elsewhere");
  // Opening the store made the folder this copy needs. The file arrives only after that, so the
  // taken name has to be noticed when the path is asked for, not just at opening.
  fs::copy_file(dir / "Pad.wav", dir / "elsewhere" / "Pad.wav");
  EXPECT_EQ(other->path_for(b.key(), "Pad", b.fn()), dir / "elsewhere" / "Pad 2.wav");
  EXPECT_EQ(slurp(dir / "elsewhere" / "Pad.wav"), before);
  store->save();  // no index: nothing written
  EXPECT_FALSE(fs::exists(dir / "samples-index.json"));
}

TEST(MedeliStore, TheIndexRoundTripsAndSkipsHostileMembers) {
  ScratchDir dir("medeli-index");
  const fs::path index = dir / "samples-index.json";
  std::string good = std::string(64, 'a');
  spit(
      index,
      R"({"audio": {")" + good +
          R"(": "Caf\u00e9.wav", "k1": "../x.wav", "k2": ".x.wav", "k3": "a/b.wav", "k4": "x.WAV", "k5": 5, "k6": "b\\c.wav"}, "version": 1, "extra": []})");
  auto store = SampleStore::open(dir / "samples", index);
  // What is dropped, in order: a path to the parent folder, a leading dot, a subfolder, a suffix
  // in capitals, a number and a backslash. The short keys are not the reason, since the file order
  // case below keeps k1 and k3.
  EXPECT_EQ(store->audio(), (std::map<std::string, std::string>{{good, "Caf\xc3\xa9.wav"}}));
  EXPECT_FALSE(store->dirty());
  store->save();
  EXPECT_NE(slurp(index).find("extra"), std::string::npos) << "save without a claim leaves the index as it is";
  Writer a{tone(20, 1)};
  store->path_for(a.key(), "caf\xc3\xa9", a.fn());
  store->save();
  const std::string text = slurp(index);
  const std::string first = "\"" + good + "\": \"Caf\xc3\xa9.wav\"",
                    second = "\"" + a.key() + "\": \"caf\xc3\xa9 2.wav\"";
  // The whole text is compared: keys sorted, the accent written as plain UTF-8 instead of an
  // escape, and the unknown member extra gone once a claim forces a rewrite. Where the new key
  // sorts depends on its hash, so both orders are allowed for.
  EXPECT_EQ(text,
            "{\"audio\": {" + (good < a.key() ? first + ", " + second : second + ", " + first) + "}, \"version\": 1}");
  // A second open, through a link, is the same store; its index path is ignored.
  fs::create_directory_symlink(dir / "samples", dir / "link");
  EXPECT_EQ(SampleStore::open(dir / "link", dir / "other.json"), store);
  // Members are taken in file order: of two names that are one name, the first.
  ScratchDir order("medeli-index-order");
  spit(order / "i.json", R"({"audio": {"k1": "Pad.wav", "k2": {"x": "y.wav"}, "k0": "PAD.wav", "k3": "Lead.wav"}})");
  // k0 would sort before k1 but comes later in the file, so its PAD.wav loses to Pad.wav. The
  // object under k2 is skipped and reading goes on to k3.
  EXPECT_EQ(SampleStore::open(order / "s", order / "i.json")->audio(),
            (std::map<std::string, std::string>{{"k1", "Pad.wav"}, {"k3", "Lead.wav"}}));
  for (const std::string bad : {"[1, 2]", "", "not json", "{\"audio\": []}"}) {
    ScratchDir d2("medeli-bad-index");
    spit(d2 / "i.json", bad);
    EXPECT_TRUE(SampleStore::open(d2 / "s", d2 / "i.json")->audio().empty()) << bad;
  }
}

TEST(MedeliStore, AnIndexThatCannotBeWrittenIsRetried) {
  ScratchDir dir("medeli-unwritable");
  fs::create_directories(dir / "meta");
  auto store = SampleStore::open(dir / "s", dir / "meta" / "index.json");
  Writer a{tone(20, 1)};
  store->path_for(a.key(), "Pad", a.fn());
  // A file in place of the folder makes the write fail for every user, while taking away
  // permissions would not stop root.
  fs::remove_all(dir / "meta");
  spit(dir / "meta", "a file where the folder was");
  testing::internal::CaptureStdout();
  store->save();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[MEDELI] sample index not saved: ", 0), 0u) << out;
  // A failed save only prints a line and keeps the store dirty. That is what lets the next save
  // try again with the claim still in memory.
  EXPECT_TRUE(store->dirty());
  fs::remove(dir / "meta");
  fs::create_directories(dir / "meta");
  store->save();
  EXPECT_FALSE(store->dirty());
  EXPECT_NE(slurp(dir / "meta" / "index.json").find("Pad.wav"), std::string::npos);
}

TEST(MedeliStore, AbandonedTemporariesAreSweptAndLiveOnesKept) {
  ScratchDir dir("medeli-sweep");
  fs::create_directories(dir / "s");
  const std::string dead = "." + std::string(32, 'a') + ".part", live = "." + std::string(32, 'b') + ".part";
  spit(dir / "s" / dead, "x");
  spit(dir / "s" / live, "x");
  spit(dir / ("index.json." + std::string(32, 'c') + ".tmp"), "x");
  spit(dir / "s" / ".keep.part", "x");
  // The lock marks a temporary as still being written. flock belongs to the open file, not to the
  // process, so an attempt through another open of the same file is refused even within this test.
  const int fd = ::open((dir / "s" / live).c_str(), O_RDWR);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  SampleStore::open(dir / "s", dir / "index.json");
  EXPECT_FALSE(fs::exists(dir / "s" / dead));
  EXPECT_TRUE(fs::exists(dir / "s" / live));
  EXPECT_FALSE(fs::exists(dir / ("index.json." + std::string(32, 'c') + ".tmp")));
  // Only names with the 32 characters in the middle are swept; this one has the dot and the suffix
  // but not the rest.
  EXPECT_TRUE(fs::exists(dir / "s" / ".keep.part"));
  ::close(fd);
}

constexpr const char* RACE_FOLDER = "QM_TEST_MEDELI_RACE_FOLDER";
constexpr const char* RACE_INDEX = "QM_TEST_MEDELI_RACE_INDEX";
constexpr const char* RACE_CHILD = "QM_TEST_MEDELI_RACE_CHILD";

// One of the two racing processes: this program started again.
[[maybe_unused]] const bool g_racer = [] {
  // This runs while the program's globals are set up, before main starts any test. Without all
  // three variables it returns false and the tests run as usual; with them the process does its
  // share of the race and ends here.
  const char* folder = std::getenv(RACE_FOLDER);
  const char* index = std::getenv(RACE_INDEX);
  const char* child_text = std::getenv(RACE_CHILD);
  if (folder == nullptr || index == nullptr || child_text == nullptr) return false;
  const int child = std::atoi(child_text);
  int status = 0;
  try {
    auto store = SampleStore::open(folder, index);
    for (int i = 0; i < 50; ++i) {
      // Child 0 uses seeds 0 to 49 and child 1 uses 1000 to 1049, so no sound is shared, yet all
      // 100 ask for the name Same.
      Writer w{tone(200, 1000 * child + i)};
      store->path_for(w.key(), "Same", w.fn());
      store->save();
    }
  } catch (...) {
    status = 1;
  }
  // Leaving at once keeps the child from going on to run the tests itself, and the status tells
  // the parent whether anything was thrown.
  std::_Exit(status);
}();

TEST(MedeliStore, TwoProcessesNeverReplaceEachOthersFiles) {
  ScratchDir dir("medeli-race");
  const fs::path folder = dir / "s", index = dir / "index.json";
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child)
    children.push_back(test::spawn_self(
        {{RACE_FOLDER, folder.string()}, {RACE_INDEX, index.string()}, {RACE_CHILD, std::to_string(child)}}));
  // Both children must have ended before the folder is read, or files still being written would be
  // counted.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> expected;
  for (int child = 0; child < 2; ++child)
    for (int i = 0; i < 50; ++i) expected.insert(Writer{tone(200, 1000 * child + i)}.key());
  // Every sound has a file of its own holding exactly its audio (hashed
  // independently: sox's raw samples behind the same head): none replaced.
  std::map<std::string, std::string> key_of_file;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string raw = sh("sox " + q(entry.path()) + " -t raw -");
    key_of_file[entry.path().filename().string()] = sha256_hex("pcm16|1|44100|200|" + raw);
  }
  std::set<std::string> stored;
  for (const auto& [name, key] : key_of_file) stored.insert(key);
  EXPECT_EQ(stored, expected);
  // 100 different keys in exactly 100 files means one file for each sound, with no copies and no
  // leftover temporaries.
  EXPECT_EQ(key_of_file.size(), 100u);
  // The index names only such files (the last save of each process wins,
  // so it may miss an entry the other saved at the same moment).
  const Json saved = parse_json(slurp(index));
  // Whichever process saved last had its own 50 claims in memory, so at least those are in the
  // index.
  EXPECT_GE(saved["audio"].size(), 50u);
  // Looking up a name that has no file yields an empty key, so an index entry without its file
  // fails here too.
  for (const auto& [key, name] : saved["audio"].items()) EXPECT_EQ(key_of_file[name.get<std::string>()], key) << name;
}

TEST(MedeliWav, TitlesAreSafeFileNames) {
  // Characters unfit for a file name become one underscore each, and a run of dots becomes a
  // single one. That happens before dots and spaces are trimmed from the ends, so "..Pad.." keeps
  // its underscores while ".Strings." loses its dots. If nothing is left, the fallback is used.
  // Device names are matched in any case on the part before the first dot, with trailing spaces
  // ignored, and get an underscore in front.
  const std::vector<std::pair<Json, std::string>> table = {
      {"Grand Piano", "Grand Piano"},
      {"A/B: 1", "A_B_ 1"},
      {"Pad?*", "Pad__"},
      {"Tab\there", "Tab_here"},
      {"a..b", "a_b"},
      {"a...b", "a_b"},
      {"..Pad..", "_Pad_"},
      {"  .Strings.  ", "Strings"},
      {"...", "_"},
      {".", "zone"},
      {". .", "zone"},
      {"con", "_con"},
      {"nul.x", "_nul.x"},
      {"Lpt9 .x", "_Lpt9 .x"},
      {"Com1", "_Com1"},
      {"COM10", "COM10"},
      {"COM0", "COM0"},
      {nullptr, "zone"},
      {"", "zone"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& [name, title] : table) EXPECT_EQ(wav_title(name, "zone"), title) << name.dump();
  EXPECT_EQ(wav_title(nullptr, "036"), "036");
}

TEST(MedeliWav, InterleavePadsShorterChannels) {
  // The shorter channel is filled with zeros up to the longest, so its last two frames are 0, 7
  // and 0, 8.
  EXPECT_EQ(interleave({{1, 2, 3}, {4, 5, 6, 7, 8}}), (std::vector<std::int16_t>{1, 4, 2, 5, 3, 6, 0, 7, 0, 8}));
  EXPECT_EQ(interleave({{1, 2}}), (std::vector<std::int16_t>{1, 2}));
  EXPECT_THROW(interleave({}), qm::ValueError);
}

TEST(MedeliWav, WrittenFilesCarryRootAndLoop) {
  ScratchDir dir("medeli-wav");
  const auto stereo = tone(3000, 1, 2);
  write_wav(dir / "loop.part", stereo, 2, 48000, 57, std::pair<std::int64_t, std::int64_t>{100, 2000});
  write_wav(dir / "once.part", tone(300, 2), 1, 44100, 60, std::nullopt);
  const std::string loop = sh("sndfile-info " + q(dir / "loop.part"));
  EXPECT_NE(loop.find("Bit Width     : 16"), std::string::npos) << loop;
  EXPECT_NE(loop.find("WAVE_FORMAT_PCM"), std::string::npos) << loop;
  EXPECT_NE(loop.find("Channels    : 2"), std::string::npos) << loop;
  EXPECT_NE(loop.find("Midi Note    : 57"), std::string::npos) << loop;
  // The loop end is given as the sample after the last one, while the tool shows the last sample
  // played, so 2000 appears as 1999.
  EXPECT_NE(loop.find("Start :   100  End :  1999"), std::string::npos) << loop;
  const std::string once = sh("sndfile-info " + q(dir / "once.part"));
  EXPECT_NE(once.find("Midi Note    : 60"), std::string::npos) << once;
  EXPECT_NE(once.find("Loop Count   : 0"), std::string::npos) << once;
  EXPECT_NE(sh("sox --i " + q(dir / "loop.part") + " 2>&1").find("48000"), std::string::npos);
  // The root note and the loop do not enter the key; it depends on the samples, the channels and
  // the rate.
  EXPECT_EQ(file_audio_key(dir / "loop.part"), audio_key(stereo, 2, 48000));
}

TEST(MedeliStore, TheDefaultStoreLivesInThePrivateAudioFolder) {
  ScratchDir dir("medeli-default");
  ::setenv("QUILLMERE_USER_DATA", dir.path().c_str(), 1);
  // The variable is set only around this call, so the folder has to be settled during it: the
  // paths below are checked after the variable is gone.
  auto store = default_store();
  ::unsetenv("QUILLMERE_USER_DATA");
  EXPECT_EQ(store->wav_dir(), dir / "materialized-audio" / "MEDELI-3" / "samples");
  EXPECT_EQ(store->index_path(), dir / "materialized-audio" / "MEDELI-3" / "samples-index.json");
}

}  // namespace
}  // namespace qm::formats::medeli
