/*
 * Hosts one Audio Unit as a stereo effect or an instrument: it finds the component a bundle names,
 * sets formats and callbacks, renders blocks and saves or restores state. Everything works on one
 * EffectState, which the unit's render and transport callbacks reach through a raw pointer. The
 * order is load, prepare_stereo, then the process call that fits the role; both process calls
 * refuse to run before a prepare has succeeded. A block steps the transport, renders, and moves
 * the clock on only after success, so the unit sees the position at the block's start.
 */
#include "engine/au_effect.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace qm::au {
namespace fs = std::filesystem;

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
// Returned by reference so the setter can assign through it; null selects the platform's registry.
// Callers hold registry_mutex.
const Registry*& registry_override() {
  static const Registry* r = nullptr;
  return r;
}
// The lock covers only the choice of registry, not its later use, so a registry set by a test must
// stay alive while a load works with it.
const Registry& registry() {
  std::lock_guard lock(registry_mutex());
  return registry_override() ? *registry_override() : Registry::platform();
}

constexpr std::size_t MAX_METADATA_BYTES = 16u << 20;

std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  // The error_code overloads keep a missing path from throwing. A failed file_size returns the
  // largest value, which the size limit then refuses.
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > MAX_METADATA_BYTES) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A four-character code only from a string of exactly four characters.
std::uint32_t exact_code(plist_t dict, const char* key) {
  // Zero stands for a missing, non-string or wrongly sized code; load rejects a description with
  // any zero in it.
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return 0;
  char* text = nullptr;
  // libplist hands over an allocated copy, so it is moved into a std::string and then freed here.
  plist_get_string_val(node, &text);
  std::string value = text ? text : "";
  std::free(text);
  return value.size() == 4 ? four_char_code(value) : 0;
}

// Reads only the first AudioComponents entry. No usable entry gives nullopt, which sends load on
// to the resource files; an entry with bad codes gives zeros instead, which load reports as
// invalid without that second try.
std::optional<ComponentCodes> codes_from_info_plist(const fs::path& bundle) {
  auto bytes = read_small_file(bundle / "Contents" / "Info.plist");
  if (!bytes) return std::nullopt;
  Plist info = parse_plist(*bytes);
  if (!info || plist_get_node_type(info.get()) != PLIST_DICT) return std::nullopt;
  plist_t list = plist_dict_get_item(info.get(), "AudioComponents");
  if (list == nullptr || plist_get_node_type(list) != PLIST_ARRAY || plist_array_get_size(list) == 0)
    return std::nullopt;
  plist_t first = plist_array_get_item(list, 0);
  if (first == nullptr || plist_get_node_type(first) != PLIST_DICT) return std::nullopt;
  return ComponentCodes{exact_code(first, "type"), exact_code(first, "subtype"), exact_code(first, "manufacturer")};
}

// Tries the .rsrc files directly inside Resources in directory order, which is unspecified, and
// takes the first that yields a component. Unreadable or oversized files are passed over.
std::optional<ComponentCodes> codes_from_resources(const fs::path& bundle) {
  std::error_code ec;
  fs::directory_iterator it(bundle / "Contents" / "Resources", ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (it->path().extension() != ".rsrc") continue;
    auto bytes = read_small_file(it->path());
    if (!bytes) continue;
    if (auto codes = parse_rsrc_component(*bytes)) return codes;
  }
  return std::nullopt;
}

// Trailing slashes must go first, because the stem of a path ending in one is empty:
// "/x/Reverb.component/" gives "Reverb".
std::string stem_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return fs::path(p).stem().string();
}

}  // namespace

// The pointer is not owned; null restores the platform's registry.
void set_registry_for_testing(const Registry* r) {
  std::lock_guard lock(registry_mutex());
  registry_override() = r;
}

