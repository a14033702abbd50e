// The program entry: role choice, worker dispatch, exit statuses, and the
// order of the start-up steps. Checked in-process with recording services and
// on the built executable.
#include <gtest/gtest.h>

#include "app/app_entry.hpp"
#include "common/project_version.hpp"
#include "runtime/runtime_config.hpp"
#include "common/text.hpp"
#include "tests/runtime/config_support.hpp"
#include "platform/macos/mac_background.hpp"

namespace qm::app {
namespace {

using namespace qm::runtime;

// Ends in a newline because the tests compare the whole of stderr, not a part of it.
const std::string EXPECTED_NAMES =
    "; expected one of: fx_editor, hardware_capture, legato, loop_search, plugin_host, preflight, sampling\n";

// Records every call the entry makes outside itself, in order.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> worker_argvs;
  bool frozen = false;
  int server_status = 0;
  bool server_throws = false;

  // The callbacks hold a pointer to this recorder, so it has to outlive the services made from it.
  EntryServices services() {
    EntryServices s;
    s.hide_from_dock = [this](long policy) {
      calls.push_back("hide:" + std::to_string(policy));
      return false;
    };
    s.is_frozen = [this] { return frozen; };
    s.read_bootstrap_token = [this] {
      calls.push_back("token");
      return std::string("tok");
    };
    s.server_main = [this]() -> int {
      calls.push_back("server");
      // The call is recorded before the throw, so a test can tell a server that failed from one
      // that was never reached.
      if (server_throws) throw RuntimeConfigError("QM_BACKEND_PORT out of range: 0");
      return server_status;
    };
    return s;
  }

