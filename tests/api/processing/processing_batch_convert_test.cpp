// POST /api/process/convert-format over HTTP on files made by sox: formats
// checked with soxi, sample data read back with libsndfile, levels with sox.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <complex>
#include <fstream>
#include <fcntl.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/processing/processing_common.hpp"
#include "common/files.hpp"

#include "processing_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::ProcessingServer;
using test::q;
using test::run;
using test::sox_peak;
using test::soxi;
using test::Wave;
using test::read_wave;

std::vector<std::string> names_in(const fs::path& dir) { return test::file_names_in(dir); }

// `spec` is what follows "synth 0.2": one sine per channel, or one for all.
fs::path make(const fs::path& path, int rate, int channels, const std::string& format, const std::string& spec) {
  // sox does not create folders, and the sources of these tests lie in subfolders that do not
  // exist yet.
  fs::create_directories(path.parent_path());
  // -D turns off sox's own dither, so the source holds just the rounded sine. 0.2 seconds are 8820
  // frames at 44100 Hz and 9600 at 48000 Hz.
  run("sox -D -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " + format + " " + q(path) +
      " synth 0.2 " + spec);
  return path;
}

class BatchConvert : public ::testing::Test {
 protected:
  ProcessingServer server;
  // Requests name only the work folder as output_dir. The results are expected in this subfolder
  // of it.
  fs::path samples() const { return server.work() / "Samples"; }
  fs::path src(const std::string& name) const { return server.work() / "src" / name; }
  // Builds the request around the options of a test. The options come by value because output_dir
  // and items are written into them, replacing any the test had set. Item ids follow the position
  // in the list: the first file is id0, the second id1.
  ProcessingServer::Reply convert(const std::vector<fs::path>& files, Json options) const {
    Json items = Json::array();
    for (std::size_t i = 0; i < files.size(); ++i)
      items.push_back(Json{{"sample_path", files[i].string()}, {"item_id", "id" + std::to_string(i)}});
    options["output_dir"] = server.work().string();
    options["items"] = items;
    return server.post("/api/process/convert-format", options);
  }
};

TEST_F(BatchConvert, RefusesEmptyAndIdleRequestsBeforeTouchingAnything) {
  const fs::path a = make(src("a.wav"), 44100, 1, "-b 16", "sine 440");
  // The rows run against one source that exists, so each refusal comes from the options or the
  // empty list. In the row with zeros and nulls, dither_mode and maximize_ceiling_db are set but
  // do not count as a change by themselves.
  struct Case {
    const char* what;
    std::vector<fs::path> files;
    Json options;
    int status;
    std::string detail;
  } cases[] = {
      {"no items", {}, {{"target_sample_rate", 48000}}, 400, "No samples selected for Batch Process."},
      {"nothing asked", {a}, Json::object(), 400, "Batch Process was asked to change nothing."},
      {"zero rate and no modes",
       {a},
       {{"target_sample_rate", 0},
        {"target_bit_depth", 0},
        {"maximize_mode", nullptr},
        {"channel_mode", nullptr},
        {"dither_mode", "shaped"},
        {"maximize_ceiling_db", -3.0}},
       400,
       "Batch Process was asked to change nothing."},
      {"unsupported depth", {a}, {{"target_bit_depth", 12}}, 400, "target_bit_depth must be 8, 16, 24 or 32."},
      // A stray digit would resample two seconds into a hundred megabytes.
      {"rate with a stray digit",
       {a},
       {{"target_sample_rate", 12345678}},
       400,
       "target_sample_rate must be between 8000 and 384000 Hz, got 12345678."},
      {"rate one above the range",
       {a},
       {{"target_sample_rate", 384001}},
       400,
       "target_sample_rate must be between 8000 and 384000 Hz, got 384001."},
      {"rate one below the range",
       {a},
       {{"target_sample_rate", 7999}},
       400,
       "target_sample_rate must be between 8000 and 384000 Hz, got 7999."},
      {"negative rate",
       {a},
       {{"target_sample_rate", -44100}},
       400,
       "target_sample_rate must be between 8000 and 384000 Hz, got -44100."},
  };
  // The rows share one server and one work folder. A request that went through by mistake would
  // create the output folder and make the later rows fail too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = convert(c.files, c.options);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body["detail"], c.detail);
    EXPECT_FALSE(fs::exists(samples())) << "refused before the output folder is made";
  }
  // A word the mode does not know was run as the default (or as nothing)
  // without a word: it is refused at its field.
  for (const auto& [field, word] :
       {std::pair{"dither_mode", "bogus"}, std::pair{"channel_mode", "both"}, std::pair{"maximize_mode", "loud"}}) {
    SCOPED_TRACE(field);
    // The valid bit depth gives the request real work, so it cannot be turned down as asking for
    // nothing. Only the unknown word is left to refuse.
    auto reply = convert({a}, {{"target_bit_depth", 16}, {field, word}});
    EXPECT_EQ(reply.status, 422) << reply.body;
    // The location is the path to the field inside the request body, so a client can mark the
    // exact option.
    EXPECT_EQ(reply.body["detail"][0]["loc"], Json::array({"body", field}));
    EXPECT_EQ(reply.body["detail"][0]["type"], "enum");
    EXPECT_FALSE(fs::exists(samples()));
  }
}

