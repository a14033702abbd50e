// Cutting a span out of a sample file: bit-exact integer copies checked by
// sox and sndfile-cmp, refusals that protect the source, atomic publishing.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "model/audio_io.hpp"
#include "model/span_writer.hpp"

namespace qm::model {
namespace {

namespace fs = std::filesystem;

// Runs write_span on real audio files in a private directory and checks both the frames written
// and what remains on disk. Tests create sources with write_pcm or write_float, cut from them,
// then decode the result with read_ints or read_floats and compare it with the matching slice of
// the source. SetUp and TearDown clear the directory around each fixture test, so names such as
// src.wav can be reused. leftovers reports dot-named files, which reveals temporaries that outlive
// a call. The closing tests cover subtype names and the file keys that keep an export name off its
// sources.
class RegionSpanWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running at the same time out of each
    // other's directories.
    dir_ = fs::temp_directory_path() / ("qm-region-span-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again after a run that ended without TearDown, so old contents
    // are removed first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Random integer PCM in the file's own width (left-aligned in 32 bits).
  std::string write_pcm(const std::string& name, int subtype, int channels, int frames, int rate = 44100) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE* f = sf_open(path(name).c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    // A fixed seed gives the same samples on each run, so a mismatch can be reproduced.
    std::mt19937 rng(1234);
    std::vector<int> data(static_cast<std::size_t>(channels) * frames);
    // The int interface of libsndfile keeps narrower samples in the high bits. Clearing the low 16
    // bits, or the low 8 for 24-bit files, leaves values the file can hold exactly: for PCM_16,
    // 0x12345678 becomes 0x12340000 and reads back unchanged.
    const int shift = subtype == SF_FORMAT_PCM_16 ? 16 : 8;
    for (int& v : data) v = static_cast<int>(rng()) >> shift << shift;
    sf_writef_int(f, data.data(), frames);
    sf_close(f);
    return path(name);
  }

  // Takes the complete format, container and codec together, whereas write_pcm adds the WAV
  // container itself. The file is mono, so the number of samples is also the number of frames.
  std::string write_float(const std::string& name, int format, const std::vector<float>& samples, int rate = 44100) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = format;
    SNDFILE* f = sf_open(path(name).c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
    return path(name);
  }

  // Returns interleaved samples, frames times channels in length, with narrower formats
  // left-aligned in 32 bits as write_pcm made them. Pass info_out to check the header as well.
  static std::vector<int> read_ints(const std::string& file, SF_INFO* info_out = nullptr) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << file;
    std::vector<int> data(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_int(f, data.data(), info.frames);
    sf_close(f);
    if (info_out != nullptr) *info_out = info;
    return data;
  }

  // Integer files are scaled to the range -1 to 1, while float data keeps values beyond it. The
  // clipping test depends on that difference.
  static std::vector<float> read_floats(const std::string& file) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << file;
    std::vector<float> data(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, data.data(), info.frames);
    sf_close(f);
    return data;
  }

