// libcrypto's own per-thread state is never left to a leak check: a thread
// that hashed and ends only after the program's exit began (a pool joined at
// exit) frees it as any other thread does. The case runs in a fresh start of
// this program, where nothing used the library before it, so the exit-time
// order is the one a program of ours has.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/hash.hpp"
#include "spawn_self.hpp"

namespace {

constexpr const char* CHILD = "QM_TEST_CRYPTO_THREAD_CHILD";

std::atomic<bool> g_release{false};
std::thread* g_worker = nullptr;

// Registered before the program's first hash, so it runs after every exit
// handler the library may register then: the worker ends last of all.
void release_worker_last() {
  g_release = true;
  g_worker->join();
}

// The child: hashes on the main thread and on a worker that is still
// running when exit() starts, then exits. The worker's error queue is the
// state the library keeps for it (any call that looks at the queue, as a
// failed one does, makes it).
[[maybe_unused]] const bool g_child = [] {
  if (std::getenv(CHILD) == nullptr) return false;
  std::atexit(release_worker_last);
  (void)qm::sha256_hex("main");
  std::atomic<bool> hashed{false};
  g_worker = new std::thread([&hashed] {
    (void)qm::sha256_hex("worker");
    ERR_clear_error();
    hashed = true;
    while (!g_release) ::usleep(1000);
  });
  while (!hashed) ::usleep(1000);
  std::exit(0);
}();

TEST(CryptoThreadState, AThreadThatEndsDuringExitLeavesNoLeakReport) {
  const int status = qm::test::run_test_again("CryptoThreadState.*", {{CHILD, "1"}});
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : -1);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a leak check failed the exit";
}

}  // namespace
