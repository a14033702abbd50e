#include "sampling/hardware/hardware_frame.hpp"

#include <atomic>
#include <cerrno>

namespace qm::sampling {

namespace {
std::atomic<JsonLinesWriter*> g_output{nullptr};
}  // namespace

void set_hardware_output(JsonLinesWriter* writer) { g_output.store(writer); }

namespace hardware {

void emit(const Json& obj) {
  JsonLinesWriter* writer = g_output.load();
  JsonLinesWriter& out = writer != nullptr ? *writer : protocol_stdout();
  // The writer holds its own lock for the one write of the whole line.
  if (!out.write(obj)) throw qm::OSError("Could not write to standard output (the reader has gone)", EPIPE);
}

void log(const std::string& message) {
  Json line = Json::object();
  line["type"] = "log";
  line["message"] = message;
  emit(line);
}

void log_stage(const std::string& stage, const std::string& message) {
  Json line = Json::object();
  line["type"] = "log";
  line["stage"] = stage;
  line["message"] = message;
  emit(line);
}

}  // namespace hardware

const std::string& microphone_privacy_hint() {
  static const std::string hint =
      " On macOS, also check System Settings > Privacy & Security > Microphone: Quillmere Pro must be allowed there.";
  return hint;
}

}  // namespace qm::sampling
