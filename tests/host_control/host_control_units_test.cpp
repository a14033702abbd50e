// The host control's own rules with stand-in workers (small shell scripts):
// parking limits, keys, eviction and reuse; stop, detach and reap with
// their escalation; the orphan sweep; the command writers; the crash
// classification and the failure records of the blacklist.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "common/json_text.hpp"
#include "host_control_support.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "plugins/catalogue/registry/registry_files.hpp"

namespace qm::sampling {
namespace {

// Failure records go to a private application-data folder.
struct PrivateAppData {
  // Carries the process id so that programs running side by side do not share records. As a member
  // initialiser it is set before the constructor body uses it.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("qm_host_units_data_" + std::to_string(::getpid()));
  // Runs during static initialisation, through the object at namespace scope, so the folder and
  // the variable are in place before the first test. The variable is set with overwrite: a value
  // inherited from the shell must not lead the failure records into a real data folder.
  PrivateAppData() {
    std::filesystem::create_directories(dir);
    ::setenv("QUILLMERE_USER_DATA", dir.c_str(), 1);
  }
  // Runs after the tests, when static objects are destroyed. The error_code overload matters: an
  // exception leaving a destructor would end the program.
  ~PrivateAppData() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
} kAppData;

using namespace testing;
using namespace std::chrono_literals;

// Sets an environment variable for one scope, or unsets it when given no value, and puts the
// former state back at the end. Scopes may nest on one name, as in ParkingRefusals, where "0"
// gives way to "2" again. The tables below work only because the limits are read from the
// environment at each call.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before setenv runs, since a later setenv may invalidate the pointer
    // that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // An empty `old_` means the variable was not set at all, which is not the same as set to an
  // empty string; each is restored as it was.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Workers here are real processes. The reset on both sides of a case kills those still in the slot
// or the parking cache, and since `dir_` is a member it is destroyed only after TearDown has ended
// them. A worker held nowhere but in a local variable is not found by the reset.
class HostControlUnits : public ::testing::Test {
 protected:
  void SetUp() override { reset_live_state(); }
  void TearDown() override { reset_live_state(); }
  ScratchDir dir_;
};

// ---------------------------------------------------------------------------
// Limits and keys

TEST(HostControlLimits, CacheSizeAndIdleLimitFromTheEnvironment) {
  // Text that is not a whole integer falls back to 1, so "2.5" gives 1 and not 2. A readable
  // negative number is raised to 0 instead. Blanks around the number and a plus sign are accepted.
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> sizes{
      {std::nullopt, 1}, {"abc", 1}, {"", 1}, {"2.5", 1}, {"0", 0}, {"-3", 0}, {" 2 ", 2}, {"+4", 4}};
  for (const auto& [text, expected] : sizes) {
    // Lives for one round of the loop, so each row starts from the value the variable had before
    // the test.
    ScopedEnv env("QM_PLUGIN_CACHE_SIZE", text);
    EXPECT_EQ(park_cache_size(), expected) << text.value_or("<unset>");
  }
  // Unlike the size, this limit takes fractions and exponents: " 2e1 " is 20.0. Unreadable text
  // gives 900.0, and a negative number 0.0.
  const std::vector<std::pair<std::optional<std::string>, double>> idles{
      {std::nullopt, 900.0}, {"abc", 900.0}, {"0", 0.0}, {"-5", 0.0}, {"1.5", 1.5}, {" 2e1 ", 20.0}};
  for (const auto& [text, expected] : idles) {
    ScopedEnv env("QM_PLUGIN_CACHE_IDLE_SECONDS", text);
    EXPECT_DOUBLE_EQ(park_max_idle_seconds(), expected) << text.value_or("<unset>");
  }
}

TEST(HostControlLimits, LoadBudgetByPath) {
  // The longer budget is matched without regard to case and anywhere in the path: in the second
  // row only a folder carries the name, and the bundle still gets 180.0 seconds. An empty path
  // gets the ordinary budget.
  const std::vector<std::pair<std::string, std::pair<double, std::string>>> cases{
      {"/Library/Native Instruments/KONTAKT 7.vst3", {180.0, "Kontakt"}},
      {"/x/kontakt/synth.vst3", {180.0, "Kontakt"}},
      {"/x/Synth.vst3", {90.0, "Plugin"}},
      {"", {90.0, "Plugin"}}};
  for (const auto& [path, budget] : cases) EXPECT_EQ(plugin_load_budget(path), budget) << path;
}

// The key decides which parked worker may be reused. One bundle reached through a link and
// directly must give one key, and an empty launch command must equal none. A worker launched
// through another command must not be handed out in place of a native one.
TEST_F(HostControlUnits, ParkKeyFollowsLinksAndTellsLaunchCommandsApart) {
  fs::create_directories(dir_.path() / "real.vst3");
  fs::create_directory_symlink(dir_.path() / "real.vst3", dir_.path() / "link.vst3");
  const std::string real = (dir_.path() / "real.vst3").string();
  const std::string link = (dir_.path() / "link.vst3").string();
  EXPECT_EQ(park_key(link, std::nullopt), park_key(real, std::nullopt));
  EXPECT_EQ(park_key(real, LaunchCmd{}), park_key(real, std::nullopt));
  EXPECT_NE(park_key(real, LaunchCmd{"/usr/bin/arch", "-x86_64"}), park_key(real, std::nullopt));
}

// ---------------------------------------------------------------------------
// Parking

TEST_F(HostControlUnits, ParkingBeyondTheBudgetEvictsTheOldestWithAShutdown) {
  // Room for one worker, so parking B has to push A out.
  ScopedEnv size("QM_PLUGIN_CACHE_SIZE", "1");
  auto a = fake_worker(dir_.path() / "a.log");
  auto b = fake_worker(dir_.path() / "b.log");
  auto& live = app::live_worker();
  ::testing::internal::CaptureStdout();
  {
    // The `_locked` functions are called with live.lock held, since they read and change
    // live.parked. The lock is released before the waits below.
    std::lock_guard lock(live.lock);
    ASSERT_TRUE(park_plugin_host_locked(a, "/p/A.vst3", std::nullopt, 48000, 128, "low", std::nullopt));
    ASSERT_TRUE(park_plugin_host_locked(b, "/p/B.vst3", std::nullopt, 48000, 128, "low", std::nullopt));
    ASSERT_EQ(live.parked.size(), 1u);
    EXPECT_EQ(live.parked.front().second->path, "/p/B.vst3");
    EXPECT_TRUE(is_parked_proc_locked(b));
    EXPECT_FALSE(is_parked_proc_locked(a));
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The positions in the output give the order: the eviction is reported first, so the "(1/1)" of
  // the second line already counts without A.
  const auto evict = out.find("[PLUGIN CACHE] evict A.vst3 (cache budget)");
  const auto parked = out.find("[PLUGIN CACHE] parked B.vst3 (1/1)");
  ASSERT_NE(evict, std::string::npos) << out;
  ASSERT_NE(parked, std::string::npos) << out;
  EXPECT_LT(evict, parked);
  // The evicted worker was told to stop and did, on its own.
  EXPECT_TRUE(a->process->wait_for_exit(5s).has_value());
  EXPECT_EQ(a->process->exit_signal(), std::nullopt);
  // The whole log in order: notes silenced, stream suspended, then the shutdown. Comparing it
  // exactly also shows that nothing was sent twice.
  EXPECT_EQ(
      received_lines(dir_.path() / "a.log"),
      (std::vector<std::string>{R"({"type": "panic"})", R"({"type": "suspend_stream"})", R"({"type": "shutdown"})"}));
  EXPECT_TRUE(b->running());
}

TEST_F(HostControlUnits, ParkingRefusals) {
  // Two places are free, so a refusal below cannot come from a full cache.
  ScopedEnv size("QM_PLUGIN_CACHE_SIZE", "2");
  auto& live = app::live_worker();
  auto editor = fake_worker(dir_.path() / "e.log");
  // Set directly, as no editor is really opened; the flag alone has to keep the worker out of the
  // cache.
  editor->editor_open = true;
  auto gone = fake_worker(dir_.path() / "g.log");
  gone->process->kill();
  // kill only sends the signal. Without the wait the worker might still count as running when
  // parking is tried.
  gone->process->wait_for_exit(5s);
  auto closed = fake_worker(dir_.path() / "c.log");
  // With its input closed the worker can be told nothing more, and its shell ends at the end of
  // input. Either way it must not be parked.
  closed->process->close_stdin();
  std::lock_guard lock(live.lock);
  EXPECT_FALSE(park_plugin_host_locked(editor, "/p/E.vst3", std::nullopt, 48000, 128, "low", std::nullopt));
  EXPECT_FALSE(park_plugin_host_locked(gone, "/p/G.vst3", std::nullopt, 48000, 128, "low", std::nullopt));
  EXPECT_FALSE(park_plugin_host_locked(editor, "", std::nullopt, 48000, 128, "low", std::nullopt));
  EXPECT_FALSE(park_plugin_host_locked(closed, "/p/C.vst3", std::nullopt, 48000, 128, "low", std::nullopt));
  EXPECT_TRUE(live.parked.empty());
  {
    // Hides the outer value of 2 until the closing brace. A size of 0 turns parking off, so even a
    // healthy worker is refused.
    ScopedEnv off("QM_PLUGIN_CACHE_SIZE", "0");
    auto ok = fake_worker(dir_.path() / "o.log");
    EXPECT_FALSE(park_plugin_host_locked(ok, "/p/O.vst3", std::nullopt, 48000, 128, "low", std::nullopt));
    EXPECT_TRUE(live.parked.empty());
  }
}

TEST_F(HostControlUnits, ParkingTheSameKeyAgainReplacesTheOlderWorker) {
  // Three places leave room for both workers, so the first one goes because the key is the same
  // and not for lack of space.
  ScopedEnv size("QM_PLUGIN_CACHE_SIZE", "3");
  auto first = fake_worker(dir_.path() / "1.log");
  auto second = fake_worker(dir_.path() / "2.log");
  auto& live = app::live_worker();
  std::lock_guard lock(live.lock);
  ASSERT_TRUE(park_plugin_host_locked(first, "/p/S.vst3", std::nullopt, 48000, 128, "low", std::nullopt));
  ASSERT_TRUE(park_plugin_host_locked(second, "/p/S.vst3", std::nullopt, 48000, 128, "low", std::nullopt));
  ASSERT_EQ(live.parked.size(), 1u);
  EXPECT_EQ(live.parked.front().second->proc, second);
  EXPECT_TRUE(first->process->wait_for_exit(5s).has_value());
}

TEST_F(HostControlUnits, TakingAParkedWorkerChecksItsSettings) {
  ScopedEnv size("QM_PLUGIN_CACHE_SIZE", "3");
  auto& live = app::live_worker();
  auto same = fake_worker(dir_.path() / "s.log");
  auto other = fake_worker(dir_.path() / "o.log");
  auto dead = fake_worker(dir_.path() / "d.log");
  // The same four values appear in the log line checked below. `other` differs from them in one
  // place only, 256 against 128.
  const app::ParkedHost::Settings asked{48000, 128, "low", std::nullopt};
  std::lock_guard lock(live.lock);
  ASSERT_TRUE(park_plugin_host_locked(same, "/p/S.vst3", std::nullopt, 48000, 128, "low", std::nullopt));
  ASSERT_TRUE(park_plugin_host_locked(other, "/p/O.vst3", std::nullopt, 48000, 256, "low", std::nullopt));
  ASSERT_TRUE(park_plugin_host_locked(dead, "/p/D.vst3", std::nullopt, 48000, 128, "low", std::nullopt));
  // Killed after it was parked, so that the cache holds an entry whose process has ended.
  dead->process->kill();
  dead->process->wait_for_exit(5s);

  // A match leaves the cache and passes to the caller still running; it is not told to stop.
  auto taken = take_parked_host_locked("/p/S.vst3", std::nullopt, asked);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->proc, same);
  EXPECT_TRUE(same->running());

  ::testing::internal::CaptureStdout();
  // The settings are not part of the key, so the entry is found and then rejected. It does not
  // stay for a later request either: the worker is evicted and ends.
  EXPECT_EQ(take_parked_host_locked("/p/O.vst3", std::nullopt, asked), nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Both sets of values are printed, the parked ones first, and an absent last value appears as
  // None.
  EXPECT_NE(out.find("[PLUGIN CACHE] not reusing O.vst3: parked at (48000, 256, 'low', None), asked for "
                     "(48000, 128, 'low', None)"),
            std::string::npos)
      << out;
  EXPECT_TRUE(other->process->wait_for_exit(5s).has_value());
  // The dead one was dropped by the sweep of the take before.
  EXPECT_EQ(take_parked_host_locked("/p/D.vst3", std::nullopt, asked), nullptr);
  // Nothing remains: S was taken, O evicted over its settings, and D dropped because it had died.
  EXPECT_TRUE(live.parked.empty());
}

TEST_F(HostControlUnits, IdleWorkersAreEvictedAtTheNextSweep) {
  ScopedEnv size("QM_PLUGIN_CACHE_SIZE", "3");
  // 0.3 seconds against a sleep of 600 ms, so the worker is past the limit with time to spare.
  ScopedEnv idle("QM_PLUGIN_CACHE_IDLE_SECONDS", "0.3");
  auto& live = app::live_worker();
  auto old = fake_worker(dir_.path() / "old.log");
  {
    std::lock_guard lock(live.lock);
    ASSERT_TRUE(park_plugin_host_locked(old, "/p/Old.vst3", std::nullopt, 48000, 128, "low", std::nullopt));
  }
  std::this_thread::sleep_for(600ms);
  auto fresh = fake_worker(dir_.path() / "fresh.log");
  ::testing::internal::CaptureStdout();
  {
    std::lock_guard lock(live.lock);
    // Parking another worker is what triggers the sweep here. Three places were allowed, so Old
    // leaves because of its idle time and not because of the budget.
    ASSERT_TRUE(park_plugin_host_locked(fresh, "/p/Fresh.vst3", std::nullopt, 48000, 128, "low", std::nullopt));
    ASSERT_EQ(live.parked.size(), 1u);
  }
  // The wait of about 0.6 seconds is printed as "0s": the time is cut to whole seconds.
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("[PLUGIN CACHE] evict Old.vst3 (idle 0s)"),
            std::string::npos);
  EXPECT_TRUE(old->process->wait_for_exit(5s).has_value());
}

TEST_F(HostControlUnits, AnEvictedWorkerThatIgnoresShutdownIsKilledInTheBackground) {
  ScopedEnv size("QM_PLUGIN_CACHE_SIZE", "1");
  // `true` makes a worker that ignores SIGTERM and keeps looping after its input ends, so neither
  // the shutdown line nor a polite signal can stop it.
  auto stubborn = fake_worker(dir_.path() / "s.log", true);
  auto& live = app::live_worker();
  const auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(live.lock);
    ASSERT_TRUE(park_plugin_host_locked(stubborn, "/p/S.vst3", std::nullopt, 48000, 128, "low", std::nullopt));
    drop_parked_locked(park_key("/p/S.vst3", std::nullopt), "forced restart");
  }
  // The eviction ran with live.lock held, so waiting for the worker there would hold up whatever
  // else needs the lock.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "eviction must not wait for the worker";
  ASSERT_TRUE(stubborn->process->wait_for_exit(10s).has_value());
  EXPECT_EQ(stubborn->process->exit_signal(), SIGKILL);
  // The worker must be given time before it is killed. The bound sits a little under three
  // seconds, which leaves room for inexact timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
}

TEST_F(HostControlUnits, DropAllParkedEvictsOldestFirst) {
  ScopedEnv size("QM_PLUGIN_CACHE_SIZE", "3");
  auto& live = app::live_worker();
  auto a = fake_worker(dir_.path() / "a.log");
  auto b = fake_worker(dir_.path() / "b.log");
  {
    std::lock_guard lock(live.lock);
    ASSERT_TRUE(park_plugin_host_locked(a, "/p/A.vst3", std::nullopt, 48000, 128, "low", std::nullopt));
    ASSERT_TRUE(park_plugin_host_locked(b, "/p/B.vst3", std::nullopt, 48000, 128, "low", std::nullopt));
  }
  ::testing::internal::CaptureStdout();
  // Called after the block above has released live.lock, unlike the `_locked` functions.
  drop_all_parked("project loaded");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const auto first = out.find("[PLUGIN CACHE] evict A.vst3 (project loaded)");
  const auto second = out.find("[PLUGIN CACHE] evict B.vst3 (project loaded)");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  // The worker parked first is also the first to be evicted, which the order of the two log lines
  // shows.
  EXPECT_LT(first, second);
  EXPECT_TRUE(a->process->wait_for_exit(5s).has_value());
  EXPECT_TRUE(b->process->wait_for_exit(5s).has_value());
}

// ---------------------------------------------------------------------------
// Stop, detach, reap

TEST_F(HostControlUnits, StopOfAnObedientWorkerNeedsNoSignal) {
  auto proc = fake_worker(dir_.path() / "w.log");
  auto& live = app::live_worker();
  // Held for the rest of the case, so the stop runs with the lock taken as its name asks.
  std::lock_guard lock(live.lock);
  live.proc = proc;
  live.path = "/p/W.vst3";
  // Values other than zero are planted so that the zeros read after the stop prove a reset.
  app::set_plugin_meter(0.5, 0.5, 3.0);
  stop_plugin_host_locked();
  EXPECT_EQ(live.proc, nullptr);
  EXPECT_FALSE(live.path.has_value());
  // Checked without waiting: the stop returns only once the worker has ended, in contrast to the
  // detach below.
  EXPECT_FALSE(proc->running());
  // No signal means the shell left by its own exit after reading the shutdown line.
  EXPECT_EQ(proc->process->exit_signal(), std::nullopt);
  EXPECT_EQ(app::plugin_meter_status().get(), Json::parse(R"({"left": 0.0, "right": 0.0, "gain_db": 0.0})"));
  EXPECT_EQ(app::plugin_engine_status().get()["sample_rate"], 44100);
}

TEST_F(HostControlUnits, StopEscalatesToKillForAWorkerThatIgnoresEverything) {
  auto proc = fake_worker(dir_.path() / "w.log", true);
  auto& live = app::live_worker();
  std::lock_guard lock(live.lock);
  live.proc = proc;
  const auto start = std::chrono::steady_clock::now();
  stop_plugin_host_locked();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(proc->running());
  EXPECT_EQ(proc->process->exit_signal(), SIGKILL);
  // The lower bound shows that the worker got its chance to end by itself. The upper one limits
  // how long a stop may keep the caller, and the lock, waiting.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 6s);
}

TEST_F(HostControlUnits, DetachReturnsAtOnceAndTheReapEndsTheWorker) {
  auto proc = fake_worker(dir_.path() / "w.log", true);
  auto& live = app::live_worker();
  LiveProc detached;
  const auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(live.lock);
    live.proc = proc;
    // Empties the slot and hands the worker over without waiting for its end. The lock is thus
    // held only for the exchange, and the slow part is left to the reap, which is called after it
    // is released.
    detached = detach_plugin_host_locked();
    EXPECT_EQ(live.proc, nullptr);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_EQ(detached, proc);
  // Moves `detached` away; `proc` still refers to the same worker, so its end can be watched.
  reap_plugin_host_async(std::move(detached));
  ASSERT_TRUE(proc->process->wait_for_exit(6s).has_value());
  EXPECT_EQ(proc->process->exit_signal(), SIGKILL);
  // Exactly one shutdown line: detach and reap must not both send it. The worker logged it but did
  // not obey, hence the SIGKILL above.
  EXPECT_EQ(received_lines(dir_.path() / "w.log"), std::vector<std::string>{R"({"type": "shutdown"})"});
  // Nothing to detach: none, and the reap of none only sweeps.
  std::lock_guard lock(live.lock);
  EXPECT_EQ(detach_plugin_host_locked(), nullptr);
}

// ---------------------------------------------------------------------------
// Orphan sweep

TEST_F(HostControlUnits, SweepKillsOnlyUnprotectedChildrenWithTheWholeFlag) {
  // The process id makes the flag unique, so workers of another run of this program do not match.
  const std::string flag = "--qm-runtime=sweeptest" + std::to_string(::getpid());
  // This worker and the next three ignore SIGTERM, so the ones that do end must have been killed
  // outright.
  auto orphan = fake_worker(dir_.path() / "orphan.log", true, flag);
  auto kept = fake_worker(dir_.path() / "kept.log", true, flag);
  // Starts with the flag but goes on by one letter. A search for a mere substring would match it,
  // so it shows that the flag is compared whole.
  auto longer = fake_worker(dir_.path() / "longer.log", true, flag + "x");
  // The same flag inside single quotes, which must still count as the flag.
  auto quoted = fake_worker(dir_.path() / "quoted.log", true, "'" + flag + "'");
  // A worker of the same runtime that is not our child (its parent is a shell).
  {
    // The script starts a worker in the background, writes its process id to the file named by its
    // first argument and then waits. Waiting keeps the shell alive as the parent, so the worker
    // does not become a child of another process.
    std::ofstream script(dir_.path() / "grand.sh");
    script << "/bin/sh -c 'while :; do sleep 1; done' sh --qm-worker plugin_host " << flag
           << " &\necho $! > \"$1\"\nwait\n";
  }
  auto grand =
      spawn_live_worker({"/bin/sh", (dir_.path() / "grand.sh").string(), (dir_.path() / "grand.pid").string()});
  // A sampling worker of the same runtime.
  auto sampling =
      spawn_live_worker({"/bin/sh", "-c", "while :; do sleep 1; done", "sh", "--qm-worker", "sampling", flag});
  // The shell creates the file before echo has written to it, so existence alone is not enough:
  // std::stoi would throw on empty text.
  ASSERT_TRUE(eventually(
      [&] { return fs::exists(dir_.path() / "grand.pid") && !read_all(dir_.path() / "grand.pid").empty(); }));
  std::this_thread::sleep_for(200ms);
  const int grand_pid = std::stoi(read_all(dir_.path() / "grand.pid"));

  // The answer tells whether anything was swept: true here, false in the second call, when only
  // protected or unmatched workers are left.
  EXPECT_TRUE(sweep_orphan_plugin_hosts({kept->pid()}, flag));
  EXPECT_TRUE(orphan->process->wait_for_exit(5s).has_value());
  EXPECT_TRUE(quoted->process->wait_for_exit(5s).has_value());
  // Three workers survive for three reasons: this one is named as protected, the next has a longer
  // flag, and the last is a sampling worker and no plug-in host.
  EXPECT_TRUE(kept->running());
  EXPECT_TRUE(longer->running());
  EXPECT_TRUE(sampling->running());
  // Signal 0 delivers nothing; the call only reports whether the process exists.
  EXPECT_EQ(::kill(grand_pid, 0), 0) << "a worker that is not our child is left alone";
  ::kill(grand_pid, SIGKILL);
  // Nothing left to sweep.
  EXPECT_FALSE(sweep_orphan_plugin_hosts({kept->pid()}, flag));
  // The survivors ignore SIGTERM: end them here rather than leave them to
  // outlive the test program.
  for (const auto* worker : {&kept, &longer}) {
    ::kill((*worker)->pid(), SIGKILL);
    // Waiting confirms the end and collects the child. SIGKILL cannot be ignored, unlike the
    // SIGTERM these workers trap.
    EXPECT_TRUE((*worker)->process->wait_for_exit(5s).has_value());
  }
}

// Our own process is the one row whose values can be checked against the system calls, which
// proves that the columns are read in the right places.
TEST(HostControlSweep, ListingRowsCarryOurOwnProcess) {
  const auto rows = list_processes_for_sweep();
  auto self = std::find_if(rows.begin(), rows.end(), [](const ProcessRow& r) { return r.pid == ::getpid(); });
  ASSERT_NE(self, rows.end());
  EXPECT_EQ(self->uid, ::getuid());
  EXPECT_EQ(self->ppid, ::getppid());
  // Holds only while the command line of the test program contains "host_control", so renaming the
  // program or its folder can break it.
  EXPECT_NE(self->line.find("host_control"), std::string::npos) << self->line;
}

TEST(HostControlSweep, SignallingAProcessThatIsGoneFails) {
  pid_t pid = ::fork();
  // _exit rather than exit: the child must not run the exit handlers or flush the output buffers
  // it copied from the test program.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // The child has been collected above. Before that it would be a zombie, which still accepts
  // signals, and the call would not throw.
  EXPECT_THROW(terminate_pid(pid), OSError);
}

// ---------------------------------------------------------------------------
// Command writers

TEST_F(HostControlUnits, WritersSendWholeAsciiLinesAndReportAGoneWorker) {
  auto proc = fake_worker(dir_.path() / "w.log");
  // The worker exists but is not in the slot yet, and send_to_plugin_host writes only to the
  // current one.
  EXPECT_FALSE(plugins::send_to_plugin_host(Json{{"type", "panic"}})) << "no current worker";
  {
    auto& live = app::live_worker();
    std::lock_guard lock(live.lock);
    live.proc = proc;
  }
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // t * 100 + i differs for each message: thread 2 at step 7 sends 207. The accented letter
        // must arrive as an escape, which keeps the line plain ASCII.
        plugins::send_to_plugin_host(Json{{"type", "note_on"}, {"note", t * 100 + i}, {"name", "Caf\u00e9"}});
      }
    });
  }
  for (auto& s : senders) s.join();
  // Sent after the threads are joined, so it is the last line. The worker ends on it and would log
  // nothing that came later.
  ASSERT_TRUE(plugins::send_to_plugin_host(Json{{"type", "shutdown"}}));
  ASSERT_TRUE(proc->process->wait_for_exit(5s).has_value());
  const auto lines = received_lines(dir_.path() / "w.log");
  ASSERT_EQ(lines.size(), 201u);
  // Stops one short of the end because the last line is the shutdown, which carries no name.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_TRUE(parse_json(lines[i]).is_object()) << lines[i];
    EXPECT_NE(lines[i].find("Caf\\u00e9"), std::string::npos) << lines[i];
  }
  // The worker has ended: nothing can be written.
  EXPECT_FALSE(plugins::send_to_plugin_host(Json{{"type", "panic"}}));
  // This writer is given the worker directly instead of using the slot. An ended worker and a null
  // one both answer false, without an exception.
  EXPECT_FALSE(plugins::write_plugin_host_stdin(proc, Json{{"type", "panic"}}));
  EXPECT_FALSE(plugins::write_plugin_host_stdin(nullptr, Json{{"type", "panic"}}));
}