TEST_F(BatchConvert, AMissingSourceIsNamedAndNothingIsRead) {
  std::vector<fs::path> files;
  for (int i = 0; i < 5; ++i)
    files.push_back(make(src("s" + std::to_string(i) + ".wav"), 44100, 1, "-b 16", "sine 440"));
  // Index 2 is reported as sample 3 of 5, since the message counts from one. Index 4 is missing as
  // well, but the first missing file in list order is the one named.
  files[2] = src("gone.wav");
  files[4] = src("also gone.wav");
  // An unreadable file after the missing one proves nothing was decoded.
  std::ofstream(src("s3.wav")) << "not audio";
  auto reply = convert(files, {{"target_bit_depth", 24}});
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body["detail"], "Batch Process: sample 3 of 5 could not be read (gone.wav). Nothing was written.");
  EXPECT_EQ(names_in(samples()), std::vector<std::string>{});

  // A readable file outside the work folder gets the same 404 and the same wording as a missing
  // one. The first item is good, so the count reads 2 of 2.
  const fs::path outside = server.root() / "outside.wav";
  fs::copy_file(files[0], outside);
  auto refused = convert({files[0], outside}, {{"target_bit_depth", 24}});
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body["detail"],
            "Batch Process: sample 2 of 2 could not be read (outside.wav). Nothing was written.");
}

TEST_F(BatchConvert, SplitsTwoStereoFilesIntoResampledSixteenBitHalves) {
  const fs::path a = make(src("Kick.wav"), 44100, 2, "-b 24", "sine 440 sine 660 vol 0.5");
  const fs::path b = make(src("Snare.wav"), 44100, 2, "-b 24", "sine 550 sine 770 vol 0.5");
  // The two channels of each source are different sines, so without only_identical_channels set to
  // false both files would be skipped and not split.
  auto reply = convert({a, b}, {{"target_sample_rate", 48000},
                                {"target_bit_depth", 16},
                                {"channel_mode", "split"},
                                {"only_identical_channels", false}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Two files with two halves each. The results keep the order of the request, left before right
  // within a file.
  EXPECT_EQ(reply.body["count"], 4);
  EXPECT_EQ(reply.body["skipped_stereo"], Json::array());
  const Json& results = reply.body["results"];
  const char* expected[] = {"Kick_L__batch__01.wav", "Kick_R__batch__01.wav", "Snare_L__batch__01.wav",
                            "Snare_R__batch__01.wav"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i]);
    const fs::path out = samples() / expected[i];
    EXPECT_EQ(results[i]["name"], expected[i]);
    EXPECT_EQ(soxi(out, "-r"), "48000");
    EXPECT_EQ(soxi(out, "-b"), "16");
    EXPECT_EQ(soxi(out, "-c"), "1");
    // Masking with group_all and comparing with none requires that no group bit at all is set on a
    // finished output.
    EXPECT_EQ((fs::status(out).permissions() & fs::perms::group_all), fs::perms::none);
  }
  // Collects the keys in the order of the reply, so the comparison below fixes their order as well
  // as their names. It needs a Json type that keeps insertion order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : results[0].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"item_id",          "source_path",        "file_path", "name",
                                      "sample_rate",      "source_sample_rate", "bit_depth", "source_bit_depth",
                                      "channels",         "source_channels",    "frames",    "resampled",
                                      "dithered",         "dither_mode",        "gain_db",   "clipped",
                                      "pre_clip_peak_db", "channel_mode",       "channel",   "channel_difference"}));
  // Index 1 is the right half of Kick.wav. Both halves carry the id of their source, hence id0 and
  // not id1.
  const Json& r = results[1];
  EXPECT_EQ(r["item_id"], "id0");
  EXPECT_EQ(r["source_path"], a.string());
  EXPECT_EQ(r["sample_rate"], 48000);
  EXPECT_EQ(r["source_sample_rate"], 44100);
  EXPECT_EQ(r["bit_depth"], 16);
  EXPECT_EQ(r["source_bit_depth"], 24);
  EXPECT_EQ(r["channels"], 1);
  EXPECT_EQ(r["source_channels"], 2);
  // The source has 0.2 * 44100 = 8820 frames, and 8820 * 48000 / 44100 = 9600.
  EXPECT_EQ(r["frames"], 9600);
  EXPECT_EQ(r["resampled"], true);
  EXPECT_EQ(r["dithered"], true);
  // The request names no dither mode, so this is the default for a reduction from 24 to 16 bits.
  EXPECT_EQ(r["dither_mode"], "tpdf");
  EXPECT_EQ(r["gain_db"], 0.0);
  EXPECT_EQ(r["channel_mode"], "split");
  EXPECT_EQ(r["channel"], "R");
  EXPECT_GT(r["channel_difference"].get<double>(), 0.1);

  // The right half carries the 660 Hz channel: its level is the source's.
  EXPECT_NEAR(sox_peak(samples() / "Kick_R__batch__01.wav"), sox_peak(a, 2), 0.01);
  EXPECT_TRUE(fs::exists(a)) << "the source stays";
}

