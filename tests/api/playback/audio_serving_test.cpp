// The audio route's reading of a request and the FX render cache: names,
// the atomic write, pruning under a cap, and storing a render twice.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "api/playback/audio_serving.hpp"
#include "api/playback/render_cache.hpp"
#include "app/app_state.hpp"
#include "common/files.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;

// Fills in the path, so a test gives only the fields it is about. A path in the query would be
// overwritten.
AudioRequest request_of(const Json& query) {
  Json q = query;
  q["path"] = "/x.wav";
  return AudioRequest::from_json(q);
}

// Three separate decisions come out of one request, together with which of the three crossfade
// lengths was used.
TEST(AudioServing, RequestDecisions) {
  struct Case {
    const char* label;
    Json query;
    bool has_loop, has_xfade, has_trim;
    const char* source;
  };
  const Json loop = {{"loop_start", 100}, {"loop_end", 900}};
  // Copies the loop points and adds the extra fields, which win over a loop point of the same
  // name.
  auto with = [&loop](Json extra) {
    Json q = loop;
    for (auto& [k, v] : extra.items()) q[k] = v;
    return q;
  };
  // A loop needs both points and a mode; a missing mode, loop_off, Off and None all mean no loop,
  // while an unknown mode such as "x" counts as one. The crossfade length comes from the first
  // field present, in the order samples, milliseconds, percent. A 0 or -1.0 found there switches
  // the crossfade off instead of passing the choice on. A processed loop has no crossfade even
  // with 64 samples given. A start or end that is present asks for a trim, even at -5 or 0.
  const std::vector<Case> cases{
      {"nothing asked", Json::object(), false, false, false, "percent"},
      {"loop without mode", with({{"loop_crossfade_ms", 20.0}}), false, true, false, "milliseconds"},
      {"loop_off", with({{"loop_mode", "loop_off"}, {"loop_crossfade_ms", 20.0}}), false, true, false, "milliseconds"},
      {"Off", with({{"loop_mode", "Off"}}), false, false, false, "percent"},
      {"None", with({{"loop_mode", "None"}}), false, false, false, "percent"},
      {"forward loop", with({{"loop_mode", "loop_forward"}, {"loop_crossfade_ms", 20.0}}), true, true, false,
       "milliseconds"},
      {"only one loop point", {{"loop_start", 5}, {"loop_mode", "loop_forward"}}, false, false, false, "percent"},
      {"samples decide even at 0",
       with({{"loop_mode", "x"}, {"loop_crossfade_samples", 0}, {"loop_crossfade_ms", 50.0}}), true, false, false,
       "samples"},
      {"negative ms switches off", with({{"loop_mode", "x"}, {"loop_crossfade_ms", -1.0}, {"loop_crossfade", 20.0}}),
       true, false, false, "milliseconds"},
      {"percent", with({{"loop_mode", "x"}, {"loop_crossfade", 20.0}}), true, true, false, "percent"},
      {"baked loop", with({{"loop_mode", "x"}, {"loop_crossfade_samples", 64}, {"loop_processed", true}}), true, false,
       false, "samples"},
      {"trim by start", {{"start", -5}}, false, false, true, "percent"},
      {"trim by end", {{"end", 0}}, false, false, true, "percent"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the checks below are the same for each.
    SCOPED_TRACE(c.label);
    const AudioDecisions d = decide_audio_request(request_of(c.query));
    EXPECT_EQ(d.has_loop, c.has_loop);
    EXPECT_EQ(d.has_xfade, c.has_xfade);
    EXPECT_EQ(d.has_trim, c.has_trim);
    EXPECT_EQ(d.xfade_source, c.source);
  }
}

class RenderCache : public ::testing::Test {
 protected:
  // The user data variable points the cache at a scratch folder. It belongs to the whole process,
  // so TearDown clears it again for the tests that follow.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_render_cache_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    ::setenv("QUILLMERE_USER_DATA", (root_ / "data").c_str(), 1);
    // The space in the name is deliberate: it must survive into the render's name.
    source_ = root_ / "Cello C3.wav";
    std::ofstream(source_) << "RIFF";
  }
  void TearDown() override {
    ::unsetenv("QUILLMERE_USER_DATA");
    fs::remove_all(root_);
  }
  // A file of `size` bytes whose modification time lies `age_s` in the past.
  fs::path aged(const fs::path& dir, const std::string& name, std::size_t size, double age_s) {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    // Wall-clock seconds since the epoch, moved back by the age, because file times are compared
    // on that clock.
    const double when = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
                        age_s;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
    // The whole seconds are taken off and the rest becomes nanoseconds: 1000.25 gives 1000 and
    // 250000000. Both access and modification time are set.
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((when - static_cast<double>(times[0].tv_sec)) * 1e9);
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p;
  }
  // The key is built from the fixture's real source file, not from the path that request_of fills
  // in, so changes to that file reach the name.
  std::string name_for(const Json& query, bool use_fx = false, const Json& rack = Json::object(),
                       std::int64_t gen = 0) {
    return render_file_name(source_.string(), render_cache_key(source_.string(), request_of(query), use_fx, rack, gen));
  }
  fs::path root_, source_;
};