// Walks a resource file from header to map to type list to references to data, looking for a
// "thng" resource with usable codes. The reads are bounds-checked, so a truncated file or a wild
// offset ends in nullopt.
std::optional<ComponentCodes> parse_rsrc_component(const std::string& bytes) {
  const std::size_t size = bytes.size();
  auto u8 = [&](std::size_t at, std::uint32_t& v) {
    if (at >= size) return false;
    v = static_cast<unsigned char>(bytes[at]);
    return true;
  };
  auto be = [&](std::size_t at, int width, std::uint32_t& v) {
    // The second test catches a sum that wraps round. On failure v keeps its old value.
    if (at + static_cast<std::size_t>(width) > size || at + static_cast<std::size_t>(width) < at) return false;
    v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return true;
  };
  (void)u8;
  std::uint32_t data_offset = 0, map_offset = 0, type_list_rel = 0, type_count = 0;
  if (!be(0, 4, data_offset) || !be(4, 4, map_offset)) return std::nullopt;
  // The type list's offset is stored 24 bytes into the map and counts from the map's start: a map
  // at 256 with a stored 28 puts the list at 284.
  if (!be(std::size_t{map_offset} + 24, 2, type_list_rel)) return std::nullopt;
  const std::size_t type_list = std::size_t{map_offset} + type_list_rel;
  if (!be(type_list, 2, type_count)) return std::nullopt;
  // Counts are stored less one, so 0xFFFF means an empty list; without this test the inclusive
  // loop below would walk 65536 entries.
  if (type_count == 0xFFFF) return std::nullopt;
  for (std::uint32_t t = 0; t <= type_count; ++t) {
    // Entries of 8 bytes follow the 2-byte count: with the list at 284, entry 1 starts at 284 + 2
    // + 8 = 294.
    const std::size_t entry = type_list + 2 + std::size_t{t} * 8;
    std::uint32_t type = 0, count = 0, refs_rel = 0;
    if (!be(entry, 4, type) || !be(entry + 4, 2, count) || !be(entry + 6, 2, refs_rel)) return std::nullopt;
    if (type != four_char_code("thng")) continue;
    for (std::uint32_t r = 0; r <= count; ++r) {
      // References are 12 bytes each and their offset counts from the type list, not from the map.
      const std::size_t ref = type_list + refs_rel + std::size_t{r} * 12;
      std::uint32_t offset = 0, length = 0, ctype = 0, csub = 0, cman = 0;
      // The data offset is a 3-byte number at byte 5 of the reference, relative to the data
      // section.
      if (!be(ref + 5, 3, offset)) return std::nullopt;
      const std::size_t at = std::size_t{data_offset} + offset;
      // Each resource's data starts with its own 4-byte length; the three codes come right after
      // it.
      if (!be(at, 4, length) || !be(at + 4, 4, ctype) || !be(at + 8, 4, csub) || !be(at + 12, 4, cman))
        return std::nullopt;
      // The three codes need 12 bytes, hence a length above 11. A resource that fails these tests
      // is skipped and the search goes on.
      if (length > 11 && (ctype >> 16) == 0x6175 && csub != 0 && cman != 0) return ComponentCodes{ctype, csub, cman};
    }
  }
  return std::nullopt;
}

// Held through a unique_ptr, so its address stays fixed for the callbacks that capture it.
struct EffectState {
  std::unique_ptr<Unit> unit;
  std::uint32_t component_type = 0;
  // Interleaved input of the block being rendered; null outside that render, which makes the
  // render callback return an error.
  const float* input = nullptr;
  std::int32_t max_frames = 0;
  std::vector<float> main_left, main_right, aux_left, aux_right;
  std::vector<vst3::OutputBusInfo> buses;
  // Runs parallel to buses: whether bus i can be rendered in the stereo format.
  std::vector<bool> stereo_ready;
  // -1 means no second output; bus 0 is the main output and can't be chosen here.
  std::int32_t aux_bus = -1;
  // The time stamp given to render. Neither a rewind nor a new prepare sets it back, unlike
  // project_samples.
  double sample_time = 0.0;
  double sample_rate = 0.0;
  std::int32_t latency_frames = 0;
  bool prepared = false;
  bool instrument = false;
  // Shared with the latency listener, which holds its own reference and so never writes to a freed
  // flag.
  std::shared_ptr<std::atomic<bool>> latency_pending = std::make_shared<std::atomic<bool>>(false);
  bool latency_listener = false;
  // The transport the host callbacks report.
  bool playing = false;
  double project_samples = 0.0;
  double continuous_samples = 0.0;
  double quarter_notes = 0.0;
  double bar_position = 0.0;
  double tempo = 120.0;
  std::int32_t numerator = 4;
  std::int32_t denominator = 4;
  // The tempo asked for by set_tempo; transport_step copies it to tempo, so one block sees one
  // tempo throughout.
  double host_tempo = 120.0;
  std::atomic<bool> rewind{false};
  bool first_block = true;
  bool transport_changed = false;
  std::string name;

