// Edit mode of the Audio Unit tool: the window stand-in, the saved state and
// the watch on the process that started the tool.
#include <gtest/gtest.h>

#include <thread>

#include "auhost_support.hpp"
#include "common/files.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

class EditMode : public ::testing::Test {
 protected:
  ScratchDir dir;
};

TEST_F(EditMode, ClosedWindowSavesTheStateAndReplies) {
  const std::string saved = dir.path("slot0.bin");
  Json config = {{"pluginPath", au_fixture("QmTestGain")}, {"saveStatePath", saved}};
  HostProcess host({QM_TEST_PLUGIN_HOST_PROGRAM, "edit"}, {{"QM_TEST_AU_EDITOR_CLOSE_MS", "100"}});
  host.send(config);  // standard input stays open: only one line is read
  auto reply = host.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["editor"], "closed");
  EXPECT_EQ((*reply)["plugin"]["name"], "Quillmere: QmTestGain");
  EXPECT_EQ((*reply)["state"]["savedTo"], saved);
  EXPECT_EQ((*reply)["state"]["savedBytes"], std::filesystem::file_size(saved));
  EXPECT_EQ(read_file(saved).substr(0, 8), "bplist00");
  EXPECT_EQ(host.wait(), 0);
  const std::string err = host.stderr_text();
  for (const char* line :
       {"[host] view reported 0x0 \u2014 using 1000x700 instead\n", "[host] editor view 1000x700\n",
        "[host] editor open \u2014 close the window to save state\n", "[host] window close notification at 0.1s\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
}

TEST_F(EditMode, WithoutASavePathTheStateIsEmptyAndAliveLinesFollowTheWindow) {
  Json config = {{"pluginPath", au_fixture("QmTestGain")}};
  auto run = run_tool(QM_TEST_PLUGIN_HOST_PROGRAM, {"edit"}, to_json_text(config, JsonStyle::Protocol),
                      {{"QM_TEST_AU_EDITOR_CLOSE_MS", "2300"}});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ((*run.reply)["state"], Json::object());
  EXPECT_NE(run.err.find("[host] 2s alive \u2014 visible=1 key=1 miniaturized=0\n"), std::string::npos) << run.err;
}

TEST_F(EditMode, AStateThatCannotBeWrittenIsAFailure) {
  Json config = {{"pluginPath", au_fixture("QmTestGain")}, {"saveStatePath", "/nonexistent/slot0.bin"}};
  auto run = run_tool(QM_TEST_PLUGIN_HOST_PROGRAM, {"edit"}, to_json_text(config, JsonStyle::Protocol),
                      {{"QM_TEST_AU_EDITOR_CLOSE_MS", "50"}});
  EXPECT_EQ(run.status, 1);
  ASSERT_TRUE(run.reply) << run.out;
  EXPECT_EQ((*run.reply)["error"], "cannot write state: /nonexistent/slot0.bin");
}

// The tool started through a shell that leaves after `parent_ms`: the tool's
// parent changes under it, as when the backend goes away.
struct OrphanRun {
  std::string out;
  std::string err;
  double seconds;
};
OrphanRun run_orphaned(const std::string& config, const std::map<std::string, std::string>& env, int parent_ms) {
  ScratchDir scratch;
  const std::string config_file = scratch.path("config.json");
  atomic_write(config_file, config + "\n");
  const std::string script = "\"$0\" edit < \"$1\" & sleep " + std::to_string(parent_ms / 1000.0) + "; exit 0";
  const auto start = std::chrono::steady_clock::now();
  HostProcess shell_process({"/bin/sh", "-c", script, QM_TEST_PLUGIN_HOST_PROGRAM, config_file}, env);
  OrphanRun run;
  run.out = shell_process.rest_of_output(15000);  // ends when the orphaned tool closes its output
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  shell_process.wait();
  run.err = shell_process.stderr_text();
  return run;
}

TEST_F(EditMode, OwnerLostWhileTheWindowIsOpenClosesItWithAReply) {
  const std::string saved = dir.path("saved.bin");
  Json config = {{"pluginPath", au_fixture("QmTestGain")}, {"saveStatePath", saved}};
  auto run = run_orphaned(to_json_text(config, JsonStyle::Protocol), {{"QM_TEST_AU_EDITOR_CLOSE_MS", "60000"}}, 700);
  auto reply = try_parse_json(run.out);
  // The loop looks every 0.05 s, the watch thread every 0.5 s: either may see it first.
  if (reply) {
    EXPECT_EQ((*reply)["editor"], "closed");
    EXPECT_EQ((*reply)["state"]["savedTo"], saved);
    EXPECT_NE(run.err.find("is gone \u2014 closing the editor"), std::string::npos) << run.err;
  } else {
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("is gone during load \u2014 exiting"), std::string::npos) << run.err;
  }
  EXPECT_LT(run.seconds, 5.0);
}

TEST_F(EditMode, OwnerLostDuringLoadEndsTheToolSilently) {
  Json config = {{"pluginPath", au_fixture("QmTestGain")}};
  auto run = run_orphaned(to_json_text(config, JsonStyle::Protocol), {{"QM_TEST_AU_LOAD_DELAY_MS", "4000"}}, 200);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("is gone during load \u2014 exiting"), std::string::npos) << run.err;
  EXPECT_LT(run.seconds, 3.0);  // well before the slow load would have finished
}

}  // namespace
}  // namespace qm::test
