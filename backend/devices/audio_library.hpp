#pragma once
// The one loader of the audio-device library (PortAudio) for the whole
// backend, and the device lists read through it. Nothing else initialises
// PortAudio.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::devices {

// The one owner of the process-wide native device libraries (PortAudio,
// RtMidi and the JACK client each of them opens): their client open and
// close is not safe to run from two threads at once, so every call into them
// in this process holds this lock for its whole duration, the destruction of
// a client included. It is not recursive: take it once, around the outermost
// call.
std::mutex& native_device_lock();

// Initialises PortAudio on first use and keeps it initialised until the
// process ends (the device list is the one seen at that moment). Throws
// qm::RuntimeError with PortAudio's message when it cannot be initialised;
// a later call tries again. PortAudio's start opens a JACK client, and a
// JACK server whose one request thread waits on another client's half-sent
// request never answers it: the start is waited for at most
// LIBRARY_LOAD_LIMIT, then refused with the reason (see LibraryLoader).
void ensure_audio_device_library();
// Whether the library has been loaded in this process.
bool audio_device_library_loaded();

inline constexpr std::chrono::milliseconds LIBRARY_LOAD_LIMIT{10000};

// Loads a library once: concurrent callers wait for the one load and share
// its outcome; a failed load leaves nothing behind, so the next call tries
// again. While `needs_realignment` answers true the machine name that
// runtime_machine_name() reports is the process's own for the load's
// duration, and put back on every way out. The load runs on a thread of its
// own and is waited for at most `limit`: past it the caller gets a
// qm::RuntimeError saying so, and the load goes on alone; later callers wait
// for that same load (never a second beside it) as long again, and share its
// outcome once it has one.
class LibraryLoader {
 public:
  LibraryLoader(std::function<void()> load, std::function<bool()> needs_realignment,
                std::function<std::string()> process_machine, std::chrono::milliseconds limit = LIBRARY_LOAD_LIMIT);
  void ensure();
  bool loaded() const;

 private:
  struct Load;
  std::function<void()> load_;
  std::function<bool()> needs_realignment_;
  std::function<std::string()> process_machine_;
  std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  bool loaded_ = false;
  std::shared_ptr<Load> pending_;  // a load that outlived its limit
};

// What the platform says about the machine, gathered so the choice below is
// a pure function. `wow64` holds (process machine, native machine) from
// IsWow64Process2, nullopt when that call is missing or failed.
struct MachineFacts {
  std::optional<std::pair<std::uint16_t, std::uint16_t>> wow64;
  std::optional<std::string> processor_architecture;  // the environment variable
  std::string runtime_machine;                        // the runtime's own answer
};

// The machine name of a machine code of IsWow64Process2; nullopt for codes
// not known here.
std::optional<std::string> image_file_machine_name(std::uint16_t code);
// The machine of the running process.
std::string _process_machine(const MachineFacts& facts);
std::string _process_machine();
// Whether the machine name must be overridden while PortAudio loads: only on
// Windows, when the runtime's answer differs from the process's machine.
bool _needs_realignment(const MachineFacts& facts, bool windows);
bool _needs_realignment();
// The machine name as the library loading code sees it: the override while
// one is in force, else the runtime's own (uname on this platform).
std::string runtime_machine_name();

// What PortAudio reports, gathered in one pass.
struct AudioDeviceInfo {
  int index = 0;
  std::string name;
  double default_sample_rate = 0.0;
  std::optional<int> hostapi;  // nullopt when it cannot be read
  int max_input_channels = 0;
  int max_output_channels = 0;
};
struct AudioSystemSnapshot {
  std::vector<AudioDeviceInfo> devices;
  int default_input = -1;  // -1: none or unreadable
  int default_output = -1;
  std::vector<std::optional<std::string>> hostapi_names;  // empty when unreadable
};

// Loads the library and reads the device and host API lists under
// native_device_lock(). A failing device query throws qm::RuntimeError with
// PortAudio's text; an unreadable host API list is left empty.
AudioSystemSnapshot read_audio_system_snapshot();

}  // namespace qm::devices
