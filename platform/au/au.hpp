#pragma once
// Our own Audio Unit layer: the few component, instance, property, parameter,
// rendering, property-list and editor-window operations that the Audio Unit
// tool and the engine's wrapper use. Audio Units exist only on macOS; here
// the platform registry holds no components, and tests fill a registry of
// their own with small units written against this interface.
#include <plist/plist.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::au {

using OSStatus = std::int32_t;
inline constexpr OSStatus NO_ERR = 0;
inline constexpr OSStatus ERR_INVALID_PROPERTY = -10879;
inline constexpr OSStatus ERR_INVALID_PARAMETER = -10878;
inline constexpr OSStatus ERR_INVALID_ELEMENT = -10877;
inline constexpr OSStatus ERR_NO_CONNECTION = -10876;
inline constexpr OSStatus ERR_TOO_MANY_FRAMES = -10874;
inline constexpr OSStatus ERR_FORMAT_NOT_SUPPORTED = -10868;
inline constexpr OSStatus ERR_UNINITIALIZED = -10867;
inline constexpr OSStatus ERR_INVALID_SCOPE = -10866;
inline constexpr OSStatus ERR_PROPERTY_NOT_WRITABLE = -10865;
inline constexpr OSStatus ERR_INVALID_PROPERTY_VALUE = -10851;
inline constexpr OSStatus ERR_INVALID_OFFLINE_RENDER = -10848;

// The text every Linux lookup ends in (also what the in-process host says).
inline constexpr const char* AUDIO_UNIT_UNAVAILABLE = "Audio Unit plug-ins are not available on this platform";

// A code string as a 32-bit number, first byte most significant; short
// strings are filled with spaces, a missing one is four spaces.
std::uint32_t four_char_code(std::optional<std::string_view> text);
std::string four_char_text(std::uint32_t code);

inline constexpr std::uint32_t TYPE_EFFECT = 0x61756678;        // 'aufx'
inline constexpr std::uint32_t TYPE_MUSIC_DEVICE = 0x61756d75;  // 'aumu'
inline constexpr std::uint32_t TYPE_MUSIC_EFFECT = 0x61756d66;  // 'aumf'

struct ComponentDescription {
  std::uint32_t type = 0;
  std::uint32_t subtype = 0;
  std::uint32_t manufacturer = 0;
  std::uint32_t flags = 0;
  std::uint32_t flags_mask = 0;
};

enum class Scope { Global, Input, Output };

// Linear PCM description. 0x29 is float, packed, non-interleaved; 9 is the
// interleaved form.
inline constexpr std::uint32_t FORMAT_FLAGS_FLOAT_NONINTERLEAVED = 0x29;
inline constexpr std::uint32_t FORMAT_FLAGS_FLOAT_INTERLEAVED = 0x09;
struct StreamFormat {
  double sample_rate = 0.0;
  std::uint32_t format_flags = FORMAT_FLAGS_FLOAT_NONINTERLEAVED;
  std::uint32_t bytes_per_packet = 4;
  std::uint32_t frames_per_packet = 1;
  std::uint32_t bytes_per_frame = 4;
  std::uint32_t channels = 0;
  std::uint32_t bits_per_channel = 32;
  static StreamFormat float_noninterleaved(std::uint32_t channels, double rate);
  bool is_float_noninterleaved() const;
};

struct TimeStamp {
  double sample_time = 0.0;
};

// One non-interleaved buffer per channel.
using BufferList = std::span<float* const>;
// Pulled input: fill `buffers` (frames each) for input element `bus`.
using RenderCallback =
    std::function<OSStatus(const TimeStamp& when, std::uint32_t bus, std::uint32_t frames, BufferList buffers)>;

// What a unit may ask of its host while rendering.
struct HostCallbacks {
  // beat position and tempo; false when the host has no musical time.
  std::function<bool(double& beat, double& tempo)> beat_and_tempo;
  // playing, whether the transport changed since the last block, sample position.
  std::function<bool(bool& playing, bool& changed, double& sample_position)> transport_state;
  // samples to the next beat, time signature, current measure downbeat.
  std::function<bool(std::uint32_t& to_next_beat, float& numerator, std::uint32_t& denominator, double& downbeat)>
      musical_time;
};

enum class ParameterUnit : std::uint32_t {
  Generic = 0,
  Indexed = 1,
  Boolean = 2,
  Percent = 3,
  Seconds = 4,
  Decibels = 13
};

struct ParameterInfo {
  std::string name;
  float min_value = 0.0f;
  float max_value = 1.0f;
  float default_value = 0.0f;
  ParameterUnit unit = ParameterUnit::Generic;
};

// Owns one property-list value (libplist).
class Plist {
 public:
  Plist() = default;
  explicit Plist(plist_t node) : node_(node, &plist_free) {}
  plist_t get() const { return node_.get(); }
  explicit operator bool() const { return node_ != nullptr; }

 private:
  std::shared_ptr<void> node_;
};

// A property list from bytes in any format libplist reads (binary, XML).
Plist parse_plist(std::string_view bytes);
// Binary property list (version 1.0) bytes; empty on failure.
std::string binary_plist_bytes(const Plist& value);

