/*
 * Loads PortAudio once for the process and reads its device lists, limiting how long a caller
 * waits for the load. A device read first goes through one static LibraryLoader, which runs the
 * initialisation on a detached thread, and then takes the native device lock for its own queries.
 * The loader's mutex orders its callers, the device lock covers the PortAudio calls, and a third
 * mutex guards the machine name a load may override. Whether that override is needed is decided
 * from gathered machine facts, and off Windows it never is.
 */
#include "devices/audio_library.hpp"

#include <pa_jack.h>
#include <portaudio.h>
#include <sys/utsname.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <thread>

#include "common/alsa_quiet.hpp"
#include "common/audio_client.hpp"
#include "common/errors.hpp"

namespace qm::devices {

namespace {

#if defined(_WIN32)
constexpr bool IS_WINDOWS = true;
#else
constexpr bool IS_WINDOWS = false;
#endif

std::mutex g_machine_mutex;
std::optional<std::string> g_machine_override;

std::string uname_machine() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.machine;
}

// Sets the override for one load and puts the runtime's own answer back on
// every way out.
class MachineOverride {
 public:
  explicit MachineOverride(const std::function<std::string()>& machine) {
    // Asked before the lock is taken: `machine` is the caller's function, and if it used
    // runtime_machine_name() it would need this same non-recursive mutex. If it throws, no
    // override has been set.
    std::string name = machine();
    std::lock_guard lock(g_machine_mutex);
    g_machine_override = std::move(name);
  }
  ~MachineOverride() {
    std::lock_guard lock(g_machine_mutex);
    g_machine_override.reset();
  }
  MachineOverride(const MachineOverride&) = delete;
  MachineOverride& operator=(const MachineOverride&) = delete;
};

MachineFacts gather_machine_facts() {
  MachineFacts facts;
  // IsWow64Process2 exists only on Windows; elsewhere the fallbacks answer.
  if (const char* arch = std::getenv("PROCESSOR_ARCHITECTURE")) facts.processor_architecture = arch;
  facts.runtime_machine = uname_machine();
  return facts;
}

void initialise_portaudio() {
  std::lock_guard lock(native_device_lock());
  qm::quiet_alsa_without_cards();
  // Must come before Pa_Initialize, which opens the JACK client under this name.
  PaJack_SetClientName(qm::AUDIO_CLIENT_NAME);
  const PaError err = Pa_Initialize();
  if (err != paNoError) throw qm::RuntimeError(std::string("PortAudio could not be loaded: ") + Pa_GetErrorText(err));
}

LibraryLoader& portaudio_loader() {
  // The lambdas pick the overloads without parameters; an overloaded name alone can't be turned
  // into a std::function.
  static LibraryLoader loader(
      initialise_portaudio, [] { return _needs_realignment(); }, [] { return _process_machine(); });
  return loader;
}

}  // namespace

std::mutex& native_device_lock() {
  static std::mutex lock;
  return lock;
}

struct LibraryLoader::Load {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::exception_ptr error;
};

LibraryLoader::LibraryLoader(std::function<void()> load, std::function<bool()> needs_realignment,
                             std::function<std::string()> process_machine, std::chrono::milliseconds limit)
    : load_(std::move(load)),
      needs_realignment_(std::move(needs_realignment)),
      process_machine_(std::move(process_machine)),
      limit_(limit) {}

// The mutex stays held during the wait, so a second caller blocks here and then finds the library
// loaded, a pending load, or neither and starts its own. loaded() blocks for as long.
void LibraryLoader::ensure() {
  std::lock_guard lock(mutex_);
  if (loaded_) return;
  // Set only when an earlier wait ran out; that load is joined instead of starting another.
  std::shared_ptr<Load> load = pending_;
  if (!load) {
    load = std::make_shared<Load>();
    // The thread holds copies, never the loader: a load that never returns
    // outlives whoever waited for it.
    std::thread([load, run = load_, realign = needs_realignment_, machine = process_machine_] {
      std::exception_ptr error;
      try {
        if (realign()) {
          MachineOverride override_machine(machine);
          run();
        } else {
          run();
        }
      } catch (...) {
        error = std::current_exception();
      }
      // `done` changes under the mutex the waiter holds while testing it, so the wake-up can't be
      // missed.
      std::lock_guard done_lock(load->mutex);
      load->error = error;
      load->done = true;
      load->ended.notify_all();
    }).detach();
  }
  std::unique_lock wait(load->mutex);
  // The predicate is tested before sleeping, so a pending load that has ended meanwhile is taken
  // up at once.
  if (!load->ended.wait_for(wait, limit_, [&] { return load->done; })) {
    pending_ = load;
    throw qm::RuntimeError("the audio server did not answer within " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit_).count()) +
                           " s (a JACK server that takes clients but answers none); restart it, then the backend");
  }
  // Cleared before the rethrow, so a failure is reported and the next call starts a fresh load.
  pending_.reset();
  if (load->error) std::rethrow_exception(load->error);
  loaded_ = true;
}