TEST_F(BatchConvert, ChannelCheckSkipsMergesAndLeavesMonoAlone) {
  const fs::path differ = make(src("wide.wav"), 44100, 2, "-b 24", "sine 440 sine 660 vol 0.5");
  // One sine for two channels makes them identical, which is what the channel check looks for. The
  // file above has a different sine in each.
  const fs::path same = make(src("narrow.wav"), 44100, 2, "-b 24", "sine 440 vol 0.5");
  const fs::path mono = make(src("mono.wav"), 44100, 1, "-b 24", "sine 440 vol 0.5");

  // only_identical_channels is left out and has to act as true: the wide file is reported in
  // skipped_stereo, and the other two are still converted.
  auto merged = convert({differ, same, mono}, {{"channel_mode", "merge"}});
  ASSERT_EQ(merged.status, 200) << merged.body;
  ASSERT_EQ(merged.body["skipped_stereo"].size(), 1u);
  EXPECT_EQ(merged.body["skipped_stereo"][0]["source_path"], differ.string());
  const double diff = merged.body["skipped_stereo"][0]["channel_difference"].get<double>();
  EXPECT_GT(diff, 0.5);
  // Rounding the value again to six decimals must give the same double, so any further digits
  // would show up here.
  EXPECT_EQ(diff, std::round(diff * 1e6) / 1e6) << "rounded to 6 decimals";
  ASSERT_EQ(merged.body["count"], 2);
  EXPECT_EQ(merged.body["results"][0]["name"], "narrow__batch__01.wav");
  EXPECT_EQ(merged.body["results"][0]["channels"], 1);
  // The depth stays at 24 bits, and with no reduction there is nothing to dither.
  EXPECT_EQ(merged.body["results"][0]["dithered"], false);
  EXPECT_EQ(merged.body["results"][1]["channel_mode"], "merge") << "also on a mono source";
  // Identical channels merge into exactly the source channel (24 bits kept).
  const Wave src_wave = read_wave(same), out_wave = read_wave(samples() / "narrow__batch__01.wav");
  // Exact equality is fair here: the mean of two equal samples is the sample itself, and 24 bits
  // are read and written.
  EXPECT_EQ(out_wave.ch[0], src_wave.ch[0]);

  auto forced = convert({differ}, {{"channel_mode", "merge"}, {"only_identical_channels", false}});
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(forced.body["count"], 1);
  // The forced merge is the mean of both channels. Every 97th frame is compared, with a tolerance
  // of one 24-bit step, 1 / 2^23, for the rounding of the half.
  const Wave w = read_wave(differ), m = read_wave(samples() / "wide__batch__01.wav");
  for (std::size_t i = 0; i < w.ch[0].size(); i += 97)
    EXPECT_NEAR(m.ch[0][i], (w.ch[0][i] + w.ch[1][i]) / 2, 1.0 / (1 << 23));

  auto split_mono = convert({mono}, {{"channel_mode", "split"}});
  ASSERT_EQ(split_mono.status, 200) << split_mono.body;
  // The merge request above already wrote mono__batch__01.wav, so this result gets number 02. The
  // name has no _L or _R and the channel is null, because a mono file is not split.
  EXPECT_EQ(split_mono.body["results"][0]["name"], "mono__batch__02.wav");
  EXPECT_EQ(split_mono.body["results"][0]["channel"], nullptr);

  // A request whose files are all skipped is still a success with an empty result list, not an
  // error.
  auto all_skipped = convert({differ}, {{"channel_mode", "split"}});
  ASSERT_EQ(all_skipped.status, 200);
  EXPECT_EQ(all_skipped.body["count"], 0);
  EXPECT_EQ(all_skipped.body["results"], Json::array());
}