// ---------------------------------------------------------------------------
// Crash classification and failure records

TEST(HostControlFailures, CrashAndFaultClassification) {
  // Negative codes stand for signals. Segmentation fault (-11) and abort (-6) are crashes, while
  // -9 and -15 are how a worker is ended from outside. 0xC0000005 is the Windows access violation;
  // 0xBFFFFFFF lies just below that range of error codes. A plain 137 does not count, nor does a
  // missing code.
  const std::vector<std::pair<std::optional<std::int64_t>, bool>> codes{
      {std::nullopt, false}, {0, false},  {1, false}, {137, false},         {-9, false},
      {-15, false},          {-11, true}, {-6, true}, {0xC0000005LL, true}, {0xBFFFFFFFLL, false}};
  for (const auto& [code, crash] : codes) EXPECT_EQ(plugins::exit_code_is_crash(code), crash);
  // The plug-in is blamed unless the text is one of the known troubles on the host's side. A
  // missing or empty text therefore counts against it, and so does the last row, because the match
  // heeds case.
  const std::vector<std::pair<std::optional<std::string>, bool>> errors{
      {std::nullopt, true},
      {"", true},
      {"Plugin load failed: bad bundle", true},
      {"Failed to start audio stream: no device", false},
      {"Failed to import audio host dependencies: x", false},
      {"Plugin editor failed: y", false},
      {"No plugin path provided.", false},
      {"The audio output stopped: its audio server went away.", false},
      {"plugin editor failed", true}};
  for (const auto& [text, fault] : errors) EXPECT_EQ(plugins::worker_error_is_plugin_fault(text), fault);
  // A known signal wins over the code: 137 with SIGKILL becomes -9. Without one, 137 is passed on
  // as it is.
  EXPECT_EQ(app::live_return_code(137, SIGKILL), -9);
  EXPECT_EQ(app::live_return_code(137, std::nullopt), 137);
}