bool LibraryLoader::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

void ensure_audio_device_library() { portaudio_loader().ensure(); }
bool audio_device_library_loaded() { return portaudio_loader().loaded(); }

std::optional<std::string> image_file_machine_name(std::uint16_t code) {
  switch (code) {
    case 0x014C: return "x86";
    case 0x8664: return "AMD64";
    case 0xAA64: return "ARM64";
    case 0x01C4: return "ARM";
    default: return std::nullopt;
  }
}

std::string _process_machine(const MachineFacts& facts) {
  if (facts.wow64) {
    const auto [process, native] = *facts.wow64;
    // A process code of 0 means the process does not run under WOW64, so the native code applies:
    // (0x014C, 0x8664) gives "x86" and (0, 0xAA64) gives "ARM64". An unknown code falls through to
    // the environment variable.
    if (auto name = image_file_machine_name(process != 0 ? process : native)) return *name;
  }
  if (facts.processor_architecture && !facts.processor_architecture->empty()) return *facts.processor_architecture;
  return facts.runtime_machine;
}

std::string _process_machine() {
  MachineFacts facts = gather_machine_facts();
  return _process_machine(facts);
}

bool _needs_realignment(const MachineFacts& facts, bool windows) {
  // With codes (0x014C, 0x8664) and a runtime answer of "AMD64", the process is "x86", the names
  // differ and the override is needed.
  return windows && _process_machine(facts) != facts.runtime_machine;
}

bool _needs_realignment() { return IS_WINDOWS && _needs_realignment(gather_machine_facts(), IS_WINDOWS); }

std::string runtime_machine_name() {
  {
    std::lock_guard lock(g_machine_mutex);
    if (g_machine_override) return *g_machine_override;
  }
  return uname_machine();
}

AudioSystemSnapshot read_audio_system_snapshot() {
  // Must precede the lock: the load takes the same non-recursive lock on its own thread and could
  // not finish while this one held it.
  ensure_audio_device_library();
  std::lock_guard lock(native_device_lock());
  AudioSystemSnapshot snap;
  const PaDeviceIndex count = Pa_GetDeviceCount();
  if (count < 0) throw qm::RuntimeError(Pa_GetErrorText(count));
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info == nullptr) throw qm::RuntimeError("no information for device " + std::to_string(i));
    AudioDeviceInfo d;
    d.index = i;
    d.name = info->name != nullptr ? info->name : "";
    d.default_sample_rate = info->defaultSampleRate;
    d.hostapi = info->hostApi;
    d.max_input_channels = info->maxInputChannels;
    d.max_output_channels = info->maxOutputChannels;
    snap.devices.push_back(std::move(d));
  }
  snap.default_input = Pa_GetDefaultInputDevice();
  snap.default_output = Pa_GetDefaultOutputDevice();
  // PortAudio reports a missing default device or an error as a negative number; all of them
  // become -1.
  if (snap.default_input < 0) snap.default_input = -1;
  if (snap.default_output < 0) snap.default_output = -1;
  const PaHostApiIndex apis = Pa_GetHostApiCount();
  // A negative count, PortAudio's error code, makes no pass through the loop and leaves the list
  // empty. An unreadable single entry keeps its place as nullopt, so the positions still match
  // each device's `hostapi`.
  for (PaHostApiIndex i = 0; i < apis; ++i) {
    const PaHostApiInfo* api = Pa_GetHostApiInfo(i);
    snap.hostapi_names.push_back(api != nullptr && api->name != nullptr ? std::optional<std::string>(api->name)
                                                                        : std::nullopt);
  }
  return snap;
}

}  // namespace qm::devices
