// The render cache, the host pool and the two roads of a bake, against
// stand-in engines that log every command they get.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/json_text.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "native_bake_support.hpp"
#include "plugins/native_bake/native_bake_internal.hpp"
#include "plugins/native_bake/native_fx_bake.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::test {
namespace {

using plugins::BakeRequest;
using plugins::ChainSlot;
namespace detail = plugins::bake_detail;

// Runs bakes against scripts that stand in for the engine and judges them by the commands logged,
// the files left behind and the process ids. The fixture points the user data folder and TMPDIR
// into a scratch folder, so cache entries and bake folders can be counted exactly. A bake may
// answer before its render is in the cache, so tests call flush_stores before they look there or
// expect a hit. The host pool and the device rate outlive a single bake, so the fixture clears
// both between tests.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Gives whole seconds, or -1 when the file cannot be read, so a vanished file fails a test for a
// later time instead of passing it.
std::int64_t mtime_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// The fatal checks need a void function, and a failure leaves this helper but not the test that
// called it, so further failures may follow from the first.
void write_wav(const std::string& path, int rate, const std::vector<float>& mono) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_writef_float(f, mono.data(), static_cast<sf_count_t>(mono.size()));
  sf_close(f);
}

// A folder that does not exist gives an empty list, as the error code swallows the failure, so an
// empty result does not prove that the folder is there. Sorting is needed because directory order
// is unspecified.
std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A test clock the pool and the device-rate record read.
struct ManualClock {
  // The hook holds a pointer to this object, so the destructor has to take it out before the
  // object dies. It runs at the end of the test body, ahead of TearDown.
  ManualClock() {
    detail::set_clock_for_testing([this] { return now.load(); });
  }
  ~ManualClock() { detail::set_clock_for_testing(nullptr); }
  // Atomic because the pool's timer may read the clock while a test moves it. The times expected
  // in the tests are counted from 1000.
  std::atomic<double> now{1000.0};
};