TEST_F(RenderCache, KeyTextAndNames) {
  const Json key =
      render_cache_key(source_.string(), request_of({{"loop_crossfade_samples", 2048}}), false, Json::object(), 0);
  // Fields the request leaves out appear as null or as their default, so leaving a default out and
  // giving it explicitly need not be told apart by hand. The order of the entries is part of the
  // key.
  EXPECT_EQ(key["xfade"], Json::parse(R"([2048, null, null, "Equal Power", 1.0, 20000.0, null])"));
  // The text form is what must stay stable: spacing after commas and colons, and the order of the
  // fields, as checked here. A change in either would alter the names of renders already stored.
  const std::string text = render_cache_key_text(key);
  EXPECT_NE(text.find(R"("xfade": [2048, null, null, "Equal Power", 1.0, 20000.0, null])"), std::string::npos) << text;
  EXPECT_LT(text.find("\"end\""), text.find("\"xfade\""));  // sorted keys

  const std::string base = name_for({{"loop_crossfade_samples", 2048}});
  EXPECT_EQ(base.rfind("Cello C3.", 0), 0u);
  // The name is the stem with its dot, 16 digits and ".wav": 9 + 16 + 4 = 29 characters.
  EXPECT_EQ(base.size(), std::string("Cello C3.").size() + 16 + 4);
  EXPECT_EQ(base, name_for({{"loop_crossfade_samples", 2048}}));
  // Every input of the render changes the name, even one the render ignores.
  const std::vector<std::string> others{
      name_for({{"loop_crossfade_samples", 2048}, {"loop_crossfade_ms", 30.0}}),
      name_for({{"loop_crossfade_samples", 2048}, {"start", 0}}),
      name_for({{"loop_crossfade_samples", 2048}, {"fx_group_id", "g1"}}),
      name_for({{"loop_crossfade_samples", 2048}}, true),
      name_for({{"loop_crossfade_samples", 2048}}, false, Json{{"slots", {{{"state", "AAAA"}}}}}),
      name_for({{"loop_crossfade_samples", 2048}}, false, Json::object(), 1),
  };
  // One field differs in each, from a second length to the last number. If one of them gave the
  // same name, a render made for other settings could be served.
  for (const std::string& other : others) EXPECT_NE(other, base);
  // New content of the same sample under the same name.
  std::ofstream(source_, std::ios::app) << "more";
  // The path is unchanged and only the content grew, from four bytes to eight, so the key has to
  // look at the file itself.
  EXPECT_NE(name_for({{"loop_crossfade_samples", 2048}}), base);
  // The leading dot does not start an extension; the whole of ".hidden" is kept as the stem.
  EXPECT_EQ(render_file_name("/a/.hidden", key).rfind(".hidden.", 0), 0u);
}

