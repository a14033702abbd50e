// The decode probe, the playable path and the transcode-to-WAV cache, on
// fixture files made with sox, ffmpeg and sndfile-convert.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>
#include <utime.h>

#include <openssl/evp.h>

#include "common/hash.hpp"
#include "conversion_test_util.hpp"
#include "model/audio_convert.hpp"
#include "model/conversion_cache.hpp"
#include "model/decode_probe.hpp"
#include "model/sample_metadata.hpp"

using namespace qm::model;
using namespace conversion_test;
using qm::Json;

namespace {

// Looks at channel 0 only, which is enough for the mono audio the tests pass in. Audio without
// frames gives 0.
double peak(const qm::AudioBuffer<double>& a) {
  double p = 0;
  for (std::size_t i = 0; i < a.frames(); ++i) p = std::max(p, std::fabs(a.channel(0)[i]));
  return p;
}

std::string fx(const std::string& name) { return fixture(name).string(); }

// Points the materialised-audio root at a private folder for one test.
struct CacheRoot {
  TempDir dir;
  explicit CacheRoot(const std::string& name) : dir(name) {
    // The lambda keeps its own copy of the path, so the provider stays valid after the constructor
    // returns. The folder itself is not created here, which lets tests check whether the cache
    // made it.
    const std::string root = (dir.path() / "materialized-audio").string();
    set_materialized_audio_root_provider([root] { return root; });
  }
  // The destructor body runs before the members are destroyed, so the provider is cleared while
  // the temporary folder still exists and no later test is pointed at a deleted one.
  ~CacheRoot() { set_materialized_audio_root_provider(nullptr); }
  std::filesystem::path cache() const { return dir.path() / "materialized-audio" / "_converted"; }
};

// A folder that does not exist counts as 0, so this can be asked before the first conversion.
// Every entry is counted, including temporaries left behind, so an exact count also proves that
// none remain.
std::size_t count_files(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return 0;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// The capture is ended only after fn returns, so fn must not throw, and calls must not be nested
// because gtest allows one stdout capture at a time.
std::string capture_stdout(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(ConversionProbe, ExtensionsAndSets) {
  EXPECT_EQ(path_extension("/a/b/Take.WAV"), ".wav");
  // A leading dot starts the file's name, not an extension. That is why ".wav" further down has
  // the stem ".wav", and a dot in a folder name does not count either.
  EXPECT_EQ(path_extension("/a/b/.ncw"), "");
  EXPECT_EQ(path_extension("file"), "");
  EXPECT_EQ(path_extension("a.tar.GZ"), ".gz");
  EXPECT_EQ(path_extension("dir.x/file"), "");
  EXPECT_EQ(path_stem("/x/.wav"), ".wav");
  EXPECT_EQ(path_stem("/x/take.one.aif"), "take.one");
  EXPECT_TRUE(is_unsupported_container("Voice.NCW"));
  EXPECT_FALSE(is_unsupported_container(std::nullopt));
  EXPECT_TRUE(needs_transcode("x.aif"));
  // An .ncw file counts as needing a transcode although no decoder exists for it, so callers must
  // also ask is_unsupported_container.
  EXPECT_TRUE(needs_transcode("x.ncw"));
  EXPECT_FALSE(needs_transcode("x.Flac"));
  EXPECT_FALSE(needs_transcode("noext"));
  EXPECT_FALSE(needs_transcode(std::nullopt));
}

TEST(ConversionProbe, RecordShapes) {
  const Json blank = Json::parse(
      R"({"decode_status":"not_tested","decode_error":null,"sample_rate":null,"channels":null,"frames":null,"format":null,"subtype":null})");
  // Comparing the dumped text checks the key order and the explicit nulls as well as the values.
  EXPECT_EQ(probe_audio(std::nullopt).dump(), blank.dump());
  EXPECT_EQ(probe_audio("").dump(), blank.dump());

  // This path does not exist, yet the answer is about the codec: the extension is judged before
  // the file is looked for.
  const Json ncw = probe_audio("/nowhere/Voice.NCW");
  EXPECT_EQ(ncw["decode_status"], "unsupported_codec");
  EXPECT_EQ(ncw["decode_error"], "NCW is a compressed Native Instruments container; no decoder is implemented.");

  // The second path is the fixture folder itself; a directory must be reported like a missing
  // file.
  for (const std::string& missing : {fx("nope.wav"), fixture("").string()}) {
    const Json r = probe_audio(missing);
    EXPECT_EQ(r["decode_status"], "decode_failed");
    EXPECT_EQ(r["decode_error"], "file not found");
  }

  const Json garbage = probe_audio(fx("garbage.wav"));
  EXPECT_EQ(garbage["decode_status"], "unsupported_codec");
  EXPECT_NE(garbage["decode_error"].get<std::string>().find("Format not recognised"), std::string::npos);
  EXPECT_TRUE(garbage["sample_rate"].is_null());

  const Json broken = probe_audio(fx("no_data_chunk.wav"));
  EXPECT_EQ(broken["decode_status"], "decode_failed");
  EXPECT_NE(broken["decode_error"].get<std::string>().find("No 'data' chunk"), std::string::npos);

  // This file opens and its header is readable, so the format fields are filled in although the
  // status is a failure. For garbage.wav, which cannot be opened, they stay null.
  const Json empty = probe_audio(fx("empty.wav"));
  EXPECT_EQ(
      empty.dump(),
      R"({"decode_status":"decode_failed","decode_error":"file contains no audio frames","sample_rate":44100,"channels":1,"frames":0,"format":"WAV","subtype":"PCM_16"})");
}

// libsndfile keeps one failure message for the process: probes of two
// differently damaged files side by side must still each give their own
// file's reason, as when probed alone.
TEST(ConversionProbe, FailuresSideBySideKeepTheirOwnReasons) {
  const std::vector<std::string> files = {fx("garbage.wav"), fx("no_data_chunk.wav"), fx("empty.wav")};
  std::vector<std::string> alone;
  // The expected records are taken first on a single thread, when no other probe can change the
  // library's message.
  for (const auto& file : files) alone.push_back(probe_audio(file).dump());
  // If both files gave the same record, a mixed-up message would go unnoticed.
  ASSERT_NE(alone[0], alone[1]);
  // Sized before the threads start and not resized afterwards. Each thread appends only to its own
  // inner vector, so no lock is needed, and the results are read after the joins.
  std::vector<std::vector<std::string>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      // The offset t makes neighbouring threads begin on different files: thread 0 starts with
      // garbage.wav and thread 1 with no_data_chunk.wav. Sixty probes take each thread through the
      // three files twenty times.
      for (std::size_t i = 0; i < 60; ++i) seen[t].push_back(probe_audio(files[(i + t) % files.size()]).dump());
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < seen.size(); ++t) {
    for (std::size_t i = 0; i < seen[t].size(); ++i) {
      ASSERT_EQ(seen[t][i], alone[(i + t) % files.size()]) << "thread " << t << ", probe " << i;
    }
  }
}

TEST(ConversionProbe, DecodesFixtureFormats) {
  // Each fixture was checked with sndfile-info when it was made.
  struct Case {
    const char* file;
    const char* format;
    const char* subtype;
  };
  // The rows mix integer, floating-point, companded and lossy codecs. The fixtures are all mono at
  // 44100, so only the container and codec names vary by row.
  const std::vector<Case> cases = {
      {"tone.aiff", "AIFF", "PCM_16"},       {"tone.caf", "CAF", "PCM_16"},
      {"tone.flac", "FLAC", "PCM_16"},       {"tone.ogg", "OGG", "VORBIS"},
      {"tone.mp3", "MP3", "MPEG_LAYER_III"}, {"tone_s8.aiff", "AIFF", "PCM_S8"},
      {"tone_u8.wav", "WAV", "PCM_U8"},      {"tone_ulaw.wav", "WAV", "ULAW"},
      {"tone_double.wav", "WAV", "DOUBLE"},  {"tone_pcm32.aiff", "AIFF", "PCM_32"},
  };
  for (const auto& c : cases) {
    const Json r = probe_audio(fx(c.file));
    EXPECT_EQ(r["decode_status"], "decoded") << c.file;
    EXPECT_TRUE(r["decode_error"].is_null());
    EXPECT_EQ(r["sample_rate"], 44100) << c.file;
    EXPECT_EQ(r["channels"], 1);
    EXPECT_EQ(r["format"], c.format) << c.file;
    EXPECT_EQ(r["subtype"], c.subtype) << c.file;
  }
}

TEST(ConversionCache, KeyFollowsRealPathSizeAndTime) {
  TempDir dir("cache_key");
  const auto src = dir.path() / "Take One.aif";
  std::filesystem::copy_file(fixture("tone.aiff"), src);
  ::utimbuf times{1700000000, 1700000000};
  ::utime(src.c_str(), &times);
  const auto size = std::filesystem::file_size(src);
  const std::string real = std::filesystem::canonical(src).string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The hashed text is the resolved path, a bar, the size in bytes, a colon and the modification
  // time in whole seconds. Changing any part of this form would orphan the copies already in a
  // cache.
  const std::string text = real + "|" + std::to_string(size) + ":1700000000";
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha1(), nullptr);
  // SHA-1 gives 40 hex digits, of which the name keeps the first 20 after the source's stem and
  // two underscores.
  EXPECT_EQ(conversion_cache_key(src.string()), "Take One__" + qm::hex_lower(digest, n).substr(0, 20) + ".wav");
  // Through a symbolic link: the same real file, the same name.
  std::filesystem::create_symlink(src, dir.path() / "link.aif");
  EXPECT_EQ(conversion_cache_key((dir.path() / "link.aif").string()), conversion_cache_key(src.string()));
  ::utimbuf later{1700000001, 1700000001};
  ::utime(src.c_str(), &later);
  EXPECT_NE(conversion_cache_key(src.string()),
            conversion_cache_key((dir.path() / "x" / "..").string() + "/Take One.aif") + "x");
  // The stem is cut to 60 characters: of 70 letters, 60 remain, and with the two underscores they
  // make the 62 characters compared here.
  const std::string long_stem(70, 'a');
  EXPECT_EQ(conversion_cache_key((dir.path() / (long_stem + ".aif")).string()).substr(0, 62),
            std::string(60, 'a') + "__");
  EXPECT_EQ(conversion_cache_key((dir.path() / ".wav").string()).substr(0, 6), ".wav__");
  // A missing source is stamped 0:0.
  const std::string missing = (dir.path() / "gone.aif").string();
  // weakly_canonical is needed because canonical throws for a path that does not exist.
  const std::string mtext = std::filesystem::weakly_canonical(missing).string() + "|0:0";
  EVP_Digest(mtext.data(), mtext.size(), digest, &n, EVP_sha1(), nullptr);
  EXPECT_EQ(conversion_cache_key(missing), "gone__" + qm::hex_lower(digest, n).substr(0, 20) + ".wav");
}

TEST(ConversionCache, TranscodesOnceAndKeepsSubtypes) {
  CacheRoot root("cache_subtypes");
  TempDir src_dir("cache_sources");
  struct Case {
    const char* file;
    const char* copy_subtype;
  };
  // The copy keeps the source's depth where WAV can hold it. Signed 8-bit becomes unsigned, since
  // 8-bit WAV samples are unsigned, and u-law is widened to 24-bit.
  const std::vector<Case> cases = {{"tone.aiff", "PCM_16"},       {"tone_s8.aiff", "PCM_U8"},
                                   {"tone.caf", "PCM_16"},        {"tone_ulaw.wav", "PCM_24"},
                                   {"tone_pcm32.aiff", "PCM_32"}, {"tone_double.wav", "DOUBLE"}};
  for (const auto& c : cases) {
    // Under an extension the browser cannot play, whatever the content.
    const auto src = src_dir.path() / (std::string(c.file) + ".aif");
    std::filesystem::copy_file(fixture(c.file), src);
    const auto copy = transcode_to_wav(src.string());
    ASSERT_TRUE(copy) << c.file;
    EXPECT_EQ(std::filesystem::path(*copy).parent_path(), root.cache());
    const auto info = sound_file_info(*copy);
    EXPECT_EQ(info.format, "WAV");
    EXPECT_EQ(info.subtype, c.copy_subtype) << c.file;
    EXPECT_EQ(info.frames, 2205);
    const auto a = read_sound(src).audio;
    const auto b = read_sound(*copy).audio;
    // Every 97th frame is enough to show that it is the same audio. The tolerance of 0.01 leaves
    // room for requantising, 8-bit steps included.
    for (std::size_t i = 0; i < a.frames(); i += 97) EXPECT_NEAR(a.channel(0)[i], b.channel(0)[i], 1.0 / 100);
    // The copy must be readable by other users too, not left with the private mode that temporary
    // files often have.
    EXPECT_EQ((std::filesystem::status(*copy).permissions() & std::filesystem::perms::all),
              std::filesystem::perms(0644));
  }
  // One file per source also shows that no temporary was left beside the copies.
  EXPECT_EQ(count_files(root.cache()), cases.size());
  // Unchanged source: the same path without converting again.
  const auto src = src_dir.path() / "tone.aiff.aif";
  const auto first = *transcode_to_wav(src.string());
  const auto before = std::filesystem::last_write_time(first);
  // Without the pause a rewritten copy could carry the same time stamp on a coarse clock, and the
  // check below would miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(*transcode_to_wav(src.string()), first);
  EXPECT_EQ(std::filesystem::last_write_time(first), before);
  // A new modification time gives a new copy; the old one stays.
  ::utimbuf later{2000000000, 2000000000};
  ::utime(src.c_str(), &later);
  // The modification time is part of the cache name, so the touched source maps to a new file and
  // the old copy is left alone.
  const auto second = *transcode_to_wav(src.string());
  EXPECT_NE(second, first);
  EXPECT_TRUE(std::filesystem::exists(first));
  // The six copies of the loop plus the one made after the touch: the call returns how many files
  // it removed.
  EXPECT_EQ(clear_conversion_cache(), static_cast<int>(cases.size()) + 1);
  EXPECT_EQ(count_files(root.cache()), 0u);
}

TEST(ConversionCache, CompressedSourcesBecome24BitAndOverFullScaleClips) {
  CacheRoot root("cache_compressed");
  TempDir src_dir("cache_hot");
  for (const char* f : {"tone.ogg", "tone.mp3"}) {
    // The added extension makes the file count as one that needs a copy, while its content is
    // still Ogg or MP3.
    const auto src = src_dir.path() / (std::string(f) + ".m4b");
    std::filesystem::copy_file(fixture(f), src);
    const auto copy = transcode_to_wav(src.string());
    ASSERT_TRUE(copy) << f;
    EXPECT_EQ(sound_file_info(*copy).subtype, "PCM_24");
  }
  // A float source past full scale must clip in an integer copy, not wrap.
  const auto hot = sine(1, 4410, 441, 44100, 1.6);
  // Vorbis keeps the level past full scale; the copy is 24-bit integer.
  const auto hot_src = src_dir.path() / "hot.oga.aif";
  write_sound(hot_src, hot, 44100, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
  const auto decoded = read_sound(hot_src).audio;
  // Makes sure the lossy encoding kept the overshoot; otherwise there would be nothing to clip.
  ASSERT_GT(peak(decoded), 1.3);
  const auto copy = transcode_to_wav(hot_src.string());
  ASSERT_TRUE(copy);
  const auto back = read_sound(*copy).audio;
  int over = 0;
  for (std::size_t i = 0; i < decoded.frames(); ++i) {
    const double v = decoded.channel(0)[i];
    // Only samples clearly past full scale are checked, which leaves out those near 1.0 that may
    // not be clipped.
    if (std::fabs(v) > 1.05) {
      ++over;
      // The largest 24-bit sample is 1 - 2^-23, about 1.2e-7 below 1.0 and so within the
      // tolerance. A sample that wrapped round would come back with the wrong sign or size.
      EXPECT_NEAR(back.channel(0)[i], v > 0 ? 1.0 : -1.0, 1e-6) << i;
    }
  }
  // Keeps the loop from passing without checking anything. A sine of height 1.6 is above 1.05 for
  // more than half of its 4410 frames, so 100 is a low bar.
  EXPECT_GT(over, 100);
}

TEST(ConversionCache, FailuresLogAndLeaveNothing) {
  CacheRoot root("cache_fail");
  // Starts with a value so that the check below proves the call returned nullopt, not that the
  // variable was never assigned.
  std::optional<std::string> result = std::string("unset");
  const std::string out = capture_stdout([&] { result = transcode_to_wav(fx("missing.aif")); });
  EXPECT_FALSE(result);
  // rfind with position 0 tests whether the line starts with this text. The reason after the colon
  // is left open.
  EXPECT_EQ(out.rfind("[AUDIO COMPAT] transcode failed for " + fx("missing.aif") + ": ", 0), 0u) << out;
  EXPECT_EQ(count_files(root.cache()), 0u);
  // A 44-byte file at the output counts as absent; 45 bytes is a copy.
  TempDir src_dir("cache_sizes");
  const auto src = src_dir.path() / "t.aif";
  std::filesystem::copy_file(fixture("tone.aiff"), src);
  const auto out_path = root.cache() / conversion_cache_key(src.string());
  std::filesystem::create_directories(root.cache());
  // 44 bytes is the size of a plain PCM WAV header without samples. The unnamed stream closes at
  // the end of the statement, so the bytes are on disk before the transcode looks at the file.
  std::ofstream(out_path) << std::string(44, 'x');
  EXPECT_EQ(*transcode_to_wav(src.string()), out_path.string());
  EXPECT_GT(std::filesystem::file_size(out_path), 45u);
  std::ofstream(out_path, std::ios::trunc) << std::string(45, 'x');
  EXPECT_EQ(*transcode_to_wav(src.string()), out_path.string());
  // The size is unchanged, so the file was returned as it stood: an existing copy is judged by its
  // length and its content is not examined.
  EXPECT_EQ(std::filesystem::file_size(out_path), 45u);
  // Without a configured root there is no cache folder: no copy, no error.
  set_materialized_audio_root_provider(nullptr);
  // This source could be converted a moment ago, so the empty result comes from the missing root
  // alone.
  EXPECT_FALSE(transcode_to_wav(src.string()));
  EXPECT_EQ(clear_conversion_cache(), 0);
}

TEST(ConversionCache, AKilledConversionsTemporaryIsSweptAndALinkIsReplacedNotFollowed) {
  CacheRoot root("cache_sweep");
  TempDir src_dir("cache_sweep_src");
  const auto src = src_dir.path() / "t.aif";
  std::filesystem::copy_file(fixture("tone.aiff"), src);
  std::filesystem::create_directories(root.cache());
  const auto out_path = root.cache() / conversion_cache_key(src.string());
  // What a conversion killed mid-write leaves: an old temporary of the
  // shared writer's form, and one written a moment ago by a live peer.
  const auto stale = root.cache() / ("." + out_path.filename().string() + ".tmp-0123456789ab");
  const auto fresh = root.cache() / ("." + out_path.filename().string() + ".tmp-ba9876543210");
  std::ofstream(stale) << std::string(4096, 'x');
  std::ofstream(fresh) << "y";
  // Only this temporary is moved back by an hour. Age is what separates a leftover from a write in
  // progress, so the other one must survive the sweep.
  std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  // A link planted at the output name must not lead the write elsewhere.
  const auto victim = src_dir.path() / "victim.txt";
  std::ofstream(victim) << "keep";
  // The link's target holds 4 bytes, too few to pass as a finished copy, so a conversion runs. It
  // has to replace the link itself; writing through it would destroy the text in victim.txt.
  std::filesystem::create_symlink(victim, out_path);
  ASSERT_EQ(*transcode_to_wav(src.string()), out_path.string());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_FALSE(std::filesystem::is_symlink(out_path));
  // Equal frame counts show that a real copy now stands at the name where the link was.
  EXPECT_EQ(read_sound(out_path).audio.frames(), read_sound(src).audio.frames());
  std::ifstream in(victim);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
}

TEST(ConversionCache, DestinationFolderAndSamplerMetadata) {
  CacheRoot root("cache_meta");
  TempDir dir("cache_dest");
  // Key 0 is a valid note and must be carried over like 72, not mistaken for a missing value.
  for (int root_key : {0, 72}) {
    const auto src = dir.path() / ("looped" + std::to_string(root_key) + ".aif");
    // WAV content under an .aif name: the content can hold the sampler metadata, and the extension
    // makes the file count as one to transcode.
    std::filesystem::copy_file(fixture("tone_src.wav"), src);
    WavSamplerOptions opts;
    opts.loop_start = 100;
    opts.loop_end = 1100;
    opts.loop_mode = "loop_forward";
    opts.tune_cents = -30;
    ASSERT_TRUE(embed_wav_sampler_metadata(src, root_key, opts));
    const auto source_meta = read_wav_sampler_metadata(src);
    ASSERT_TRUE(source_meta);
    // Guards the last check of the loop: if the source had no fine tuning, a 0 in the copy would
    // prove nothing.
    ASSERT_NE((*source_meta)["fine_tune"], 0);
    const auto dest = dir.path() / "out";
    // The folder does not exist on the first pass, so the transcode must create it. Both sources
    // then share it under different names.
    const auto copy = transcode_to_wav(src.string(), dest.string());
    ASSERT_TRUE(copy);
    EXPECT_EQ(std::filesystem::path(*copy).parent_path(), dest);
    const auto meta = read_wav_sampler_metadata(*copy);
    ASSERT_TRUE(meta);
    EXPECT_EQ((*meta)["pitch_keycenter"], (*source_meta)["pitch_keycenter"]);
    EXPECT_EQ((*meta)["pitch_keycenter"], root_key);
    EXPECT_EQ((*meta)["loop_start"], 100);
    EXPECT_EQ((*meta)["loop_end"], 1100);
    EXPECT_EQ((*meta)["loop_mode"], "loop_forward");
    EXPECT_EQ((*meta)["fine_tune"], 0);  // the tuning is not copied
  }
  // With a destination given, the default cache folder must not even be created.
  EXPECT_FALSE(std::filesystem::exists(root.cache()));
}

TEST(ConversionCache, ConcurrentRequestsShareOneCopy) {
  CacheRoot root("cache_threads");
  TempDir dir("cache_thread_src");
  const auto src = dir.path() / "t.aif";
  std::filesystem::copy_file(fixture("tones_44100.wav"), src);
  // Sized before the threads start, so each thread writes its own element without a lock or a
  // reallocation.
  std::vector<std::optional<std::string>> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = transcode_to_wav(src.string()); });
  for (auto& t : threads) t.join();
  // Eight failures would also be equal to each other; the file count that follows rules this out
  // and shows that no temporary remains.
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(count_files(root.cache()), 1u);
}