// Where an editor view comes from: a bundle location and view class names.
struct CocoaViewDescription {
  std::string bundle_location;
  std::vector<std::string> class_names;
};

// A stand-in for the editor window: opened with a size and a title, it
// delivers events until it closes; whoever owns the view may close it.
class Window {
 public:
  Window(double width, double height, std::string title);
  double width() const { return width_; }
  double height() const { return height_; }
  const std::string& title() const { return title_; }
  void show();
  // Waits up to `timeout` for an event and dispatches it; true when one came.
  bool wait_event(std::chrono::duration<double> timeout);
  bool visible() const;
  bool key() const;
  bool miniaturized() const;
  void on_will_close(std::function<void()> callback);
  // Posts a close; its will-close callbacks run on the thread that waits for events.
  void request_close(std::chrono::milliseconds after = std::chrono::milliseconds(0));
  void close();

 private:
  double width_;
  double height_;
  std::string title_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool visible_ = false;
  bool closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> close_at_;
  std::vector<std::function<void()>> will_close_;
};

// An editor view made by a view factory.
class View {
 public:
  virtual ~View() = default;
  virtual double width() const = 0;
  virtual double height() const = 0;
  // Called once the window shows the view.
  virtual void attached(Window& window) { (void)window; }
};

class Unit;

// View factories: a view bundle's classes. The platform set is empty here.
class ViewFactories {
 public:
  using Factory = std::function<std::unique_ptr<View>(Unit& unit, double preferred_width, double preferred_height)>;
  // True when a bundle at this location can be loaded.
  bool has_bundle(const std::string& location) const;
  // The factory of a class in a bundle, or null.
  Factory find(const std::string& location, const std::string& class_name) const;
  void add(std::string location, std::string class_name, Factory factory);
  static ViewFactories& platform();

 private:
  struct Entry {
    std::string location;
    std::string class_name;
    Factory factory;
  };
  std::vector<Entry> entries_;
};

// One Audio Unit instance.
class Unit {
 public:
  virtual ~Unit() = default;

  virtual OSStatus initialize() = 0;
  virtual OSStatus uninitialize() = 0;
  virtual bool initialized() const = 0;
  virtual OSStatus reset() = 0;

  virtual OSStatus set_maximum_frames_per_slice(std::uint32_t frames) = 0;
  virtual std::uint32_t maximum_frames_per_slice() const = 0;
  virtual OSStatus set_stream_format(Scope scope, std::uint32_t element, const StreamFormat& format) = 0;
  virtual std::optional<StreamFormat> stream_format(Scope scope, std::uint32_t element) const = 0;
  virtual std::uint32_t element_count(Scope scope) const = 0;
  virtual std::string element_name(Scope scope, std::uint32_t element) const;

  virtual OSStatus set_render_callback(std::uint32_t input_element, RenderCallback callback) = 0;
  virtual OSStatus set_host_callbacks(HostCallbacks callbacks);
  virtual OSStatus set_offline_render(bool offline);

  // Latency in seconds, and a listener called when it changes.
  virtual double latency_seconds() const { return 0.0; }
  virtual void add_latency_listener(std::function<void()> listener) { (void)listener; }

  // The class info (the unit's whole state) as a property list.
  virtual Plist class_info() const = 0;
  virtual OSStatus set_class_info(const Plist& value) = 0;

  virtual std::vector<std::uint32_t> parameter_list(Scope scope) const = 0;
  virtual std::optional<ParameterInfo> parameter_info(Scope scope, std::uint32_t id) const = 0;
  virtual std::vector<std::string> parameter_value_strings(Scope scope, std::uint32_t id) const;
  virtual OSStatus get_parameter(std::uint32_t id, Scope scope, std::uint32_t element, float& value) const = 0;
  virtual OSStatus set_parameter(std::uint32_t id, Scope scope, std::uint32_t element, float value,
                                 std::uint32_t buffer_offset = 0) = 0;
  // Listeners told that every parameter may have changed (after a state load).
  virtual void add_all_parameters_listener(std::function<void()> listener) { (void)listener; }

  // Renders `frames` into one buffer per output channel of `output_element`;
  // more frames than the maximum per slice answer ERR_TOO_MANY_FRAMES.
  virtual OSStatus render(const TimeStamp& when, std::uint32_t output_element, std::uint32_t frames,
                          BufferList buffers) = 0;
  virtual OSStatus midi_event(std::uint32_t status, std::uint32_t data1, std::uint32_t data2,
                              std::uint32_t offset_frames);

  virtual std::optional<CocoaViewDescription> cocoa_view() const { return std::nullopt; }
};

class Component {
 public:
  virtual ~Component() = default;
  virtual ComponentDescription description() const = 0;
  virtual std::string name() const = 0;
  // Null with a status when the instance cannot be made.
  virtual std::unique_ptr<Unit> instantiate(OSStatus& status) const = 0;
};

class Registry {
 public:
  void add(std::shared_ptr<const Component> component);
  // The first component with exactly this type, subtype and manufacturer.
  std::shared_ptr<const Component> find(const ComponentDescription& wanted) const;
  std::size_t size() const { return components_.size(); }
  // The system's components: none on this platform.
  static Registry& platform();

 private:
  std::vector<std::shared_ptr<const Component>> components_;
};

}  // namespace qm::au