TEST_F(BatchConvert, MaximizeKeepsRelativeLevelsOrLiftsEachFile) {
  const fs::path loud = make(src("loud.wav"), 48000, 1, "-b 16", "sine 440 vol 0.5");
  const fs::path soft = make(src("soft.wav"), 48000, 1, "-b 16", "sine 440 vol 0.25");
  const fs::path silent = src("silent.wav");
  run("sox -D -n -r 48000 -c 1 -b 16 " + q(silent) + " trim 0 0.2");

  auto kept = convert({loud, soft, silent}, {{"maximize_mode", "preserve_relative"}, {"maximize_ceiling_db", -1.0}});
  ASSERT_EQ(kept.status, 200) << kept.body;
  const Json& r = kept.body["results"];
  // The ceiling of -1 dB is an amplitude of about 0.891, and the loud file peaks near 0.5, so the
  // gain is about 5.0 dB.
  const double gain = 20 * std::log10(std::pow(10.0, -1.0 / 20) / sox_peak(loud));
  EXPECT_NEAR(r[0]["gain_db"].get<double>(), gain, 1e-3);
  // The loudest file sets one gain for the whole request. The soft file therefore ends at half the
  // loud one's level, as before, and does not reach the ceiling.
  EXPECT_EQ(r[0]["gain_db"], r[1]["gain_db"]);
  // Silence has no peak to lift, and the gain formula would divide by zero, so a gain of 0 dB is
  // expected.
  EXPECT_EQ(r[2]["gain_db"], 0.0);
  EXPECT_EQ(r[0]["dithered"], false);
  EXPECT_EQ(soxi(samples() / "loud__batch__01.wav", "-b"), "16");
  const double out_loud = sox_peak(samples() / "loud__batch__01.wav");
  const double out_soft = sox_peak(samples() / "soft__batch__01.wav");
  // 1e-4 is a little over three 16-bit steps of 1/32768, which leaves room for rounding the
  // samples.
  EXPECT_NEAR(out_loud, std::pow(10.0, -1.0 / 20), 1e-4) << "the loudest file peaks at the ceiling";
  EXPECT_NEAR(out_loud / out_soft, sox_peak(loud) / sox_peak(soft), 1e-3);
  EXPECT_EQ(sox_peak(samples() / "silent__batch__01.wav"), 0.0);

  // No ceiling is given, so the default of -0.1 dB applies. The file is measured by itself: from a
  // peak near 0.25 up to about 0.989 is a gain of about 11.9 dB.
  auto each = convert({soft}, {{"maximize_mode", "per_sample"}});
  ASSERT_EQ(each.status, 200) << each.body;
  EXPECT_NEAR(each.body["results"][0]["gain_db"].get<double>(),
              20 * std::log10(std::pow(10.0, -0.1 / 20) / sox_peak(soft)), 1e-3);
  EXPECT_EQ(each.body["results"][0]["resampled"], false);
  // Number 02, because the first request of this test already wrote soft__batch__01.wav.
  EXPECT_NEAR(sox_peak(samples() / "soft__batch__02.wav"), std::pow(10.0, -0.1 / 20), 1e-4);
}