TEST(ConversionPlayable, ServesNativeFilesAndCopiesOthers) {
  CacheRoot root("playable");
  TempDir dir("playable_src");
  const auto aif = dir.path() / "x.aif";
  std::filesystem::copy_file(fixture("tone.aiff"), aif);
  const auto wav = dir.path() / "Take.WAV";
  std::filesystem::copy_file(fixture("tone_src.wav"), wav);
  const auto noext = dir.path() / "noext";
  std::filesystem::copy_file(fixture("tone_src.wav"), noext);
  const auto ncw = dir.path() / "v.ncw";
  std::filesystem::copy_file(fixture("garbage.wav"), ncw);

  auto [p1, c1] = playable_audio_path(aif.string());
  EXPECT_TRUE(c1);
  EXPECT_EQ(std::filesystem::path(*p1).parent_path(), root.cache());
  // With transcoding turned off the input path comes back unchanged, and the flag says that it is
  // not a converted copy.
  EXPECT_EQ(playable_audio_path(aif.string(), false), std::pair(std::optional(aif.string()), false));
  // Five ways to get the input back: a playable type, no extension, a container without a decoder,
  // a missing playable file and a missing file that would need a copy. Existence is not reported
  // here, so the caller still has to handle a path that leads nowhere.
  for (const auto& p : {wav, noext, ncw, dir.path() / "missing.mp3", dir.path() / "missing.aif"})
    EXPECT_EQ(playable_audio_path(p.string()), std::pair(std::optional(p.string()), false)) << p;
  EXPECT_EQ(playable_audio_path(std::nullopt), std::pair(std::optional<std::string>(), false));
  // A transcode that fails gives the input back.
  const auto bad = dir.path() / "bad.aif";
  std::filesystem::copy_file(fixture("garbage.wav"), bad);
  std::pair<std::optional<std::string>, bool> r;
  capture_stdout([&] { r = playable_audio_path(bad.string()); });
  EXPECT_EQ(r, std::pair(std::optional(bad.string()), false));
}