  // Gives every name in the worker table an entry that returns the same status. The map is keyed
  // by the name used on the command line, not by the module name.
  WorkerEntries entries(int status) {
    WorkerEntries e;
    for (const auto& [name, module] : WORKER_MODULES) {
      // The name is copied into the callback because the loop variable is gone by the time the
      // entry runs.
      e[std::string(name)] = [this, status, name = std::string(name)](const std::vector<std::string>& argv) {
        calls.push_back("worker:" + name);
        worker_argvs.push_back(argv);
        return status;
      };
    }
    return e;
  }
};

struct Outcome {
  int status;
  std::string err;
};

Outcome run_entry(const std::vector<std::string>& args, Recorder& recorder, const WorkerEntries& entries) {
  std::vector<std::string> storage{"quillmere-backend"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of storage, so storage must be complete before this loop. A
  // later insertion could move the strings and leave argv dangling.
  for (auto& a : storage) argv.push_back(a.data());
  // A C argument vector ends in a null pointer, which the count passed to app_main leaves out.
  argv.push_back(nullptr);
  ::testing::internal::CaptureStderr();
  int status = app_main(static_cast<int>(storage.size()), argv.data(), entries, recorder.services());
  return {status, ::testing::internal::GetCapturedStderr()};
}

using Calls = std::vector<std::string>;

TEST(ConfigEntry, RoleChoiceAndDispatch) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
    Calls calls;
    std::string err;
  };
  // The statuses tell who answered: 5 comes from the server, 3 from a worker and 2 from the entry
  // itself. An unknown name still records "hide:1", so the dock policy is applied before the name
  // is looked up, while a missing name is refused earlier. The plugin_host and fx_editor workers
  // run with no hide call at all.
  const std::vector<Case> cases = {
      {"no arguments: backend", {}, 5, {"hide:1", "server"}, ""},
      {"flag alone", {"--qm-worker"}, 2, {}, "--qm-worker needs a worker name\n"},
      {"empty name", {"--qm-worker", ""}, 2, {"hide:1"}, "unknown worker ''" + EXPECTED_NAMES},
      {"case counts", {"--qm-worker", "Sampling"}, 2, {"hide:1"}, "unknown worker 'Sampling'" + EXPECTED_NAMES},
      {"blanks count", {"--qm-worker", " sampling"}, 2, {"hide:1"}, "unknown worker ' sampling'" + EXPECTED_NAMES},
      {"quote in name", {"--qm-worker", "it's"}, 2, {"hide:1"}, "unknown worker \"it's\"" + EXPECTED_NAMES},
      {"sampling worker", {"--qm-worker", "sampling", "--shard"}, 3, {"hide:1", "worker:sampling"}, ""},
      {"plugin host keeps its policy", {"--qm-worker", "plugin_host", "--standby"}, 3, {"worker:plugin_host"}, ""},
      {"fx editor keeps its policy", {"--qm-worker", "fx_editor"}, 3, {"worker:fx_editor"}, ""},
      {"preflight hidden", {"--qm-worker", "preflight"}, 3, {"hide:1", "worker:preflight"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh recorder for each case keeps the calls of one from showing up in the next.
    Recorder recorder;
    recorder.server_status = 5;
    Outcome outcome = run_entry(c.args, recorder, recorder.entries(3));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(recorder.calls, c.calls);
    EXPECT_EQ(outcome.err, c.err);
  }
}

// Asked for help or the version the program answers on stdout and starts
// nothing: no server, no worker, not even the dock policy.
TEST(ConfigEntry, HelpAndVersionStartNothing) {
  const std::string version = "quillmere-backend " + std::string(qm::project_version()) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> out;  // substrings
  } cases[] = {
      {{"--help"}, {"Usage: quillmere-backend", "scripts/run.sh", "QM_INTERNAL_TOKEN", "QM_BACKEND_PORT"}},
      {{"-h"}, {"Usage: quillmere-backend", "QM_LOG_LEVEL"}},
      {{"--version"}, {version}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Recorder recorder;
    // A status other than 0 makes a server started by mistake visible in the exit status too.
    recorder.server_status = 5;
    ::testing::internal::CaptureStdout();
    Outcome outcome = run_entry(c.args, recorder, recorder.entries(3));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(recorder.calls, Calls{});
    EXPECT_EQ(outcome.err, "");
    // Only parts of the help text are looked for, so its wording can change as long as these names
    // stay in it.
    for (const auto& part : c.out) EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  }
}

// The server takes no arguments: anything else on its command line (a typo,
// a worker flag joined by '=' or not first) prints the usage and exits 2
// before anything starts, beside help or the version too, naming the word
// that is no question.
TEST(ConfigEntry, AnUnknownArgumentPrintsTheUsageAndStartsNothing) {
  // The second field is the word the message has to name. With "--version" and "--bogus" that is
  // "--bogus" in either order, and an empty argument counts as an unknown word too.
  const struct {
    std::vector<std::string> args;
    std::string named;
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--qm-worker=sampling"}, "--qm-worker=sampling"},
      {{"--verbose", "--qm-worker", "sampling"}, "--verbose"},
      {{""}, ""},
      {{"--version", "--bogus"}, "--bogus"},
      {{"--bogus", "--version"}, "--bogus"},
      {{"--help", "extra"}, "extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Recorder recorder;
    recorder.server_status = 5;
    ::testing::internal::CaptureStdout();
    Outcome outcome = run_entry(c.args, recorder, recorder.entries(3));
    // The usage goes to stderr here, and a "--version" beside the bad word prints nothing on
    // stdout.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(recorder.calls, Calls{});
    // A search from the end limited to position 0 is a prefix test: the message must open stderr,
    // and the usage may stand anywhere after it.
    EXPECT_EQ(outcome.err.rfind("quillmere-backend: unknown argument " + qm::quoted(c.named) + "\n", 0), 0u)
        << outcome.err;
    EXPECT_NE(outcome.err.find("Usage: quillmere-backend"), std::string::npos) << outcome.err;
  }
}

TEST(ConfigEntry, WorkerSeesModuleNameThenItsArguments) {
  Recorder recorder;
  // Only the leading flag chooses the role. The flag and the name are replaced by the module name,
  // and the rest is passed on in order, including the second "--qm-worker".
  Outcome outcome = run_entry({"--qm-worker", "sampling", "--shard", "--qm-runtime=default", "--qm-worker"}, recorder,
                              recorder.entries(0));
  EXPECT_EQ(outcome.status, 0);
  ASSERT_EQ(recorder.worker_argvs.size(), 1u);
  EXPECT_EQ(recorder.worker_argvs[0],
            (std::vector<std::string>{"sampling_worker", "--shard", "--qm-runtime=default", "--qm-worker"}));
}

TEST(ConfigEntry, WorkerStatusIsTheProcessStatus) {
  // The value 42 shows that the status is handed through as it is and not reduced to success or
  // failure.
  for (int status : {0, 1, 3, 42}) {
    Recorder recorder;
    EXPECT_EQ(run_entry({"--qm-worker", "loop_search"}, recorder, recorder.entries(status)).status, status);
  }
}

TEST(ConfigEntry, TableWorkerWithoutLinkedEntry) {
  Recorder recorder;
  // The name is in the table but the map of entries is empty, which gives status 1. A name outside
  // the table gives 2, even when the map has an entry for it.
  Outcome outcome = run_entry({"--qm-worker", "legato"}, recorder, WorkerEntries{});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "quillmere-backend: the legato worker is not built yet\n");
  // Entries for names outside the table are never reachable.
  WorkerEntries extra{{"nosuch", [](const std::vector<std::string>&) { return 0; }}};
  EXPECT_EQ(run_entry({"--qm-worker", "nosuch"}, recorder, extra).status, 2);
}

TEST(ConfigEntry, PackagedBuildReadsTokenBeforeTheServerStarts) {
  Recorder recorder;
  // This switch is what adds the token step: the same command line without it records just
  // "hide:1" and "server".
  recorder.frozen = true;
  recorder.server_status = 0;
  EXPECT_EQ(run_entry({}, recorder, {}).status, 0);
  EXPECT_EQ(recorder.calls, (Calls{"hide:1", "token", "server"}));

  // Also when the server then refuses to start: the failure escapes as status 1.
  Recorder failing;
  failing.frozen = true;
  failing.server_throws = true;
  Outcome outcome = run_entry({}, failing, {});
  // The exception does not leave app_main. It becomes status 1 and one stderr line made of the
  // type name and the message.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(failing.calls, (Calls{"hide:1", "token", "server"}));
  EXPECT_EQ(outcome.err, "RuntimeConfigError: QM_BACKEND_PORT out of range: 0\n");

  // A worker never reads the token line: its stdin carries its own protocol.
  Recorder worker;
  worker.frozen = true;
  run_entry({"--qm-worker", "sampling"}, worker, worker.entries(0));
  EXPECT_EQ(worker.calls, (Calls{"hide:1", "worker:sampling"}));
}

TEST(ConfigEntry, FailureEscapingAWorkerGivesStatusOne) {
  Recorder recorder;
  // The return type is spelled out because a body that only throws would be deduced as void, and
  // that does not convert to an entry returning int.
  WorkerEntries entries{{"preflight", [](const std::vector<std::string>&) -> int { throw qm::RuntimeError("boom"); }}};
  Outcome outcome = run_entry({"--qm-worker", "preflight"}, recorder, entries);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "RuntimeError: boom\n");
}

TEST(ConfigProcessPolicy, AnswersFalseOffMacOS) {
  // This is the number behind the "hide:1" that the recorder notes in the tests above.
  EXPECT_EQ(qm::macos::ACCESSORY, 1);
  EXPECT_FALSE(qm::macos::hide_from_dock());
  EXPECT_FALSE(qm::macos::hide_from_dock(qm::macos::PROHIBITED));
  EXPECT_FALSE(qm::macos::suppress_state_restoration());
}

#ifdef QM_BACKEND_EXE
TEST(ConfigEntryExecutable, BadWorkerCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // These repeat some of the in-process cases on the real program. The last one shows that a tab
  // in the name is printed as a backslash and a t, which keeps the message on one line.
  const std::vector<Case> cases = {
      {{"--qm-worker"}, "--qm-worker needs a worker name\n"},
      {{"--qm-worker", "xyz"}, "unknown worker 'xyz'" + EXPECTED_NAMES},
      {{"--qm-worker", "xyz", "more", "args"}, "unknown worker 'xyz'" + EXPECTED_NAMES},
      {{"--qm-worker", ""}, "unknown worker ''" + EXPECTED_NAMES},
      {{"--qm-worker", "Sampling"}, "unknown worker 'Sampling'" + EXPECTED_NAMES},
      {{"--qm-worker", "tab\there"}, "unknown worker 'tab\\there'" + EXPECTED_NAMES},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{QM_BACKEND_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = qm::test::run_program(argv);
    EXPECT_EQ(result.status, 2) << c.err;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
}

TEST(ConfigEntryExecutable, UndecodableWorkerNameStaysUtf8OnStderr) {
  // The literal is split because a hex escape takes in every hex digit that follows, and c is one.
  auto result = qm::test::run_program({QM_BACKEND_EXE, "--qm-worker",
                                       "ab\xFF"
                                       "c"});
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(qm::is_valid_utf8(result.err)) << result.err;
  // Only the text on both sides of the bad byte is checked, so what is printed in its place is
  // left open apart from being valid UTF-8.
  EXPECT_EQ(result.err.rfind("unknown worker 'ab", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("c'" + EXPECTED_NAMES), std::string::npos) << result.err;
}

#if defined(QM_FROZEN) && QM_FROZEN
TEST(ConfigEntryExecutable, PackagedBackendRefusesAnOverlongTokenLine) {
  // The 5000 characters exceed the limit of 4096, so the program stops with status 1 instead of
  // cutting the token short.
  auto result = qm::test::run_program({QM_BACKEND_EXE}, std::string(5000, 'k') + "\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("RuntimeConfigError: the bootstrap token line is longer than 4096 characters"),
            std::string::npos)
      << result.err;
}
#endif
#endif

}  // namespace
}  // namespace qm::app
