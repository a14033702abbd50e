// The FX editor worker: the real backend process on the test bundles (on
// this platform the editor window cannot open, so a loaded effect answers
// "ready" and then the editor failure), and the worker's entry in a forked
// child with a stand-in editor for the "closed" road and the parent watchdog.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "plugins/fx_rack/fx_editor_worker.hpp"
#include "qm_test_plugins.hpp"
#include "runtime/parent_watch.hpp"
#include "worker_run_support.hpp"

namespace qm::plugins {
namespace {

using qm::test::WorkerResult;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A state blob of the test effect with "Mix" (and optionally "Gain") moved.
std::string fx_state_b64(double mix_raw, std::optional<double> gain_raw = std::nullopt) {
  // A parameter set from the host side reaches the processor through a process call, so one
  // 512-frame block runs between the sets and the read of the state. Without it the blob could
  // still hold the old values.
  plughost::VST3Plugin fx(QM_TEST_FX_BUNDLE);
  fx.parameter("Mix").set_raw_value(mix_raw);
  if (gain_raw) fx.parameter("Gain").set_raw_value(*gain_raw);
  (void)fx.process(AudioBuffer<float>(2, 512), 48000, 512, false);
  return base64_encode(fx.raw_state());
}

// The line comes back without a newline; a test that writes it to a pipe itself has to append one.
std::string state_line(const std::string& b64) {
  Json line = Json::object();
  line["state"] = b64;
  return to_json_text(line, JsonStyle::Protocol);
}

// An input of nullopt closes the worker's input with nothing sent, while an empty string is a
// separate case; the tests below use both.
WorkerResult run_editor(const std::vector<std::string>& args, const std::optional<std::string>& input) {
  return qm::test::run_backend_worker("fx_editor", args, input);
}

TEST(FxEditorWorkerProcess, WithoutAPathAnswersOneErrorLineAndStatus2) {
  const WorkerResult r = run_editor({}, std::nullopt);
  // Status 2 sets a missing argument apart from a load or editor failure, which ends with 1.
  EXPECT_EQ(r.status, 2);
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(r.out[0], R"({"type": "error", "error": "no plugin path given"})");
}

TEST(FxEditorWorkerProcess, RestoresWarmsAnnouncesReadyThenReportsTheMissingEditor) {
  // The second argument must change nothing: the bundle still loads and the state from the input
  // line is still restored.
  const WorkerResult r = run_editor({QM_TEST_FX_BUNDLE, "ignored-extra"}, state_line(fx_state_b64(0.3)));
  EXPECT_EQ(r.status, 1) << r.err_text();
  ASSERT_EQ(r.out.size(), 2u) << r.err_text();
  const auto lines = r.json();
  // Compared as raw text from position 0, so key order and spacing of the protocol line are fixed
  // too, not just its parsed content.
  EXPECT_EQ(r.out[0].rfind(R"({"type": "ready", "pid": )", 0), 0u) << r.out[0];
  EXPECT_GT(lines[0]["pid"].get<int>(), 1);
  EXPECT_EQ(lines[1]["type"], "error");
  EXPECT_EQ(lines[1]["error"].get<std::string>().rfind("Plugin editor failed: ", 0), 0u) << lines[1];
  EXPECT_TRUE(r.err_has("[FX EDITOR] restored existing settings")) << r.err_text();
  EXPECT_TRUE(r.err_has("[FX EDITOR] engine warmed (14 blocks @ 48000Hz)")) << r.err_text();
  // The GUI context and focus failures are logged without ending the worker; the status of 1 goes
  // with the editor error that follows "ready" on the output.
  EXPECT_TRUE(r.err_has("[FX EDITOR] could not initialise GUI context: ")) << r.err_text();
  EXPECT_TRUE(r.err_has("[FX EDITOR] focus failed (non-fatal): ")) << r.err_text();
}

TEST(FxEditorWorkerProcess, UnusableStateLinesOpenOnDefaults) {
  struct Case {
    std::optional<std::string> input;
    bool restore_failure_logged;
  };
  // The flag parts two outcomes. A state that is present but unusable is logged as a failed
  // restore; a missing, null or empty state, or a line that is not a JSON object, opens on
  // defaults without that message. Both still reach "ready".
  const std::vector<Case> cases = {
      {R"({"state": "QUJD="})", true},  // bad padding
      {R"({"state": 7})", true},
      {std::nullopt, false},  // input closed at once
      {"", false},
      {"   ", false},
      {"{not json", false},
      {R"(["state", "QUJD"])", false},
      {R"({"state": null})", false},
      {R"({"state": ""})", false},
      {R"({"other": 1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.value_or("<closed>"));
    const WorkerResult r = run_editor({QM_TEST_FX_BUNDLE}, c.input);
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.out.size(), 2u) << r.err_text();
    EXPECT_EQ(r.json()[0]["type"], "ready");
    EXPECT_FALSE(r.err_has("restored existing settings"));
    // Comparing two booleans checks both directions: the message must appear for the first two
    // cases and must be absent for the others.
    EXPECT_EQ(r.err_has("[FX EDITOR] could not restore settings (opening on defaults): "), c.restore_failure_logged)
        << r.err_text();
  }
  // Runs the first case again to pin the reason given: "QUJD=" has five characters, one more than
  // a full base64 group of four, so the decoder reports the padding.
  const WorkerResult padding = run_editor({QM_TEST_FX_BUNDLE}, std::string(R"({"state": "QUJD="})"));
  EXPECT_TRUE(padding.err_has("could not restore settings (opening on defaults): Incorrect padding"))
      << padding.err_text();
}

TEST(FxEditorWorkerProcess, LoadsTheChosenClassOfAMultiPluginBundle) {
  const WorkerResult r = run_editor({QM_TEST_MULTI_BUNDLE}, std::string("{}"));
  // With no class named in the path, the first of the two listed is loaded, even though it is the
  // synth and not the effect.
  EXPECT_TRUE(r.err_has("[FX EDITOR] bundle holds 2 plugins ['QM Test Synth', 'QM Test FX']; loading 'QM Test Synth'"))
      << r.err_text();
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.json()[0]["type"], "ready");
}

TEST(FxEditorWorkerProcess, LoadFailuresEndWithOneErrorLineAndNoReady) {
  struct Case {
    std::string path;
    std::string error_prefix;
  };
  // The VST2 case spells out its whole message because users act on it; for the others just the
  // prefix is fixed, as the rest depends on the loader.
  const std::vector<Case> cases = {
      {QM_TEST_VST2_LIBRARY,
       "Plugin load failed: 'qm-test-vst2.so' is a VST2 plug-in. The audio engine hosts VST3 and Audio Unit only, so "
       "this file can never load. Install or select the VST3 build of qm-test-vst2 instead."},
      {QM_TEST_NOFACTORY_BUNDLE, "Plugin load failed: "},
      {"/nonexistent/qm/Missing.vst3", "Plugin load failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const WorkerResult r = run_editor({c.path}, std::string("{}"));
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.out.size(), 1u) << r.err_text();
    const Json line = r.json()[0];
    EXPECT_EQ(line["type"], "error");
    EXPECT_EQ(line["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << line;
    // The load comes before the warm-up, so a failed load must leave no trace of warming.
    EXPECT_FALSE(r.err_has("engine warmed"));
  }
}

// The effect of the hosting layer with an editor that the "user" edits and
// closes (or keeps open).
class StandInEditor : public HostedEditorPlugin {
 public:
  StandInEditor(PluginPtr p, std::function<void(plughost::Plugin&)> on_show)
      : HostedEditorPlugin(std::move(p)), on_show_(std::move(on_show)) {}
  // Returning from this call stands for the user closing the window, so the callback decides how
  // long the editor stays open: about 100 ms in the "edit" role, 60 s in the "backend" role.
  void show_editor() override { on_show_(plugin()); }

 private:
  std::function<void(plughost::Plugin&)> on_show_;
};

// Replaces just the loading step of the real services; the plug-in itself is still a real instance
// made by the hosting layer. The loader copies on_show because it outlives this function's
// parameter.
FxEditorServices stand_in_services(std::function<void(plughost::Plugin&)> on_show) {
  FxEditorServices s = FxEditorServices::real();
  s.load = [on_show](const std::string& path, const PluginLog& log) -> std::unique_ptr<EditorPlugin> {
    return std::make_unique<StandInEditor>(instantiate_plugin(path, HostingLibrary::real(), log), on_show);
  };
  return s;
}

constexpr const char* EDITOR_ROLE = "QM_TEST_FX_EDITOR_ROLE";

// The worker, or the backend that starts one and is then killed: this
// program started again with its streams on the test's pipes, before any
// test or thread of its own.
[[maybe_unused]] const bool g_editor_role = [] {
  // In an ordinary test run the variable is unset, so the initialiser returns false and the tests
  // go on. With a role set, this process ends inside the initialiser and never reaches main.
  const char* role = std::getenv(EDITOR_ROLE);
  if (role == nullptr) return false;
  // Stays 99 if an exception escapes, which keeps that apart from the 0, 1 and 2 the worker ends
  // with in these tests.
  int status = 99;
  try {
    if (std::string(role) == "edit") {
      const auto services = stand_in_services([](plughost::Plugin& p) {
        p.parameter("Gain").set_raw_value(0.2);
        // The engine thread carries the change into the processor meanwhile.
        std::this_thread::sleep_for(milliseconds(100));
      });
      status = fx_editor_main({"fx_editor_worker", QM_TEST_FX_BUNDLE}, services);
    } else {
      // Still single-threaded here: the worker may be forked.
      const auto services = stand_in_services([](plughost::Plugin&) { std::this_thread::sleep_for(seconds(60)); });
      // The child becomes the worker and leaves through _exit, so it never returns into the rest
      // of this initialiser. The parent then pauses until the test kills it, which keeps the
      // worker's parent alive up to that moment.
      if (::fork() == 0) ::_exit(fx_editor_main({"fx_editor_worker", QM_TEST_FX_BUNDLE}, services));
      for (;;) ::pause();
    }
  } catch (...) {
  }
  ::_exit(status);
}();

TEST(FxEditorWorkerEntry, HandsTheEditedStateBackWhenTheEditorCloses) {
  auto child = qm::test::spawn_self_with_pipes({{EDITOR_ROLE, "edit"}});
  const std::string line = state_line(fx_state_b64(0.3)) + "\n";
  ASSERT_EQ(::write(child.in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(child.in);
  // Output is drained to its end before the child is waited for; a child blocked on a full pipe
  // could otherwise never exit.
  const auto out = qm::test::split_lines(qm::test::read_until(child.out, milliseconds(60000)));
  const std::string err = qm::test::read_until(child.err, milliseconds(5000));
  const auto status = qm::test::wait_child(child.pid, milliseconds(10000));
  ::close(child.out);
  ::close(child.err);
  // The status is an optional, so a child that did not end in time compares unequal to 0 and fails
  // here as well.
  ASSERT_EQ(status, 0) << err;
  ASSERT_EQ(out.size(), 2u) << err;
  const Json ready = parse_json(out[0]);
  EXPECT_EQ(ready["pid"], child.pid);
  EXPECT_EQ(out[1].rfind(R"({"type": "closed", "state": ")", 0), 0u) << out[1];
  EXPECT_NE(err.find("[FX EDITOR] restored existing settings"), std::string::npos) << err;

  // A new instance holds defaults, so 0.3 and 0.2 can come just from the blob handed back: one
  // value travelled in with the state line, the other was set while the editor was showing.
  plughost::VST3Plugin fresh(QM_TEST_FX_BUNDLE);
  fresh.set_raw_state(base64_decode(parse_json(out[1])["state"].get<std::string>()));
  EXPECT_NEAR(fresh.parameter("Mix").raw_value(), 0.3, 1e-6);   // the state sent in
  EXPECT_NEAR(fresh.parameter("Gain").raw_value(), 0.2, 1e-6);  // the edit made in the editor
}

TEST(FxEditorWorkerEntry, ExitsAtOnceWhenTheBackendIsGone) {
  // Orphans come to this process, so the worker's new parent differs from
  // the one it started with and it can be reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto backend = qm::test::spawn_self_with_pipes({{EDITOR_ROLE, "backend"}});
  ::close(backend.in);  // the worker sees closed input: defaults
  // Stops at the first newline instead of waiting for the end of the stream, since the worker
  // keeps the pipe open while its editor is showing.
  const std::string before = qm::test::read_until(backend.out, milliseconds(60000), [](const std::string& t) {
    return t.find('\n') != std::string::npos;
  });
  const auto lines = qm::test::split_lines(before);
  ASSERT_EQ(lines.size(), 1u) << before;
  const Json ready = parse_json(lines[0]);
  ASSERT_EQ(ready["type"], "ready");
  // This is the forked worker's pid, not backend.pid, and the only way the test learns which
  // process to wait for.
  const pid_t worker = ready["pid"].get<pid_t>();

  ::kill(backend.pid, SIGKILL);
  // wait_child reports death by a signal as 128 plus its number, here 128 + 9 = 137. Reaping the
  // backend first means the clock below starts once the parent is really gone.
  ASSERT_EQ(qm::test::wait_child(backend.pid, milliseconds(5000)), 128 + SIGKILL);
  const auto t0 = std::chrono::steady_clock::now();
  const auto status = qm::test::wait_child(worker, milliseconds(5000));
  const auto took = std::chrono::steady_clock::now() - t0;
  // A worker that outlived the wait is killed and reaped, so it neither lingers after the test nor
  // holds the pipes open for the reads below.
  if (!status) ::kill(worker, SIGKILL), (void)qm::test::wait_child(worker, milliseconds(5000));
  const std::string after = qm::test::read_until(backend.out, milliseconds(2000));
  const std::string err = qm::test::read_until(backend.err, milliseconds(2000));
  ::close(backend.out);
  ::close(backend.err);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, milliseconds(2500));
  EXPECT_EQ(after, "") << "no line after the parent is gone";
  EXPECT_NE(err.find("[FX EDITOR] parent gone — exiting"), std::string::npos) << err;
}

}  // namespace
}  // namespace qm::plugins
