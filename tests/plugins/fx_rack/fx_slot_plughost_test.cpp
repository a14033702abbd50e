// One FX insert on the real hosting layer with the test bundles, and the
// main-thread queue as the backend's own loop pumps it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "app/backend_server.hpp"
#include "plugins/fx_rack/fx_slot.hpp"
#include "qm_test_plugins.hpp"

namespace qm::plugins {
namespace {

// Drives one effect slot on the real hosting layer: loading through the main-thread queue,
// rendering, parameters and saved state, and at the end the backend loop that drains the queue. A
// queued task waits until the main thread pumps, so a test that loads from a second thread has to
// pump meanwhile or let the load time out. The other slot tests call the slot directly. The
// backend loop runs in a forked child, which keeps its shutdown out of the test run.
constexpr int RATE = 48000;
// 48000 / 10 = 4800 frames, or 100 ms at RATE.
constexpr std::size_t DELAY = RATE / 10;  // the test effect's echo

// Both channels get the same samples, so a check on one channel speaks for the input of both.
AudioBuffer<float> sine(std::size_t frames, double freq = 440.0, float amp = 0.5f) {
  AudioBuffer<float> b(2, frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const float v = amp * static_cast<float>(std::sin(2.0 * M_PI * freq * static_cast<double>(f) / RATE));
    b.at(0, f) = v;
    b.at(1, f) = v;
  }
  return b;
}

// Loads on a request thread while this (the process's main) thread pumps.
void load_from_request_thread(FXSlot& slot, const std::string& path) {
  // An exception that leaves a std::thread's function ends the process, so it is stored here and
  // rethrown on the caller's thread, where a test can catch it.
  std::exception_ptr failure;
  std::atomic<bool> finished{false};
  std::thread request([&] {
    try {
      slot.load(path);
    } catch (...) {
      failure = std::current_exception();
    }
    // Set on both paths and only after a failure is stored; without it the pump loop would never
    // end.
    finished = true;
  });
  while (!finished) {
    // The wait is bounded so that the flag is looked at again even when no further task arrives.
    wait_for_fx_main_thread_work(0.05);
    pump_fx_main_thread_tasks();
  }
  // Joined before the rethrow, because destroying a thread that is still joinable ends the
  // process.
  request.join();
  if (failure) std::rethrow_exception(failure);
}

TEST(FxSlotPlughost, LoadsAcrossThreadsAndRefusesAnInstrumentKeepingTheEffect) {
  // The helper pumps on the calling thread, so this must be the process's main thread for the
  // loads to run there.
  ASSERT_TRUE(on_process_main_thread());
  FXSlot slot(0);
  load_from_request_thread(slot, QM_TEST_FX_BUNDLE);
  EXPECT_TRUE(slot.to_dict()["loaded"]);
  EXPECT_EQ(slot.plugin_path, QM_TEST_FX_BUNDLE);
  // A copy, so that the last check compares against the name from before the refused load.
  const std::string name = *slot.plugin_name;
  try {
    load_from_request_thread(slot, QM_TEST_SYNTH_BUNDLE);
    FAIL();
  } catch (const qm::ValueError& e) {
    // rfind with position 0 can match only at the start, which makes this a prefix check; the rest
    // of the message stays open.
    EXPECT_EQ(std::string(e.what()).rfind("'qm-test-synth.vst3' is a VST instrument", 0), 0u) << e.what();
  }
  EXPECT_EQ(slot.plugin_path, QM_TEST_FX_BUNDLE);
  EXPECT_EQ(slot.plugin_name, name);
}

// This thread sits in join while the worker waits, so nobody pumps and the 0.5 limit runs out. The
// timeout does not drop the task: the next pump finds that one load and runs it, which fills the
// slot.
TEST(FxSlotPlughost, ALoadWithoutAPumpTimesOutAndRunsAtTheNextPump) {
  FXSlot slot(0);
  std::string failure;
  std::thread request([&] {
    try {
      // The task refers to `slot`, which has to stay alive until the task really runs, past the
      // timeout.
      run_fx_on_main_thread([&] { slot.load(QM_TEST_FX_BUNDLE); }, 0.5);
    } catch (const qm::RuntimeError& e) {
      failure = e.what();
    }
  });
  request.join();
  EXPECT_EQ(failure, "FX plugin load timed out waiting for main thread.");
  EXPECT_FALSE(slot.plugin);
  EXPECT_EQ(pump_fx_main_thread_tasks(), 1);
  EXPECT_TRUE(slot.plugin);
}

TEST(FxSlotPlughost, ProcessGivesHalfDryPlusHalfEchoAndStreamsJoinUp) {
  FXSlot slot(0);
  slot.load(QM_TEST_FX_BUNDLE);
  // 9600 frames: the first 4800 hold no echo yet, the rest do. The render ends before frame 9600,
  // where an echo of the echo could first appear.
  const AudioBuffer<float> in = sine(2 * DELAY);
  const AudioBuffer<float> out = slot.process(in, RATE);
  ASSERT_EQ(out.frames(), in.frames());
  // Two frames before the first echo (10 and 4799) and two after it. Frame 4807 expects half of
  // input frame 4807 plus half of input frame 7.
  for (std::size_t f : {std::size_t{10}, DELAY - 1, DELAY + 7, 2 * DELAY - 1}) {
    const float echo = f >= DELAY ? in.at(0, f - DELAY) : 0.0f;
    EXPECT_NEAR(out.at(0, f), 0.5f * in.at(0, f) + 0.5f * echo, 1e-5f) << f;
    EXPECT_NEAR(out.at(1, f), out.at(0, f), 1e-6f);
  }
  // A second one-shot render starts from a cleared echo.
  const AudioBuffer<float> again = slot.process(in, RATE);
  // An echo left over from the first render would add about half of input frame 4810 here and
  // roughly double the value.
  EXPECT_NEAR(again.at(0, 10), out.at(0, 10), 1e-6f);

  // Blocks of a stream continue one another exactly like one render without reset.
  FXSlot whole(1), blocks(2);
  whole.load(QM_TEST_FX_BUNDLE);
  blocks.load(QM_TEST_FX_BUNDLE);
  // 10240 frames in 20 blocks. The echo starts at frame 4800, inside the tenth block (4608 to
  // 5119), so from there on a block needs audio that earlier blocks left in the plug-in.
  const AudioBuffer<float> long_in = sine(512 * 20, 220.0);
  const AudioBuffer<float> reference = whole.render_continuous(long_in, RATE);
  for (std::size_t start = 0; start < long_in.frames(); start += 512) {
    // Built anew each round, since the render call below takes the block by move.
    AudioBuffer<float> block(2, 512);
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t f = 0; f < 512; ++f) block.at(c, f) = long_in.at(c, start + f);
    const AudioBuffer<float> got = blocks.render_continuous(std::move(block), RATE);
    // Starts at the block's first frame, where a break between blocks would show, and checks 14
    // frames of each block.
    for (std::size_t f = 0; f < 512; f += 37) ASSERT_NEAR(got.at(0, f), reference.at(0, start + f), 1e-6f) << start + f;
  }
}

TEST(FxSlotPlughost, StateRestoresAFreshSlotAndSnapshotsApply) {
  FXSlot a(0);
  a.load(QM_TEST_FX_BUNDLE);
  // The result counts entries that were refused, so 0 means that both values were taken.
  EXPECT_EQ(a.apply_parameter_snapshot(Json::parse(R"({"gain": 2.0, "mix": 0.0})")), 0);
  const AudioBuffer<float> in = sine(4096);
  AudioBuffer<float> doubled = a.process(in, RATE);
  // With mix at 0 the output is the input times gain. Input frame 100 is 0.5 * sin(2 pi * 11/12) =
  // -0.25, so -0.5 is expected.
  EXPECT_NEAR(doubled.at(0, 100), 2.0f * in.at(0, 100), 1e-4f);
  EXPECT_NEAR(doubled.at(0, 3000), 2.0f * in.at(0, 3000), 1e-4f);
  const Json snap = *a.parameter_snapshot();
  EXPECT_NEAR(snap["gain"].get<double>(), 2.0, 1e-6);
  EXPECT_NEAR(snap["mix"].get<double>(), 0.0, 1e-6);

  const std::optional<std::string> state = a.get_state_b64();
  ASSERT_TRUE(state.has_value());
  FXSlot b(1);
  b.load(QM_TEST_FX_BUNDLE);
  b.set_state_b64(state);
  const AudioBuffer<float> restored = b.process(in, RATE);
  EXPECT_NEAR(restored.at(0, 3000), doubled.at(0, 3000), 1e-5f);
}

TEST(FxSlotPlughost, DescribesTheThreeFloatParameters) {
  FXSlot slot(0);
  slot.load(QM_TEST_FX_BUNDLE);
  const Json list = slot.describe_parameters();
  ASSERT_EQ(list.size(), 3u);
  const char* names[] = {"gain", "mix", "feedback"};
  const double maxima[] = {2.0, 1.0, 0.95};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i]["name"], names[i]);
    // A label shows underscores as spaces; these names have none, so label and name agree.
    EXPECT_EQ(list[i]["label"], names[i]);
    EXPECT_EQ(list[i]["type"], "float");
    // No verification has run on this slot, so each verdict is still the starting one.
    EXPECT_EQ(list[i]["dsp"], "unverified");
    EXPECT_NEAR(list[i]["min"].get<double>(), 0.0, 1e-9);
    EXPECT_NEAR(list[i]["max"].get<double>(), maxima[i], 1e-6);
    EXPECT_TRUE(list[i]["value"].is_number_float());
  }
  EXPECT_NEAR(list[0]["value"].get<double>(), 1.0, 1e-6);
}

