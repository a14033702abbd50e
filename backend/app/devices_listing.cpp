#include "app/devices_listing.hpp"

#include <portaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"
#include "devices/midi_client.hpp"

namespace qm::app {

namespace {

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

}  // namespace

Json read_midi_ports_here() {
  // The clients are opened, read and closed (their destructors close the
  // JACK client) while the native device lock is held.
  std::lock_guard lock(qm::devices::native_device_lock());
  try {
    auto out = qm::devices::default_midi_client<RtMidiOut>();
    auto in = qm::devices::default_midi_client<RtMidiIn>();
    Json outputs = port_entries(*out);
    Json inputs = port_entries(*in);
    return midi_reply(true, "", std::move(outputs), std::move(inputs));
  } catch (const RtMidiError& e) {
    return midi_reply(false, "MIDI system error: " + e.getMessage(), Json::array(), Json::array());
  } catch (const std::exception& e) {
    return midi_reply(false, std::string("MIDI system error: ") + e.what(), Json::array(), Json::array());
  }
}

namespace {

// A client polling the port list, or several at once, is answered from the
// last reading while it is this fresh, so a burst of requests opens the MIDI
// system once instead of once each.
constexpr std::chrono::milliseconds MIDI_PORTS_FRESH{500};
// A reading opens a worker process, which a loaded machine starts slowly:
// one younger than this is answered at once while the next is read behind
// it, so clients that poll never wait for one.
constexpr std::chrono::milliseconds MIDI_PORTS_RECENT{5000};
// An older reading is read again and waited for this long (the ports may
// have changed since), then answered as it is.
constexpr std::chrono::milliseconds MIDI_PORTS_WAIT{1500};

struct MidiPortsCache {
  std::mutex mutex;
  std::condition_variable read_done;
  std::optional<Json> reply;
  std::chrono::steady_clock::time_point read_at;
  bool reading = false;
  // Counts the readings that ended; a new reader makes the one under way
  // count for nothing.
  std::uint64_t readings = 0;
  std::uint64_t reader_epoch = 0;
  MidiPortReader reader = read_midi_ports_here;
};

// Never destroyed: a reading may still run on its own thread at exit.
MidiPortsCache& midi_ports_cache() {
  static MidiPortsCache* cache = new MidiPortsCache;
  return *cache;
}

void finish_reading(MidiPortsCache& cache, std::uint64_t epoch, Json reply) {
  std::lock_guard lock(cache.mutex);
  if (epoch == cache.reader_epoch) {
    cache.reply = std::move(reply);
    cache.read_at = std::chrono::steady_clock::now();
  }
  cache.reading = false;
  ++cache.readings;
  cache.read_done.notify_all();
}

// One reading at a time, on a thread of its own so that no client's request
// is held by it longer than that client is willing to wait.
void start_reading(MidiPortsCache& cache, std::unique_lock<std::mutex>& lock) {
  if (cache.reading) return;
  cache.reading = true;
  const std::uint64_t epoch = cache.reader_epoch;
  MidiPortReader reader = cache.reader;
  auto read = [&cache, epoch, reader] {
    Json reply;
    try {
      reply = reader();
    } catch (const std::exception& e) {
      reply = midi_reply(false, std::string("MIDI system error: ") + e.what(), Json::array(), Json::array());
    } catch (...) {
      reply = midi_reply(false, "MIDI system error: the port list could not be read", Json::array(), Json::array());
    }
    finish_reading(cache, epoch, std::move(reply));
  };
  try {
    std::thread(read).detach();
  } catch (const std::system_error&) {
    lock.unlock();
    read();
    lock.lock();
  }
}

}  // namespace

Json list_midi_ports() {
  auto& cache = midi_ports_cache();
  std::unique_lock lock(cache.mutex);
  const auto asked_at = std::chrono::steady_clock::now();
  const std::uint64_t seen = cache.readings;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (cache.reply) {
      const auto age = now - cache.read_at;
      if (age < MIDI_PORTS_FRESH || cache.readings != seen) return *cache.reply;
      start_reading(cache, lock);
      if (age < MIDI_PORTS_RECENT) return *cache.reply;
      const std::uint64_t before = cache.readings;
      if (!cache.read_done.wait_until(lock, asked_at + MIDI_PORTS_WAIT, [&] { return cache.readings != before; })) {
        return *cache.reply;
      }
      continue;
    }
    // Nothing read yet: every client waits for the one reading.
    start_reading(cache, lock);
    const std::uint64_t before = cache.readings;
    cache.read_done.wait(lock, [&] { return cache.readings != before; });
  }
}

void set_midi_port_reader(MidiPortReader reader) {
  auto& cache = midi_ports_cache();
  std::lock_guard lock(cache.mutex);
  cache.reader = reader ? std::move(reader) : MidiPortReader(read_midi_ports_here);
  ++cache.reader_epoch;
  cache.reply.reset();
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
         "  default in=" + std::to_string(snapshot.default_input) + " out=" + std::to_string(snapshot.default_output);
}

Json list_audio_devices() {
  ensure_audio_device_library();
  AudioSystemSnapshot snap;
  try {
    snap = qm::devices::read_audio_system_snapshot();
  } catch (const qm::RuntimeError& e) {
    throw http::HttpError(500, std::string("Could not query audio devices: ") + e.what());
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
  app.add_route("GET", "/api/audio/devices", [](http::Request&) { return http::Response::json(list_audio_devices()); },
                {"list_audio_devices"});
}

}  // namespace qm::app