  // Searching backwards from position 0 can match only at the start, so this picks names beginning
  // with a dot. Directory order is unspecified, so sort the result before comparing it with a
  // list.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind(".", 0) == 0) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path dir_;
};

TEST_F(RegionSpanWriter, IntegerSourcesAreCopiedBitForBit) {
  struct Case {
    const char* subtype_name;
    int subtype;
    int channels;
  };
  const Case cases[] = {
      {"PCM_16", SF_FORMAT_PCM_16, 2}, {"PCM_24", SF_FORMAT_PCM_24, 1}, {"PCM_24", SF_FORMAT_PCM_24, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subtype_name) + " x" + std::to_string(c.channels));
    // The rate differs from the 44100 default of write_pcm, so a writer that ignored the source
    // rate would fail here.
    const std::string src = write_pcm("src.wav", c.subtype, c.channels, 5000, 48000);
    const std::string dest = path("cut.wav");
    // The end frame is exclusive: 4321 - 1234 = 3087 frames.
    EXPECT_EQ(write_span(src, dest, 1234, 4321, "WAV", c.subtype_name), 3087);

    SF_INFO out_info{};
    const std::vector<int> got = read_ints(dest, &out_info);
    EXPECT_EQ(out_info.samplerate, 48000);
    EXPECT_EQ(out_info.channels, c.channels);
    EXPECT_EQ(out_info.format, SF_FORMAT_WAV | c.subtype);
    const std::vector<int> all = read_ints(src);
    // Samples are interleaved, so frame positions are multiplied by the channel count. In stereo
    // the slice runs from value 2468 to 8642, which is 6174 values for 3087 frames.
    const std::vector<int> expected(all.begin() + 1234 * c.channels, all.begin() + 4321 * c.channels);
    EXPECT_EQ(got, expected);

    // The same cut made by sox, compared by libsndfile's own tool.
    const std::string ref = path("ref.wav");
    // The "s" suffix counts sample frames instead of seconds, and "=" makes the second position
    // absolute. Without "=", sox would take 4321 as a length. The quotes keep paths with spaces in
    // one piece.
    const std::string sox = "sox '" + src + "' '" + ref + "' trim 1234s =4321s 2>/dev/null";
    // Stops the test if sox cannot make its cut, since the comparison below would then say nothing
    // about write_span.
    ASSERT_EQ(std::system(sox.c_str()), 0);
    const std::string cmp = "sndfile-cmp '" + ref + "' '" + dest + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmp.c_str()), 0);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(RegionSpanWriter, SpanBoundsFollowSliceRules) {
  const std::string src = write_pcm("src.wav", SF_FORMAT_PCM_16, 1, 1000);
  const std::vector<int> all = read_ints(src);
  struct Case {
    std::int64_t start, end;
    // The first source frame expected in the cut and the number of frames after bounds have been
    // resolved.
    std::int64_t first, count;
  };
  // Negative positions count from the end and the results are clamped to the file. With 1000
  // frames, -100..-50 becomes 900..950, -5000 becomes 0 and 5000 becomes 1000.
  const Case cases[] = {{900, 5000, 900, 100}, {-100, -50, 900, 50}, {-5000, 10, 0, 10}, {0, 1000, 0, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    EXPECT_EQ(write_span(src, path("cut.wav"), c.start, c.end, "WAV", "PCM_16"), c.count);
    const std::vector<int> got = read_ints(path("cut.wav"));
    EXPECT_EQ(got, std::vector<int>(all.begin() + c.first, all.begin() + c.first + c.count));
  }
  // No frames: nothing is written, and nothing is left behind.
  for (auto [start, end] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {1000, 2000}, {600, 500}, {5000, 6000}}) {
    // A span that is empty, reversed or wholly past the end has no frames after clamping, and it
    // is reported as an error instead of producing an audio file of length zero.
    EXPECT_THROW(write_span(src, path("empty.wav"), start, end, "WAV", "PCM_16"), ValueError);
    EXPECT_FALSE(fs::exists(path("empty.wav")));
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RegionSpanWriter, RefusesToWriteOverItsOwnSource) {
  const std::string src = write_pcm("Piano C4.wav", SF_FORMAT_PCM_16, 1, 1000);
  // The hash is taken before any attempt and compared at the end, which shows that the refusals
  // left the source bytes untouched.
  const std::string before = sha256_file_hex(src);
  fs::create_symlink(src, path("link.wav"));
  fs::create_hard_link(src, path("hard.wav"));
  // The directory has to exist for the target that passes through "sub/.." to resolve to the
  // source.
  fs::create_directories(dir_ / "sub");
  // "Caf\u00e9" composed, written decomposed.
  const std::string composed = write_pcm("Caf\xC3\xA9.wav", SF_FORMAT_PCM_16, 1, 100);
  // Five spellings of one source: the path itself, a symlink, a change of letter case, a hard link
  // and a detour through "..". The case variant must be refused even on a filesystem that would
  // treat it as a separate file, so comparing file identities alone is not enough.
  const std::string targets[] = {src, path("link.wav"), path("PIANO c4.wav"), path("hard.wav"),
                                 path("sub/../Piano C4.wav")};
  for (const std::string& dest : targets) {
    SCOPED_TRACE(dest);
    // The message is checked too, and it must quote the destination as the caller wrote it, not a
    // resolved form. That is why this is a try block and not EXPECT_THROW.
    try {
      write_span(src, dest, 0, 100, "WAV", "PCM_16");
      ADD_FAILURE() << "not refused";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "refusing to write the cut over its own source: " + dest);
    }
  }
  // The source name holds U+00E9, the target an "e" followed by U+0301. They differ in bytes but
  // must count as the same name.
  EXPECT_THROW(write_span(composed, path("Cafe\xCC\x81.wav"), 0, 10, "WAV", "PCM_16"), ValueError);
  EXPECT_EQ(sha256_file_hex(src), before);
  EXPECT_TRUE(leftovers().empty());

  // Neither file exists: the same path is still the same path.
  EXPECT_THROW(write_span(path("ghost.wav"), path("ghost.wav"), 0, 10, "WAV", "PCM_16"), ValueError);
  EXPECT_FALSE(fs::exists(path("ghost.wav")));
}