TEST(FxSlotPlughost, EveryParameterOfTheTestEffectIsVerifiedAndItIsNotSilent) {
  FXSlot slot(0);
  slot.load(QM_TEST_FX_BUNDLE);
  // Taken before the verification, which must leave each value as it found it.
  const Json before = *slot.parameter_snapshot();
  ::testing::internal::CaptureStdout();
  const Json result = slot.verify_parameters();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(result, Json::parse(R"({"gain": "verified", "mix": "verified", "feedback": "verified"})"));
  for (const auto& entry : slot.describe_parameters()) EXPECT_EQ(entry["dsp"], "verified") << entry["name"];
  const Json after = *slot.parameter_snapshot();
  for (const auto& [name, value] : before.items()) EXPECT_NEAR(after[name].get<double>(), value.get<double>(), 1e-6);
  // The answer follows the current settings: the same instance sounds at its defaults and is
  // silent once gain is 0.
  EXPECT_FALSE(slot.renders_silence());
  EXPECT_EQ(slot.set_parameter("gain", 0.0)["value"], 0.0);
  EXPECT_TRUE(slot.renders_silence());
  EXPECT_THROW(slot.set_parameter("Gain", 1.0), qm::KeyError);  // names are the layer's identifiers
}

// A class whose controller calls its handler from every entry point, with
// parameters named in four scripts other than Latin and kept in no state:
// each has a key of its own, a set answers what the plug-in then holds, and
// the value sticks through the renders that make the instance again.
TEST(FxSlotPlughost, NamesInEveryScriptAreKeptKeyedApartAndTheirValuesStick) {
  FXSlot slot(0);
  load_from_request_thread(slot, QM_TEST_CONTRACT_BUNDLE);
  EXPECT_EQ(slot.plugin_name, "QM Contract FX");
  const Json list = slot.describe_parameters();
  std::vector<std::string> names;
  for (const auto& entry : list) names.push_back(entry["name"].get<std::string>());
  const std::vector<std::string> utf8 = {"level",
                                         "\u30cf\u30ed\u30fc",
                                         "\uc548\ub155\ud558\uc138\uc694",
                                         "\u0645\u0631\u062d\u0628\u0627",
                                         "\u0633\u0644\u0627\u0645",
                                         "mode"};
  EXPECT_EQ(names, utf8);

  const AudioBuffer<float> in = sine(RATE / 10);
  for (const std::string& name : utf8) {
    // Puts the parameter's name into failure messages, as the same checks run for each of the
    // names.
    SCOPED_TRACE(name);
    // "mode" is set by one of its texts, the others by number.
    const Json value = name == "mode" ? Json("Is Not Yet") : Json(1.0);
    const Json answer = slot.set_parameter(name, value);
    EXPECT_EQ(answer["value"], value);
    // Rendered twice: the second render starts from a new instance.
    slot.process(in, RATE);
    slot.process(in, RATE);
    for (const auto& entry : slot.describe_parameters()) {
      if (entry["name"] == name) {
        EXPECT_EQ(entry["value"], value);
      }
    }
  }
}