  // Rounds to the nearest frame: 0.0101 s at 44100 Hz is 445.41, so 445. Needs sample_rate set
  // first; a latency of zero or less gives 0.
  void compute_latency() {
    const double seconds = unit->latency_seconds();
    latency_frames = seconds > 0.0 ? static_cast<std::int32_t>(sample_rate * seconds + 0.5) : 0;
  }
  void transport_step() {
    // Reports a change for the first block after a prepare and, below, for a block that starts
    // with a rewind.
    transport_changed = first_block;
    first_block = false;
    // The exchange takes the request and clears it in one step, so several rewinds before a block
    // count as one. continuous_samples is left running.
    if (rewind.exchange(false)) {
      project_samples = 0.0;
      quarter_notes = 0.0;
      bar_position = 0.0;
      transport_changed = true;
    }
    tempo = host_tempo;
  }
  void transport_advance(int frames) {
    if (frames <= 0 || !(sample_rate > 0.0)) return;
    project_samples += frames;
    continuous_samples += frames;
    // Adds up block by block, so a new tempo changes only the pace from here on: 24000 frames at
    // 48000 Hz and 120 bpm add 1 quarter note.
    quarter_notes += frames / sample_rate * tempo / 60.0;
    const double bar = numerator * 4.0 / denominator;
    // Start of the current bar in quarter notes: in 4/4, position 9 gives floor(9 / 4) * 4 = 8.
    bar_position = std::floor(quarter_notes / bar) * bar;
  }
};

Effect::Effect() : state_(std::make_unique<EffectState>()) {}

Effect::~Effect() {
  auto& s = *state_;
  if (s.unit && s.prepared) s.unit->uninitialize();
  // The unit goes before the rest of the state, since its callbacks point into it; as the first
  // member it would otherwise be destroyed last.
  s.unit.reset();
}

// Stores the unit only once it has been instantiated, so a failed load leaves the Effect empty and
// can be tried again. A second load after a success is refused.
bool Effect::load(const std::string& path, std::string& error) {
  auto& s = *state_;
  if (s.unit) {
    error = "An Audio Unit is already loaded.";
    return false;
  }
  const Registry& reg = registry();
  // A platform without any Audio Units says so, whatever the bundle holds.
  if (reg.size() == 0) {
    error = AUDIO_UNIT_UNAVAILABLE;
    return false;
  }
  auto codes = codes_from_info_plist(path);
  if (!codes) codes = codes_from_resources(path);
  if (!codes) {
    error = "Audio Unit metadata has no AudioComponents entry.";
    return false;
  }
  if (codes->type == 0 || codes->subtype == 0 || codes->manufacturer == 0) {
    error = "Audio Unit metadata contains an invalid component description.";
    return false;
  }
  auto component = reg.find({codes->type, codes->subtype, codes->manufacturer, 0, 0});
  if (!component) {
    error = "Audio Unit is not registered with macOS.";
    return false;
  }
  OSStatus status = NO_ERR;
  auto unit = component->instantiate(status);
  if (status != NO_ERR || !unit) {
    error = "Could not instantiate Audio Unit (OSStatus " + std::to_string(status) + ").";
    return false;
  }
  s.unit = std::move(unit);
  s.component_type = codes->type;
  s.name = stem_of(path);
  return true;
}