TEST_F(BatchConvert, BitDepthAndDitherFollowTheSourceFormat) {
  const fs::path pcm24 = make(src("p24.wav"), 48000, 1, "-b 24", "sine 440 vol 0.5");
  const fs::path pcm16 = make(src("p16.wav"), 48000, 1, "-b 16", "sine 440 vol 0.5");
  const fs::path flt = make(src("flt.wav"), 48000, 1, "-e floating-point -b 32", "sine 440 vol 0.5");
  // The three expected values are Json so that a row can ask for null as well as for a number, a
  // bool or a word.
  struct Case {
    fs::path file;
    Json options;
    Json bit_depth, dithered, dither_mode;
    std::string soxi_bits, soxi_encoding;
  } cases[] = {
      {pcm24, {{"target_bit_depth", 16}}, 16, true, "tpdf", "16", "Signed Integer PCM"},
      {pcm24, {{"target_bit_depth", 16}, {"dither_mode", "shaped"}}, 16, true, "shaped", "16", "Signed Integer PCM"},
      {pcm16, {{"target_bit_depth", 24}}, 24, false, nullptr, "24", "Signed Integer PCM"},
      {flt, {{"target_bit_depth", 24}}, 24, true, "tpdf", "24", "Signed Integer PCM"},
      {flt, {{"target_sample_rate", 44100}}, nullptr, false, nullptr, "32", "Floating Point PCM"},
      {pcm16, {{"target_sample_rate", 48000}, {"target_bit_depth", 8}}, 8, true, "tpdf", "8", "Unsigned Integer PCM"},
  };
  // Dither is expected where precision is lost: 24 to 16 bits, 16 to 8, and float to 24. Going
  // from 16 up to 24 bits adds none. With only a new rate the float file stays 32-bit float, and
  // its bit_depth is null.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.dump());
    auto reply = convert({c.file}, c.options);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json& r = reply.body["results"][0];
    EXPECT_EQ(r["bit_depth"], c.bit_depth);
    EXPECT_EQ(r["dithered"], c.dithered);
    EXPECT_EQ(r["dither_mode"], c.dither_mode);
    // The path is taken from the reply, because the rows reuse sources and each result gets the
    // next free number.
    const fs::path out = r["file_path"].get<std::string>();
    EXPECT_EQ(soxi(out, "-b"), c.soxi_bits);
    EXPECT_EQ(soxi(out, "-e"), c.soxi_encoding);
  }
  // Both limits are themselves allowed. Their neighbours 7999 and 384001 are refused in the first
  // test.
  for (const int edge : {8000, 384000}) {
    SCOPED_TRACE(edge);
    auto reply = convert({pcm16}, {{"target_sample_rate", edge}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body["results"][0]["sample_rate"], edge);
  }
  // Asking for the rate the file already has counts as a request, so it is not refused as changing
  // nothing, but no resampling takes place.
  auto same_rate = convert({pcm16}, {{"target_sample_rate", 48000}});
  ASSERT_EQ(same_rate.status, 200);
  EXPECT_EQ(same_rate.body["results"][0]["resampled"], false);
  EXPECT_EQ(same_rate.body["results"][0]["sample_rate"], 48000);
}

// Energy of the reduction error in a band, by a plain DFT over its bins.
double band_energy(const std::vector<double>& x, int rate, double lo, double hi) {
  // x needs at least 8192 values. At 44100 Hz a bin is about 5.4 Hz wide, so 1000 to 4000 Hz
  // covers bins 185 to 743. The sum has no window and no scaling, so results compare only between
  // calls with the same rate and band.
  const std::size_t n = 8192;
  double sum = 0;
  for (std::size_t k = static_cast<std::size_t>(lo * n / rate); k <= static_cast<std::size_t>(hi * n / rate); ++k) {
    std::complex<double> acc;
    for (std::size_t i = 0; i < n; ++i) acc += x[i] * std::polar(1.0, -2 * M_PI * double(k * i) / double(n));
    sum += std::norm(acc);
  }
  return sum;
}

