// A stand-in for the Audio Unit tool and the engine service, for what the real
// programs cannot show on demand. The behaviour comes from QM_FAKE_PEER_MODE;
// with QM_FAKE_PEER_LOG set, every input line is appended to that file.
//   silent          reads and never answers
//   exit-mid-reply  writes half a reply to the first line, then exits
//   noise           the tool's protocol, each reply after a line of plain text
//   late-stream     the tool's protocol; streamRender answered after 1.5 s
//   edit-failure    an edit run that reports "ok" false (in the compact form) and exits 0
//   engine          the engine service: ready, load-plugin, render-file (the
//                   input copied to the output), get-/set-state, open-editor
//   engine-no-detail  as engine, but load-plugin answers plugin-error without detail
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

std::string mode() {
  const char* m = std::getenv("QM_FAKE_PEER_MODE");
  return m ? m : "";
}

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void log_line(const std::string& line) {
  if (const char* path = std::getenv("QM_FAKE_PEER_LOG")) std::ofstream(path, std::ios::app) << line << "\n";
}

std::string request_id(const std::string& line) {
  std::size_t a = line.find(' ');
  std::size_t b = line.find(' ', a + 1);
  return line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

int run_tool(const std::string& m) {
  std::string line;
  bool first = true;
  while (std::getline(std::cin, line)) {
    log_line(line);
    if (m == "silent") continue;
    if (m == "edit-failure") {
      say("{\"ok\":false,\"error\":\"no view\"}\n");
      return 0;
    }
    if (m == "exit-mid-reply") {
      say("{\n  \"ok\" : true,\n");
      return 0;
    }
    if (m == "noise") say("a plug-in said hello\n");
    if (first) {
      first = false;
      say("{\n  \"ok\" : true,\n  \"ready\" : true,\n  \"plugin\" : {\n    \"name\" : \"Fake\"\n  }\n}\n");
      continue;
    }
    if (line.find("\"quit\"") != std::string::npos) return 0;
    if (line.find("\"streamRender\"") != std::string::npos) {
      if (m == "late-stream") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      say("{\"ok\":true,\"pcm\":\"AAAAAAAAAAA=\",\"frames\":1,\"channels\":2,\"id\":\"\"}\n");
      continue;
    }
    say("{\n  \"ok\" : true,\n  \"channels\" : 2,\n  \"id\" : \"\"\n}\n");
  }
  return 0;
}

int run_engine(const std::string& m) {
  say("{\"type\":\"ready\",\"sampleRate\":48000}\n");
  std::string line;
  while (std::getline(std::cin, line)) {
    log_line(line);
    say("diagnostic text that is not JSON\n");
    if (line == "quit") return 0;
    if (line.rfind("load-plugin ", 0) == 0) {
      const std::string id = request_id(line);
      if (m == "engine-no-detail") say("{\"type\":\"plugin-error\",\"requestId\":" + id + ",\"slot\":0}\n");
      else
        say("{\"type\":\"plugin-ready\",\"requestId\":" + id +
            ",\"slot\":0,\"latencyFrames\":0,\"instanceId\":\"1\"}\n");
    } else if (line.rfind("render-file ", 0) == 0) {
      const std::string id = request_id(line);
      // A stray reply to some other request comes first.
      say("{\"type\":\"render-done\",\"requestId\":999,\"frames\":0,\"sampleRate\":48000}\n");
      std::size_t tab = line.find('\t');
      std::size_t start = line.find(' ', line.find(' ', 12) + 1) + 1;
      std::string out = line.substr(start, tab - start);
      if (out.rfind("hold ", 0) == 0) out = out.substr(5);
      const std::string in = line.substr(tab + 1);
      std::error_code ec;
      std::filesystem::copy_file(in, out, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) say("{\"type\":\"render-error\",\"requestId\":" + id + ",\"detail\":\"Cannot open audio file.\"}\n");
      else say("{\"type\":\"render-done\",\"requestId\":" + id + ",\"frames\":1,\"sampleRate\":48000}\n");
    } else if (line.rfind("set-state ", 0) == 0) {
      const std::string id = request_id(line);
      if (line.find(" UkVGVVNF") != std::string::npos)  // "REFUSE"
        say("{\"type\":\"state-error\",\"requestId\":" + id + ",\"slot\":0,\"detail\":\"state refused\"}\n");
      else say("{\"type\":\"state-set\",\"requestId\":" + id + ",\"slot\":0}\n");
    } else if (line.rfind("get-state ", 0) == 0) {
      say("{\"type\":\"state\",\"requestId\":" + request_id(line) +
          ",\"slot\":0,\"bytes\":6,\"state\":\"UU1WMXh5\"}\n");
    } else if (line == "open-editor") {
      say("{\"type\":\"editor-error\",\"slot\":0,\"detail\":\"Plug-in editor windows are not available on this platform.\"}\n");
    } else {
      say("{\"type\":\"error\",\"code\":\"unsupported-command\"}\n");
    }
  }
  return 0;
}

}  // namespace

int main() {
  const std::string m = mode();
  if (m.rfind("engine", 0) == 0) return run_engine(m);
  return run_tool(m);
}