TEST_F(RegionSpanWriter, SweepsStaleTemporariesOfKilledExports) {
  const std::string src = write_pcm("src.wav", SF_FORMAT_PCM_16, 1, 2000);
  // Plants a file and optionally backdates it. The stream sits in its own block so that it is
  // closed before the time is set; a later flush would make the file look fresh again.
  auto plant = [this](const std::string& name, bool old) {
    { std::ofstream(path(name)) << std::string(4096, 'x'); }
    if (old) {
      // Two hours must count as stale, while the file planted without backdating must not.
      const auto when = fs::file_time_type::clock::now() - std::chrono::hours(2);
      fs::last_write_time(path(name), when);
    }
  };
  // Left by killed exports, of this release and of earlier ones.
  plant(".qm-cut-0123456789abcdef.part", true);
  // Both recognised shapes end in a hexadecimal tag: sixteen digits before ".part", or twelve
  // after ".tmp-".
  plant(".take.wav.tmp-0123456789ab", true);
  // Not ours, or too fresh to be judged dead.
  plant(".qm-cut-notours.part", true);
  // Age alone must not condemn a file: this one is old and hidden but matches neither temporary
  // pattern.
  plant(".hidden-user-file", true);
  plant(".fresh.wav.tmp-abcdefabcdef", false);
  // Old, but a live writer still holds it.
  plant(".live.wav.tmp-00112233aabb", true);
  // flock belongs to the open file description, not to the process. A separate open inside
  // write_span therefore meets this lock even though both run in the same process. Read-only
  // access is enough to take an exclusive lock.
  const int held = ::open(path(".live.wav.tmp-00112233aabb").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // The sweep is a side effect of an ordinary successful cut into the same directory, so no
  // separate cleanup call appears here.
  EXPECT_EQ(write_span(src, path("cut.wav"), 0, 100, "WAV", "PCM_16"), 100);
  ::close(held);
  std::vector<std::string> left = leftovers();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".fresh.wav.tmp-abcdefabcdef", ".hidden-user-file",
                                            ".live.wav.tmp-00112233aabb", ".qm-cut-notours.part"}));
}

TEST_F(RegionSpanWriter, ReplacesAtomicallyAndCleansUp) {
  const std::string src = write_pcm("src.wav", SF_FORMAT_PCM_24, 2, 2000);
  const std::string dest = path("out.wav");
  { std::ofstream(dest) << "old content"; }
  EXPECT_EQ(write_span(src, dest, 10, 20, "WAV", "PCM_24"), 10);
  // Ten stereo frames decode to twenty interleaved values.
  EXPECT_EQ(read_ints(dest).size(), 20u);
  EXPECT_TRUE(leftovers().empty());

  // A missing parent directory is an error for the caller to handle; write_span must not create
  // it.
  EXPECT_THROW(write_span(src, path("missing/out.wav"), 0, 10, "WAV", "PCM_24"), OSError);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  // A format the writer refuses leaves the old destination as it was.
  { std::ofstream(dest) << "keep me"; }
  // The first call names a known subtype that does not fit WAV, the second an unknown container.
  // Both must fail before the existing destination is replaced.
  EXPECT_THROW(write_span(src, dest, 0, 10, "WAV", "VORBIS"), ValueError);
  EXPECT_THROW(write_span(src, dest, 0, 10, "NOPE", "PCM_16"), ValueError);
  std::ifstream in(dest);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep me");
  EXPECT_TRUE(leftovers().empty());

  // An unreadable source fails before anything is created.
  { std::ofstream(path("noise.wav")) << "not audio at all"; }
  EXPECT_THROW(write_span(path("noise.wav"), path("n.wav"), 0, 10, "WAV", "PCM_16"), SoundFileError);
  EXPECT_FALSE(fs::exists(path("n.wav")));
}