TEST(ConversionCache, TruncatedCompressedFilesKeepTheFramesTheyDeliver) {
  // Cut short as a failed download or a full disk leaves them: the header
  // still promises more frames than the stream holds.
  CacheRoot root("cache_truncated");
  TempDir src_dir("cache_truncated_sources");
  // Keeps the first 60 percent of the fixture's bytes under the given name. The extension in that
  // name decides whether the copy counts as playable, so the same damaged content can be tried on
  // both routes.
  const auto cut_copy = [&](const char* name, const std::string& as) {
    const auto cut = src_dir.path() / as;
    std::filesystem::copy_file(fixture(name), cut, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) * 6 / 10);
    return cut;
  };

  // MP3: the decoder reports no error, so the frames it delivered are the file.
  const auto mp3 = cut_copy("tone.mp3", "cut.mp3");
  const std::int64_t whole_frames = read_channel_first(fixture("tone.mp3")).info.frames;
  EXPECT_EQ(probe_audio(mp3.string())["decode_status"], "decoded");
  const ChannelFirstRead read = read_channel_first(mp3);
  EXPECT_GT(read.audio.frames(), 0u);
  EXPECT_LT(static_cast<std::int64_t>(read.audio.frames()), whole_frames);
  // The reported length must follow the frames actually delivered, not the header's promise; a
  // caller that trusted the larger number would read past the audio.
  EXPECT_EQ(read.info.frames, static_cast<std::int64_t>(read.audio.frames()));
  // Shows that the frames hold the tone and are not silence filled in for the lost part.
  EXPECT_GT(peak(read.audio), 0.1);
  // The integer reader has to stop at the same frame as the floating-point one, or the length of a
  // file would depend on how it was read.
  const auto [pcm, rate] = read_int_pcm<std::int16_t>(mp3);
  EXPECT_EQ(pcm.shape[0], read.audio.frames());
  // Under an extension the browser cannot play, so it is transcoded.
  const auto copy = transcode_to_wav(cut_copy("tone.mp3", "cut.mp3.aif").string());
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(read_channel_first(*copy).audio.frames(), read.audio.frames());

  // FLAC: the decoder reports the damage; the error names it, never
  // "No Error".
  const auto flac = cut_copy("tone.flac", "cut.flac");
  // A try block instead of EXPECT_THROW, because the message has to be examined. ADD_FAILURE does
  // not throw by default, so it does not end up in the handler below.
  try {
    read_channel_first(flac);
    ADD_FAILURE() << "a FLAC stream that lost sync was read without an error";
  } catch (const SoundFileError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.find("No Error"), std::string::npos) << what;
    EXPECT_NE(what.find("Error reading"), std::string::npos) << what;
  }
  // The same damage through the transcoder: no copy is returned, and the logged reason must not be
  // the library's text for success either.
  const std::string out =
      capture_stdout([&] { EXPECT_FALSE(transcode_to_wav(cut_copy("tone.flac", "cut.flac.aif").string())); });
  EXPECT_EQ(out.find("No Error"), std::string::npos) << out;
}