TEST(HostControlArch, TheRouteAsksOnlyOnAppleSiliconAndWithoutTheClassSuffix) {
  struct Case {
    std::string system, machine, path;
    std::optional<std::string> asked;  // the binary path the file tool saw
    bool x86;
  };
  // The test program itself serves as the binary, since it is sure to exist.
  const std::string exe = current_executable().string();
  // In the first two rows the tool must not be run at all, so `asked` stays empty. In the third
  // the class suffix has to be gone before the tool sees the path.
  const std::vector<Case> cases{
      {"Linux", "x86_64", exe, std::nullopt, false},
      {"Darwin", "x86_64", exe, std::nullopt, false},
      {"Darwin", "arm64", exe + "|class=Second Synth", exe, true},
      {"Darwin", "arm64", exe, exe, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system + " " + c.machine + " " + c.path);
    {
      auto& reg = app::plugin_registry();
      std::lock_guard lock(reg.lock);
      // Emptied for each row: the last two ask about the same binary, and a cached answer would
      // keep the tool from being called.
      reg.arch_disk_cache = Json::object();
    }
    std::optional<std::string> asked;
    plugins::ArchPlatform p{c.system, c.machine, std::nullopt, [&](const std::string& binary) {
                              asked = binary;
                              return std::optional<std::string>("Mach-O 64-bit x86_64 bundle");
                            }};
    EXPECT_EQ(get_plugin_arch_on(c.path, p), Json({{"x86_only", c.x86}}));
    EXPECT_EQ(asked, c.asked);
  }
  // A tool that throws answers "not x86-only".
  plugins::ArchPlatform throwing{"Darwin", "arm64", std::nullopt, [](const std::string&) -> std::optional<std::string> {
                                   throw std::runtime_error("x");
                                 }};
  {
    auto& reg = app::plugin_registry();
    std::lock_guard lock(reg.lock);
    // Without this the answer true, cached by the last row for the same binary, could come back
    // before the throwing tool is reached.
    reg.arch_disk_cache = Json::object();
  }
  EXPECT_EQ(get_plugin_arch_on(exe, throwing), Json({{"x86_only", false}}));
}

