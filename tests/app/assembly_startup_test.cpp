// Start-up steps, the orderly shutdown and the plug-in path rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../sampling/plugin_scratch.hpp"
#include "app/app_assembly.hpp"
#include "app/app_state.hpp"
#include "http/http_core.hpp"
#include "app/storage/plugin_path_policy.hpp"
#include "common/process.hpp"

namespace qm::app {
namespace {

using namespace qm::runtime;

namespace fs = std::filesystem;

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> steps;
  std::vector<std::pair<double, std::string>> scheduled;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(s));
  }
};

ModuleStartupServices recording_services(Recorder& rec) {
  ModuleStartupServices s;
  s.spawn_standby = [&](const std::vector<std::string>& cmd) { rec.add("spawn " + cmd.front()); };
  s.warm_plugin_scan = [&] { rec.add("scan"); };
  s.load_allowed_roots = [&] { rec.add("load_allowed_roots"); };
  s.register_allowed_root = [&](const std::string& p) { rec.add("root " + p); };
  s.ensure_documents_tree_on_startup = [&] { rec.add("documents"); };
  s.load_blacklist = [&] { rec.add("load_blacklist"); };
  // Throws on purpose and records nothing; the steps after it must still run.
  s.load_category_overrides = [&] { throw std::runtime_error("unreadable"); };
  s.drop_failures_from_other_hosts = [&] { rec.add("drop_failures"); };
  s.load_arch_disk_cache = [&] { rec.add("arch_cache"); };
  return s;
}

StartupPlatform recording_platform(Recorder& rec, std::string system, std::string machine) {
  StartupPlatform p;
  // Notes the delay, then runs the job without waiting, so the order of the list is the order of
  // scheduling and not of the delays.
  p.schedule = [&rec](double delay, std::function<void()> job) {
    {
      // The lock ends before the job runs, because the job itself calls add, which takes the same
      // non-recursive mutex.
      std::lock_guard lock(rec.mutex);
      rec.scheduled.emplace_back(delay, "");
    }
    job();  // run at once, so the test sees what the job does
  };
  p.system_name = std::move(system);
  p.machine = std::move(machine);
  // Reports each file as present, so a missing worker file can never be why a spawn is left out.
  p.file_exists = [](const std::string&) { return true; };
  p.base_dir = "/opt/qm";
  p.x86_worker = "/opt/qm/quillmere-x86-worker";
  return p;
}

// The load steps run at once; the documents tree and the background work
// (standby workers, the plug-in scan) are start-up hooks of the server, which
// runs them once it holds its port, so a start on a taken port spawns none.
TEST(AssemblyStartup, StepsRunInTheirOrder) {
  Recorder rec;
  http::App app;
  EnvMap env{{"QUILLMERE_USER_DATA", "/data/qm"}};
  run_module_startup(app, recording_services(rec), recording_platform(rec, "Linux", "x86_64"), env);
  std::string own = qm::current_executable().string();
  // The allowed roots are loaded before the folders are registered on top of them: six under the
  // base folder, then one under the user data folder from the environment.
  std::vector<std::string> expected{"load_allowed_roots"};
  for (const char* name : {"output", "Samples", "Imports", "exports", "scratch", "Projects"}) {
    expected.push_back(std::string("root /opt/qm/") + name);
  }
  expected.push_back("root /data/qm/materialized-audio");
  // The category overrides fail; the start goes on.
  for (const char* s : {"load_blacklist", "drop_failures", "arch_cache"}) expected.push_back(s);
  EXPECT_EQ(rec.steps, expected);
  EXPECT_TRUE(rec.scheduled.empty()) << "background work scheduled before the server holds its port";
  // Stands for the moment the server holds its port; up to here nothing may have been scheduled.
  app.run_startup_hooks();
  for (const std::string& s :
       std::vector<std::string>{"documents", "spawn " + own, "spawn " + own, "spawn " + own, "spawn " + own, "scan"})
    expected.push_back(s);
  EXPECT_EQ(rec.steps, expected);
  // Four standby workers 0.8 s apart, then the scan. The scan is scheduled last although its delay
  // is 0.
  ASSERT_EQ(rec.scheduled.size(), 5u);
  EXPECT_EQ(rec.scheduled[0].first, 0.0);
  EXPECT_EQ(rec.scheduled[1].first, 0.8);
  EXPECT_EQ(rec.scheduled[2].first, 1.6);
  EXPECT_EQ(rec.scheduled[3].first, 2.4);
  EXPECT_EQ(rec.scheduled[4].first, 0.0);
}

