// The merge routes over HTTP on files made by sox: results checked with soxi
// and against a mix computed here from the same inputs; clean-up and level
// on real project folders.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "api/processing/merge_routes.hpp"
#include "http/http_core.hpp"
#include "common/files.hpp"
#include "processing_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::ProcessingServer;
using test::q;
using test::read_wave;
using test::run;
using test::sox_peak;
using test::soxi;

// Inputs live in "src" under the work folder, which is also the project folder. Committed results
// go to "Samples" and previews to "processed", so tests can list either folder without meeting an
// input.
class Merge : public ::testing::Test {
 protected:
  ProcessingServer server;
  // Only the folder is created, so a test can also use this to name a file that does not exist.
  fs::path src(const std::string& name) const {
    fs::create_directories(server.work() / "src");
    return server.work() / "src" / name;
  }
  fs::path samples() const { return server.work() / "Samples"; }
  fs::path processed() const { return server.work() / "processed"; }
  fs::path make(const std::string& name, int rate, int channels, const std::string& synth) const {
    const fs::path p = src(name);
    run("sox -D -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " + q(p) + " synth " +
        synth);
    return p;
  }
  // The target defaults to a bare path. A caller that needs loop points on it passes its own
  // "target" in extra, and then the first argument is not used. The output folder and the sources
  // are always set here.
  ProcessingServer::Reply merge(const fs::path& target, Json sources, Json extra = Json::object()) const {
    extra["output_dir"] = server.work().string();
    if (!extra.contains("target")) extra["target"] = Json{{"sample_path", target.string()}};
    extra["sources"] = std::move(sources);
    return server.post("/api/process/merge-waves", extra);
  }
  // The path is set after the edits, so it wins over any sample_path among them.
  static Json wave(const fs::path& p, Json edits = Json::object()) {
    edits["sample_path"] = p.string();
    return edits;
  }
};

TEST_F(Merge, CommitsNumberedResultsMatchingADirectMix) {
  // sox gives each channel its own tone, 220 Hz left and 330 Hz right, so swapped channels would
  // fail the comparison below.
  const fs::path target = make("Pad A.wav", 48000, 2, "0.5 sine 220 sine 330 vol 0.3");
  const fs::path kick = make("My Kick (soft).wav", 48000, 1, "0.2 sine 110 vol 0.4");
  // With "keep" no gain is applied to the mix, so its samples can be compared directly with a
  // plain sum.
  auto first = merge(target, {wave(kick, {{"volume", -6.0}, {"offset", 100}})}, {{"clip_policy", "keep"}});
  ASSERT_EQ(first.status, 200) << first.body;
  // In the name, blanks become underscores and the brackets disappear without leaving one at the
  // end.
  const fs::path out = samples() / "Pad_A__merge__My_Kick_soft__01.wav";
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.body.items()) keys.push_back(k);
  // The keys are compared in order, so moving a member in the reply fails here as well as dropping
  // one.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "file_path", "name", "sample_rate", "channels", "output_frames",
                                            "peak_db", "pre_clip_peak_db", "clipped", "applied_gain_db", "resampled",
                                            "source_sample_rate", "source_count", "loop_start", "loop_end", "commit"}));
  EXPECT_EQ(first.body["file_path"], out.string());
  EXPECT_EQ(first.body["commit"], true);
  EXPECT_EQ(first.body["resampled"], false);
  EXPECT_EQ(first.body["loop_start"], nullptr);
  EXPECT_EQ(soxi(out, "-e"), "Floating Point PCM");
  EXPECT_EQ(soxi(out, "-b"), "32");
  EXPECT_EQ(soxi(out, "-c"), "2");
  EXPECT_EQ(soxi(out, "-r"), "48000");

  const test::Wave t = read_wave(target), s = read_wave(kick), m = read_wave(out);
  // The kick ends at frame 100 + 9600 = 9700, inside the target's 24000, so the result keeps the
  // target's length.
  ASSERT_EQ(m.frames(), t.frames());
  // -6 dB is a factor of about 0.501.
  const double g = std::pow(10.0, -6.0 / 20);
  double worst = 0;
  for (int c = 0; c < 2; ++c)
    for (std::size_t f = 0; f < m.frames(); ++f) {
      // Source frame 0 lands on output frame 100. The mono source goes into both channels at full
      // gain. The test for f >= 100 must come first, since f is unsigned and f - 100 would wrap
      // around below that.
      const double add = f >= 100 && f - 100 < s.frames() ? g * s.ch[0][f - 100] : 0.0;
      worst = std::max(worst, std::fabs(m.ch[c][f] - (t.ch[c][f] + add)));
    }
  EXPECT_LT(worst, 1e-6);
  const double peak = sox_peak(out);
  // The tolerance just covers a figure rounded to two decimals, which can be off by 0.005.
  EXPECT_NEAR(first.body["peak_db"].get<double>(), 20 * std::log10(peak), 0.006);

  auto second = merge(target, {wave(kick, {{"volume", -6.0}, {"offset", 100}})}, {{"clip_policy", "keep"}});
  ASSERT_EQ(second.status, 200) << second.body;
  // The same request again takes the next free number and leaves the first result in place.
  EXPECT_EQ(second.body["name"], "Pad_A__merge__My_Kick_soft__02.wav");

  // `source` comes first; with one more in `sources` the name counts waves.
  Json body{{"source", wave(kick)}};
  // A stem of nothing but punctuation cleans to nothing and becomes "wave". With two sources the
  // name gives their count in place of a stem.
  auto two = merge(make("###.wav", 48000, 1, "0.1 sine 440 vol 0.2"), {wave(kick)}, body);
  ASSERT_EQ(two.status, 200) << two.body;
  EXPECT_EQ(two.body["name"], "wave__merge__2_waves__01.wav");
  EXPECT_EQ(two.body["source_count"], 2);
}