// A source named with the longest name a file takes, in characters of
// several bytes: its render is still stored, under a name a file takes,
// its stem cut at a character's edge.
TEST_F(RenderCache, ALongStemIsCutAtACharactersEdge) {
  // Reaches 249 bytes, or 253 with the extension. The 16 digits and their dot would push an uncut
  // render name over 255.
  std::string stem;
  while (stem.size() + 3 + 4 <= 255) stem += "\xE9\x9F\xB3";  // a character of three bytes
  const fs::path source = root_ / (stem + ".wav");
  std::ofstream(source) << "RIFF";
  const AudioRequest r = request_of({{"loop_start", 1}, {"loop_end", 99}, {"loop_crossfade_ms", 5.0}});
  const std::string name =
      render_file_name(source.string(), render_cache_key(source.string(), r, false, Json::object(), 0));
  // The 21 bytes after the stem are a dot, 16 digits and ".wav".
  EXPECT_LE(name.size(), RENDER_FILE_STEM_BYTES + 21);
  // Integer division rounds the bound down to whole characters of three bytes: a bound of 100
  // would keep 99. A cut inside a character would leave invalid UTF-8 in the name.
  EXPECT_EQ(name.rfind(stem.substr(0, RENDER_FILE_STEM_BYTES / 3 * 3) + ".", 0), 0u) << name;
  // No rack reader is passed here, while the name above was built with an empty rack object. Equal
  // names show that the two count as the same.
  const auto stored = store_render_in_cache(source.string(), r, false, nullptr, 0, "wav-bytes");
  ASSERT_TRUE(stored);
  EXPECT_EQ(fs::path(*stored).filename().string(), name);
  EXPECT_EQ(read_file(*stored), "wav-bytes");
}

TEST_F(RenderCache, WriteIsAtomicAndReadable) {
  const fs::path dir = root_ / "cache";
  fs::create_directories(dir);
  const fs::path target = dir / "a.0123456789abcdef.wav";
  ::umask(022);
  write_render_cache_file(target, "first");
  // The second write goes to a name already in use and must replace the content completely.
  write_render_cache_file(target, "second");
  EXPECT_EQ(read_file(target), "second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // With the umask set to 022 an ordinary new file has mode 0644. A temporary file's private mode,
  // such as 0600, must not remain after the rename.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A single entry shows that neither write left its temporary file in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // A rename that cannot happen (a folder holds the name) leaves no
  // temporary behind.
  fs::create_directories(dir / "taken.wav" / "inner");
  EXPECT_ANY_THROW(write_render_cache_file(dir / "taken.wav", "x"));
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
}

TEST_F(RenderCache, PruneKeepsRecentServedAndNewRenders) {
  const fs::path dir = root_ / "prune";
  fs::create_directories(dir);
  // The ages are chosen so that age alone would remove the wrong files: kept and served are the
  // two oldest and survive only through their protection, by argument and by the served record.
  // Fresh is spared for being a minute old.
  const fs::path oldest = aged(dir, "oldest.wav", 100, 5000);
  const fs::path older = aged(dir, "older.wav", 100, 4000);
  const fs::path old = aged(dir, "old.wav", 100, 3000);
  const fs::path served = aged(dir, "served.wav", 100, 6000);
  const fs::path kept = aged(dir, "kept.wav", 100, 7000);
  const fs::path fresh = aged(dir, "fresh.wav", 100, 60);
  // Unfinished files follow their own rule, an hour of age, with one on each side of it. Their
  // 100000 bytes do not count against the cap, or the small renders would all have to go.
  const fs::path part59 = aged(dir, "x.wav.abc.part", 100000, 59 * 60);
  const fs::path part61 = aged(dir, "y.wav.abc.part", 100000, 61 * 60);
  // Subfolders are neither counted nor entered, although this file is the oldest and far larger
  // than the cap.
  fs::create_directories(dir / "sub");
  aged(dir / "sub", "inner.wav", 100000, 9000);
  app::render_cache_served().served(served.string(), 0.0);

  // Six renders of 100 bytes against a cap of 400: the two oldest
  // unprotected go, oldest first, until the folder fits.
  prune_render_cache(dir, 400, kept.string());
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(old));
  EXPECT_TRUE(fs::exists(served));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(part59));
  EXPECT_FALSE(fs::exists(part61));
  EXPECT_TRUE(fs::exists(dir / "sub" / "inner.wav"));

  // Nothing but protected and recent renders left above the cap: all stay.
  fs::remove(old);
  // The 300 bytes left exceed the cap of 10, but protection wins over the cap.
  prune_render_cache(dir, 10, kept.string());
  EXPECT_TRUE(fs::exists(served));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(fresh));
  prune_render_cache(root_ / "missing");  // never throws
}