TEST(AssemblyStartup, SkipPrewarmStartsNoWorkerAndNoScan) {
  Recorder rec;
  http::App app;
  // Apple silicon would schedule the most work, extra x86 workers included, so an empty schedule
  // here covers those too.
  run_module_startup(app, recording_services(rec), recording_platform(rec, "Darwin", "arm64"),
                     EnvMap{{"QUILLMERE_SKIP_PREWARM", "1"}});
  app.run_startup_hooks();
  EXPECT_TRUE(rec.scheduled.empty());
  // rfind with position 0 matches only at the start of the text, so this is a prefix test.
  for (const auto& s : rec.steps) EXPECT_NE(s.rfind("spawn", 0), 0u) << s;
  EXPECT_EQ(rec.steps.front(), "load_allowed_roots");
}

// The standby pool's size is a setting: prewarm starts one worker per kept
// place at the usual spacing; a value that is no size in range keeps four.
TEST(AssemblyStartup, StandbyPoolSizeSettingDecidesThePrewarmSpawns) {
  struct Case {
    const char* value;
    std::vector<double> delays;
  };
  // The delays are compared exactly as doubles, so the way an expected value is written matters:
  // 0.8 * 3 is not quite 2.4. A size of 0 is valid and starts no worker, while -1, 17 and text
  // that is no number give the usual four.
  const std::vector<Case> cases = {
      {"0", {}},
      {"2", {0.0, 0.8}},
      {"6", {0.0, 0.8, 1.6, 2.4, 0.8 * 4, 0.8 * 5}},
      {"-1", {0.0, 0.8, 1.6, 2.4}},
      {"17", {0.0, 0.8, 1.6, 2.4}},
      {"lots", {0.0, 0.8, 1.6, 2.4}},
  };
  const std::string spawn = "spawn " + qm::current_executable().string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Recorder rec;
    http::App app;
    const EnvMap env{{"QUILLMERE_STANDBY_POOL_SIZE", c.value}};
    run_module_startup(app, recording_services(rec), recording_platform(rec, "Linux", "x86_64"), env);
    app.run_startup_hooks();
    // Counts only spawns of the program itself, since the scan is recorded in the same list.
    EXPECT_EQ(static_cast<std::size_t>(std::count(rec.steps.begin(), rec.steps.end(), spawn)), c.delays.size());
    std::vector<double> delays;
    // Takes the first entries only, as the scan is scheduled after the workers. The second bound
    // keeps the loop inside the list when too few were scheduled.
    for (std::size_t i = 0; i < c.delays.size() && i < rec.scheduled.size(); ++i)
      delays.push_back(rec.scheduled[i].first);
    EXPECT_EQ(delays, c.delays);
    EXPECT_EQ(native_standby_pool_size(env), c.delays.size());
  }
}

TEST(AssemblyStartup, X86WorkersOnlyOnAppleSilicon) {
  Recorder arm;
  http::App app;
  run_module_startup(app, recording_services(arm), recording_platform(arm, "Darwin", "arm64"), EnvMap{});
  app.run_startup_hooks();
  // The five usual jobs and two x86 workers at 2.0 and 3.2 s, which are started through
  // /usr/bin/arch.
  ASSERT_EQ(arm.scheduled.size(), 7u);
  EXPECT_EQ(arm.scheduled[5].first, 2.0);
  EXPECT_EQ(arm.scheduled[6].first, 3.2);
  EXPECT_EQ(std::count(arm.steps.begin(), arm.steps.end(), "spawn /usr/bin/arch"), 2);

  Recorder intel;
  http::App intel_app;
  run_module_startup(intel_app, recording_services(intel), recording_platform(intel, "Darwin", "x86_64"), EnvMap{});
  intel_app.run_startup_hooks();
  // An Intel Mac gets the five usual jobs and no extra workers.
  EXPECT_EQ(intel.scheduled.size(), 5u);
}