// Port 0 in the zeroed address asks the system to pick a free port; getsockname then reads back
// the one chosen.
int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  // The address holds the port in network byte order; callers need the plain number to write it as
  // text.
  return ntohs(addr.sin_port);
}

// The backend's own start loop pumps the queue: a task queued from a request
// thread runs on the process's main thread.
TEST(FxMainLoop, TheBackendLoopRunsQueuedTasksOnTheMainThread) {
  // The pipe carries one letter from the child: 'f' when the task ran on the main thread in under
  // 0.5 s, 's' when it took longer, 'n' when it ran elsewhere or threw.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int port = free_port();
  // In the child, the thread that called fork is the main thread, so backend_main can run there as
  // it does in the real process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("QM_INTERNAL_TOKEN", "tok", 1);
    ::setenv("QM_BACKEND_PORT", std::to_string(port).c_str(), 1);
    ::unsetenv("QUILLMERE_UPLOAD_LIMIT");
    ::setenv("QUILLMERE_USER_DATA", "/nonexistent-qm-test-data", 1);
    install_fx_main_thread_hooks();
    const int fd = fds[1];
    std::thread([fd] {
      // Gives the loop time to start and settle into its wait, so that the task has to wake it.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Read after the sleep, so the measured time covers only queueing and running the task.
      const auto start = std::chrono::steady_clock::now();
      bool on_main = false;
      try {
        // An exception, a timeout included, leaves on_main false and so reports 'n'.
        on_main = run_fx_on_main_thread([] { return on_process_main_thread(); }, 10.0);
      } catch (...) {
      }
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The wake event cuts the loop's 1 s wait short.
      const char mark = on_main ? (took < 0.5 ? 'f' : 's') : 'n';
      ssize_t w = ::write(fd, &mark, 1);
      (void)w;
      qm::app::request_orderly_shutdown(0);
    }).detach();
    qm::app::backend_main();
    ::_exit(99);
  }
  ::close(fds[1]);
  char c = 0;
  // This process has closed its own write end, so a child that dies without writing gives 0 here
  // instead of blocking the read for good.
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'f');
  ::close(fds[0]);
  int status = 0;
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

}  // namespace
}  // namespace qm::plugins