bool Effect::prepare_stereo(double sample_rate, int max_frames, std::string& error, plugin::Role role) {
  auto& s = *state_;
  if (max_frames < 1 || !(sample_rate > 0.0) || !s.unit) {
    error = "Audio Unit is not loaded or setup is invalid.";
    return false;
  }
  const bool instrument = role == plugin::Role::Instrument;
  if (instrument && s.component_type != TYPE_MUSIC_DEVICE && s.component_type != TYPE_MUSIC_EFFECT) {
    error = "Audio Unit is not a music device or music effect.";
    return false;
  }
  // Slice size and stream formats are set ahead of initialize, because an Audio Unit fixes its
  // buffers and formats there.
  s.unit->set_maximum_frames_per_slice(static_cast<std::uint32_t>(max_frames));
  const auto format = StreamFormat::float_noninterleaved(2, sample_rate);
  OSStatus st = NO_ERR;
  if (!instrument) st = s.unit->set_stream_format(Scope::Input, 0, format);
  if (st == NO_ERR) st = s.unit->set_stream_format(Scope::Output, 0, format);
  if (st != NO_ERR) {
    error = "Audio Unit rejected stereo float format (OSStatus " + std::to_string(st) + ").";
    return false;
  }
  s.buses.clear();
  s.stereo_ready.clear();
  s.aux_bus = -1;
  if (instrument) {
    const std::uint32_t count = std::min<std::uint32_t>(s.unit->element_count(Scope::Output), 128);
    // Number of the bus's first channel, counted from 1 over all buses: buses of 2, 1 and 2
    // channels start at 1, 3 and 4.
    std::int32_t first = 1;
    for (std::uint32_t i = 0; i < count; ++i) {
      auto f = s.unit->stream_format(Scope::Output, i);
      // When a format can't be read, the main bus is taken as stereo and any other as having no
      // channels.
      std::int32_t channels = f ? static_cast<std::int32_t>(f->channels) : (i == 0 ? 2 : 0);
      channels = std::max(channels, 0);
      std::string name = s.unit->element_name(Scope::Output, i).substr(0, 256);
      // Bus 0 already accepted the format above. Other buses are asked only if they have two
      // channels, and a refusal merely marks the bus as not ready.
      bool ready = i == 0 || (channels == 2 && s.unit->set_stream_format(Scope::Output, i, format) == NO_ERR);
      s.buses.push_back({static_cast<std::int32_t>(i), channels, first, name});
      s.stereo_ready.push_back(ready);
      first += channels;
    }
    s.max_frames = max_frames;
  } else {
    s.max_frames = max_frames;
    EffectState* state = &s;
    // The unit pulls its input through this during render; it splits the caller's interleaved
    // frames into the two channel buffers.
    st = s.unit->set_render_callback(0, [state](const TimeStamp&, std::uint32_t, std::uint32_t frames,
                                                BufferList buffers) {
      if (state->input == nullptr || frames > static_cast<std::uint32_t>(state->max_frames)) return OSStatus{-50};
      if (buffers.size() < 2 || buffers[0] == nullptr || buffers[1] == nullptr) return OSStatus{-50};
      for (std::uint32_t i = 0; i < frames; ++i) {
        buffers[0][i] = state->input[2 * i];
        buffers[1][i] = state->input[2 * i + 1];
      }
      return NO_ERR;
    });
    if (st != NO_ERR) {
      error = "Audio Unit initialization failed (OSStatus " + std::to_string(st) + ").";
      return false;
    }
  }
  s.playing = true;
  s.project_samples = s.continuous_samples = s.quarter_notes = s.bar_position = 0.0;
  s.tempo = s.host_tempo;
  s.numerator = 4;
  s.denominator = 4;
  s.rewind = false;
  s.first_block = true;
  s.transport_changed = false;
  EffectState* state = &s;
  HostCallbacks callbacks;
  callbacks.beat_and_tempo = [state](double& beat, double& tempo) {
    beat = state->quarter_notes;
    tempo = state->tempo;
    return true;
  };
  callbacks.transport_state = [state](bool& playing, bool& changed, double& position) {
    playing = state->playing;
    changed = state->transport_changed;
    position = state->project_samples;
    return true;
  };
  callbacks.musical_time = [state](std::uint32_t& to_next, float& numerator, std::uint32_t& denominator,
                                   double& downbeat) {
    const double fraction = state->quarter_notes - std::floor(state->quarter_notes);
    // Frames to the next beat: at quarter note 2.25, 120 bpm and 48000 Hz it is 0.75 * 0.5 s *
    // 48000 = 18000. Exactly on a beat it is 0.
    to_next = fraction == 0.0 || !(state->tempo > 0.0)
                  ? 0
                  : static_cast<std::uint32_t>((1.0 - fraction) * 60.0 / state->tempo * state->sample_rate + 0.5);
    numerator = static_cast<float>(state->numerator);
    denominator = static_cast<std::uint32_t>(state->denominator);
    downbeat = state->bar_position;
    return true;
  };
  s.unit->set_host_callbacks(callbacks);
  st = s.unit->initialize();
  if (st != NO_ERR) {
    error = "Audio Unit initialization failed (OSStatus " + std::to_string(st) + ").";
    return false;
  }
  s.sample_rate = sample_rate;
  s.compute_latency();
  // Registered once per unit, so a repeated prepare does not add a second listener.
  if (!s.latency_listener) {
    auto pending = s.latency_pending;
    s.unit->add_latency_listener([pending] { *pending = true; });
    s.latency_listener = true;
  }
  // Buffers get their full size here, so the process calls need no allocation of their own; that
  // is why they refuse more than max_frames.
  const auto n = static_cast<std::size_t>(max_frames);
  s.main_left.assign(n, 0.0f);
  s.main_right.assign(n, 0.0f);
  s.aux_left.assign(n, 0.0f);
  s.aux_right.assign(n, 0.0f);
  s.instrument = instrument;
  s.prepared = true;
  return true;
}