TEST(AssemblyStartup, ShutdownAnswersAtOncePostsTheStopOnceAndKeepsADeadline) {
  // The guard that lets the stop be posted once outlives a call, so it is reset before the test
  // and again after it.
  reset_shutdown_guard_for_tests();
  // Atomic because the actions run on another thread while the test reads the counts.
  std::atomic<int> stops{0};
  std::atomic<int> exits{0};
  std::atomic<int> exit_status{-1};
  ShutdownActions actions;
  actions.request_stop = [&] { ++stops; };
  // Records the status instead of ending the test program.
  actions.hard_exit = [&](int status) {
    exit_status = status;
    ++exits;
  };
  // The delay is long beside the bound on the answer so that a loaded
  // machine cannot make the answer look late or the stop look early.
  actions.answer_delay_s = 0.5;
  actions.deadline_s = 0.1;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(shutdown_backend(actions), (Json{{"status", "stopping"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  EXPECT_EQ(stops.load(), 0);  // the answer leaves first
  // The second request gets the same answer but must not post a second stop; the count of 1 below
  // shows it.
  EXPECT_EQ(shutdown_backend(actions), (Json{{"status", "stopping"}}));
  for (int i = 0; i < 1000 && exits.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(exit_status.load(), 0);
  reset_shutdown_guard_for_tests();
}

class PluginPathPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per process: ctest runs the tests of this fixture side by side.
    // Never under the temporary folders, where no plug-in is ever loaded (the
    // checkout itself may lie there).
    root_ = qm::testing::plugin_scratch_base() / ("assembly-plugin-paths-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(root_);
    fs::create_directories(root_ / "search" / "Good.vst3" / "Contents");
    fs::create_directories(root_ / "search" / "Comp.component");
    fs::create_directories(root_ / "search" / "Plain");
    fs::create_directories(root_ / "appdata" / "Evil.vst3");
    fs::create_directories(root_ / "elsewhere" / "Stray.vst3");
    // The link lies in a permitted folder but leads to a bundle in the forbidden one.
    fs::create_directory_symlink(root_ / "appdata" / "Evil.vst3", root_ / "search" / "Link.vst3");
    // The appdata folder is a search path and forbidden at once, so the tests can show that the
    // ban wins.
    policy_.search_paths = {root_ / "search", root_ / "appdata"};
    policy_.forbidden_roots = {root_ / "appdata"};
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  PluginPathPolicy policy_;
};

TEST_F(PluginPathPolicyTest, OnlyInstalledBundlesInsideTheSearchFolders) {
  struct Case {
    std::string path;
    bool allowed;
  };
  // Plain exists but has no bundle ending, and Missing has the ending but does not exist. A
  // relative path is refused even though its name matches an installed bundle.
  const Case cases[] = {
      {(root_ / "search" / "Good.vst3").string(), true},
      {(root_ / "search" / "Comp.component").string(), true},
      {(root_ / "search" / "Plain").string(), false},
      {(root_ / "search" / "Missing.vst3").string(), false},
      {(root_ / "appdata" / "Evil.vst3").string(), false},  // search path, but forbidden folder
      {(root_ / "search" / "Link.vst3").string(), false},   // resolves into the forbidden folder
      {(root_ / "search" / ".." / "elsewhere" / "Stray.vst3").string(), false},
      {(root_ / "elsewhere" / "Stray.vst3").string(), false},
      {"Good.vst3", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // plugin_path_refusal returns the reason for a refusal, so no value means the path is allowed.
    EXPECT_EQ(!plugin_path_refusal(c.path, policy_).has_value(), c.allowed) << c.path;
  }
  try {
    // The throwing form of the same rule, which gives the caller a 400.
    require_loadable_plugin_path((root_ / "elsewhere" / "Stray.vst3").string(), policy_);
    FAIL() << "accepted";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
  }
}

TEST_F(PluginPathPolicyTest, RefusalsOfTheSavedPathRuleKeepTheirReasons) {
  // A bundle inside a bundle, so that the last two-dot path below names something that exists.
  fs::create_directories(root_ / "search" / "Good.vst3" / "Sub.vst3");
  // With the app data folder named, a path that ends up inside it is refused with that more
  // precise reason.
  policy_.app_data_root = root_ / "appdata";
  struct Case {
    fs::path path;
    std::string reason;
  } cases[] = {
      {root_ / "appdata" / "Evil.vst3", _RESTORE_INSIDE_APP_DATA},
      {root_ / "search" / "Link.vst3", _RESTORE_INSIDE_APP_DATA},  // judged where the link points
      {root_ / "search" / ".." / "search" / "Good.vst3", _RESTORE_OUTSIDE_ROOTS},
      {root_ / "search" / "Good.vst3" / ".." / "Good.vst3" / "Sub.vst3", _RESTORE_OUTSIDE_ROOTS},
  };
  for (const auto& c : cases) EXPECT_EQ(plugin_path_refusal(c.path.string(), policy_), c.reason) << c.path;
  // The same nested bundle is accepted when it is spelt without "..", so the dots alone caused the
  // refusal above.
  EXPECT_EQ(plugin_path_refusal((root_ / "search" / "Good.vst3" / "Sub.vst3").string(), policy_), std::nullopt);
}

TEST(PluginPathDefaults, AppDataAndTemporaryFoldersAreForbidden) {
  auto roots = default_forbidden_plugin_roots(EnvMap{{"QUILLMERE_USER_DATA", "/data/qm"}});
  // The user data folder from the environment comes first, while the temporary folder may stand
  // anywhere in the list.
  EXPECT_EQ(roots.front(), fs::path("/data/qm"));
  EXPECT_NE(std::find(roots.begin(), roots.end(), fs::path("/tmp")), roots.end());
}

}  // namespace
}  // namespace qm::app
