#include "sampling/live/live_devices.hpp"

#include <portaudio.h>

#include "common/text.hpp"

namespace qm::sampling {

DeviceCatalog DeviceCatalog::portaudio() {
  DeviceCatalog c;
  c.host_apis = [] {
    std::vector<OutputHostApi> out;
    const PaHostApiIndex n = Pa_GetHostApiCount();
    for (PaHostApiIndex i = 0; i < n; ++i) {
      const PaHostApiInfo* info = Pa_GetHostApiInfo(i);
      OutputHostApi api;
      if (info) {
        api.name = info->name ? info->name : "";
        api.default_output = info->defaultOutputDevice;
      }
      out.push_back(std::move(api));
    }
    return out;
  };
  c.devices = [] {
    std::vector<OutputDevice> out;
    const PaDeviceIndex n = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < n; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      OutputDevice d;
      if (info) {
        if (info->name) d.name = std::string(info->name);
        d.host_api = info->hostApi;
        d.max_output_channels = info->maxOutputChannels;
        d.default_low_latency = info->defaultLowOutputLatency;
        d.default_high_latency = info->defaultHighOutputLatency;
      }
      out.push_back(std::move(d));
    }
    return out;
  };
  return c;
}

std::pair<std::optional<int>, std::optional<int>> wasapi_host_api(const DeviceCatalog& catalog) {
  try {
    const auto apis = catalog.host_apis();
    for (std::size_t i = 0; i < apis.size(); ++i) {
      if (to_lower(apis[i].name).find("wasapi") == std::string::npos) continue;
      std::optional<int> def;
      if (apis[i].default_output >= 0) def = apis[i].default_output;
      return {static_cast<int>(i), def};
    }
  } catch (const std::exception&) {
  }
  return {std::nullopt, std::nullopt};
}

std::optional<int> resolve_output_device(const DeviceCatalog& catalog, const std::string& name, bool prefer_wasapi,
                                         const std::function<void(const std::string&)>& log) {
  std::optional<int> wasapi, wasapi_default;
  if (prefer_wasapi) std::tie(wasapi, wasapi_default) = wasapi_host_api(catalog);
  if (name.empty()) return wasapi_default;
  std::vector<OutputDevice> devices;
  try {
    devices = catalog.devices();
  } catch (const std::exception&) {
    return wasapi_default;
  }
  std::optional<int> found;
  for (std::size_t i = 0; i < devices.size() && !found; ++i)
    if (devices[i].max_output_channels > 0 && devices[i].name && *devices[i].name == name) found = static_cast<int>(i);
  if (!found) {
    const std::string lname = to_lower(name);
    for (std::size_t i = 0; i < devices.size() && !found; ++i)
      if (devices[i].max_output_channels > 0 && to_lower(devices[i].name.value_or("")).find(lname) != std::string::npos)
        found = static_cast<int>(i);
  }
  if (!found) {
    if (log) log("Output device '" + name + "' not found \u2014 using system default.");
    return wasapi_default;
  }
  if (!wasapi) return found;
  const auto& same = devices[static_cast<std::size_t>(*found)].name;
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (devices[i].max_output_channels > 0 && devices[i].name == same && devices[i].host_api == *wasapi)
      return static_cast<int>(i);
  return found;
}

bool has_audio_output(const DeviceCatalog& catalog) {
  try {
    for (const OutputDevice& device : catalog.devices()) {
      if (device.max_output_channels > 0) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

bool is_wasapi_device(const DeviceCatalog& catalog, std::optional<int> index) {
  if (!index) return false;
  const auto wasapi = wasapi_host_api(catalog).first;
  if (!wasapi) return false;
  try {
    const auto devices = catalog.devices();
    if (*index < 0 || static_cast<std::size_t>(*index) >= devices.size()) return false;
    return devices[static_cast<std::size_t>(*index)].host_api == *wasapi;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qm::sampling