bool Effect::process_stereo_rt(const float* in, float* out, int frames) {
  auto& s = *state_;
  if (!s.prepared || frames < 1 || in == nullptr || out == nullptr || s.instrument || frames > s.max_frames)
    return false;
  s.input = in;
  s.transport_step();
  float* buffers[2] = {s.main_left.data(), s.main_right.data()};
  const OSStatus st =
      s.unit->render(TimeStamp{s.sample_time}, 0, static_cast<std::uint32_t>(frames), BufferList(buffers, 2));
  // The caller's buffer is valid only for this call, so the pointer is dropped before any return.
  s.input = nullptr;
  if (st != NO_ERR) return false;
  s.sample_time += frames;
  s.transport_advance(frames);
  for (int i = 0; i < frames; ++i) {
    out[2 * i] = s.main_left[static_cast<std::size_t>(i)];
    out[2 * i + 1] = s.main_right[static_cast<std::size_t>(i)];
  }
  return true;
}

bool Effect::process_instrument_rt(float* out, int frames, const midi::Message* events, unsigned long count,
                                   float* aux) {
  auto& s = *state_;
  if (!s.prepared || frames < 1 || out == nullptr || !s.instrument || frames > s.max_frames ||
      (count > 0 && events == nullptr))
    return false;
  // Events go to the unit before the render that plays them, each with its frame inside the block.
  for (unsigned long i = 0; i < count; ++i) {
    const midi::Message& m = events[i];
    if (!m.valid()) continue;
    // An event beyond the block lands on its last frame rather than being lost: offset 600 in a
    // block of 512 becomes 511.
    const std::uint32_t offset = static_cast<std::uint32_t>(std::min(m.frame_offset, frames - 1));
    if (s.unit->midi_event(m.status, m.data1, m.data2, offset) != NO_ERR) return false;
  }
  const auto n = static_cast<std::size_t>(frames);
  std::fill_n(s.main_left.begin(), n, 0.0f);
  std::fill_n(s.main_right.begin(), n, 0.0f);
  s.transport_step();
  float* main[2] = {s.main_left.data(), s.main_right.data()};
  const OSStatus st =
      s.unit->render(TimeStamp{s.sample_time}, 0, static_cast<std::uint32_t>(frames), BufferList(main, 2));
  if (st == NO_ERR) {
    for (std::size_t i = 0; i < n; ++i) {
      out[2 * i] = s.main_left[i];
      out[2 * i + 1] = s.main_right[i];
    }
    if (s.aux_bus > 0) {
      std::fill_n(s.aux_left.begin(), n, 0.0f);
      std::fill_n(s.aux_right.begin(), n, 0.0f);
      float* auxb[2] = {s.aux_left.data(), s.aux_right.data()};
      // Uses the same time stamp as the main bus, so the unit treats both as one block;
      // sample_time moves on only after the two renders.
      s.unit->render(TimeStamp{s.sample_time}, static_cast<std::uint32_t>(s.aux_bus),
                     static_cast<std::uint32_t>(frames), BufferList(auxb, 2));
      for (std::size_t i = 0; i < n; ++i) {
        // With an aux buffer the second bus stays separate; without one it is added to the main
        // output already written above.
        if (aux != nullptr) {
          aux[2 * i] = s.aux_left[i];
          aux[2 * i + 1] = s.aux_right[i];
        } else {
          out[2 * i] += s.aux_left[i];
          out[2 * i + 1] += s.aux_right[i];
        }
      }
    } else if (aux != nullptr) {
      // With no aux bus chosen the caller's buffer is silenced, so it holds no leftovers from an
      // earlier block.
      std::fill_n(aux, n * 2, 0.0f);
    }
    s.sample_time += frames;
    s.transport_advance(frames);
  }
  return st == NO_ERR;
}

