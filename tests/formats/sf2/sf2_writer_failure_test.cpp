// Failures of write_sf2: their texts, what they leave on disk, release
// regions, and the per-thread failure text.
#include <gmock/gmock.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "formats/sf2/sf2_verify.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "sf2_support.hpp"

namespace qm::formats::sf2 {
namespace {

using namespace qm::formats::sf2::testing;
using namespace ::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Sf2Failure : public Sf2Test {
 protected:
  bool write(const fs::path& out, const Json& regions, Sf2WriteOptions options = {}) {
    StdoutCapture capture1;
    const bool ok = write_sf2(out, regions, options);
    log_ = capture1.take();
    return ok;
  }
  // Names in the folder, hidden temporaries included.
  std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string log_;
};

TEST_F(Sf2Failure, FailuresSetTheirTextAndWriteNothing) {
  const auto good = ramp_wav(path("good.wav"), 100);
  const fs::path missing = path("missing.wav");
  const auto nan_wav = write_wav(path("nan.wav"), {0.1, std::nan(""), 0.2}, 1, 44100, SF_FORMAT_FLOAT);
  struct Case {
    const char* what;
    Json regions;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty list", Json::array(),
       "No valid audio samples found to export (all region sample files were missing or unreadable)."},
      {"missing file in the middle", Json::array({region_for(good), region_for(missing), region_for(good, 62)}),
       "Unexpected error while writing SF2: Sample file missing: " + missing.string()},
      {"no path key", Json::array({Json{{"pitch_keycenter", 60}}}),
       "Unexpected error while writing SF2: 'absolute_path'"},
      {"only release regions", Json::array({region_for(good, 60, {{"trigger", "release"}})}),
       "No playable (non-release) regions to export to SF2."},
      {"NaN sample in a float source", Json::array({region_for(nan_wav)}),
       "Unexpected error while writing SF2: reduce_to_int16: the audio contains NaN or Inf"},
      {"key that is not a number", Json::array({region_for(good, 60, {{"fine_tune", "sharp"}})}),
       "Unexpected error while writing SF2: "},
  };
  const fs::path out_dir = path("out/deeper");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(write(out_dir / "bank.sf2", c.regions));
    EXPECT_THAT(get_last_sf2_write_error(), StartsWith(c.error));
    EXPECT_FALSE(fs::exists(path("out"))) << "no folder before the bank is assembled";
  }
  EXPECT_THAT(log_, HasSubstr("Error writing SF2 file to " + (out_dir / "bank.sf2").string() + ": "));
}

TEST_F(Sf2Failure, NanIsRefusedOnTheTwentyFourBitPathToo) {
  const auto nan_wav = write_wav(path("nan.wav"), {0.1, std::nan(""), 0.2}, 1, 44100, SF_FORMAT_FLOAT);
  const auto hi = write_wav(path("hi.wav"), {0.5, 0.25}, 1, 44100, SF_FORMAT_PCM_24);
  EXPECT_FALSE(write(path("bank.sf2"), Json::array({region_for(hi), region_for(nan_wav, 62)})));
  EXPECT_THAT(get_last_sf2_write_error(), HasSubstr("NaN or Inf"));
}

TEST_F(Sf2Failure, FailedCallKeepsTheOlderBankAndLeavesNoTemporary) {
  const auto good = ramp_wav(path("good.wav"), 100);
  fs::create_directories(path("out"));
  const fs::path bank = path("out/bank.sf2");
  ASSERT_TRUE(write(bank, Json::array({region_for(good)})));
  const std::string before = slurp(bank);
  // The second call fails on its missing source after the first bank exists.
  EXPECT_FALSE(write(bank, Json::array({region_for(good), region_for(path("gone.wav"))})));
  EXPECT_EQ(slurp(bank), before);
  EXPECT_THAT(listing(path("out")), ElementsAre("bank.sf2"));
}

