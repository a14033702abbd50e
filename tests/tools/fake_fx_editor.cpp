// A stand-in for the FX editor worker, run through FX_EDITOR_WORKER with the
// plug-in path as its argument. The path's last component picks what it
// does, so one program shows every outcome a monitor must tell apart. It
// reads the state line first and reports the state it got back as its
// "closed" state.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

void out(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void segfault() {
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  std::_Exit(99);
}

std::string received_state(const std::string& line) {
  // {"state": "<text>"} or {"state": null}: enough for our own writer's form.
  const auto key = line.find("\"state\": \"");
  if (key == std::string::npos) return "null";
  const auto start = key + 10;
  return "\"" + line.substr(start, line.find('"', start) - start) + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  mode = mode.substr(mode.rfind('/') + 1);
  std::string line;
  std::getline(std::cin, line);
  const std::string state = received_state(line);
  using namespace std::chrono_literals;
  if (mode == "ready_closed") {
    out(R"({"type": "ready", "pid": 4242})");
    std::this_thread::sleep_for(400ms);
    out(R"({"type": "closed", "state": )" + state + "}");
    return 0;
  }
  if (mode == "segv") segfault();
  if (mode == "exit3") return 3;
  if (mode == "error") {
    out(R"({"type": "error", "error": "Plugin load failed: no bundle"})");
    return 1;
  }
  if (mode == "closed_crash") {
    out(R"({"type": "closed", "state": "U1RBVEU="})");
    segfault();
  }
  if (mode == "noise") {
    out("");
    out("not json");
    out("{}");
    out(R"({"type": "mystery"})");
    out(R"({"type": "ready", "pid": 0})");
    out(R"({"type": "ready", "pid": "12"})");
    out(R"({"type": "closed", "state": null})");
    return 0;
  }
  if (mode == "not_object") {
    out("[1, 2]");
    out(R"({"type": "closed", "state": "SQ=="})");
    return 3;
  }
  if (mode == "wait") {
    out(R"({"type": "ready", "pid": 4243})");
    std::this_thread::sleep_for(60s);
    return 0;
  }
  return 2;
}
