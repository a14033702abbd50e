#pragma once
// Output devices of the live worker's stream: what the audio-device library
// reports, and the choice of a device from a configured name.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::sampling {

struct OutputHostApi {
  std::string name;
  int default_output = -1;  // -1: none
};
struct OutputDevice {
  std::optional<std::string> name;  // none: the library gave no name
  int host_api = -1;
  int max_output_channels = 0;
  double default_low_latency = 0.0;
  double default_high_latency = 0.0;
};

// The lists a resolution reads; each may throw when the library cannot
// answer (the resolution then falls back as its rules say).
struct DeviceCatalog {
  std::function<std::vector<OutputHostApi>()> host_apis;
  std::function<std::vector<OutputDevice>()> devices;
  // PortAudio's lists as they stand (read afresh on every call).
  static DeviceCatalog portaudio();
};

// (index of the first host API whose lower-cased name contains "wasapi",
// its default output device); (none, none) when there is none or the list
// cannot be read.
std::pair<std::optional<int>, std::optional<int>> wasapi_host_api(const DeviceCatalog& catalog);

// The device index for `name` (empty: none, the default output): an exact
// name among output devices, else a case-insensitive partial one, with the
// WASAPI twin of the found device preferred when asked. `log` receives the
// "not found" message.
std::optional<int> resolve_output_device(const DeviceCatalog& catalog, const std::string& name, bool prefer_wasapi,
                                         const std::function<void(const std::string&)>& log);

// Whether the library sees any device that can play (an output channel or
// more). The library's lists are fixed when it starts, so a process that
// started without an audio server never sees one started later.
bool has_audio_output(const DeviceCatalog& catalog);

// The remedy a stream that finds no output device answers with.
inline constexpr const char* NO_AUDIO_OUTPUT =
    "No audio output: start an audio server (the README's JACK line) and select again";

// Whether `index` belongs to the WASAPI host API.
bool is_wasapi_device(const DeviceCatalog& catalog, std::optional<int> index);

}  // namespace qm::sampling