TEST(HostControlFailures, NamesOfFailedPlugins) {
  // A slash at the end is ignored, and only the last extension goes: a.b.component becomes a.b.
  // The leading dot of .hidden does not start an extension, so that name stays whole.
  EXPECT_EQ(plugins::plugin_failure_name("/Library/VST3/Foo Bar.vst3/"), "Foo Bar");
  EXPECT_EQ(plugins::plugin_failure_name("/x/.hidden"), ".hidden");
  EXPECT_EQ(plugins::plugin_failure_name("/x/a.b.component"), "a.b");
}

TEST(HostControlFailures, RecordsCountFailuresAndKeepTheCatalogueFields) {
  const std::string path = "/plugins/Crashy.vst3";
  // A planted older record. The count of 2.7 is cut to 2 before one is added, giving 3. `note` is
  // not among the fields carried over, so it must be gone afterwards.
  plugins::set_blacklist_entry(path, Json{{"name", "Crashy Synth"},
                                          {"type", "VST3"},
                                          {"manufacturer", "Acme"},
                                          {"failures", 2.7},
                                          {"note", "dropped"}});
  // 700 characters go in and 500 are kept, so a long error text cannot swell the file.
  plugins::record_plugin_failure(path, std::string(700, 'e'), "crash");
  Json entry = plugins::blacklist_snapshot()[path];
  EXPECT_EQ(entry["name"], "Crashy Synth");
  EXPECT_EQ(entry["type"], "VST3");
  EXPECT_EQ(entry["manufacturer"], "Acme");
  EXPECT_EQ(entry["error"].get<std::string>().size(), 500u);
  EXPECT_EQ(entry["kind"], "crash");
  EXPECT_EQ(entry["failures"], 3);
  EXPECT_EQ(entry["host"].get<std::string>().size(), 16u);
  EXPECT_FALSE(entry.contains("note"));
  // Seconds since 1970; the bound rules out a time left at zero.
  EXPECT_GT(entry["last_failed_at"].get<double>(), 1.6e9);
  // On disk as well.
  Json saved = parse_json(read_all(plugins::blacklist_files().first));
  EXPECT_EQ(saved[path]["failures"], 3);

  // No earlier record exists for this path, so the name is taken from the path, an empty error
  // gets a fallback text and the count starts at 1.
  plugins::record_plugin_failure("/plugins/Fresh.vst3", "", "error");
  entry = plugins::blacklist_snapshot()["/plugins/Fresh.vst3"];
  EXPECT_EQ(entry["name"], "Fresh");
  EXPECT_EQ(entry["error"], "Unknown error");
  EXPECT_EQ(entry["failures"], 1);

  // A hand-edited count that is no whole number counts as none: the crash is
  // still recorded rather than lost for good.
  const std::vector<std::pair<Json, int>> counts{{"many", 1}, {"4", 5}, {Json::array({1}), 1}, {1e300, 1}, {-2.5, -1}};
  // "many", the array and 1e300, which no integer type can hold, count as 0 and become 1. The text
  // "4" is read as a number and becomes 5. -2.5 is cut to -2 and becomes -1.
  for (const auto& [stored, after] : counts) {
    SCOPED_TRACE(stored.dump());
    // Replaces the record left by the row before, so the counts do not add up from row to row.
    plugins::set_blacklist_entry("/plugins/Odd.vst3", Json{{"failures", stored}});
    plugins::record_plugin_failure("/plugins/Odd.vst3", "boom", "error");
    entry = plugins::blacklist_snapshot()["/plugins/Odd.vst3"];
    EXPECT_EQ(entry["failures"], after);
    EXPECT_EQ(entry["error"], "boom");
  }
}

}  // namespace
}  // namespace qm::sampling
