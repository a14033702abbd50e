/*
 * Works out the sample rate the engine starts with. PortAudio is started just long enough to read
 * the default output's rate, which then goes through a range check together with the QM_TEST_RATE
 * environment variable. Back-end and driver selection are stubs here.
 */
#include "platform/output/output.hpp"

#include <pa_jack.h>
#include <portaudio.h>

#include "common/alsa_quiet.hpp"
#include "common/audio_client.hpp"
#include "platform/output/portaudio_start.hpp"

#include <cmath>
#include <cstdlib>

namespace qm::rt {

const char* output_backend_name() { return "PortAudio"; }

bool set_output_backend(const char* /*backend*/, const char* /*device*/) { return false; }

bool set_asio_dll_override(const char* /*path*/) { return false; }

std::string list_asio_drivers() { return {}; }

namespace {

// PortAudio's default output, the JACK host API's first.
PaDeviceIndex default_output_index() {
  // Negative when PortAudio has no JACK host API; that case and a JACK without a default output
  // both fall through to PortAudio's own default.
  const PaHostApiIndex jack = Pa_HostApiTypeIdToHostApiIndex(paJACK);
  if (jack >= 0) {
    if (const PaHostApiInfo* info = Pa_GetHostApiInfo(jack); info && info->defaultOutputDevice >= 0)
      return info->defaultOutputDevice;
  }
  return Pa_GetDefaultOutputDevice();
}

}  // namespace

std::optional<double> default_output_device_rate() {
  ::setenv("JACK_NO_START_SERVER", "1", 0);
  qm::quiet_alsa_without_cards();
  // Has to precede the start, because Pa_Initialize opens the JACK client under this name.
  PaJack_SetClientName(qm::AUDIO_CLIENT_NAME);
  // No Pa_Terminate on this path: after NoAnswer another thread may still be inside Pa_Initialize.
  if (start_portaudio() != PortAudioStart::Started) return std::nullopt;
  std::optional<double> rate;
  const PaDeviceIndex index = default_output_index();
  if (index >= 0) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (info && info->maxOutputChannels > 0) rate = info->defaultSampleRate;
  }
  Pa_Terminate();
  return rate;
}

namespace {
bool in_engine_range(double rate) { return std::isfinite(rate) && rate >= MIN_ENGINE_RATE && rate <= MAX_ENGINE_RATE; }
}  // namespace

double choose_engine_sample_rate(std::optional<double> device_rate, const char* test_rate) {
  double rate = device_rate && in_engine_range(*device_rate) ? *device_rate : FALLBACK_ENGINE_RATE;
  if (test_rate) {
    char* end = nullptr;
    const double value = std::strtod(test_rate, &end);
    // With a 96000 Hz device, "44100" gives 44100, while "abc" (nothing parsed, end stays at the
    // start) and "500000" (out of range) leave 96000.
    if (end != test_rate && in_engine_range(value)) rate = value;
  }
  return rate;
}

double initial_engine_sample_rate() {
  return choose_engine_sample_rate(default_output_device_rate(), std::getenv("QM_TEST_RATE"));
}

}  // namespace qm::rt
