// A stand-in for `quillmere-realtime-fx --service` as the FX bake drives it,
// for the failures the real engine does not show on demand. Options before
// the engine's own arguments choose the behaviour:
//   --log <file>       appends "start <arguments>" and every input line
//   --ready-rate <v>   the ready line's sampleRate, written as given (48000)
//   --render-ms <n>    each render-file takes that long
//   --mode <m>         normal        ready, load-slot, set-state, bypass-slot,
//                                    set-tempo, render-file (input copied)
//                      noisy         diagnostics and blank lines before ready
//                      no-ready      writes a diagnostic and exits without ready
//                      other-id      each reply first comes with another requestId
//                      no-detail     load-slot answers plugin-error without detail
//                      non-utf8      load-slot answers plugin-error with Latin-1 bytes
//                      exit-on-load  exits without a reply to load-slot
//                      ignore-quit   "quit" changes nothing
//                      render-error  render-file answers render-error "disk full"
//                      render-nofile render-file answers render-done, writes nothing
//                      state-error   set-state answers state-error "bad request"
//                      clipping      render-done says 7 samples clipped, peak 1.5
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_log;
int g_render_ms = 0;

void log_line(const std::string& line) {
  if (!g_log.empty()) std::ofstream(g_log, std::ios::app) << line << "\n";
}

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The second word of a command: its request id.
std::string word(const std::string& line, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = line.find(' ', start) + 1;
  return line.substr(start, line.find(' ', start) - start);
}

void reply(const std::string& mode, const std::string& type, const std::string& id, const std::string& rest = "") {
  if (mode == "other-id") say("{\"type\":\"" + type + "\",\"requestId\":" + id + "0" + rest + "}");
  say("{\"type\":\"" + type + "\",\"requestId\":" + id + rest + "}");
}

void render(const std::string& mode, const std::string& line) {
  const std::string id = word(line, 1);
  const std::size_t tab = line.find('\t');
  const std::size_t start = line.find(' ', line.find(' ', line.find(' ') + 1) + 1) + 1;
  const std::string out = line.substr(start, tab - start);
  const std::string in = line.substr(tab + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(g_render_ms));
  if (mode == "render-error") return reply(mode, "render-error", id, ",\"detail\":\"disk full\"");
  if (mode != "render-nofile") {
    std::error_code ec;
    std::filesystem::copy_file(in, out, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return reply(mode, "render-error", id, ",\"detail\":\"Cannot open audio file.\"");
  }
  const std::string clip = mode == "clipping" ? ",\"clippedSamples\":7,\"peak\":1.5"
                                              : ",\"clippedSamples\":0,\"peak\":0.5";
  reply(mode, "render-done", id, ",\"frames\":1,\"sampleRate\":48000" + clip);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "normal";
  std::string ready_rate = "48000";
  std::string engine_args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mode" && i + 1 < argc) mode = argv[++i];
    else if (a == "--log" && i + 1 < argc) g_log = argv[++i];
    else if (a == "--ready-rate" && i + 1 < argc) ready_rate = argv[++i];
    else if (a == "--render-ms" && i + 1 < argc) g_render_ms = std::atoi(argv[++i]);
    else engine_args += (engine_args.empty() ? "" : " ") + a;
  }
  log_line("start " + engine_args);
  if (mode == "noisy") {
    say("");
    say("[vst3-load] scanning");
    say("{\"type\":\"status\"}");
    say("");
  }
  if (mode == "no-ready") {
    say("[vst3-load] no output device");
    return 1;
  }
  say("{\"type\":\"ready\",\"sampleRate\":" + ready_rate + ",\"slots\":[]}");
  std::string line;
  while (std::getline(std::cin, line)) {
    log_line(line);
    if (line == "quit") {
      if (mode == "ignore-quit") continue;
      return 0;
    }
    if (line.rfind("load-slot ", 0) == 0) {
      const std::string id = word(line, 1);
      if (mode == "exit-on-load") return 3;
      if (mode == "no-detail") reply(mode, "plugin-error", id, ",\"slot\":" + word(line, 2));
      else if (mode == "non-utf8") reply(mode, "plugin-error", id, ",\"detail\":\"Ung\xfcltig \xa7 state\"");
      else reply(mode, "plugin-ready", id, ",\"slot\":" + word(line, 2) + ",\"latencyFrames\":0");
    } else if (line.rfind("set-state ", 0) == 0) {
      if (mode == "state-error") reply(mode, "state-error", word(line, 1), ",\"detail\":\"bad request\"");
      else reply(mode, "state-set", word(line, 1), ",\"slot\":" + word(line, 2));
    } else if (line.rfind("bypass-slot ", 0) == 0) {
      say("{\"type\":\"slot-bypass\",\"slot\":" + word(line, 1) + ",\"bypass\":true}");
    } else if (line.rfind("set-tempo ", 0) == 0) {
      say("{\"type\":\"tempo\"}");
    } else if (line.rfind("render-file ", 0) == 0) {
      render(mode, line);
    } else {
      say("{\"type\":\"error\",\"code\":\"unsupported-command\"}");
    }
  }
  if (mode == "ignore-quit") std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