TEST_F(RenderCache, StoreWritesOnceAndNamesTheFile) {
  const AudioRequest r = request_of({{"loop_start", 1}, {"loop_end", 99}, {"loop_crossfade_ms", 5.0}});
  int rack_reads = 0;
  // Counts its calls, so the test can tell how often the rack is read.
  auto rack = [&rack_reads] {
    ++rack_reads;
    return Json{{"enabled", true}};
  };
  const auto first = store_render_in_cache(source_.string(), r, false, rack, 0, "wav-bytes");
  ASSERT_TRUE(first);
  EXPECT_EQ(fs::path(*first).parent_path(), root_ / "data" / "fx-render-cache");
  EXPECT_EQ(read_file(*first), "wav-bytes");
  // Storing also records the file as served, the record that shields a render from pruning.
  EXPECT_TRUE(app::render_cache_served().last_served(*first));
  // Made old, then asked again: the same file, not rewritten, touched.
  const fs::path p = *first;
  // Overwrites the render with "xxx" and dates it 5000 seconds back. If the next call wrote the
  // file again, its content would give that away.
  aged(p.parent_path(), p.filename().string(), 3, 5000);
  const auto second = store_render_in_cache(source_.string(), r, false, rack, 0, "other-bytes");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(p), "xxx");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The time has moved from 5000 seconds ago to now, so pruning sees a render in use as a recent
  // one.
  EXPECT_LT(std::difftime(std::time(nullptr), st.st_mtim.tv_sec), 60.0);
  // The rack is read on both calls, because the name depends on it and must be known before the
  // stored file can be found.
  EXPECT_EQ(rack_reads, 2);

  // A rack that cannot be read, or a root that cannot be written, costs
  // the name, never the request.
  EXPECT_FALSE(store_render_in_cache(
      source_.string(), r, false, []() -> Json { throw std::runtime_error("x"); }, 0, "wav"));
  // A plain file stands where a folder is needed, so creating the cache below it fails for each
  // user, root included, which removed permissions would not ensure.
  std::ofstream(root_ / "plain") << "file";
  ::setenv("QUILLMERE_USER_DATA", (root_ / "plain" / "data").c_str(), 1);
  EXPECT_FALSE(store_render_in_cache(source_.string(), r, false, rack, 0, "wav"));
}

TEST(AudioServing, MediaTypeByContent) {
  const fs::path dir = fs::temp_directory_path() / ("qm_media_type_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    std::string bytes;
    const char* type;
  };
  // Samples with zeros that matter pass their length. The others end at their first zero, so
  // "fLaC" and "OggS" are just four bytes long and must still be recognised. The M4A literal is
  // split because the escape \x20 would otherwise take the "f" of "ftyp" as another hex digit.
  const std::vector<Case> cases{{std::string("RIFF\0\0\0\0WAVEfmt ", 16), "audio/wav"},
                                {"fLaC\0\0\0", "audio/flac"},
                                {"OggS\0\2", "audio/ogg"},
                                {"ID3\4\0", "audio/mpeg"},
                                {"\xff\xfb\x90\x64", "audio/mpeg"},
                                {std::string("\0\0\0\x20"
                                             "ftypM4A ",
                                             12),
                                 "audio/mp4"},
                                {std::string("FORM\0\0\0\0AIFF", 12), "audio/aiff"}};
  int i = 0;
  for (const Case& c : cases) {
    // The extension lies; the content decides.
    const fs::path p = dir / ("f" + std::to_string(i++) + ".wav");
    std::ofstream(p, std::ios::binary) << c.bytes;
    // The counter has already moved on, so a failure shows the row's index plus one.
    EXPECT_EQ(audio_media_type(p.string()), c.type) << i;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qm::api
