// A stand-in for the engine program's one-shot modes, for what real bundles
// cannot show on demand. It follows the script "engine-script" inside the
// bundle it is given, one step per line:
//   out <text>     prints <text> and a newline ("\t" in <text> is a tab)
//   raw <text>     prints <text> without a newline
//   sleep <s>      sleeps
//   signal <n>     ends by that signal
//   exit <n>       ends with that status
// Without a script it prints nothing and ends with status 1.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 't') {
      out += '\t';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream script(std::string(argv[2]) + "/engine-script");
  if (!script) return 1;
  std::string line;
  while (std::getline(script, line)) {
    const std::size_t blank = line.find(' ');
    const std::string step = line.substr(0, blank);
    const std::string arg = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (step == "out") {
      std::printf("%s\n", unescape(arg).c_str());
    } else if (step == "raw") {
      std::printf("%s", unescape(arg).c_str());
    } else if (step == "sleep") {
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(arg.c_str())));
    } else if (step == "signal") {
      std::fflush(stdout);
      ::raise(std::atoi(arg.c_str()));
    } else if (step == "exit") {
      std::fflush(stdout);
      return std::atoi(arg.c_str());
    }
  }
  std::fflush(stdout);
  return 0;
}