class NativeBake : public ::testing::Test {
 protected:
  // The environment has to be in place before the first bake or cache call, since both folders are
  // found through it.
  void SetUp() override {
    ::setenv("QUILLMERE_USER_DATA", dir.path("appdata").c_str(), 1);
    // Every bake folder lands here, where the tests can count them.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir = old;
    // The folder is made before TMPDIR names it, as code that creates a temporary folder expects
    // its parent to exist.
    fs::create_directories(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
    // A rate probed in an earlier test stays valid for ten seconds and would otherwise answer here
    // without starting this test's engine.
    detail::reset_device_rate_for_testing();
    // The cache key takes a stamp of this bundle, and touching this file is how a test makes the
    // plug-in look changed.
    write_text(dir.root / "Plug" / "Fx.vst3" / "Contents" / "Info.plist", "plist");
    write_text(dir.root / "src" / "take.final.aif", "audio bytes");
    request.source_path = dir.path("src/take.final.aif");
    request.tail_seconds = 2.0;
    request.chain = {{0, dir.path("Plug/Fx.vst3"), "QUJD", false}};
  }
  void TearDown() override {
    // Hosts are stopped first, while the scratch folder they write to still exists and the
    // environment still points to it.
    plugins::shutdown_pool();
    detail::set_pool_idle_for_testing(std::nullopt);
    ::unsetenv("QUILLMERE_USER_DATA");
    if (old_tmpdir) ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  fs::path tmp() const { return dir.root / "tmp"; }
  // Holds both rates at 48000, so two keys differ by nothing but the request or the engine file.
  std::string key(const BakeRequest& r, const std::string& binary = "/bin/true") {
    return detail::cache_key_text(r, 48000, 48000, binary);
  }
  BakeScratch dir;
  BakeRequest request;
  // Empty when the variable was not set at all, in which case TearDown removes it instead of
  // setting it to empty text.
  std::optional<std::string> old_tmpdir;
};

// --- cache ------------------------------------------------------------------

TEST_F(NativeBake, CacheKeyElementsAndTheirForm) {
  // The extra 0.0000001 has to vanish from the key, which is checked as exactly 2.0 below.
  request.tail_seconds = 2.0000001;
  request.input_gain_db = 0.5;
  request.tempo = 97.5;
  const Json k = parse_json(key(request));
  ASSERT_EQ(k.size(), 10u) << k;
  EXPECT_EQ(k[0], dir.path("src/take.final.aif"));
  // The source stamp holds the file size: "audio bytes" is 11 characters long.
  EXPECT_EQ(k[1][1], 11);
  EXPECT_EQ(k[2], 2.0);
  EXPECT_EQ(k[3], 48000);
  EXPECT_EQ(k[5][0][0], 0);
  EXPECT_EQ(k[5][0][1], dir.path("Plug/Fx.vst3"));
  // The plug-in stamp has four parts, matching the four nulls that stand for an absent bundle at
  // the end of this test.
  EXPECT_EQ(k[5][0][2].size(), 4u);
  EXPECT_EQ(k[4], 48000);
  EXPECT_EQ(k[5][0][3], "d9cae0dbdbf078b2020e2abe5fcd74bc1edba83c35f6b8a86d638ed9b8d3d1f9");  // of "QUJD"
  EXPECT_EQ(k[5][0][4], false);
  EXPECT_EQ(k[7], false);
  EXPECT_EQ(k[8], 0.5);
  // The tempo goes in as a pair with its name, which keeps it from being taken for some other
  // number at the end of the key.
  EXPECT_EQ(k[9], Json::array({"tempo", 97.5}));
  // The text form the digest is taken of: ", " between items, floats keep ".0".
  const std::string text = key(request);
  EXPECT_NE(text.find(", 2.0, 48000, 48000, [["), std::string::npos) << text;
  EXPECT_EQ(text.find(",,"), std::string::npos);

  // A missing source still gives a key, with an unknown stamp.
  BakeRequest gone = request;
  gone.source_path = dir.path("src/gone.wav");
  EXPECT_EQ(parse_json(key(gone))[1], Json::array({nullptr, nullptr}));
  // An absent bundle gives unknown values of the same shape and no exception, so a key can still
  // be formed.
  EXPECT_EQ(detail::plugin_stamp(dir.path("none.vst3")), Json::array({nullptr, nullptr, nullptr, nullptr}));
}

// Two requests that render alike should share a key, or the cache misses for nothing, and two that
// render differently must not, or a bake would return the wrong audio.
TEST_F(NativeBake, CacheKeyTellsApartWhatChangesTheResult) {
  const std::string base = key(request);
  // Edits a copy of the request, so each comparison with base shows the effect of one change.
  auto with = [&](auto edit) {
    BakeRequest r = request;
    edit(r);
    return key(r);
  };
  // Alike.
  EXPECT_EQ(with([](BakeRequest& r) { r.input_gain_db = 0.0000005; }), base);
  // Tails are rounded before they enter the key, so 2.0000004 and 2.0 meet in the same entry.
  EXPECT_EQ(with([](BakeRequest& r) { r.tail_seconds = 2.0000004; }), base);
  // No state and an empty state ask the engine for the same thing, so they must share an entry.
  BakeRequest no_state = request, empty_state = request;
  no_state.chain[0].state_b64.reset();
  empty_state.chain[0].state_b64 = "";
  EXPECT_EQ(key(no_state), key(empty_state));
  // Different.
  EXPECT_NE(with([](BakeRequest& r) { r.tempo = 120.0; }), base);
  EXPECT_NE(with([](BakeRequest& r) { r.input_gain_db = 0.5; }), base);
  EXPECT_NE(with([](BakeRequest& r) { r.chain[0].bypass = true; }), base);
  EXPECT_NE(with([](BakeRequest& r) { r.chain[0].slot = 1; }), base);
  EXPECT_NE(detail::cache_key_text(request, 44100, 48000, "/bin/true"), base);
  // An unknown device rate is a value of its own and must not be mixed with a known 48000.
  EXPECT_NE(detail::cache_key_text(request, 48000, std::nullopt, "/bin/true"), base);

  // Touching the bundle's Info.plist, or replacing the engine, changes it.
  write_text(dir.root / "engine", "one");
  const std::string before = key(request, dir.path("engine"));
  set_mtime(dir.root / "Plug" / "Fx.vst3" / "Contents" / "Info.plist", 12345);
  // Becomes the base for the engine check below. The plist has already changed the key, so
  // comparing with the earlier one would pass even if the engine file did not count.
  const std::string touched = key(request, dir.path("engine"));
  EXPECT_NE(touched, before);
  fs::remove(dir.root / "engine");
  // Both texts are three bytes long, so the key has to notice the replacement by something other
  // than the size.
  write_text(dir.root / "engine", "two");
  EXPECT_NE(key(request, dir.path("engine")), touched);
  // The class marker names the bundle whose stamp counts.
  BakeRequest marked = request;
  // The marker stays in the path part of the key, but the stamp must come from the bundle folder,
  // as no file bears the full reference as its name.
  marked.chain[0].plugin_path += "|class=0123456789ABCDEF0123456789ABCDEF";
  EXPECT_EQ(parse_json(key(marked))[5][0][2], detail::plugin_stamp(dir.path("Plug/Fx.vst3")));
  EXPECT_EQ(fs::path(detail::cache_path(request, 48000, 48000, "/bin/true")).parent_path(),
            fs::path(runtime::materialized_audio_root()) / "fx-bake-cache" / "native");
}

// Walks the limit down through one set of files. The files that count are a, b, c and d with 100 +
// 50 + 100 + 100 = 350 bytes.
TEST_F(NativeBake, PruningRemovesTheOldestFirst) {
  const fs::path cache = detail::cache_dir();
  detail::prune_cache(0);  // no folder: nothing to do, nothing reported
  // A folder with an entry's name must be neither counted nor removed.
  fs::create_directories(cache / "sub.wav");
  // The last three are the oldest and largest, so if pruning counted them the sums would be far
  // off and they would be the first to go. The upper-case E.WAV is not an entry, since entries are
  // written with a lower-case extension.
  struct Entry {
    const char* name;
    std::size_t size;
    std::int64_t mtime;
  } entries[] = {{"a.wav", 100, 1000},   {"b.wav", 50, 2000},    {"c.wav", 100, 2000}, {"d.wav", 100, 3000},
                 {"notes.txt", 500, 10}, {"x.wav.tmp", 500, 10}, {"E.WAV", 500, 10}};
  auto fill = [&] {
    for (const Entry& e : entries) {
      write_text(cache / e.name, std::string(e.size, 'x'));
      // Writing sets the time to now, so the chosen time has to be applied afterwards.
      set_mtime(cache / e.name, e.mtime);
    }
  };
  auto wavs = [&] {
    std::vector<std::string> names;
    for (const auto& p : entries_of(cache))
      if (p.extension() == ".wav" && fs::is_regular_file(p)) names.push_back(p.filename().string());
    return names;
  };
  fill();
  // The sum equals the limit exactly, which still fits, so nothing goes. One byte less, at 349,
  // costs a.wav, the oldest, and leaves 250.
  detail::prune_cache(350);
  EXPECT_EQ(wavs(), (std::vector<std::string>{"a.wav", "b.wav", "c.wav", "d.wav"}));
  detail::prune_cache(349);
  EXPECT_EQ(wavs(), (std::vector<std::string>{"b.wav", "c.wav", "d.wav"}));
  // Equal times: the smaller file goes first.
  detail::prune_cache(200);
  // From 250 bytes, dropping the 50 of b.wav reaches 200, which is the limit, so pruning stops and
  // c.wav stays although it has the same time.
  EXPECT_EQ(wavs(), (std::vector<std::string>{"c.wav", "d.wav"}));
  // The newest alone above the limit: every entry goes, nothing else does.
  detail::prune_cache(50);
  EXPECT_TRUE(wavs().empty());
  EXPECT_TRUE(fs::is_directory(cache / "sub.wav"));
  for (const char* other : {"notes.txt", "x.wav.tmp", "E.WAV"}) EXPECT_TRUE(fs::exists(cache / other)) << other;
}

// A source counts as session-lived when its real path lies strictly inside the PPF folder.
TEST_F(NativeBake, SessionLivedSources) {
  const fs::path store = fs::path(runtime::materialized_audio_root()) / "PPF";
  write_text(store / "pack" / "a.wav", "x");
  // This folder shares the store's name as a prefix, so it catches a comparison made on strings
  // instead of path components.
  write_text(store.string() + "X" + "/a.wav", "x");
  // A path through the link is judged by where it leads, so the link cannot hide a session-lived
  // file.
  fs::create_directory_symlink(store / "pack", dir.root / "linked");
  EXPECT_TRUE(detail::session_lived((store / "pack" / "a.wav").string()));
  EXPECT_TRUE(detail::session_lived(dir.path("linked/a.wav")));
  EXPECT_FALSE(detail::session_lived(store.string()));
  EXPECT_FALSE(detail::session_lived(store.string() + "X/a.wav"));
  EXPECT_FALSE(detail::session_lived(request.source_path));
}

// The record is one for the process and not one per engine. Failures are remembered just as long
// as answers, so a broken engine is not started again for each bake.
TEST_F(NativeBake, DeviceRateIsProbedOncePerTenSeconds) {
  ManualClock clock;
  FakeEngine engine(dir, "engine", "--ready-rate 44100");
  EXPECT_EQ(detail::render_rate(22050, engine.path), 44100);
  clock.now = 1009.0;
  // Nine seconds on, the record answers although this path names no engine that could be started.
  EXPECT_EQ(detail::render_rate(22050, "/elsewhere/engine"), 44100);
  EXPECT_EQ(count_prefix(engine.lines(), "start"), 1);
  EXPECT_EQ(engine.lines().at(0), "start --service");  // no rate: the engine's own
  // Exactly ten seconds after the probe the record is already stale, so the engine starts a second
  // time.
  clock.now = 1010.0;
  EXPECT_EQ(detail::render_rate(22050, engine.path), 44100);
  EXPECT_EQ(count_prefix(engine.lines(), "start"), 2);
  EXPECT_EQ(engine.lines().back(), "quit");

  // A failed probe answers none, and keeps answering none for 10 s.
  FakeEngine broken(dir, "broken", "--mode no-ready");
  // Ten seconds after the last good probe, so the broken engine is really asked and its failure
  // replaces the 44100.
  clock.now = 1020.0;
  EXPECT_EQ(detail::render_rate(22050, broken.path), std::nullopt);
  // At 9.9 seconds the failure still stands, so even the working engine gets no start and its
  // count stays at 2.
  clock.now = 1029.9;
  EXPECT_EQ(detail::render_rate(22050, engine.path), std::nullopt);
  EXPECT_EQ(count_prefix(engine.lines(), "start"), 2);
  // Probe folders are removed.
  EXPECT_TRUE(entries_of(tmp()).empty());
}

// --- pool -------------------------------------------------------------------

TEST_F(NativeBake, PoolLendsTheLastReleasedHostOfTheSameKey) {
  // The pool hands hosts out last in, first out. A host is lent to one user at a time, and its
  // chain stays loaded between uses.
  FakeEngine engine(dir, "engine");
  const detail::PoolKey key{engine.path, 48000, 48000, request.chain};
  auto first = detail::acquire(key, request, 48000, engine.path);
  // The first host is still out, so the pool has nothing to lend and a second engine must start.
  auto second = detail::acquire(key, request, 48000, engine.path);
  EXPECT_EQ(count_prefix(engine.lines(), "start --service --rate 48000"), 2);
  const int second_pid = second->pid();
  detail::release(key, std::move(first));
  // The order of the two releases matters: this host goes back last, so it is the one lent next.
  detail::release(key, std::move(second));
  EXPECT_EQ(detail::idle_count(key), 2u);
  auto again = detail::acquire(key, request, 48000, engine.path);
  EXPECT_EQ(again->pid(), second_pid);
  EXPECT_EQ(count_prefix(engine.lines(), "load-slot"), 2);  // no third load
  EXPECT_EQ(detail::idle_count(key), 1u);

  // Another chain, rate or expected rate never takes it.
  BakeRequest other = request;
  other.chain[0].bypass = true;
  // Returned so that the key itself has two idle hosts. The zeros below then show that the other
  // keys do not match, not that the pool is empty.
  detail::release(key, std::move(again));
  // Each key differs from the real one in one member: the chain, the rate asked for, or the rate
  // expected.
  for (const detail::PoolKey& k : {detail::PoolKey{engine.path, 48000, 48000, other.chain},
                                   detail::PoolKey{engine.path, 44100, 48000, request.chain},
                                   detail::PoolKey{engine.path, 48000, 44100, request.chain}})
    EXPECT_EQ(detail::idle_count(k), 0u);
  EXPECT_EQ(detail::idle_count(key), 2u);
}

TEST_F(NativeBake, PoolKeepsSixIdleHostsPerKey) {
  FakeEngine engine(dir, "engine");
  const detail::PoolKey key{engine.path, std::nullopt, 48000, request.chain};
  std::vector<std::unique_ptr<plugins::NativeBakeHost>> hosts;
  // All seven are taken before any goes back, as a host released in between would be lent again
  // and fewer would run.
  for (int i = 0; i < 7; ++i) hosts.push_back(detail::acquire(key, request, std::nullopt, engine.path));
  // Read now because release takes ownership and the pointer is empty afterwards.
  const int oldest = hosts[0]->pid();
  const std::string oldest_folder = hosts[0]->out_dir();
  // They go back in order, so hosts[0] has been idle longest and is the one the seventh release
  // pushes out.
  for (auto& h : hosts) detail::release(key, std::move(h));
  EXPECT_EQ(detail::idle_count(key), 6u);
  // A process that has ended but has not been reaped still answers a signal check, so this also
  // shows that the pool waited for its child.
  EXPECT_TRUE(process_gone(oldest));
  EXPECT_FALSE(fs::exists(oldest_folder)) << "an empty host folder goes with its host";
}

// Calls the reaper by hand with chosen times, so the 90 second limit is tested without waiting for
// it.
TEST_F(NativeBake, IdleHostsExpireAfterNinetySeconds) {
  ManualClock clock;
  FakeEngine engine(dir, "engine");
  const detail::PoolKey key{engine.path, std::nullopt, 48000, request.chain};
  auto host = detail::acquire(key, request, std::nullopt, engine.path);
  const int pid = host->pid();
  detail::release(key, std::move(host));
  // Released at 1000, the host expires at 1090, and the timer wakes 0.05 s later, so it finds the
  // host past its limit and not right on it.
  EXPECT_DOUBLE_EQ(*detail::reaper_delay(1000.0), 90.05);
  // When the expiry is already past, the delay stays at 0.05 and does not go negative.
  EXPECT_DOUBLE_EQ(*detail::reaper_delay(1100.0), 0.05);
  // At exactly 90 seconds the host is still kept, and 0.05 s later it goes.
  detail::reap_at(1090.0);
  EXPECT_EQ(detail::idle_count(key), 1u);
  detail::reap_at(1090.05);
  EXPECT_EQ(detail::idle_count(key), 0u);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(engine.lines().back(), "quit");
  // With no idle host there is no delay at all, so the timer has nothing to wait for.
  EXPECT_FALSE(detail::reaper_delay(1100.0).has_value());
}

TEST_F(NativeBake, IdleTimerStopsExpiredHostsOnItsOwn) {
  // Shortens the limit from 90 s for this test. TearDown puts the default back.
  detail::set_pool_idle_for_testing(0.2);
  FakeEngine engine(dir, "engine");
  const detail::PoolKey key{engine.path, std::nullopt, 48000, request.chain};
  auto host = detail::acquire(key, request, std::nullopt, engine.path);
  const int pid = host->pid();
  detail::release(key, std::move(host));
  // An upper bound so that a timer that does not fire fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The timer takes the host out of the pool before it stops and reaps it.
  while ((detail::idle_total() > 0 || !process_gone(pid)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(detail::idle_total(), 0u);
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(NativeBake, DeadHostsAreDroppedAndShutdownStopsTheRest) {
  FakeEngine engine(dir, "engine");
  const detail::PoolKey key{engine.path, std::nullopt, 48000, request.chain};
  auto dead = detail::acquire(key, request, std::nullopt, engine.path);
  ::kill(dead->pid(), SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The signal returns before the process has ended. Releasing too early could put a host that
  // still looks alive into the pool, so the test waits until its death is seen.
  while (dead->alive() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Release has to check the host itself, as the caller hands over a dead one just like a live
  // one.
  detail::release(key, std::move(dead));
  EXPECT_EQ(detail::idle_count(key), 0u);

  auto a = detail::acquire(key, request, std::nullopt, engine.path);
  auto b = detail::acquire(key, request, std::nullopt, engine.path);
  const int pids[] = {a->pid(), b->pid()};
  detail::release(key, std::move(a));
  detail::release(key, std::move(b));  // a 90 s timer is pending now
  // Must stop both hosts at once and not wait for the pending timer.
  plugins::shutdown_pool();
  EXPECT_EQ(detail::idle_total(), 0u);
  for (int pid : pids) EXPECT_TRUE(process_gone(pid));
  // Two and not three: the killed engine had no chance to log a quit.
  EXPECT_EQ(count_prefix(engine.lines(), "quit"), 2);
  // A second call finds an empty pool and has to return quietly, as TearDown calls it once more.
  plugins::shutdown_pool();
}

// When loading fails, acquire throws and the caller gets no host to release, so acquire has to
// stop the engine it started. The final quit in the log shows that it did.
TEST_F(NativeBake, AChainThatFailsToLoadLeavesNothingRunning) {
  FakeEngine engine(dir, "engine", "--mode state-error");
  const detail::PoolKey key{engine.path, std::nullopt, 48000, request.chain};
  EXPECT_BAKE_FAILURE(detail::acquire(key, request, std::nullopt, engine.path),
                      "could not restore the state of slot 0: bad request");
  EXPECT_EQ(engine.lines().back(), "quit");
  EXPECT_EQ(detail::idle_total(), 0u);
}

// A folder goes if it is empty, old and has the bake prefix. Each of the three that stay breaks
// one of these conditions.
TEST_F(NativeBake, EmptyBakeFoldersOfAKilledRunAreSwept) {
  const fs::path old_empty = tmp() / "qm-native-bake-old";
  const fs::path old_result = tmp() / "qm-native-bake-kept";
  const fs::path fresh = tmp() / "qm-native-bake-fresh";
  const fs::path other = tmp() / "other-old";
  for (const auto& p : {old_empty, old_result, fresh, other}) fs::create_directories(p);
  write_text(old_result / "take.wav", "result");
  // Done after the result is written, because adding a file to a folder renews the folder's time.
  for (const auto& p : {old_empty, old_result, other}) set_mtime(p, 1000);
  EXPECT_EQ(detail::sweep_abandoned_bake_folders(), 1u);
  EXPECT_FALSE(fs::exists(old_empty));
  for (const auto& p : {old_result, fresh, other}) EXPECT_TRUE(fs::exists(p)) << p;
}

// Result folders go once the cache keeps no render as old as they are, an
// hour has passed and no running process owns them; a folder that holds
// anything but files is not one of ours to judge.
TEST_F(NativeBake, ResultsOlderThanTheCacheKeepsAreSwept) {
  const ProcessStamp me = current_process_stamp();
  // The same process id with another start time stands for an earlier process whose id was used
  // again. A check by id alone would take this folder for one that is still owned.
  const std::string gone = process_stamp_tag(ProcessStamp{me.pid, me.start_ticks + 1});
  const std::string live = process_stamp_tag(me);
  const fs::path cache = detail::cache_dir();
  write_text(cache / "oldest.wav", "render");
  write_text(cache / "newer.wav", "render");
  // The oldest entry draws the line at 5000: a result from 4000 is older than anything the cache
  // keeps, while one from 6000 is not.
  set_mtime(cache / "oldest.wav", 5000);
  set_mtime(cache / "newer.wav", 9000);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The two last members say whether the folder is gone after the first sweep, with the cache
  // filled, and after the second, with the cache removed.
  struct Case {
    std::string name;
    std::int64_t mtime;
    bool nested;
    bool swept_while_cached;
    bool swept_once_cache_empty;
  } cases[] = {
      {"qm-native-bake-" + gone + "-aaaaaa", 4000, false, true, true},
      {"qm-native-bake-bbbbbb", 4000, false, true, true},  // an older build's name: no owner
      {"qm-native-bake-" + live + "-cccccc", 4000, false, false, false},
      {"qm-native-bake-" + gone + "-dddddd", 6000, false, false, true},
      {"qm-native-bake-" + gone + "-eeeeee", 4000, true, false, false},
      {"qm-native-bake-" + gone + "-ffffff", now - 60, false, false, false},
      {"other-" + gone + "-gggggg", 4000, false, false, false},
  };
  for (const Case& c : cases) {
    write_text(tmp() / c.name / "take.wav", "result");
    // Made before the time is set, since a new subfolder would renew it.
    if (c.nested) fs::create_directories(tmp() / c.name / "inner");
    set_mtime(tmp() / c.name, c.mtime);
  }
  // The two swept are aaaaaa and bbbbbb. The dddddd folder is newer than the oldest entry, and
  // ffffff is just a minute old.
  EXPECT_EQ(detail::sweep_expired_bake_results(), 2u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(tmp() / c.name), !c.swept_while_cached) << c.name;
  // A cache that keeps nothing keeps no age: every other result of a gone
  // owner over an hour old goes.
  fs::remove_all(cache);
  // Now dddddd goes as well. Those that stay have a live owner, an inner folder, an age under an
  // hour, or a foreign prefix.
  EXPECT_EQ(detail::sweep_expired_bake_results(), 1u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(tmp() / c.name), !c.swept_once_cache_empty) << c.name;
  // A new result names this process as its owner.
  FakeEngine engine(dir, "engine");
  const std::string out = plugins::bake(request, {.binary = engine.path});
  // The owner's tag in the name is what keeps other processes' sweeps away from a result in use.
  EXPECT_EQ(fs::path(out).parent_path().filename().string().rfind("qm-native-bake-" + live + "-", 0), 0u) << out;
  plugins::shutdown_pool();
}

TEST_F(NativeBake, AKilledStoresTemporaryIsSweptByTheNextStore) {
  FakeEngine engine(dir, "engine");
  const fs::path cache = detail::cache_dir();
  // Looks like what a store leaves when its process dies before the file gets its final name.
  write_text(cache / "0123.wav.999.1.tmp", "half a render");
  // The caller may delete its result at once: the entry is still expected in the cache after the
  // flush.
  fs::remove_all(fs::path(plugins::bake(request, {.binary = engine.path})).parent_path());
  detail::flush_stores();
  const auto left = entries_of(cache);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].extension(), ".wav");
}

// --- the two roads ----------------------------------------------------------

// What the engine's 24-bit file clipped comes back with the bake, and with
// every bake the cache serves after it (noted beside the entry, and gone
// with it); a render that clipped nothing leaves no note.
TEST_F(NativeBake, WhatARenderClippedComesBackFromTheCacheToo) {
  FakeEngine clipping(dir, "clipping", "--mode clipping");
  plugins::BakeClip clip;
  const std::string first = plugins::bake(request, {.binary = clipping.path}, &clip);
  EXPECT_EQ(clip, (plugins::BakeClip{7, 1.5}));
  detail::flush_stores();
  // Cleared so that the figures checked next must come with the cached entry and not from the
  // first call.
  clip = {};
  const std::string second = plugins::bake(request, {.binary = clipping.path}, &clip);
  EXPECT_EQ(count_prefix(clipping.lines(), "render-file"), 1) << "served from the cache";
  EXPECT_EQ(clip, (plugins::BakeClip{7, 1.5}));
  const auto entries = entries_of(detail::cache_dir());
  // The render and its clip note, as two files side by side.
  ASSERT_EQ(entries.size(), 2u);
  std::optional<fs::path> entry;
  for (const fs::path& p : entries)
    if (p.extension() == ".wav") entry = p;
  ASSERT_TRUE(entry);
  EXPECT_TRUE(fs::exists(detail::clip_note_path(entry->string())));
  // The one-off road reports it as well.
  clip = {};
  plugins::bake(request, {.binary = clipping.path, .out_dir = dir.path("mine")}, &clip);
  EXPECT_EQ(clip, (plugins::BakeClip{7, 1.5}));
  // A prune that lets the entry go takes its note.
  detail::prune_cache(0);
  EXPECT_TRUE(entries_of(detail::cache_dir()).empty());

  FakeEngine quiet(dir, "quiet");
  // Starts with old figures to show that a bake without clipping resets what the caller passed in.
  clip = {7, 1.5};
  const std::string third = plugins::bake(request, {.binary = quiet.path}, &clip);
  EXPECT_EQ(clip, plugins::BakeClip{});
  detail::flush_stores();
  for (const fs::path& p : entries_of(detail::cache_dir())) EXPECT_EQ(p.extension(), ".wav") << p;
  for (const std::string& p : {first, second, third}) fs::remove_all(fs::path(p).parent_path());
}

// A hit copies the cached render into a new folder, so the caller owns each result and may change
// or delete it without touching the cache or another result.
TEST_F(NativeBake, ARepeatedBakeIsServedFromTheCache) {
  FakeEngine engine(dir, "engine");
  const std::string first = plugins::bake(request, {.binary = engine.path});
  // Without this the second bake could come before the entry is stored and would render again.
  detail::flush_stores();
  const std::string second = plugins::bake(request, {.binary = engine.path});
  EXPECT_NE(first, second);
  EXPECT_NE(fs::path(first).parent_path(), fs::path(second).parent_path());
  for (const std::string& p : {first, second}) {
    // Just the last extension is replaced: take.final.aif becomes take.final.wav.
    EXPECT_EQ(fs::path(p).filename(), "take.final.wav");
    EXPECT_TRUE(plugins::is_baked_output(p)) << p;
    EXPECT_EQ(entries_of(fs::path(p).parent_path()).size(), 1u);
    // Exactly the owner's rights and none for others, since the folder sits in a shared temporary
    // place.
    EXPECT_EQ(fs::status(fs::path(p).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_EQ(slurp(first), "audio bytes");
  EXPECT_EQ(slurp(second), slurp(first));
  EXPECT_EQ(count_prefix(engine.lines(), "render-file"), 1);

  // A hit makes its entry the newest.
  const auto cached = entries_of(detail::cache_dir());
  ASSERT_EQ(cached.size(), 1u);
  // Set far back so that a refreshed time is plain to see. Pruning takes the oldest first, so this
  // refresh is what keeps entries in use alive.
  set_mtime(cached[0], 1000);
  const std::string third = plugins::bake(request, {.binary = engine.path});
  EXPECT_GT(mtime_of(cached[0]), 1000);
  EXPECT_EQ(count_prefix(engine.lines(), "render-file"), 1);
  // Three result folders and the pooled host's, which holds nothing between bakes.
  EXPECT_EQ(detail::idle_total(), 1u);
  for (const std::string& p : {first, second, third}) fs::remove_all(fs::path(p).parent_path());
  const auto left = entries_of(tmp());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(fs::is_empty(left[0]));
  // Takes away the pooled host and, with it, the last empty folder.
  plugins::shutdown_pool();
  EXPECT_TRUE(entries_of(tmp()).empty());
}

TEST_F(NativeBake, ConcurrentBakesOfOneChainEachGetTheirOwnEngine) {
  // The 300 ms render keeps both bakes under way together. A faster engine could be back in the
  // pool in time for the other bake, and the counts below would not hold.
  FakeEngine engine(dir, "engine", "--render-ms 300");
  std::string results[2];
  std::thread other([&] { results[0] = plugins::bake(request, {.binary = engine.path}); });
  results[1] = plugins::bake(request, {.binary = engine.path});
  // The other result may be read after the join and not before, as that thread writes it.
  other.join();
  detail::flush_stores();
  EXPECT_NE(results[0], results[1]);
  for (const std::string& r : results) EXPECT_EQ(slurp(r), "audio bytes");
  // The probe and two engines; both went back to the pool, and the cache
  // holds one complete entry whichever store came last.
  EXPECT_EQ(count_prefix(engine.lines(), "start --service"), 3);
  EXPECT_EQ(detail::idle_total(), 2u);
  const auto cached = entries_of(detail::cache_dir());
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(slurp(cached[0]), "audio bytes");
  for (const std::string& r : results) fs::remove_all(fs::path(r).parent_path());
}

// Identical bakes of such a source both reach the engine, and no entry is left for audio that goes
// away with its session.
TEST_F(NativeBake, SessionLivedSourcesAreNeverCached) {
  FakeEngine engine(dir, "engine");
  const fs::path store = fs::path(runtime::materialized_audio_root()) / "PPF" / "pack";
  write_text(store / "a.wav", "pack audio");
  request.source_path = (store / "a.wav").string();
  for (int i = 0; i < 2; ++i) {
    fs::remove_all(fs::path(plugins::bake(request, {.binary = engine.path})).parent_path());
    detail::flush_stores();
  }
  EXPECT_EQ(count_prefix(engine.lines(), "render-file"), 2);
  EXPECT_TRUE(entries_of(detail::cache_dir()).empty());
}

TEST_F(NativeBake, InputGainRendersAPreparedCopyThatIsThenRemoved) {
  // A real WAV is needed here because applying gain means reading the samples, unlike the plain
  // bytes used elsewhere.
  write_wav(dir.path("src/gain.wav"), 48000, {0.25f, -0.25f, 0.5f});
  request.source_path = dir.path("src/gain.wav");
  // The failing mode is there to show that the prepared copy is removed when the render throws,
  // too.
  for (const char* mode : {"normal", "render-error"}) {
    FakeEngine engine(dir, std::string("engine-") + mode, std::string("--mode ") + mode);
    // The middle value, 1e-6 dB, still counts as no gain, so the engine gets the source itself. At
    // 3 dB it gets a copy.
    for (double gain : {0.0, 1e-6, 3.0}) {
      request.input_gain_db = gain;
      // Stays empty when the bake throws, and the clean-up at the end of the loop tests for that.
      std::string out;
      try {
        out = plugins::bake(request, {.binary = engine.path});
      } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(mode), "render-error");
        EXPECT_EQ(std::string(e.what()), "render failed: disk full");
      }
      const auto lines = engine.lines();
      // Searched from the end because the log grows over the three gains and the last render is
      // the one that counts.
      const auto render = std::find_if(lines.rbegin(), lines.rend(),
                                       [](const std::string& l) { return l.rfind("render-file", 0) == 0; });
      ASSERT_NE(render, lines.rend());
      // The command and its argument are separated by a tab, so a source path with spaces comes
      // out whole.
      const std::string source = render->substr(render->find('\t') + 1);
      if (gain > 1e-6) {
        // The process id in the name keeps copies made by two processes apart.
        EXPECT_EQ(fs::path(source).filename(), "gain.source." + std::to_string(::getpid()) + ".wav");
        EXPECT_FALSE(fs::exists(source)) << "the prepared copy outlives the bake";
      } else {
        EXPECT_EQ(source, request.source_path);
      }
      if (!out.empty()) fs::remove_all(fs::path(out).parent_path());
    }
  }
}

TEST_F(NativeBake, AFailedRenderStopsItsHost) {
  FakeEngine engine(dir, "engine", "--mode render-error");
  // Two rounds are needed: if a failed host were pooled, the second bake would reuse it and the
  // log would show two starts instead of three.
  for (int i = 0; i < 2; ++i)
    EXPECT_BAKE_FAILURE(plugins::bake(request, {.binary = engine.path}), "render failed: disk full");
  // The probe, then one engine per bake: the failed one never went back.
  EXPECT_EQ(count_prefix(engine.lines(), "start --service"), 3);
  EXPECT_EQ(detail::idle_total(), 0u);
  EXPECT_TRUE(entries_of(detail::cache_dir()).empty());
}

TEST_F(NativeBake, ARenderAtAnotherRateIsFiledUnderThatRate) {
  // The probe reports 48000; the engine started for the 44.1 kHz source reports its own 44100.
  const std::string script = dir.path("engine");
  // A start without a rate, which is the probe, leaves 48000. With --rate as the second argument,
  // the third one is reported back, so the engine contradicts the probe.
  write_text(script, "#!/bin/sh\nrate=48000\n[ \"$2\" = --rate ] && rate=$3\nexec '" +
                         std::string(QM_FAKE_BAKE_ENGINE) + "' --ready-rate $rate \"$@\"\n");
  ::chmod(script.c_str(), 0755);
  write_wav(dir.path("src/cd.wav"), 44100, {0.1f, 0.2f});
  request.source_path = dir.path("src/cd.wav");
  fs::remove_all(fs::path(plugins::bake(request, {.binary = script})).parent_path());
  detail::flush_stores();
  // Filed by the rate the engine reported, not by the one the probe led the bake to expect.
  EXPECT_TRUE(fs::is_regular_file(detail::cache_path(request, 44100, 44100, script)));
  EXPECT_FALSE(fs::exists(detail::cache_path(request, 44100, 48000, script)));
}

TEST_F(NativeBake, AFailedStoreStillAnswersTheResult) {
  FakeEngine engine(dir, "engine");
  // A plain file in this place makes it impossible to create the cache folder, so the store has to
  // fail.
  write_text(fs::path(runtime::materialized_audio_root()) / "fx-bake-cache", "a file where the folder goes");
  // The cache is a convenience: its failure must not cost the caller a finished render.
  const std::string out = plugins::bake(request, {.binary = engine.path});
  EXPECT_EQ(slurp(out), "audio bytes");
  detail::flush_stores();
  // A failed store has to clean up after itself, so no partly written file may remain anywhere
  // under the root.
  for (const auto& p : fs::recursive_directory_iterator(runtime::materialized_audio_root()))
    EXPECT_NE(p.path().extension(), ".tmp") << p.path();
  fs::remove_all(fs::path(out).parent_path());
}

// The result name comes from the stem alone, so the separate folders are what keeps the two
// results from overwriting each other.
TEST_F(NativeBake, SameStemsInOtherFoldersGetTheSameName) {
  FakeEngine engine(dir, "engine");
  write_text(dir.root / "other" / "take.final.aif", "other audio");
  BakeRequest other = request;
  other.source_path = dir.path("other/take.final.aif");
  const std::string a = plugins::bake(request, {.binary = engine.path});
  const std::string b = plugins::bake(other, {.binary = engine.path});
  EXPECT_EQ(fs::path(a).filename(), fs::path(b).filename());
  EXPECT_NE(fs::path(a).parent_path(), fs::path(b).parent_path());
  // The key holds the whole source path, so the second bake is not answered with the first one's
  // audio.
  EXPECT_EQ(slurp(b), "other audio");
  fs::remove_all(fs::path(a).parent_path());
  fs::remove_all(fs::path(b).parent_path());
}

// With an output folder given, the bake starts an engine for itself, quits it afterwards, and uses
// neither the pool nor the cache.
TEST_F(NativeBake, AnOutputFolderTakesTheOneOffRoad) {
  FakeEngine engine(dir, "engine");
  // Neither mine nor deeper exists yet, so the bake has to create the whole path.
  const std::string out = plugins::bake(request, {.binary = engine.path, .out_dir = dir.path("mine/deeper")});
  EXPECT_EQ(out, dir.path("mine/deeper/take.final.3.wav"));  // load 1, state 2, render 3
  EXPECT_EQ(engine.lines().back(), "quit");
  EXPECT_EQ(engine.lines().at(0), "start --service");
  EXPECT_EQ(detail::idle_total(), 0u);
  EXPECT_FALSE(fs::exists(detail::cache_dir()));

  // An empty folder name: the host's own new bake folder.
  const std::string own = plugins::bake(request, {.binary = engine.path, .out_dir = std::string()});
  // An empty name is not the same as no name: the bake still takes this road, as the numbered file
  // name shows, but the folder is one that is_baked_output recognizes.
  EXPECT_TRUE(plugins::is_baked_output(own));
  EXPECT_EQ(fs::path(own).filename(), "take.final.3.wav");
  fs::remove_all(fs::path(own).parent_path());
  // A failure stops the engine and leaves the folder.
  FakeEngine failing(dir, "failing", "--mode render-error");
  // The caller named this folder, so it stays after a failure, while the engine is still told to
  // quit.
  EXPECT_BAKE_FAILURE(plugins::bake(request, {.binary = failing.path, .out_dir = dir.path("mine/failed")}),
                      "render failed: disk full");
  EXPECT_EQ(failing.lines().back(), "quit");
  EXPECT_TRUE(fs::is_directory(dir.path("mine/failed")));
}

}  // namespace
}  // namespace qm::test
