// In-place normalising and trimming keep what the sample held before, so the
// revert route can put it back: one generation deep, and never disturbed by
// an edit that failed.
#include <gtest/gtest.h>

#include "../../common/file_size_limit.hpp"
#include "api/loops/loop_edit_routes.hpp"
#include "common/files.hpp"
#include "processing_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::ProcessingServer;
using test::q;
using test::run;

// Each test gets its own server and work folder, so backups from one test cannot be seen by
// another.
class InPlaceBackup : public ::testing::Test {
 protected:
  // The fixture's members are built before SetUp runs, so the server already exists when the
  // routes for the revert are added.
  void SetUp() override { install_loop_edit_routes(); }
  ProcessingServer server;

  // Silence, then a tone at -6 dBFS: both edits change it.
  fs::path take(const std::string& name) const {
    // At 48 kHz the silence is 9600 frames and the tone 14400, so a take has 24000 frames or 48000
    // bytes of 16-bit audio.
    const fs::path gap = server.work() / ("gap_" + name), tone = server.work() / ("tone_" + name);
    run("sox -D -n -r 48000 -c 1 -b 16 " + q(gap) + " trim 0 0.2");
    run("sox -D -n -r 48000 -c 1 -b 16 " + q(tone) + " synth 0.3 sine 440 vol 0.5");
    const fs::path out = server.work() / name;
    // Given several inputs, sox joins them end to end. The -D switch turns dither off, so the
    // silence stays exact zeros.
    run("sox -D " + q(gap) + " " + q(tone) + " " + q(out));
    fs::remove(gap);
    fs::remove(tone);
    return out;
  }
  // Only the HTTP status is checked here. "unavailable" also comes with 200, so callers must look
  // at the body's status for the outcome.
  Json revert(const fs::path& sample) const {
    auto reply = server.post("/api/process/revert-loop", {{"sample_path", sample.string()}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  }
};

// The bodies hold no sample_path. Each test copies one and adds the path of its own take, so the
// table stays unchanged.
struct Edit {
  const char* what;
  const char* route;
  Json first, second;  // two in-place requests that each change the file
};

// Normalising goes up from -6 dB to -1 and then down to -12, so both requests alter the bytes. The
// second trim may find its silence already gone, so it normalises as well to be sure of a change.
const Edit kEdits[] = {
    {"normalise",
     "/api/process/normalize",
     {{"target_db", -1.0}, {"copy_on_write", false}},
     {{"target_db", -12.0}, {"copy_on_write", false}}},
    {"smart trim",
     "/api/process/trim",
     {{"copy_on_write", false}, {"cut_from_start_point", false}, {"trim_end", false}},
     {{"copy_on_write", false}, {"cut_from_start_point", false}, {"trim_end", false}, {"normalize_after", true}}},
};

TEST_F(InPlaceBackup, TheRevertPutsBackWhatTheLastEditReplaced) {
  for (const Edit& e : kEdits) {
    SCOPED_TRACE(e.what);
    const fs::path sample = take(std::string(e.what) == "normalise" ? "norm.wav" : "trim.wav");
    const fs::path backup = sample.string() + ".bak";
    const std::string original = read_file(sample);

    Json body = e.first;
    body["sample_path"] = sample.string();
    auto reply = server.post(e.route, body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(reply.body["status"], "success") << reply.body;
    const std::string edited = read_file(sample);
    // Were the edit to change nothing, original and edited would be equal and the backup checks
    // below could not tell the generations apart.
    ASSERT_NE(edited, original);
    EXPECT_EQ(read_file(backup), original);

    // One generation deep: the second edit's backup is the first edit's result.
    body = e.second;
    body["sample_path"] = sample.string();
    reply = server.post(e.route, body);
    ASSERT_EQ(reply.body["status"], "success") << reply.body;
    ASSERT_NE(read_file(sample), edited);
    EXPECT_EQ(read_file(backup), edited);

    const Json reverted = revert(sample);
    EXPECT_EQ(reverted["status"], "success") << reverted;
    EXPECT_EQ(reverted["message"], "Original audio file restored from backup.");
    // The revert restores the first edit's result. The original is by now in neither file, since
    // the second backup overwrote it.
    EXPECT_EQ(read_file(sample), edited);
  }
}

TEST_F(InPlaceBackup, CopiesKeepNoBackupAndTheRevertSaysSo) {
  const fs::path sample = take("copied.wav");
  const std::string original = read_file(sample);
  for (const Edit& e : kEdits) {
    SCOPED_TRACE(e.what);
    Json body = e.first;
    // This replaces the false in the table, so the same edits now write to a new file.
    body["copy_on_write"] = true;
    body["sample_path"] = sample.string();
    auto reply = server.post(e.route, body);
    ASSERT_EQ(reply.body["status"], "success") << reply.body;
    const fs::path copy = reply.body["processed_path"].get<std::string>();
    // Neither side may gain a backup: the sample was not changed, and the copy had nothing before
    // it.
    for (const fs::path& file : {sample, copy}) {
      EXPECT_FALSE(fs::exists(file.string() + ".bak")) << file;
      const Json reverted = revert(file);
      EXPECT_EQ(reverted["status"], "unavailable") << reverted;
      EXPECT_EQ(reverted["message"], "This sample has no stored original to revert to.");
    }
  }
  EXPECT_EQ(read_file(sample), original);
}

TEST_F(InPlaceBackup, AFailedEditLeavesTheSampleAndTheEarlierBackup) {
  for (const Edit& e : kEdits) {
    SCOPED_TRACE(e.what);
    const fs::path sample = take(std::string(e.what) == "normalise" ? "fail_norm.wav" : "fail_trim.wav");
    Json body = e.first;
    body["sample_path"] = sample.string();
    // The first edit runs without a limit and must succeed, so that there is an earlier backup for
    // the failing edit to damage.
    ASSERT_EQ(server.post(e.route, body).status, 200);
    const std::string sample_bytes = read_file(sample);
    const std::string backup_bytes = read_file(sample.string() + ".bak");
    // Names are listed after the first edit, so they include its backup and any later difference
    // comes from the failed one.
    const auto names = test::file_names_in(server.work());

    body = e.second;
    body["sample_path"] = sample.string();
    ProcessingServer::Reply reply;
    {
      // 2048 bytes is far below the take's 48000, so the write fails partway. The block keeps the
      // limit to this one request; the next round has to write a full take again.
      qm::test::FileSizeLimit limit(2048);  // smaller than the take
      reply = server.post(e.route, body);
    }
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(read_file(sample), sample_bytes);
    EXPECT_EQ(read_file(sample.string() + ".bak"), backup_bytes);
    EXPECT_EQ(test::file_names_in(server.work()), names) << "no staged backup left behind";
  }
}

}  // namespace
}  // namespace qm::api