TEST_F(BatchConvert, DitherIsRepeatableAndShapingMovesNoiseOutOfTheMidBand) {
  // Float input makes the 16-bit output a real reduction. The file has 8820 frames, and the window
  // used below, 8192 frames from frame 100, ends at 8292.
  const fs::path f = make(src("pad.wav"), 44100, 2, "-e floating-point -b 32", "sine 440 sine 443 vol 0.3");
  auto first = convert({f}, {{"target_bit_depth", 16}, {"channel_mode", "split"}, {"only_identical_channels", false}});
  auto second = convert({f}, {{"target_bit_depth", 16}, {"channel_mode", "split"}, {"only_identical_channels", false}});
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  // sndfile-cmp fails when two files differ, and run is relied on to throw when a command fails.
  // The second request has to repeat the dither noise of the first, sample for sample.
  for (int i = 0; i < 2; ++i)
    EXPECT_NO_THROW(run("sndfile-cmp " + q(first.body["results"][i]["file_path"].get<std::string>()) + " " +
                        q(second.body["results"][i]["file_path"].get<std::string>())));
  // L and R draw different noise (seeds 0 and 1) although they get the same gain.
  const Wave l = read_wave(first.body["results"][0]["file_path"].get<std::string>());
  const Wave src_wave = read_wave(f);
  auto shaped = convert({f}, {{"target_bit_depth", 16}, {"dither_mode", "shaped"}});
  auto tpdf = convert({f}, {{"target_bit_depth", 16}, {"dither_mode", "tpdf"}});
  ASSERT_EQ(shaped.status, 200);
  const Wave ws = read_wave(shaped.body["results"][0]["file_path"].get<std::string>());
  const Wave wt = read_wave(tpdf.body["results"][0]["file_path"].get<std::string>());
  // Output minus source removes the sine and leaves only the error of the reduction. The same
  // frames are taken from both outputs, so the two energies can be compared.
  std::vector<double> es(8192), et(8192);
  for (std::size_t i = 0; i < 8192; ++i) {
    es[i] = ws.ch[0][i + 100] - src_wave.ch[0][i + 100];
    et[i] = wt.ch[0][i + 100] - src_wave.ch[0][i + 100];
  }
  // Only the band from 1 to 4 kHz is compared. Shaping moves noise to other frequencies and does
  // not remove it, so a total over all bins would not show the effect.
  EXPECT_LT(band_energy(es, 44100, 1000, 4000), band_energy(et, 44100, 1000, 4000));
  EXPECT_EQ(l.ch.size(), 1u);
}

TEST_F(BatchConvert, NamesAreCleanedAndNeverReused) {
  // Spaces and brackets become single underscores with none left at the end: My_Kick_2. The name
  // below has no usable character, and its output falls back to "sample".
  const fs::path kick = make(src("My Kick (2).wav"), 48000, 1, "-b 16", "sine 440");
  const fs::path hash = make(src("###.wav"), 48000, 1, "-b 16", "sine 440");
  // Two folders give the same file name, and all results land in one output folder, so the numbers
  // have to keep them apart.
  const fs::path a = make(server.work() / "one" / "Kick.wav", 48000, 1, "-b 16", "sine 440");
  const fs::path b = make(server.work() / "two" / "Kick.wav", 48000, 1, "-b 16", "sine 440");
  fs::create_directories(samples());
  // Takes number 01 before the request. The first Kick result must move on to 02, and this text
  // must survive.
  std::ofstream(samples() / "Kick__batch__01.wav") << "keep me";
  // File a is listed twice and gets an output for each entry, 02 and 04, with b between them at
  // 03.
  auto reply = convert({kick, hash, a, b, a}, {{"target_bit_depth", 24}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::vector<std::string> names;
  for (const Json& r : reply.body["results"]) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"My_Kick_2__batch__01.wav", "sample__batch__01.wav", "Kick__batch__02.wav",
                                             "Kick__batch__03.wav", "Kick__batch__04.wav"}));
  EXPECT_EQ(read_file(samples() / "Kick__batch__01.wav"), "keep me");
}

