#pragma once
// The RtMidi client every MIDI user takes: the first compiled API that has
// ports, else the first that works. Unlike RtMidi's own choice, an API that
// cannot start here (no ALSA sequencer in a container) is passed over
// instead of failing the caller.
#include <rtmidi/RtMidi.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::devices {

inline constexpr const char* MIDI_CLIENT_NAME = "Quillmere";

template <class Client>
std::unique_ptr<Client> default_midi_client() {
  std::vector<RtMidi::Api> apis;
  RtMidi::getCompiledApi(apis);
  std::unique_ptr<Client> fallback;
  std::optional<std::string> first_error;
  for (RtMidi::Api api : apis) {
    try {
      auto client = std::make_unique<Client>(api, MIDI_CLIENT_NAME);
      if (client->getPortCount() > 0) return client;
      if (!fallback) fallback = std::move(client);
    } catch (const RtMidiError& e) {
      if (!first_error) first_error = e.getMessage();
    }
  }
  if (fallback) return fallback;
  if (first_error) throw RtMidiError(*first_error, RtMidiError::DRIVER_ERROR);
  return std::make_unique<Client>();
}

}  // namespace qm::devices
