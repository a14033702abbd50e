/*
 * Writes protocol records to standard output and turns exceptions into text. Both emitters go
 * through one shared writer, and a failed write cleans the run up and ends the process.
 * watch_parent ends it the same way from a background thread. The failure functions build on
 * failure_kind: the summary line puts the kind before the message, and failure_message takes it
 * off again.
 */
#include "sampling/engine/worker_protocol.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>
#include <typeinfo>

#include "common/errors.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "runtime/parent_watch.hpp"
#include "sampling/engine/run_debris.hpp"

namespace qm::sampling {

namespace {

// One writer for the whole process, made on first use: lines of concurrent callers can be kept
// apart because they all pass through this object.
JsonLinesWriter& stdout_writer() {
  static JsonLinesWriter writer(1);
  return writer;
}

}  // namespace

void watch_parent() {
  // Read before the thread starts, so that later checks compare with the parent as it was at the
  // time of the call.
  pid_t initial = ::getppid();
  std::thread([initial] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (runtime::parent_is_gone(initial)) {
        std::cerr << "[SAMPLING] parent process is gone; stopping" << std::endl;
        clean_up_run();
        // _Exit runs no destructors and no atexit handlers, which is why clean_up_run has to come
        // first.
        std::_Exit(WORKER_EXIT_FAILED);
      }
    }
  }).detach();
}

namespace {

// Nobody reads the protocol any more: rendering on would only fill the
// output folder for no one. The batch ends as failed, its shards and claims
// with it.
[[noreturn]] void stop_for_closed_output() {
  std::cerr << "[SAMPLING] protocol output is closed; stopping the batch" << std::endl;
  clean_up_run();
  std::_Exit(WORKER_EXIT_FAILED);
}

}  // namespace

void emit_line(std::string_view line) {
  if (!stdout_writer().write_raw_line(line)) stop_for_closed_output();
}

void emit(const Json& message) {
  if (!stdout_writer().write(message)) stop_for_closed_output();
}

std::string failure_kind(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle hands back a malloc buffer, hence std::free as the deleter. A name such as
  // "qm::PluginLoadError" then loses everything up to its last "::".
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  auto colon = name.rfind("::");
  if (colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

std::string failure_summary_line(const std::exception& e) {
  std::string message = e.what();
  std::string kind = failure_kind(e);
  return strip(message.empty() ? kind : kind + ": " + message);
}

std::string run_failure_line(const std::exception& e) {
  const std::string what = e.what();
  // Type and prefix must both match: a ValueError whose text starts with "All " still gets its
  // kind in front.
  if (dynamic_cast<const RuntimeError*>(&e) != nullptr && what.rfind("All ", 0) == 0) return what;
  return failure_summary_line(e);
}

std::string failure_message(std::string_view summary_line) {
  const std::size_t colon = summary_line.find(": ");
  if (colon == std::string_view::npos || colon == 0) return std::string(summary_line);
  const std::string_view kind = summary_line.substr(0, colon);
  const bool word = std::all_of(kind.begin(), kind.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  // "ValueError: bad rate" becomes "bad rate", while "Note C4: silent" is returned whole, since
  // the part before its colon holds a space.
  const bool a_kind = kind.ends_with("Error") || kind.ends_with("Exception");
  if (!word || !a_kind) return std::string(summary_line);
  return std::string(summary_line.substr(colon + 2));
}

std::string failure_report(const std::exception& e) {
  std::string out = "Failure report:\n  " + failure_kind(e) + ": " + e.what() + "\n";
  const std::exception* current = &e;
  while (current != nullptr) {
    const auto* nested = dynamic_cast<const std::nested_exception*>(current);
    if (nested == nullptr || !nested->nested_ptr()) break;
    try {
      nested->rethrow_nested();
    } catch (const std::exception& cause) {
      out += "  caused by " + failure_kind(cause) + ": " + cause.what() + "\n";
      // Only the first level can be walked safely after the catch ends.
      break;
    } catch (...) {
      out += "  caused by a failure of unknown kind\n";
      break;
    }
  }
  return out;
}

}  // namespace qm::sampling
