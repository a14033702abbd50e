#pragma once
// Helpers of the native sampling session tests: a private application-data
// root per test, folder ages, and render files made with sox or written
// sample by sample.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "sampling/native/native_sampling_session.hpp"

namespace qm::sampling::test {

namespace fs = std::filesystem;

inline void wait_for_sweep() {
  for (int i = 0; i < 1000 && orphan_sweep_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Points QUILLMERE_USER_DATA at a fresh folder for the test; closes every
// session and removes the folder afterwards.
class NativeRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wait_for_sweep();
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("qm-native-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    ::setenv("QUILLMERE_USER_DATA", root_.c_str(), 1);
  }
  void TearDown() override {
    close_all_sessions();
    wait_for_sweep();
    ::unsetenv("QUILLMERE_USER_DATA");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path sessions() const { return root_ / "native-sampling"; }

  fs::path root_;
};

// Sets a path's access and modification times to `age_s` seconds ago.
inline void set_age(const fs::path& path, double age_s, bool follow = true) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const double t = std::chrono::duration<double>(now).count() - age_s;
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(t);
  ts[0].tv_nsec = static_cast<long>((t - static_cast<double>(ts[0].tv_sec)) * 1e9);
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline double age_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count() - static_cast<double>(st.st_mtim.tv_sec);
}

inline std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The id of a process that has exited and been reaped.
inline pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// The id of a process that has exited and waits, a zombie, for its reaper:
// until reap_zombie(). The wait leaves it unreaped.
inline pid_t zombie_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
  return child;
}
inline void reap_zombie(pid_t pid) { ::waitpid(pid, nullptr, 0); }

// `sox -n` synthesis: 32-bit float WAV (or what `type` names) of `seconds`.
inline void sox_render(const fs::path& out, int rate, int channels, double seconds,
                       const std::string& synth = "sine 440", const std::string& type = "") {
  std::string cmd = "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                    " -e floating-point -b 32 " + (type.empty() ? "" : "-t " + type + " ") + "'" + out.string() +
                    "' synth " + std::to_string(seconds) + " " + synth + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A 32-bit float WAV holding exactly `frames` (frame-first).
inline void write_float_wav(const fs::path& out, int rate, int channels, const std::vector<float>& frames) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(out.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  if (!frames.empty()) sf_writef_float(f, frames.data(), static_cast<sf_count_t>(frames.size()) / channels);
  sf_close(f);
}

}  // namespace qm::sampling::test
