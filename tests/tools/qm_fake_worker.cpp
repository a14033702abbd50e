// A stand-in for a one-shot worker, driven by its arguments in order:
//   --stdin-to PATH   read the whole standard input first and keep it in PATH
//   --line-to PATH    read one line of standard input and append it to PATH
//                     (nothing is appended when the input ends first)
//   --out TEXT        write TEXT and a line end to standard output
//   --out-raw TEXT    write TEXT with no line end
//   --err TEXT        write TEXT and a line end to standard error
//   --sleep-ms N      sleep N milliseconds
//   --hang            wait for ever; a SIGTERM is recorded (see --term-file)
//                     and ignored, so only SIGKILL ends the process
// Whatever it does, it ends with a SIGKILL when its parent goes: a test run
// killed mid-way leaves no stand-in behind, hung or not.
//   --term-file PATH  where a SIGTERM is recorded ("TERM" is appended)
//   --exit N          exit with status N at once (default 0 at the end)
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

namespace {

char g_term_file[4096] = {0};

void on_term(int) {
  if (g_term_file[0] == '\0') return;
  int fd = ::open(g_term_file, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    (void)!::write(fd, "TERM", 4);
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Stronger than the SIGTERM a worker is started with, which --hang
  // ignores; a parent already gone before this shows as a new parent.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--stdin-to") {
      std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
      std::ofstream(value, std::ios::binary) << input;
      ++i;
    } else if (arg == "--line-to") {
      std::string line;
      if (std::getline(std::cin, line)) std::ofstream(value, std::ios::binary | std::ios::app) << line << '\n';
      ++i;
    } else if (arg == "--out") {
      std::fputs(value, stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      ++i;
    } else if (arg == "--out-raw") {
      std::fputs(value, stdout);
      std::fflush(stdout);
      ++i;
    } else if (arg == "--err") {
      std::fputs(value, stderr);
      std::fputc('\n', stderr);
      std::fflush(stderr);
      ++i;
    } else if (arg == "--sleep-ms") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(value)));
      ++i;
    } else if (arg == "--term-file") {
      std::strncpy(g_term_file, value, sizeof g_term_file - 1);
      ++i;
    } else if (arg == "--hang") {
      struct sigaction sa {};
      sa.sa_handler = on_term;
      ::sigaction(SIGTERM, &sa, nullptr);
      for (;;) ::pause();
    } else if (arg == "--exit") {
      std::fflush(nullptr);
      return std::atoi(value);
    } else {
      std::fprintf(stderr, "qm-fake-worker: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  return 0;
}