TEST_F(BatchConvert, FailuresRemoveEveryOutputOfTheRequest) {
  const fs::path a = make(src("a.wav"), 48000, 1, "-b 16", "sine 440");
  const fs::path c = make(src("c.wav"), 48000, 1, "-b 16", "sine 440");
  const fs::path broken = src("b.wav");
  // Starts with the letters of a RIFF header but holds no WAV data. The file exists, so it passes
  // the check for missing sources and fails only when decoded.
  std::ofstream(broken) << "RIFF....WAVEjunk";
  auto undecodable = convert({a, broken, c}, {{"target_bit_depth", 24}});
  // The request's file: 400 naming it, before any name is taken.
  EXPECT_EQ(undecodable.status, 400) << undecodable.body;
  // rfind with position 0 tests for a prefix. The rest of the message is the reader's own text and
  // is not compared.
  EXPECT_EQ(undecodable.body["detail"].get<std::string>().rfind(
                "Batch Process: sample 2 of 3 (b.wav) could not be read: ", 0),
            0u)
      << undecodable.body;
  EXPECT_EQ(names_in(samples()), std::vector<std::string>{});

  // Every number of one stem taken: the earlier reservation goes too.
  const fs::path kick = make(src("Kick.wav"), 48000, 1, "-b 16", "sine 440");
  // Fills the numbers 1 to 9999. %02d pads to two digits and grows beyond them: 01, 99, 100, 9999.
  // The streams create no folder, so samples() has to exist by now.
  for (int n = 1; n <= 9999; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "Kick__batch__%02d.wav", n);
    std::ofstream(samples() / name);
  }
  // File a comes first and still finds a free name. Kick then finds none, and the failure has to
  // give back the name of a as well.
  auto full = convert({a, kick}, {{"target_bit_depth", 24}});
  EXPECT_EQ(full.status, 500);
  EXPECT_EQ(full.body["detail"], "No free filename left for 'Kick__batch.wav'.");
  EXPECT_FALSE(fs::exists(samples() / "a__batch__01.wav"));
}

TEST_F(BatchConvert, SweepsScratchFilesThatAKilledRequestLeftBehind) {
  fs::create_directories(samples());
  // Moves both the access and the modification time into the past, so a test need not wait for a
  // file to grow old.
  const auto age = [](const fs::path& p, int seconds_ago) {
    struct timeval tv[2];
    ::gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= seconds_ago;
    tv[1] = tv[0];
    ::utimes(p.c_str(), tv);
  };
  // The three files differ in one point each. The stale and the fresh one have eight characters
  // after the prefix and differ in age. The foreign one is as old as the stale one but has a
  // longer tail.
  const fs::path stale = samples() / "qm_convert_kIlLeDxy.wav";
  const fs::path fresh = samples() / "qm_convert_runningX.wav";
  const fs::path foreign = samples() / "qm_convert_someone_elses.wav";
  for (const fs::path& p : {stale, fresh, foreign}) std::ofstream(p) << "partial";
  // Ten minutes is well past the one-minute limit. The fresh file keeps its present time, so its
  // age alone protects it.
  age(stale, 600);
  age(foreign, 600);
  const fs::path a = make(src("a.wav"), 48000, 1, "-b 16", "sine 440");
  auto reply = convert({a}, {{"target_bit_depth", 24}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh)) << "a scratch file younger than a minute may belong to a running request";
  EXPECT_TRUE(fs::exists(foreign)) << "only names of our own shape are swept";
}

// Switches this program into the role of the dying request. The test below sets it in the child's
// environment, with the output folder as its value.
constexpr const char* KILLED_REQUEST_DIR = "QM_TEST_KILLED_REQUEST_DIR";

// This program started again as a request that dies, before any test or
// thread of its own: it reserves three names and exits before renaming
// results over them, unwinding nothing, so its journal outlives it,
// unlocked.
[[maybe_unused]] const bool g_killed_request = [] {
  // In a normal run the variable is not set, so the initialiser returns here and the tests go on
  // as usual.
  const char* dir = std::getenv(KILLED_REQUEST_DIR);
  if (dir == nullptr) return false;
  // The prefix has to match the one of the convert route, so that the next request recognises this
  // journal as one of its own.
  qm::api::ReservationJournal journal(dir, "qm_convert_");
  for (const char* name : {"Kick__batch__01.wav", "Kick__batch__02.wav", "Kick__batch__03.wav"}) {
    const std::string path = (fs::path(dir) / name).string();
    // O_EXCL makes the open fail if the name is already there, so each reservation is a new empty
    // file. A failure ends the child with code 1, which the parent checks.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) ::_exit(1);
    ::close(fd);
    // The name is listed only after the file exists, and the journal object is still open when the
    // process ends.
    journal.add(path);
  }
  ::_exit(0);
}();