// Source names as long as a file system takes: the derived names (commit
// and preview) are cut to fit, each part keeping its start.
TEST_F(Merge, NamesOfLongestLegalSourcesAreCutToFit) {
  // 251 characters and ".wav" make 255, the longest name allowed, so any prefix or suffix added to
  // the whole stem would be too long.
  const std::string long_stem(251, 'z');
  const fs::path target = make(long_stem + ".wav", 48000, 1, "0.1 sine 220 vol 0.2");
  const fs::path source = make(std::string(251, 'b') + ".wav", 48000, 1, "0.1 sine 330 vol 0.2");
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    auto reply = merge(target, {wave(source)}, {{"commit", commit}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string name = reply.body["name"].get<std::string>();
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_TRUE(fs::exists(reply.body["file_path"].get<std::string>()));
    EXPECT_EQ(name.rfind(commit ? "zzz" : "__merge_preview__zzz", 0), 0u) << name;
    if (commit) {
      // The source's part must still be there: a target name that used up all the room would push
      // it out.
      EXPECT_NE(name.find("__merge__bbb"), std::string::npos) << name;
      // The number and extension, eight characters, must survive the cut, or results could no
      // longer be numbered apart.
      EXPECT_EQ(name.substr(name.size() - 8), "__01.wav") << name;
    }
  }
}

TEST_F(Merge, ResamplesRetunesAndAppliesTheClipPolicy) {
  const fs::path target = make("t.wav", 48000, 2, "0.1 sine 220 vol 0.2");
  const fs::path mono441 = make("m.wav", 44100, 1, "1 sine 440 vol 0.2");
  // An explicit null is not the same as leaving the member out: without "commit" the route
  // commits, as the first test shows.
  auto resampled = merge(target, {wave(mono441)}, {{"commit", nullptr}});
  ASSERT_EQ(resampled.status, 200) << resampled.body;
  EXPECT_EQ(resampled.body["resampled"], true);
  EXPECT_EQ(resampled.body["source_sample_rate"], 44100);
  EXPECT_EQ(resampled.body["commit"], false) << "null commit previews";
  EXPECT_EQ(resampled.body["name"], "__merge_preview__t.wav");
  // One second at 44100 Hz becomes 48000 frames at the target's rate. The target has only 4800, so
  // the longer wave sets the length; the tolerance is for the resampler's rounding.
  EXPECT_NEAR(resampled.body["output_frames"].get<double>(), 48000, 2);

  // Retuning changes the length by 2^(-semitones / 12): 12 up halves 48000 frames to 24000, and 48
  // down makes them 16 times as many, 768000.
  struct Retune {
    double semitones;
    double frames;
  } retunes[] = {{12.0, 24000}, {-12.0, 96000}, {48.0, 48000 / 16.0}, {-48.0, 48000 * 16.0}};
  const fs::path mono48 = make("m48.wav", 48000, 1, "1 sine 440 vol 0.2");
  for (const Retune& r : retunes) {
    SCOPED_TRACE(r.semitones);
    auto reply = merge(target, {wave(mono48, {{"semitones", r.semitones}})}, {{"commit", false}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The target's 4800 frames are the least the output can have. 48 semitones up shrinks the
    // source to 3000 frames, so there the target sets the length.
    EXPECT_NEAR(reply.body["output_frames"].get<double>(), std::max(r.frames, 4800.0), 4);
  }

  // Mixed with itself this wave peaks near 1.8, about 5.1 dB over full scale, so every policy has
  // something to decide.
  const fs::path loud = make("loud.wav", 48000, 1, "0.2 sine 440 vol 0.9");
  // A policy that is neither word is refused, and nothing is written.
  auto unknown = merge(loud, {wave(loud)}, {{"clip_policy", "loudly"}});
  EXPECT_EQ(unknown.status, 422) << unknown.body;
  EXPECT_FALSE(unknown.body.contains("file_path")) << unknown.body;
  // A null policy acts as the default, which turns the mix down. "clipped" still reports that it
  // would have gone over.
  auto prevent = merge(loud, {wave(loud)}, {{"clip_policy", nullptr}});
  ASSERT_EQ(prevent.status, 200) << prevent.body;
  EXPECT_EQ(prevent.body["clipped"], true);
  EXPECT_LT(prevent.body["applied_gain_db"].get<double>(), 0.0);
  // The gain brings the peak to full scale exactly, about -5.1 dB here, and no further.
  EXPECT_NEAR(sox_peak(prevent.body["file_path"].get<std::string>()), 1.0, 1e-6);
  auto keep = merge(loud, {wave(loud)}, {{"clip_policy", "keep"}});
  ASSERT_EQ(keep.status, 200) << keep.body;
  EXPECT_EQ(keep.body["applied_gain_db"], 0.0);
  // The level above full scale survives because results are stored as float.
  EXPECT_GT(keep.body["peak_db"].get<double>(), 0.0);

  const fs::path silent = src("silent.wav");
  // A trim of the null input gives 4800 frames of exact zeros.
  run("sox -D -n -r 48000 -c 1 -b 16 " + q(silent) + " trim 0 0.1");
  auto quiet = merge(silent, {wave(silent)});
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  // Zero has no level in decibels, so the peaks are null, and the default policy must leave the
  // gain at 0 instead of dividing by the peak.
  EXPECT_EQ(quiet.body["peak_db"], nullptr);
  EXPECT_EQ(quiet.body["pre_clip_peak_db"], nullptr);
  EXPECT_EQ(quiet.body["applied_gain_db"], 0.0);
}

TEST_F(Merge, LoopMergeReportsTheCommonLoopAndCutsThere) {
  const fs::path a = make("a.wav", 48000, 1, "1 sine 220 vol 0.3");
  const fs::path b = make("b.wav", 48000, 1, "1 sine 330 vol 0.3");
  // The loops are 10000 and 12000 frames long, so they do not line up as they stand and one common
  // loop has to be found.
  auto reply = merge(a, {wave(b, {{"loop_start", 12000}, {"loop_end", 24000}})},
                     {{"loop_merge", true},
                      {"target", Json{{"sample_path", a.string()}, {"loop_start", 10000}, {"loop_end", 20000}}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(reply.body["loop_end"].is_number_integer()) << reply.body;
  // Nothing is kept after the loop's end, so the file's length and the loop's end are the same
  // number.
  EXPECT_EQ(reply.body["output_frames"], reply.body["loop_end"]);
  EXPECT_LT(reply.body["loop_start"].get<int>(), reply.body["loop_end"].get<int>());
  // soxi counts the frames in the file itself, which checks the reply against what was written.
  EXPECT_EQ(soxi(reply.body["file_path"].get<std::string>(), "-s"), std::to_string(reply.body["loop_end"].get<int>()));
}

TEST_F(Merge, PreviewsReplaceEachOtherAndFailuresLeaveNoDebris) {
  const fs::path t = make("t.wav", 48000, 1, "0.2 sine 220 vol 0.2");
  const fs::path s1 = make("s1.wav", 48000, 1, "0.2 sine 440 vol 0.1");
  const fs::path s2 = make("s2.wav", 48000, 1, "0.2 sine 440 vol 0.5");
  // Both previews have the same target and so the same name. The second must replace the first and
  // not be numbered beside it.
  ASSERT_EQ(merge(t, {wave(s1)}, {{"commit", false}}).status, 200);
  ASSERT_EQ(merge(t, {wave(s2)}, {{"commit", false}}).status, 200);
  EXPECT_EQ(test::file_names_in(processed()), std::vector<std::string>{"__merge_preview__t.wav"});
  const double second_peak = sox_peak(processed() / "__merge_preview__t.wav");
  // The tones peak at 0.2 with 0.1 or 0.5, so the first mix cannot pass 0.3 while the second can
  // reach 0.7.
  EXPECT_GT(second_peak, 0.55) << "the second mix is the one kept";

  const fs::path broken = src("broken.wav");
  // The name and the first bytes look like a wave file, so the request gets past the path checks
  // and fails only when the audio is read.
  std::ofstream(broken) << "RIFF....WAVEjunk";
  // A wave that is no audio is the request's.
  auto failed = merge(t, {wave(broken)}, {{"commit", false}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body["detail"].get<std::string>().rfind("Merge failed: ", 0), 0u) << failed.body;
  EXPECT_EQ(test::file_names_in(processed()), std::vector<std::string>{"__merge_preview__t.wav"});
  // Equal to the last digit: a failed preview must not touch the file already there, so a new one
  // may replace it only once complete.
  EXPECT_EQ(sox_peak(processed() / "__merge_preview__t.wav"), second_peak) << "the earlier preview survives";
  auto failed_commit = merge(t, {wave(broken)});
  EXPECT_EQ(failed_commit.status, 400);
  EXPECT_EQ(test::file_names_in(samples()), std::vector<std::string>{}) << "the claimed name is released";
  // Waves without a frame leave no audio to merge: the request's too, with
  // the reason.
  const fs::path empty = make("empty.wav", 48000, 1, "0.1 sine 220 trim 0 0");
  auto nothing = merge(empty, {wave(empty)});
  EXPECT_EQ(nothing.status, 422) << nothing.body;
  EXPECT_EQ(nothing.body["detail"], "Merge failed: merged output is empty") << nothing.body;
  EXPECT_EQ(test::file_names_in(samples()), std::vector<std::string>{});

  // One bad wave refuses the whole merge, even after a good one. The path outside does not exist
  // either, yet the reply speaks only of its place, so existence outside is not revealed.
  struct Refusal {
    const char* what;
    Json sources;
    int status;
    std::string detail;
  } refusals[] = {
      {"no source", Json::array(), 400, "Merge needs at least one source wave."},
      {"missing", Json::array({wave(s1), wave(src("gone.wav"))}), 404, "Audio file not found."},
      {"outside", Json::array({wave(server.root() / "x.wav")}), 400, "Path is outside allowed directories."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    auto reply = merge(t, r.sources);
    EXPECT_EQ(reply.status, r.status) << reply.body;
    EXPECT_EQ(reply.body["detail"], r.detail);
  }
  // No refusal above may leave a claimed name in the results folder.
  EXPECT_EQ(test::file_names_in(samples()), std::vector<std::string>{});
}

TEST_F(Merge, CleanupDeletesOnlyMergeOutputsInsideTheProject) {
  const fs::path t = make("t.wav", 48000, 1, "0.2 sine 220 vol 0.2");
  const fs::path s = make("s.wav", 48000, 1, "0.2 sine 440 vol 0.2");
  const std::string preview = merge(t, {wave(s)}, {{"commit", false}}).body["file_path"];
  const std::string result = merge(t, {wave(s)}).body["file_path"];
  // A user's own recording in the results folder: right place, but not a merge name, so it must
  // stay.
  const fs::path user = samples() / "vocal take.wav";
  fs::copy_file(s, user);
  fs::create_directories(processed() / "old");
  // Subfolders of the two output folders count as inside.
  const fs::path nested = processed() / "old" / "__merge_preview__x.wav";
  fs::copy_file(s, nested);
  // A perfect result name in the wrong folder, so the name alone must not be enough.
  const fs::path outside_result = src("y__merge__z__01.wav");
  fs::copy_file(s, outside_result);
  // A link with a preview's name in the right folder, but leading out of it, so it must not be
  // counted among the removed files.
  fs::create_symlink(outside_result, processed() / "__merge_preview__link.wav");

  auto reply = server.post("/api/process/merge-cleanup",
                           {{"output_dir", server.work().string()},
                            {"paths",
                             {preview, result, result, user.string(), nested.string(), outside_result.string(),
                              (processed() / "__merge_preview__link.wav").string(), processed().string(),
                              (samples() / "gone__merge__x__01.wav").string()}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Removed files are listed in the order asked for, and the result listed twice appears once.
  // Entries that do not qualify, the folder and the missing file included, are passed over without
  // failing the request.
  EXPECT_EQ(reply.body, (Json{{"status", "success"}, {"removed", {preview, result, nested.string()}}}));
  EXPECT_TRUE(fs::exists(user));
  EXPECT_TRUE(fs::exists(outside_result));
  auto none = server.post("/api/process/merge-cleanup", {{"output_dir", server.work().string()}});
  EXPECT_EQ(none.body["removed"], Json::array());
}

TEST_F(Merge, LevelScalesCommittedResultsTogetherOrRefusesAll) {
  // Both tones have the same pitch and phase, so they add up to a peak near 0.8, below full scale
  // until the level is raised.
  const fs::path t = make("t.wav", 48000, 1, "0.2 sine 220 vol 0.4");
  const fs::path s = make("s.wav", 48000, 1, "0.2 sine 220 vol 0.4");
  const std::string a = merge(t, {wave(s)}, {{"clip_policy", "keep"}}).body["file_path"];
  const std::string b = merge(t, {wave(s)}, {{"clip_policy", "keep"}}).body["file_path"];
  const std::string preview = merge(t, {wave(s)}, {{"commit", false}}).body["file_path"];
  const double before = sox_peak(a);
  ASSERT_GT(before, 0.7);
  // These two have a result's content but not its exact name: one has a single-digit number, the
  // other a capital extension.
  fs::copy_file(a, samples() / "x__merge__y__7.wav");
  fs::copy_file(a, samples() / "x__merge__y__01.WAV");
  const std::string bytes = read_file(a);
  // Each bad entry stands after a valid one, so a route that scaled as it went along would already
  // have changed the first file.
  for (const std::string& bad : {preview, (samples() / "x__merge__y__7.wav").string(),
                                 (samples() / "x__merge__y__01.WAV").string(), src("s.wav").string()}) {
    SCOPED_TRACE(bad);
    auto reply = server.post("/api/process/merge-scale",
                             {{"output_dir", server.work().string()}, {"paths", {a, bad}}, {"gain_db", 6.0}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body["detail"], "Not a merge result in this project: " + fs::path(bad).filename().string());
    EXPECT_EQ(read_file(a), bytes) << "nothing changes before every entry passed";
  }
  // The first result is listed twice. "scaled" counts the three entries, but the file itself must
  // be changed only once.
  auto scaled = server.post("/api/process/merge-scale",
                            {{"output_dir", server.work().string()}, {"paths", {a, b, a}}, {"gain_db", 6.0}});
  ASSERT_EQ(scaled.status, 200) << scaled.body;
  EXPECT_EQ(scaled.body["status"], "success");
  EXPECT_EQ(scaled.body["scaled"], 3);
  EXPECT_EQ(scaled.body["gain_db"], 6.0);
  // The sine's top samples that two frames share, now above full scale, are
  // named for each file once.
  ASSERT_TRUE(scaled.body.contains("warnings")) << scaled.body;
  ASSERT_EQ(scaled.body["warnings"].size(), 2u) << scaled.body;
  for (const std::string& p : {a, b})
    EXPECT_NE(scaled.body["warnings"].dump().find(fs::path(p).filename().string() + ": "), std::string::npos)
        << scaled.body;
  // sox clips what it reads from a float file; libsndfile shows the values.
  const auto peak_of = [](const std::string& p) {
    double peak = 0;
    const test::Wave w = read_wave(p);
    for (double v : w.ch[0]) peak = std::max(peak, std::fabs(v));
    return peak;
  };
  // 6 dB is a factor of about 1.995, so 0.8 becomes about 1.6. Applied twice it would be near 3.2.
  EXPECT_NEAR(peak_of(a), before * std::pow(10.0, 6.0 / 20), 1e-4) << "once, unclipped, although listed twice";
  // The second file gets the same factor, which keeps the levels of the two results in proportion.
  EXPECT_GT(peak_of(b), 1.5);

  // JSON has no way to write NaN, so the handler is called directly. The request lists no paths,
  // so the gain is checked even when there is nothing to scale.
  MergeFilesRequest nan_gain;
  nan_gain.output_dir = server.work().string();
  nan_gain.gain_db = std::nan("");
  try {
    process_merge_scale(nan_gain);
    ADD_FAILURE() << "a NaN gain was accepted";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.detail(), "Merge level needs a finite gain.");
  }
}

// The route takes its body over; the request it makes of it is the one read
// from a body it may not touch: every wave's record in the same members and
// order, the defaults where a member is missing, other members left out.
TEST(MergeRequest, ABodyTakenOverGivesTheRequestOfOneReadInPlace) {
  // The body mixes complete and sparse waves, a null, a number sent as text and an unknown member,
  // so both ways of reading meet each kind of value.
  const Json payload = {
      {"output_dir", "/x/out"},
      {"project_name", "P"},
      {"target", {{"sample_path", "/x/t.wav"}, {"semitones", 2}, {"loop_start", 10}, {"loop_end", 400}}},
      {"source", {{"sample_path", "/x/s.wav"}, {"offset", -30}, {"pan", 0.5}, {"unknown", 1}}},
      {"sources", Json::array({Json{{"volume", -3}, {"sample_path", "/x/a.wav"}, {"sample_start", 5}},
                               Json{{"sample_path", "/x/b.wav"}, {"sample_end", nullptr}, {"offset", "12"}}})},
      {"clip_policy", "keep"},
      {"commit", false},
      {"loop_merge", 1}};
  const MergeWavesRequest read = MergeWavesRequest::from_json(payload);
  // The temporary copy selects the overload that may move out of its argument. The constant
  // payload stays whole for the other one.
  const MergeWavesRequest taken = MergeWavesRequest::from_json(Json(payload));
  EXPECT_EQ(taken.output_dir, read.output_dir);
  EXPECT_EQ(taken.project_name, read.project_name);
  // Comparing the dumped text checks the members' order and number types along with their values.
  EXPECT_EQ(taken.target.dump(), read.target.dump());
  // The single "source" comes first, followed by the two entries of "sources".
  ASSERT_EQ(read.sources.size(), 3u);
  ASSERT_EQ(taken.sources.size(), read.sources.size());
  for (std::size_t i = 0; i < read.sources.size(); ++i) EXPECT_EQ(taken.sources[i].dump(), read.sources[i].dump());
  // Index 1 is the first entry of "sources". It was sent with the volume ahead of the path and
  // comes out in the fixed order. The volume keeps its integer form, while the missing pan and
  // semitones get floating defaults.
  EXPECT_EQ(read.sources[1].dump(),
            R"({"sample_path":"/x/a.wav","sample_start":5,"sample_end":null,"volume":-3,"pan":0.0,"offset":0,)"
            R"("semitones":0.0,"loop_start":null,"loop_end":null})");
  EXPECT_EQ(taken.clip_policy, "keep");
  EXPECT_FALSE(taken.commit);
  // The body sent the number 1, which counts as true.
  EXPECT_TRUE(taken.loop_merge);
}

}  // namespace
}  // namespace qm::api
