// The batch conversion, trim, merge and sample description routes against the
// real backend program, on files made by sox and checked with soxi.
#include <gtest/gtest.h>

#include <fstream>

#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"
#include "../processing/processing_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::http_request;
using test::q;
using test::run;
using test::soxi;

// The backend is started with this token and call() sends it back as the bearer token, so both
// must use the one constant.
constexpr const char* kToken = "processing-e2e-token";

// Gives each test its own backend process and an empty folder tree. The backend's data folder sits
// beside the allowed root, and the audio files go below that root in work_.
class ProcessingRoutesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart. Tests within one program
    // share the name, so leftovers are removed first.
    root_ = fs::temp_directory_path() / ("qm_processing_e2e_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    work_ = root_ / "allowed" / "work";
    fs::create_directories(work_);
    // canonical() needs an existing folder, hence the order. Replies are compared with paths built
    // from work_ as plain strings, so a symlink in the temp path could make equal files look
    // different.
    work_ = fs::canonical(work_);
    backend_ = qm::testing::backend_with_allowed_root(kToken, root_ / "data", root_ / "allowed");
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  void TearDown() override {
    // The process object goes before the folders it works in. This also runs when SetUp stopped at
    // its assertion.
    backend_.reset();
    fs::remove_all(root_);
  }
  // A null body is sent as no text at all, and an empty reply comes back as null JSON. The target
  // is passed on as given, so paths put in a query must need no escaping.
  std::pair<int, Json> call(const std::string& method, const std::string& target, const Json& body = nullptr) {
    auto r = http_request(backend_->port(), method, target,
                          {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
                          body.is_null() ? std::string() : qm::to_json_text(body, qm::JsonStyle::Http));
    return {r.status, r.body.empty() ? Json() : Json::parse(r.body)};
  }

  fs::path root_, work_;
  std::unique_ptr<BackendProcess> backend_;
};

// The steps build on each other: the merge reads tone.wav from the trim step and Kick.wav from the
// conversion, and the cleanup needs a file the conversion wrote.
TEST_F(ProcessingRoutesE2E, ConvertTrimMergeAndDescribe) {
  // Two 24-bit 44.1 kHz stereo files split into 16-bit 48 kHz halves.
  const fs::path a = work_ / "Kick.wav", b = work_ / "Snare.wav";
  // Each channel gets its own tone, so left and right differ; the stereo_diff check at the end
  // relies on that.
  run("sox -D -n -r 44100 -c 2 -b 24 " + q(a) + " synth 0.3 sine 100 sine 150 vol 0.5");
  run("sox -D -n -r 44100 -c 2 -b 24 " + q(b) + " synth 0.3 sine 200 sine 250 vol 0.5");
  auto [cs, convert] = call("POST", "/api/process/convert-format",
                            {{"output_dir", work_.string()},
                             {"items", {{{"sample_path", a.string()}}, {{"sample_path", b.string()}}}},
                             {"target_sample_rate", 48000},
                             {"target_bit_depth", 16},
                             {"channel_mode", "split"},
                             {"only_identical_channels", false}});
  ASSERT_EQ(cs, 200) << convert;
  std::vector<std::string> names;
  for (const Json& r : convert["results"]) {
    names.push_back(r["name"]);
    const fs::path out = r["file_path"].get<std::string>();
    EXPECT_EQ(soxi(out, "-r") + "/" + soxi(out, "-b") + "/" + soxi(out, "-c"), "48000/16/1");
  }
  // Two sources with two channels each give four files, in request order with left before right.
  EXPECT_EQ(names, (std::vector<std::string>{"Kick_L__batch__01.wav", "Kick_R__batch__01.wav", "Snare_L__batch__01.wav",
                                             "Snare_R__batch__01.wav"}));

  // Tone, half a second of silence, tone: the silence goes but 240 frames.
  const fs::path tone = work_ / "tone.wav", gap = work_ / "gap.wav", tst = work_ / "tst.wav";
  run("sox -D -n -r 48000 -c 2 -b 16 " + q(tone) + " synth 1 sine 440 vol 0.5");
  run("sox -D -n -r 48000 -c 2 -b 16 " + q(gap) + " trim 0 0.5");
  run("sox -D " + q(tone) + " " + q(gap) + " " + q(tone) + " " + q(tst));
  auto [ts, trim] = call("POST", "/api/process/trim", {{"sample_path", tst.string()}, {"trim_anywhere", true}});
  ASSERT_EQ(ts, 200) << trim;
  EXPECT_EQ(trim["status"], "success");
  // The joined file has 48000 + 24000 + 48000 = 120000 frames. Both tones stay whole and 240
  // frames (5 ms) of the gap remain: 96000 + 240 = 96240.
  EXPECT_EQ(trim["new_length"], 96240);
  EXPECT_EQ(soxi(work_ / "tst_smart_trim.wav", "-s"), "96240");

  // Two identical commits, levelled together, then cleaned up.
  Json merge{{"output_dir", work_.string()},
             {"target", {{"sample_path", tone.string()}}},
             {"source", {{"sample_path", a.string()}}}};
  auto [m1s, m1] = call("POST", "/api/process/merge-waves", merge);
  // The same request again must take the next number instead of overwriting the first result,
  // since the scaling step needs two files.
  auto [m2s, m2] = call("POST", "/api/process/merge-waves", merge);
  ASSERT_EQ(m1s, 200) << m1;
  ASSERT_EQ(m2s, 200) << m2;
  EXPECT_EQ(m1["file_path"], (work_ / "Samples" / "tone__merge__Kick__01.wav").string());
  EXPECT_EQ(m2["name"], "tone__merge__Kick__02.wav");
  auto [ss, scale] =
      call("POST", "/api/process/merge-scale",
           {{"output_dir", work_.string()}, {"paths", {m1["file_path"], m2["file_path"]}}, {"gain_db", -6.0}});
  ASSERT_EQ(ss, 200) << scale;
  EXPECT_EQ(scale["scaled"], 2);
  auto [cls, cleanup] = call("POST", "/api/process/merge-cleanup",
                             {{"output_dir", work_.string()},
                              {"paths", {m1["file_path"], (work_ / "Samples" / "Kick_L__batch__01.wav").string()}}});
  ASSERT_EQ(cls, 200) << cleanup;
  // Both listed files lie in Samples, but only the merge result may be reported as removed.
  EXPECT_EQ(cleanup["removed"], Json::array({m1["file_path"]}));
  EXPECT_TRUE(fs::exists(work_ / "Samples" / "Kick_L__batch__01.wav")) << "a sample that is no merge output stays";

  // The waveform of a stereo file and the metadata of a named one.
  auto [ws, wave] = call("GET", "/api/sample/waveform?path=" + a.string() + "&points=100");
  ASSERT_EQ(ws, 200) << wave;
  // The requested points are a lower bound: 100 up to one less than double is accepted.
  EXPECT_GE(wave["peaks"].size(), 100u);
  EXPECT_LE(wave["peaks"].size(), 199u);
  EXPECT_EQ(wave["peaks_right"].size(), wave["peaks"].size());
  EXPECT_GT(wave["stereo_diff"].get<double>(), 0.0);
  const fs::path piano = work_ / "Piano_C4.wav";
  // 262 Hz is within a few cents of middle C, so name and sound both point to MIDI note 60.
  run("sox -D -n -r 48000 -c 1 -b 16 " + q(piano) + " synth 0.1 sine 262");
  auto [ms, meta] = call("GET", "/api/sample/metadata?path=" + piano.string());
  ASSERT_EQ(ms, 200) << meta;
  EXPECT_EQ(meta["detected_pitch"], 60);
  EXPECT_EQ(meta["detected_pitch_note"], "C4");
}

TEST_F(ProcessingRoutesE2E, BatchTrimReportsEveryRegionAndCanBeCancelled) {
  const fs::path a = work_ / "a.wav", b = work_ / "b.wav";
  for (const fs::path& p : {a, b})
    run("sox -D -n -r 48000 -c 2 -b 16 " + q(p) + " synth 0.3 sine 440 vol 0.5 pad 0.1 0.2");
  Json items = Json::array();
  // Even indexes use a.wav and odd ones b.wav, so six regions share two files.
  for (int i = 0; i < 6; ++i)
    items.push_back({{"sample_path", (i % 2 ? b : a).string()}, {"region_id", "r" + std::to_string(i)}});
  items.push_back({{"sample_path", (work_ / "gone.wav").string()}, {"region_id", "missing"}});
  auto [s, reply] = call("POST", "/api/process/trim/batch", {{"items", items}});
  ASSERT_EQ(s, 200) << reply;
  EXPECT_EQ(reply["status"], "completed");
  // The missing file counts as a source too: a, b and gone. Its failure still leaves the batch
  // "completed".
  EXPECT_EQ(reply["sources"], 3);
  EXPECT_EQ(reply["trimmed"], 6);
  EXPECT_EQ(reply["failed"], 1);
  EXPECT_EQ(reply["outputs"].size(), 2u);
  // Item 3 uses b.wav, which item 1 named first, so item 1 leads that group and item 3 points to
  // its output.
  EXPECT_EQ(reply["results"][3]["shares_output_with_index"], 1);
  EXPECT_EQ(reply["results"][3]["is_group_lead"], false);

  // The cancel arrives before any batch with this id, so the result does not hang on timing: the
  // later batch must find itself cancelled, with all seven items counted, the missing file
  // included.
  auto [cs, cancel] = call("POST", "/api/process/trim/batch/cancel", {{"job_id", "job-1"}});
  EXPECT_EQ(cs, 200);
  auto [bs, cancelled] = call("POST", "/api/process/trim/batch", {{"job_id", "job-1"}, {"items", items}});
  ASSERT_EQ(bs, 200) << cancelled;
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["cancelled"], 7);
}

}  // namespace
}  // namespace qm::api