TEST_F(BatchConvert, AKilledRequestsEmptyReservationsAreReleasedByTheNextOne) {
  // The child creates its files and its journal in this folder and does not make the folder
  // itself.
  fs::create_directories(samples());
  const auto path = [&](const char* name) { return (samples() / name).string(); };
  // Not a fork of this process: its server thread may hold the allocator's
  // lock at that moment, and the child would wait on it for ever.
  std::vector<std::string> env_text;
  // The child gets a copy of the whole environment plus the one extra variable, so everything else
  // is as in this process.
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(KILLED_REQUEST_DIR) + "=" + samples().string());
  // Filled only after env_text is complete. Adding a string could reallocate the vector and leave
  // these pointers dangling.
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  // The environment list ends with a null pointer, as argv does below.
  envp.push_back(nullptr);
  // The link is resolved in the child before it is replaced, and there it still points to this
  // test program.
  std::string program = "/proc/self/exe";
  char* argv[] = {program.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  // Waiting makes sure the child is gone, and its lock with it, before the next request looks at
  // the journal.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Code 0 means that all three names were reserved. Otherwise the checks below would prove
  // nothing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Since then one name got a result and another is a new empty file of
  // someone else's (created before the old one went, so it is another file).
  std::ofstream(samples() / "Kick__batch__02.wav") << "result";
  std::ofstream(samples() / "other.tmp");
  // The rename puts a different file under the listed name. It is empty too, so emptiness and name
  // are not enough to tell it from the abandoned reservation.
  fs::rename(samples() / "other.tmp", samples() / "Kick__batch__03.wav");
  std::ofstream(samples() / "Snare__batch__01.wav");  // never listed
  // A running request's journal is locked: its reservation stays.
  qm::api::ReservationJournal live(samples().string(), "qm_convert_");
  // As empty as the abandoned names, so what keeps it is the lock held by the live journal, which
  // stays open to the end of the test.
  std::ofstream(samples() / "Live__batch__01.wav");
  live.add(path("Live__batch__01.wav"));

  const fs::path kick = make(src("Kick.wav"), 48000, 1, "-b 16", "sine 440");
  auto reply = convert({kick}, {{"target_bit_depth", 24}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body["results"][0]["name"], "Kick__batch__01.wav") << "the abandoned reservation is free again";
  // A plain WAV header takes 44 bytes, so a larger file holds samples and is no longer a bare
  // reservation.
  EXPECT_GT(fs::file_size(samples() / "Kick__batch__01.wav"), 44u);
  EXPECT_EQ(read_file(samples() / "Kick__batch__02.wav"), "result");
  for (const char* kept : {"Kick__batch__03.wav", "Snare__batch__01.wav", "Live__batch__01.wav"})
    EXPECT_TRUE(fs::exists(samples() / kept)) << kept;
  // Journals are counted by their .names ending. The dead child's journal has to be gone, and so
  // has the one of the request that just finished.
  int journals = 0;
  for (const auto& name : names_in(samples())) journals += name.ends_with(".names") ? 1 : 0;
  EXPECT_EQ(journals, 1) << "only the running request's journal is left";
}

TEST_F(BatchConvert, ARenderFailureNamesTheOutputAndCleansUp) {
  // The second source holds a sample that is no number: its output is
  // refused once rendered, after the first was written.
  const fs::path ok1 = make(src("first.wav"), 48000, 1, "-b 16", "sine 440");
  const fs::path spoiled = src("second.wav");
  {
    // Written with libsndfile directly, because a sine made by sox could not hold a chosen invalid
    // sample. Float format stores the value as it is.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(spoiled.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> data(9600, 0.25f);
    // One sample among 9600 at full validity is enough to spoil the output. It lies well inside
    // the file, so the header and the first frames read normally.
    data[4000] = std::nanf("");
    sf_writef_float(f, data.data(), static_cast<sf_count_t>(data.size()));
    sf_close(f);
  }
  const fs::path ok3 = make(src("third.wav"), 48000, 1, "-b 16", "sine 440");
  // Only the rate changes, so all three files have to be resampled. The bad one stands in the
  // middle, with one finished output before it and one source after it.
  auto reply = convert({ok1, spoiled, ok3}, {{"target_sample_rate", 44100}});
  // 422, unlike the 400 for a file that cannot be decoded: this source was read, and only its
  // rendered output is refused. The message names the stem, "second", without the extension.
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body["detail"].get<std::string>().rfind("Batch Process failed on second: ", 0), 0u) << reply.body;
  // The folder must be fully empty: the finished first output is gone, and no reservation, scratch
  // file or journal is left.
  EXPECT_EQ(names_in(samples()), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::api
