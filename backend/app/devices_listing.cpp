#include "app/devices_listing.hpp"

#include <portaudio.h>
#include <rtmidi/RtMidi.h>

#include <memory>
#include <mutex>

#include "common/log.hpp"
#include "common/text.hpp"

namespace qm::app {

namespace {

std::mutex g_pa_mutex;
bool g_pa_ready = false;

Json port_entries(RtMidi& client) {
  Json list = Json::array();
  unsigned count = client.getPortCount();
  for (unsigned i = 0; i < count; ++i) {
    Json entry = Json::object();
    entry["index"] = static_cast<std::int64_t>(i);
    entry["name"] = client.getPortName(i);
    list.push_back(std::move(entry));
  }
  return list;
}

Json midi_reply(bool available, std::string reason, Json outputs, Json inputs) {
  Json out = Json::object();
  out["available"] = available;
  out["reason"] = std::move(reason);
  out["outputs"] = std::move(outputs);
  out["inputs"] = std::move(inputs);
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += qm::quoted(items[i]);
  }
  out += "]";
  return out;
}

Json device_entry(const AudioDeviceInfo& d, const AudioSystemSnapshot& s) {
  Json e = Json::object();
  e["index"] = d.index;
  e["name"] = d.name;
  e["default_sample_rate"] = static_cast<std::int64_t>(d.default_sample_rate);
  e["hostapi"] = d.hostapi ? *d.hostapi : -1;
  std::string host_name;
  if (d.hostapi && *d.hostapi >= 0 && static_cast<std::size_t>(*d.hostapi) < s.hostapi_names.size()) {
    host_name = s.hostapi_names[static_cast<std::size_t>(*d.hostapi)].value_or("");
  }
  e["hostapi_name"] = host_name;
  return e;
}

Json safe_idx(int index) { return index >= 0 ? Json(index) : Json(nullptr); }

// A client of RtMidi's default choice: the first compiled API that has ports,
// else the first that works. Unlike RtMidi's own choice, an API that cannot
// start here (no ALSA sequencer in a container) is passed over instead of
// failing the whole list.
template <class Client>
std::unique_ptr<Client> default_client() {
  std::vector<RtMidi::Api> apis;
  RtMidi::getCompiledApi(apis);
  std::unique_ptr<Client> fallback;
  std::optional<std::string> first_error;
  for (RtMidi::Api api : apis) {
    try {
      auto client = std::make_unique<Client>(api, "Quillmere");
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

}  // namespace

void ensure_audio_device_library() {
  std::lock_guard lock(g_pa_mutex);
  if (g_pa_ready) return;
  PaError err = Pa_Initialize();
  if (err != paNoError) throw qm::RuntimeError(std::string("PortAudio could not be loaded: ") + Pa_GetErrorText(err));
  g_pa_ready = true;
}

Json list_midi_ports() {
  try {
    auto out = default_client<RtMidiOut>();
    auto in = default_client<RtMidiIn>();
    Json outputs = port_entries(*out);
    Json inputs = port_entries(*in);
    return midi_reply(true, "", std::move(outputs), std::move(inputs));
  } catch (const RtMidiError& e) {
    return midi_reply(false, "MIDI system error: " + e.getMessage(), Json::array(), Json::array());
  } catch (const std::exception& e) {
    return midi_reply(false, std::string("MIDI system error: ") + e.what(), Json::array(), Json::array());
  }
}

Json build_audio_device_reply(const AudioSystemSnapshot& snapshot) {
  Json input = Json::array();
  Json output = Json::array();
  for (const auto& d : snapshot.devices) {
    if (d.max_input_channels > 0) {
      Json e = device_entry(d, snapshot);
      e["max_input_channels"] = d.max_input_channels;
      input.push_back(std::move(e));
    }
    if (d.max_output_channels > 0) {
      Json e = device_entry(d, snapshot);
      e["max_output_channels"] = d.max_output_channels;
      output.push_back(std::move(e));
    }
  }
  Json out = Json::object();
  out["input"] = std::move(input);
  out["output"] = std::move(output);
  out["default_input_index"] = safe_idx(snapshot.default_input);
  out["default_output_index"] = safe_idx(snapshot.default_output);
  return out;
}

std::string audio_devices_log_line(const AudioSystemSnapshot& snapshot) {
  std::vector<std::string> ins;
  std::vector<std::string> outs;
  for (const auto& d : snapshot.devices) {
    if (d.max_input_channels > 0) ins.push_back(d.name + " (" + std::to_string(d.max_input_channels) + "ch)");
  }
  for (const auto& d : snapshot.devices) {
    if (d.max_output_channels > 0) outs.push_back(d.name);
  }
  return "Input: " + quoted_list(ins) + "  Output: " + quoted_list(outs) +
         "  default in=" + std::to_string(snapshot.default_input) +
         " out=" + std::to_string(snapshot.default_output);
}

Json list_audio_devices() {
  ensure_audio_device_library();
  AudioSystemSnapshot snap;
  PaDeviceIndex count = Pa_GetDeviceCount();
  if (count < 0) {
    throw http::HttpError(500, std::string("Could not query audio devices: ") + Pa_GetErrorText(count));
  }
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info == nullptr) {
      throw http::HttpError(500, "Could not query audio devices: no information for device " + std::to_string(i));
    }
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
  if (snap.default_input < 0) snap.default_input = -1;
  if (snap.default_output < 0) snap.default_output = -1;
  PaHostApiIndex apis = Pa_GetHostApiCount();
  for (PaHostApiIndex i = 0; i < apis; ++i) {
    const PaHostApiInfo* api = Pa_GetHostApiInfo(i);
    snap.hostapi_names.push_back(api != nullptr && api->name != nullptr ? std::optional<std::string>(api->name)
                                                                         : std::nullopt);
  }
  Json reply = build_audio_device_reply(snap);
  try {
    qm::log_line("AUDIO DEVICES", audio_devices_log_line(snap));
  } catch (...) {
  }
  return reply;
}

void register_device_routes(http::App& app) {
  app.add_route("GET", "/api/midi/ports", [](http::Request&) { return http::Response::json(list_midi_ports()); },
                {"list_midi_ports"});
  app.add_route("GET", "/api/audio/devices",
                [](http::Request&) { return http::Response::json(list_audio_devices()); }, {"list_audio_devices"});
}

}  // namespace qm::app