// Sample data the file system will not take (here a file-size limit, as a
// full disk would) fails the bank with the system's reason and leaves no
// file, whether the bank is written where it stays or as a scratch file
// whose sample data goes to it on a thread of its own.
TEST_F(Sf2Failure, SampleDataTheFileSystemRefusesFailsTheBankAndLeavesNothing) {
  std::vector<fs::path> sources;
  for (int i = 0; i < 6; ++i) sources.push_back(ramp_wav(path("big" + std::to_string(i) + ".wav"), 60000 + i));
  Json regions = Json::array();
  for (int i = 0; i < 6; ++i) regions.push_back(region_for(sources[static_cast<std::size_t>(i)], 60 + i));
  // Past the limit a write fails with EFBIG instead of ending the process.
  struct LimitedFileSize {
    rlimit old{};
    void (*old_handler)(int) = nullptr;
    LimitedFileSize() {
      ::getrlimit(RLIMIT_FSIZE, &old);
      old_handler = std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limited{256 * 1024, old.rlim_max};
      ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~LimitedFileSize() {
      ::setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, old_handler);
    }
  };
  for (const bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "durable" : "scratch");
    fs::create_directories(path("out"));
    Sf2WriteOptions options;
    options.durable = durable;
    bool written = true;
    {
      LimitedFileSize limit;
      written = write(path("out/bank.sf2"), regions, options);
    }
    EXPECT_FALSE(written);
    EXPECT_THAT(get_last_sf2_write_error(),
                AllOf(StartsWith("Unexpected error while writing SF2: "), HasSubstr(std::strerror(EFBIG))));
    EXPECT_THAT(listing(path("out")), IsEmpty());
  }
}