TEST_F(RegionSpanWriter, FadesAreAppliedToTheSpan) {
  const std::string src = write_pcm("src.wav", SF_FORMAT_PCM_16, 2, 1000);
  const std::vector<int> all = read_ints(src);
  write_span(src, path("plain.wav"), 100, 300, "WAV", "PCM_16", {0, 0});
  // Zero fade lengths must leave the samples exact. Frames 100 to 300 in stereo are values 200 to
  // 600.
  EXPECT_EQ(read_ints(path("plain.wav")), std::vector<int>(all.begin() + 200, all.begin() + 600));

  write_span(src, path("faded.wav"), 100, 300, "WAV", "PCM_16", {0, 32});
  SampleArray<std::int16_t> span;
  // The shape is frames, then channels, and must agree with the 400 values pushed below.
  span.shape = {200, 2};
  for (auto it = all.begin() + 200; it != all.begin() + 600; ++it)
    span.data.push_back(static_cast<std::int16_t>(*it >> 16));
  // The expected result comes from fading only the 200 cut frames. A fade placed relative to the
  // whole source file would end up elsewhere and fail the comparison.
  const auto expected = fade_span(span, 0, 32);
  const std::vector<int> got = read_ints(path("faded.wav"));
  ASSERT_EQ(got.size(), expected.data.size());
  // ASSERT ends the loop at the first difference, which avoids hundreds of repeated failures, and
  // the index shows where the fade went wrong.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i] >> 16, expected.data[i]) << i;
  // The fade-out reaches exact silence on the last sample, while the zero-length fade-in leaves
  // the first one alone.
  EXPECT_EQ(got[got.size() - 1], 0);
  EXPECT_EQ(got[0], all[200]);
}