bool Effect::get_state(std::string& state, std::string& error) {
  auto& s = *state_;
  if (!s.unit) {
    error = "Audio Unit is not loaded.";
    return false;
  }
  Plist info = s.unit->class_info();
  if (!info) {
    error = "The Audio Unit refused to give its state.";
    return false;
  }
  state = binary_plist_bytes(info);
  if (state.empty()) {
    error = "The Audio Unit state could not be serialised.";
    return false;
  }
  return true;
}

bool Effect::set_state(const std::string& state, std::string& error) {
  auto& s = *state_;
  if (!s.unit) {
    error = "Audio Unit is not loaded.";
    return false;
  }
  if (state.size() > 0xffffffffu) {
    error = "Bad Audio Unit state blob.";
    return false;
  }
  Plist info = parse_plist(state);
  if (!info) {
    error = "Not an Audio Unit state plist.";
    return false;
  }
  if (s.unit->set_class_info(info) != NO_ERR) {
    error = "The Audio Unit refused its saved state.";
    return false;
  }
  // A restored state can change the latency. Before prepare there is no sample rate to convert it
  // with, so prepare_stereo does it then.
  if (s.prepared) {
    *s.latency_pending = false;
    s.compute_latency();
  }
  return true;
}

std::int32_t Effect::latency_frames() const { return state_->latency_frames; }
bool Effect::latency_change_pending() const { return *state_->latency_pending; }

// Clears the flag before reading, so a change reported during the read raises it again instead of
// being lost.
bool Effect::refresh_latency(std::string& error) {
  auto& s = *state_;
  if (!s.prepared) {
    error = "Audio Unit is not initialized.";
    return false;
  }
  *s.latency_pending = false;
  s.compute_latency();
  return true;
}

std::vector<vst3::OutputBusInfo> Effect::output_buses() const {
  return state_->instrument ? state_->buses : std::vector<vst3::OutputBusInfo>{};
}

// A bus below 1 turns the second output off. A refused bus leaves the earlier choice in place, and
// each instrument prepare resets it to none.
bool Effect::set_aux_output_bus(int bus, std::string& error) {
  auto& s = *state_;
  if (!s.prepared || !s.instrument) {
    error = "No instrument is loaded.";
    return false;
  }
  if (bus < 1) {
    s.aux_bus = -1;
    return true;
  }
  if (static_cast<std::size_t>(bus) >= s.buses.size() || s.buses[static_cast<std::size_t>(bus)].channels != 2) {
    error = "Ambience output must be a stereo output bus.";
    return false;
  }
  if (!s.stereo_ready[static_cast<std::size_t>(bus)]) {
    error = "The instrument refused the ambience output.";
    return false;
  }
  s.aux_bus = bus;
  return true;
}

std::int32_t Effect::aux_output_bus() const { return state_->aux_bus; }
bool Effect::instrument_mode() const { return state_->instrument; }

void Effect::set_tempo(double bpm) {
  // NaN would pass through clamp unchanged, so non-finite values are dropped and the old tempo
  // stays; 500 becomes 300.
  if (!std::isfinite(bpm)) return;
  state_->host_tempo = std::clamp(bpm, 30.0, 300.0);
}
double Effect::host_tempo() const { return state_->host_tempo; }
// Only leaves a request; the position returns to zero when the next block starts.
void Effect::rewind_transport() { state_->rewind = true; }

bool Effect::set_offline(bool offline) {
  if (!state_->unit) return false;
  return state_->unit->set_offline_render(offline) == NO_ERR;
}

// Returns false on every path; the error tells whether the unit, its Cocoa view or the view
// factory is lacking.
bool Effect::open_editor(std::string& error) {
  auto& s = *state_;
  if (!s.unit) {
    error = "No Audio Unit is loaded.";
    return false;
  }
  auto view = s.unit->cocoa_view();
  if (!view || view->class_names.empty()) {
    error = "This Audio Unit has no Cocoa editor.";
    return false;
  }
  // There are no view factories on this platform.
  error = "Audio Unit editor factory is unavailable.";
  return false;
}

void Effect::close_editor() {}
bool Effect::ready() const { return state_->prepared; }

// After a successful block the positions are already those of the next block, while the changed
// flag still belongs to the block just rendered.
Effect::Transport Effect::transport_report() const {
  const auto& s = *state_;
  return {s.playing, s.transport_changed, s.quarter_notes, s.tempo, s.project_samples};
}

}  // namespace qm::au