TEST_F(Sf2Failure, StaleTemporariesOfAKilledRunAreSwept) {
  const auto good = ramp_wav(path("good.wav"), 100);
  std::ofstream(path(".bank.sf2.tmp-old")) << "left by a killed run";
  std::ofstream(path(".bank.sf2.tmp-new")) << "a write still running";
  fs::last_write_time(path(".bank.sf2.tmp-old"), fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(write(path("bank.sf2"), Json::array({region_for(good)})));
  EXPECT_FALSE(fs::exists(path(".bank.sf2.tmp-old")));
  EXPECT_TRUE(fs::exists(path(".bank.sf2.tmp-new")));
}

TEST_F(Sf2Failure, OutputFolderBlockedByAFile) {
  const auto good = ramp_wav(path("good.wav"), 100);
  std::ofstream(path("blocker")) << "x";
  EXPECT_FALSE(write(path("blocker/bank.sf2"), Json::array({region_for(good)})));
  EXPECT_THAT(get_last_sf2_write_error(), StartsWith("Unexpected error while writing SF2: "));
  EXPECT_THAT(log_, HasSubstr("Error writing SF2 file to "));
}

TEST_F(Sf2Failure, ReleaseRegionsAreLeftOutAndCounted) {
  const auto good = ramp_wav(path("good.wav"), 100);
  Sf2WriteSummary summary;
  StdoutCapture capture2;
  const bool ok = write_sf2(path("bank.sf2"),
                            Json::array({region_for(good), region_for(good, 60, {{"layerName", "Note Off"}}),
                                         region_for(good, 61, {{"type", "release"}})}),
                            {}, summary);
  log_ = capture2.take();
  ASSERT_TRUE(ok) << get_last_sf2_write_error();
  EXPECT_EQ(summary.release_regions_skipped, 2);
  EXPECT_EQ(summary.samples, 1);
  EXPECT_THAT(log_, HasSubstr("[SF2 EXPORT] release regions skipped: 2\n"));
  const Bank bank(path("bank.sf2"));
  EXPECT_EQ(bank.count("shdr", 46), 2u);
  EXPECT_EQ(bank.sub.at("imod"), std::string(10, '\0'));
}

// A caller that checks the bank works out what it expects beside the write:
// it is told once which regions the bank holds (as the summary lists them),
// before anything of the bank is on disk, and not at all when no region is
// left to write.
TEST_F(Sf2Failure, TheBanksRegionsAreSaidOnceBeforeTheBankIsWritten) {
  const auto good = ramp_wav(path("good.wav"), 100);
  const fs::path missing = path("missing.wav");
  struct Case {
    const char* what;
    Json regions;
    bool durable;
    bool written;
    std::vector<std::size_t> said;  // places in `regions`; empty: never said
  };
  const std::vector<Case> cases = {
      {"release regions left out",
       Json::array({region_for(good), region_for(good, 60, {{"layerName", "Note Off"}}),
                    region_for(good, 61, {{"trigger", "release"}}), region_for(good, 62)}),
       true,
       true,
       {0, 3}},
      {"a scratch bank", Json::array({region_for(good), region_for(good, 64)}), false, true, {0, 1}},
      {"a file missing once the regions are chosen",
       Json::array({region_for(good), region_for(missing, 62)}),
       false,
       false,
       {0, 1}},
      {"only release regions", Json::array({region_for(good, 60, {{"trigger", "release"}})}), true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = path(std::string("said_") + std::to_string(&c - cases.data()) + ".sf2");
    std::vector<std::vector<const Json*>> said;
    bool bank_there = false;
    Sf2WriteOptions options;
    options.durable = c.durable;
    options.on_regions_chosen = [&](const std::vector<const Json*>& regions) {
      said.push_back(regions);
      bank_there = fs::exists(out);
    };
    Sf2WriteSummary summary;
    StdoutCapture capture;
    EXPECT_EQ(write_sf2(out, c.regions, options, summary), c.written) << get_last_sf2_write_error();
    capture.take();
    if (c.said.empty()) {
      EXPECT_TRUE(said.empty());
      continue;
    }
    ASSERT_EQ(said.size(), 1u);
    std::vector<const Json*> expected;
    for (const std::size_t i : c.said) expected.push_back(&c.regions[i]);
    EXPECT_EQ(said[0], expected);
    EXPECT_FALSE(bank_there);
    if (c.written) {
      ASSERT_TRUE(summary.bank_regions.has_value());
      EXPECT_EQ(*summary.bank_regions, expected);
    }
  }
}

TEST_F(Sf2Failure, SuccessClearsTheTextAndEachThreadKeepsItsOwn) {
  const auto good = ramp_wav(path("good.wav"), 100);
  EXPECT_FALSE(write(path("a.sf2"), Json::array()));
  ASSERT_TRUE(write(path("b.sf2"), Json::array({region_for(good)})));
  EXPECT_EQ(get_last_sf2_write_error(), "Unknown SF2 write failure.");

  EXPECT_FALSE(write(path("c.sf2"), Json::array()));
  std::string other;
  std::thread t([&] {
    StdoutCapture capture3;
    write_sf2(path("d.sf2"), Json::array({region_for(good)}));
    capture3.take();
    other = get_last_sf2_write_error();
  });
  t.join();
  EXPECT_EQ(other, "Unknown SF2 write failure.");
  EXPECT_THAT(get_last_sf2_write_error(), StartsWith("No valid audio samples"));
}

// The bank's 16-bit indexes are counted from the files' headers before any
// audio is decoded: past a limit the write stops naming the limit and the
// count (here ahead of a source whose audio could not be encoded at all),
// and a bank right at the limit is written whole.
TEST_F(Sf2Failure, IndexLimitsAreCheckedBeforeAnyAudioIsRead) {
  const auto tiny = ramp_wav(path("tiny.wav"), 8);
  const auto nan_wav = write_wav(path("nan.wav"), {0.1, std::nan(""), 0.2}, 1, 44100, SF_FORMAT_FLOAT);
  // Distinct mono zones of one instrument, 128 per velocity range: key and
  // velocity range, sample ID, and on half of the keys each a fine tune,
  // a coarse tune, a pan and a level. A range or value that is the
  // format's default (every key, every velocity, no detune, centre, full
  // level) is not written, and each default is as common as the most
  // common other value, so none is worth a global zone:
  // 3 * 128m - m - 128 + 4 * 64m generators for m * 128 zones.
  auto distinct_zones = [&](int velocity_ranges) {
    Json regions = Json::array();
    for (int v = 0; v < velocity_ranges; ++v) {
      const int lovel = v == 0 ? 0 : v, hivel = v == 0 ? 127 : v;
      for (int k = 0; k < 128; ++k)
        regions.push_back(region_for(tiny, 60,
                                     {{"lokey", k == 0 ? 0 : k},
                                      {"hikey", k == 0 ? 127 : k},
                                      {"lovel", lovel},
                                      {"hivel", hivel},
                                      {"fine_tune", k % 2 ? 5 : 0},
                                      {"coarse_tune", (k / 2) % 2},
                                      {"pan", (k / 4) % 2 ? 20 : 0},
                                      {"volume", (k / 8) % 2 ? -3.0 : 0.0}}));
    }
    return regions;
  };
  Json past_generators = distinct_zones(103);  // and the zone of the unreadable source
  past_generators.insert(past_generators.begin(), region_for(nan_wav));
  // One zone: every region but the first repeats it, yet each keeps a header.
  Json past_headers = Json::array();
  for (int i = 0; i < 65536; ++i) past_headers.push_back(region_for(tiny));
  // A stereo file's region takes two headers, a mono one's one.
  const auto tiny_stereo = ramp_wav(path("tiny_stereo.wav"), 8, 2);
  Json past_stereo_headers = Json::array({region_for(tiny)});
  for (int i = 0; i < 32768; ++i) past_stereo_headers.push_back(region_for(tiny_stereo));
  struct Case {
    const char* what;
    Json regions;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"generators", past_generators,
       "The SoundFont 2 bank would need 65691 instrument generators; the format allows at most 65535."},
      {"sample headers", past_headers,
       "The SoundFont 2 bank would need 65536 sample headers; the format allows at most 65535."},
      {"sample headers of stereo files", past_stereo_headers,
       "The SoundFont 2 bank would need 65537 sample headers; the format allows at most 65535."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sf2_index_limit_problem(c.regions), c.error);
    const fs::path out = path(std::string("limit_") + c.what + ".sf2");
    EXPECT_FALSE(write(out, c.regions));
    EXPECT_EQ(get_last_sf2_write_error(), c.error);
    EXPECT_TRUE(last_sf2_write_hit_index_limit());
    EXPECT_FALSE(fs::exists(out));
    // Planned beside the write instead: the write reads samples while the
    // plan runs, yet ends with the same refusal (not with the unreadable
    // source it may meet first) and leaves no bank.
    Sf2WriteOptions planned;
    auto choice = std::make_shared<Sf2RegionChoice>();
    sf2_index_limits_beside(c.regions, planned, *choice);
    planned.index_limits_checked = true;
    planned.region_choice = choice;
    EXPECT_FALSE(write(out, c.regions, planned));
    EXPECT_EQ(get_last_sf2_write_error(), c.error);
    EXPECT_TRUE(last_sf2_write_hit_index_limit());
    EXPECT_FALSE(fs::exists(out));
  }

  const Json at_limit = distinct_zones(102);  // 65,050 generators
  EXPECT_EQ(sf2_index_limit_problem(at_limit), std::nullopt);
  const fs::path out = path("at_limit.sf2");
  ASSERT_TRUE(write(out, at_limit)) << get_last_sf2_write_error();
  EXPECT_FALSE(last_sf2_write_hit_index_limit());
  const Bank bank(out);
  EXPECT_EQ(bank.count("igen", 4), 65050u + 1);
  EXPECT_EQ(bank.count("ibag", 4), 102u * 128 + 1);       // no global zone
  EXPECT_EQ(bank.gen(102 * 128 - 1, 53), 102 * 128 - 1);  // the last zone still finds its own sample
}

// A file rewritten between the reading of its header, which the bank is
// planned and checked with, and the reading of its audio (a request beside
// the export writing it) fails the write as the file's, whether its region
// plays it whole at an offset, cut or looped; rewritten at the same length
// it is written, and passes the bank's check.
TEST_F(Sf2Failure, AFileRewrittenAtAnotherLengthAfterItsHeaderWasReadFailsAsTheFiles) {
  const struct {
    const char* what;
    Json extra;
  } regions[] = {
      {"the whole file", Json::object()},
      {"at an offset into it, written whole", {{"sampleStart", 1}}},
      {"a cut span", {{"sampleStart", 100}, {"sampleEnd", 3000}, {"cutAfterLoopApplied", true}}},
      {"looped to its end, with guard points",
       {{"loop_start", 100}, {"loop_end", 4410}, {"loop_mode", "loop_continuous"}}},
  };
  for (const auto& r : regions) {
    for (const int later : {2000, 4410, 8000}) {
      SCOPED_TRACE(std::string(r.what) + ", rewritten with " + std::to_string(later) + " frames");
      const fs::path tone = ramp_wav(path("tone.wav"), 4410);
      auto headers = std::make_shared<Sf2SourceHeaders>();
      (void)headers->info(tone);
      ramp_wav(tone, later);
      const Json list = Json::array({region_for(tone, 60, r.extra)});
      Sf2WriteOptions options;
      options.project_name = "Changed";
      options.source_headers = headers;
      const fs::path out = path("changed.sf2");
      fs::remove(out);
      bool ok = false;
      {
        StdoutCapture capture;
        ok = write_sf2(out, list, options);
      }
      if (later == 4410) {
        ASSERT_TRUE(ok) << get_last_sf2_write_error();
        StdoutCapture capture;
        const Json checked = verify_sf2_export_hard(out, "Changed", list, false, nullptr, nullptr, headers.get());
        EXPECT_TRUE(checked["ok"] == true) << checked["failed"].dump();
        continue;
      }
      EXPECT_FALSE(ok);
      EXPECT_THAT(get_last_sf2_write_error(), HasSubstr(tone.string() + " changed while it was exported"));
      EXPECT_TRUE(last_sf2_write_file_fault());
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

}  // namespace
}  // namespace qm::formats::sf2