TEST_F(RegionSpanWriter, CompressedReadsClipUnlessTheTargetIsFloat) {
  // A full-scale square wave overshoots once it has been through a lossy codec.
  std::vector<float> square(48000);
  // The sign flips every 50 samples, giving a period of 100 samples, or 441 Hz at the default
  // rate. The steep edges are what provoke the overshoot.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 50) % 2 == 0 ? 0.999f : -0.999f;
  const std::string src = write_float("loud.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, square);
  const std::vector<float> decoded = read_floats(src);
  float peak = 0;
  for (float v : decoded) peak = std::max(peak, std::fabs(v));
  // Guards the premise: if decoding stayed within full scale, the checks below could pass without
  // any clipping having taken place.
  ASSERT_GT(peak, 1.0f) << "the codec did not overshoot; no test";

  write_span(src, path("pcm.wav"), 0, 48000, "WAV", "PCM_16");
  write_span(src, path("float.wav"), 0, 48000, "WAV", "FLOAT");
  float pcm_peak = 0, float_peak = 0;
  for (float v : read_floats(path("pcm.wav"))) pcm_peak = std::max(pcm_peak, std::fabs(v));
  for (float v : read_floats(path("float.wav"))) float_peak = std::max(float_peak, std::fabs(v));
  // Integer PCM cannot hold values beyond full scale, so the overshoot must be clipped there,
  // while a float target must keep it.
  EXPECT_LE(pcm_peak, 1.0f);
  EXPECT_GT(float_peak, 1.0f);
}

TEST(RegionSpanNames, WavSubtype) {
  struct Case {
    std::optional<std::string> in;
    const char* out;
  };
  // Matching ignores case. WAV stores 8-bit samples unsigned, so PCM_S8 maps to PCM_U8. ALAC
  // depths map to PCM of at least the same width, with 20 bits going up to 24, and a codec name,
  // an empty string or no value falls back to PCM_24.
  const Case cases[] = {{"pcm_s8", "PCM_U8"},     {"PCM_U8", "PCM_U8"},  {"PCM_16", "PCM_16"},  {"PCM_24", "PCM_24"},
                        {"PCM_32", "PCM_32"},     {"FLOAT", "FLOAT"},    {"double", "DOUBLE"},  {"ALAC_16", "PCM_16"},
                        {"ALAC_20", "PCM_24"},    {"ALAC_24", "PCM_24"}, {"ALAC_32", "PCM_32"}, {"VORBIS", "PCM_24"},
                        {std::nullopt, "PCM_24"}, {"", "PCM_24"}};
  for (const Case& c : cases) EXPECT_EQ(wav_subtype(c.in), c.out) << c.in.value_or("<none>");
}

TEST_F(RegionSpanWriter, IdentitiesKeysAndNames) {
  const std::string a = write_pcm("a.wav", SF_FORMAT_PCM_16, 1, 10);
  fs::create_hard_link(a, path("a2.wav"));
  EXPECT_TRUE(same_file(a, path("a2.wav")));
  // Identity comes from a file on disk, so a missing path is not even the same file as itself.
  EXPECT_FALSE(same_file(path("none.wav"), path("none.wav")));
  EXPECT_FALSE(same_file(a, path("none.wav")));
  EXPECT_FALSE(file_identity(path("none.wav")).has_value());
  // C file calls would stop at the NUL and look at "a" instead, so such a path is rejected
  // outright.
  EXPECT_THROW(file_identity(std::string("a\0b", 3)), ValueError);
  // Keys use case folding, which turns the sharp s into "ss"; plain lowercasing would leave it.
  // The literal is split because the "e" would otherwise be read as part of the hex escape.
  EXPECT_EQ(name_key("Stra\xC3\x9F"
                     "e.WAV"),
            "strasse.wav");
  EXPECT_EQ(name_key("Cafe\xCC\x81"), name_key("CAF\xC3\x89"));

  fs::create_directories(dir_ / "folder");
  // Only a.wav and a2.wav contribute keys. The number, the empty string, the folder, the missing
  // file and the entry that is not an object are passed over without an error.
  const Json regions = Json::array(
      {Json{{"absolute_path", a}, {"sample", 5}, {"filePath", ""}, {"samplePath", path("folder")}},
       Json{{"resolved_path", path("missing.wav")}, {"export_source_path", path("a2.wav")}}, Json("not a region")});
  const FileKeys keys = source_keys(regions);
  // Both names are hard links to one file, so merging their key sets keeps two path keys but folds
  // the identity into a single entry.
  FileKeys expected = file_keys(a);
  expected.merge(file_keys(path("a2.wav")));
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(keys.size(), 3u);  // two path keys and one shared identity
  EXPECT_TRUE(source_keys(nullptr).empty());
  EXPECT_TRUE(source_keys(Json::array()).empty());

  int calls = 0;
  EXPECT_THROW(name_clear_of_sources(
                   [&] {
                     ++calls;
                     return std::string("a.wav");
                   },
                   dir_.string(), keys),
               ValueError);
  // A generator that repeats a blocked name is asked twice and then given up on, so the search
  // cannot loop forever.
  EXPECT_EQ(calls, 2);
  // A.WAV is blocked like a.wav because keys ignore case. The error names this second candidate,
  // and b.wav is not reached.
  const char* names[] = {"a.wav", "A.WAV", "b.wav"};
  calls = 0;
  try {
    name_clear_of_sources([&] { return std::string(names[calls++]); }, dir_.string(), keys);
    ADD_FAILURE() << "not refused";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "no free export name beside the source A.WAV");
  }
  calls = 0;
  // a2.wav is blocked as a source, then a.wav_x is accepted: names are compared whole, so sharing
  // a prefix with a source does no harm.
  const char* free_names[] = {"a2.wav", "a.wav_x", "c.wav"};
  EXPECT_EQ(name_clear_of_sources([&] { return std::string(free_names[calls++]); }, dir_.string(), keys), "a.wav_x");
}

}  // namespace
}  // namespace qm::model
