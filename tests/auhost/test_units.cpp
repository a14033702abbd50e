/*
 * Provides three small audio units, a gain, a delay and a synth, whose output can be worked out by
 * hand. register_test_units puts a component for each into the registry, and a component builds a
 * new unit each time it is instantiated. A host sets formats, slice limit and render callback,
 * then calls initialize, which fixes rate, channels and buffers; render then pulls input through
 * the callback for effects and passes the block to the subclass's process. Parameter values are
 * shared by the setters, the saved state and process. Nothing here locks, so calls on one unit
 * must not overlap.
 */
#include "tests/auhost/test_units.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace qm::au::testing {
namespace {

constexpr std::uint32_t MANUFACTURER = 0x516d5473;  // 'QmTs'

// Unset and empty variables give the fallback. Text that does not start with a number gives 0, as
// atoi does, and not the fallback.
int env_ms(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::atoi(v);
}

// The position in the unit's list is the parameter's id, and for an indexed parameter the position
// in choices is its value. The current value is stored apart from info, so a constructor has to
// state the starting value in both places.
struct Param {
  ParameterInfo info;
  std::vector<std::string> choices;
  float value;
};

// What every test unit shares: formats, limits, parameters, class info and
// the pulled input; subclasses only process samples.
class TestUnit : public Unit {
 public:
  // The last argument is the number of output elements. Both sides start as stereo at 44100 Hz, so
  // a unit can be initialized before any format is set.
  TestUnit(ComponentDescription desc, std::string name, std::vector<Param> params, std::uint32_t outputs)
      : desc_(desc), name_(std::move(name)), params_(std::move(params)), out_formats_(outputs) {
    in_format_ = StreamFormat::float_noninterleaved(2, 44100.0);
    for (auto& f : out_formats_) f = StreamFormat::float_noninterleaved(2, 44100.0);
  }

  // A repeated call changes nothing. An effect does no conversion, so its input and main output
  // must agree in channels and rate. A refusal returns before anything is stored, which leaves the
  // unit uninitialized and its formats open to change.
  OSStatus initialize() override {
    if (initialized_) return NO_ERR;
    if (!out_formats_[0].is_float_noninterleaved() || out_formats_[0].channels == 0) return ERR_FORMAT_NOT_SUPPORTED;
    if (is_effect() &&
        (in_format_.channels != out_formats_[0].channels || in_format_.sample_rate != out_formats_[0].sample_rate))
      return ERR_FORMAT_NOT_SUPPORTED;
    rate_ = out_formats_[0].sample_rate;
    channels_ = out_formats_[0].channels;
    // Sized for the largest allowed block; render relies on this when it lets the callback write
    // up to max_frames_ samples per channel.
    input_.assign(channels_, std::vector<float>(max_frames_));
    // Must come after rate_ and channels_ are set, since DelayUnit sizes its delay lines from
    // them.
    prepare();
    initialized_ = true;
    return NO_ERR;
  }
  OSStatus uninitialize() override {
    initialized_ = false;
    return NO_ERR;
  }
  bool initialized() const override { return initialized_; }
  // Clears only what is still sounding, through the subclass's clear(); parameters, formats and
  // the initialized state stay.
  OSStatus reset() override {
    clear();
    return NO_ERR;
  }

  OSStatus set_maximum_frames_per_slice(std::uint32_t frames) override {
    // The input buffers were sized from the old limit, so a larger one is accepted only while
    // uninitialized; the next initialize allocates them anew.
    if (initialized_) return ERR_PROPERTY_NOT_WRITABLE;
    if (frames == 0) return ERR_INVALID_PROPERTY_VALUE;
    max_frames_ = frames;
    return NO_ERR;
  }
  std::uint32_t maximum_frames_per_slice() const override { return max_frames_; }

  OSStatus set_stream_format(Scope scope, std::uint32_t element, const StreamFormat& format) override {
    if (initialized_) return ERR_PROPERTY_NOT_WRITABLE;
    // The format is checked before scope and element, so a bad format gives the format error even
    // for an element that does not exist. Writing the test as !(rate > 0.0) also refuses a rate
    // that is not a number, which a plain "rate <= 0.0" would let through.
    if (!format.is_float_noninterleaved() || format.channels == 0 || format.channels > 8 ||
        !(format.sample_rate > 0.0) || format.sample_rate > 768000.0)
      return ERR_FORMAT_NOT_SUPPORTED;
    if (scope == Scope::Input) {
      if (!is_effect() || element != 0) return ERR_INVALID_ELEMENT;
      in_format_ = format;
      return NO_ERR;
    }
    if (scope == Scope::Output) {
      if (element >= out_formats_.size()) return ERR_INVALID_ELEMENT;
      out_formats_[element] = format;
      return NO_ERR;
    }
    return ERR_INVALID_SCOPE;
  }
  std::optional<StreamFormat> stream_format(Scope scope, std::uint32_t element) const override {
    if (scope == Scope::Input && is_effect() && element == 0) return in_format_;
    if (scope == Scope::Output && element < out_formats_.size()) return out_formats_[element];
    return std::nullopt;
  }
  std::uint32_t element_count(Scope scope) const override {
    // The synth has no input at all, so a host can tell from the count that no render callback is
    // needed.
    if (scope == Scope::Input) return is_effect() ? 1 : 0;
    if (scope == Scope::Output) return static_cast<std::uint32_t>(out_formats_.size());
    return 1;
  }
  std::string element_name(Scope scope, std::uint32_t element) const override {
    if (scope == Scope::Output && element == 1) return "Aux";
    return element == 0 ? "Main" : "";
  }

  OSStatus set_render_callback(std::uint32_t input_element, RenderCallback callback) override {
    if (!is_effect() || input_element != 0) return ERR_INVALID_ELEMENT;
    callback_ = std::move(callback);
    return NO_ERR;
  }

  // Writes the parameter values by name under "data", next to the three codes that set_class_info
  // checks. Every node belongs to the dictionary once it has been set there, so only the outer one
  // needs an owner.
  Plist class_info() const override {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "type", plist_new_uint(desc_.type));
    plist_dict_set_item(dict, "subtype", plist_new_uint(desc_.subtype));
    plist_dict_set_item(dict, "manufacturer", plist_new_uint(desc_.manufacturer));
    plist_dict_set_item(dict, "name", plist_new_string(name_.c_str()));
    plist_dict_set_item(dict, "version", plist_new_uint(0x10000));
    plist_t data = plist_new_dict();
    for (const auto& p : params_) plist_dict_set_item(data, p.info.name.c_str(), plist_new_real(p.value));
    plist_dict_set_item(dict, "data", data);
    return Plist(dict);
  }

  // Type, codes and the data dictionary are all checked before the first parameter is written, so
  // a refused state leaves the unit as it was.
  OSStatus set_class_info(const Plist& value) override {
    plist_t dict = value.get();
    if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return ERR_INVALID_PROPERTY_VALUE;
    // A missing key or one that is no unsigned integer gives no value, which compares unequal to
    // every code and so refuses the state. The comparison is done in 64 bits, so a larger number
    // whose low half happens to match is refused too.
    auto code = [&](const char* key) -> std::optional<std::uint64_t> {
      plist_t n = plist_dict_get_item(dict, key);
      if (n == nullptr || plist_get_node_type(n) != PLIST_UINT) return std::nullopt;
      std::uint64_t v = 0;
      plist_get_uint_val(n, &v);
      return v;
    };
    if (code("type") != desc_.type || code("subtype") != desc_.subtype || code("manufacturer") != desc_.manufacturer)
      return ERR_INVALID_PROPERTY_VALUE;
    plist_t data = plist_dict_get_item(dict, "data");
    if (data == nullptr || plist_get_node_type(data) != PLIST_DICT) return ERR_INVALID_PROPERTY_VALUE;
    for (auto& p : params_) {
      plist_t n = plist_dict_get_item(data, p.info.name.c_str());
      // A parameter that the state does not hold as a real number keeps its current value; the
      // rest are still restored.
      if (n == nullptr || plist_get_node_type(n) != PLIST_REAL) continue;
      double v = 0.0;
      plist_get_real_val(n, &v);
      // Out-of-range values are pulled to the nearest limit here, while set_parameter refuses
      // them: a stored Gain of 5 becomes 2.
      p.value = std::clamp(static_cast<float>(v), p.info.min_value, p.info.max_value);
    }
    // Runs once, after all values are in place, so neither the subclass nor the listeners see a
    // half-restored state.
    changed();
    for (auto& l : all_params_listeners_) l();
    return NO_ERR;
  }

  std::vector<std::uint32_t> parameter_list(Scope scope) const override {
    std::vector<std::uint32_t> ids;
    if (scope != Scope::Global) return ids;
    // Ids are simply positions in params_, which is why the methods below need only a size check
    // to validate one.
    for (std::uint32_t i = 0; i < params_.size(); ++i) ids.push_back(i);
    return ids;
  }
  std::optional<ParameterInfo> parameter_info(Scope scope, std::uint32_t id) const override {
    if (scope != Scope::Global || id >= params_.size()) return std::nullopt;
    return params_[id].info;
  }
  std::vector<std::string> parameter_value_strings(Scope scope, std::uint32_t id) const override {
    if (scope != Scope::Global || id >= params_.size()) return {};
    return params_[id].choices;
  }
  OSStatus get_parameter(std::uint32_t id, Scope scope, std::uint32_t, float& value) const override {
    if (scope != Scope::Global) return ERR_INVALID_SCOPE;
    if (id >= params_.size()) return ERR_INVALID_PARAMETER;
    value = params_[id].value;
    return NO_ERR;
  }
  OSStatus set_parameter(std::uint32_t id, Scope scope, std::uint32_t, float value, std::uint32_t) override {
    if (scope != Scope::Global) return ERR_INVALID_SCOPE;
    if (id >= params_.size()) return ERR_INVALID_PARAMETER;
    auto& p = params_[id];
    // The finite check is needed because a value that is not a number compares false with both
    // limits and would pass them. A refused value leaves the old one in place.
    if (!std::isfinite(value) || value < p.info.min_value || value > p.info.max_value)
      return ERR_INVALID_PROPERTY_VALUE;
    // An indexed value must name one choice, so 1.6 becomes 2. The range was checked first, and
    // the limits are whole numbers, so rounding cannot leave it.
    p.value = p.info.unit == ParameterUnit::Indexed ? std::round(value) : value;
    // Only the subclass is told here; the all-parameters listeners are called when a whole state
    // is loaded.
    changed();
    return NO_ERR;
  }
  void add_all_parameters_listener(std::function<void()> listener) override {
    all_params_listeners_.push_back(std::move(listener));
  }

  // The checks come before any buffer is touched. For an effect the callback first fills the
  // unit's own input buffers, and process then reads those. If the callback fails, its status is
  // passed on and the output buffers are not written.
  OSStatus render(const TimeStamp& when, std::uint32_t output_element, std::uint32_t frames,
                  BufferList buffers) override {
    if (!initialized_) return ERR_UNINITIALIZED;
    // Without this limit the callback would write past the end of input_, which holds max_frames_
    // samples per channel.
    if (frames > max_frames_) return ERR_TOO_MANY_FRAMES;
    if (output_element >= out_formats_.size()) return ERR_INVALID_ELEMENT;
    if (buffers.size() != out_formats_[output_element].channels) return ERR_FORMAT_NOT_SUPPORTED;
    if (is_effect()) {
      if (!callback_) return ERR_NO_CONNECTION;
      std::vector<float*> in(channels_);
      for (std::uint32_t c = 0; c < channels_; ++c) in[c] = input_[c].data();
      OSStatus st = callback_(when, 0, frames, BufferList(in.data(), in.size()));
      if (st != NO_ERR) return st;
    }
    process(output_element, frames, buffers);
    return NO_ERR;
  }

 protected:
  bool is_effect() const { return desc_.type == TYPE_EFFECT; }
  float param(std::size_t i) const { return params_[i].value; }
  // These hooks have empty defaults. prepare runs inside initialize, clear on reset, and changed
  // after a parameter write or a restored state. process is called only after render has checked
  // the frame count and the number of output buffers.
  virtual void prepare() {}
  virtual void clear() {}
  virtual void changed() {}
  virtual void process(std::uint32_t element, std::uint32_t frames, BufferList out) = 0;

  ComponentDescription desc_;
  std::string name_;
  std::vector<Param> params_;
  StreamFormat in_format_;
  std::vector<StreamFormat> out_formats_;
  std::uint32_t max_frames_ = 1156;
  bool initialized_ = false;
  double rate_ = 44100.0;
  std::uint32_t channels_ = 2;
  RenderCallback callback_;
  std::vector<std::vector<float>> input_;
  std::vector<std::function<void()>> all_params_listeners_;
};

// Gain, then an optional shaper: Soft bends, Hard clips at +-0.5.
class GainUnit : public TestUnit {
 public:
  GainUnit()
      : TestUnit({TYPE_EFFECT, four_char_code("QmGn"), MANUFACTURER}, "QmTestGain",
                 {{{"Gain", 0.0f, 2.0f, 1.0f, ParameterUnit::Generic}, {}, 1.0f},
                  {{"Mode", 0.0f, 2.0f, 0.0f, ParameterUnit::Indexed}, {"Off", "Soft", "Hard"}, 0.0f}},
                 1) {}
  std::optional<CocoaViewDescription> cocoa_view() const override {
    // The bundle and class must be the pair for which register_test_units adds a view factory, as
    // an editor is looked up by them.
    return CocoaViewDescription{GAIN_VIEW_BUNDLE, {GAIN_VIEW_CLASS}};
  }

 protected:
  // Parameters are read once per block, so a change takes effect from the next block. An input of
  // 0.4 at gain 2 gives 0.8 with Off, about 0.664 with Soft and 0.5 with Hard.
  void process(std::uint32_t, std::uint32_t frames, BufferList out) override {
    const float gain = param(0);
    const int mode = static_cast<int>(param(1));
    for (std::uint32_t c = 0; c < channels_; ++c)
      for (std::uint32_t i = 0; i < frames; ++i) {
        float x = input_[c][i] * gain;
        if (mode == 1) x = std::tanh(x);
        if (mode == 2) x = std::clamp(x, -0.5f, 0.5f);
        out[c][i] = x;
      }
  }
};

// 0.1 s echo with feedback 0.5 (a tail after the input), its output late by
// "Latency" samples, which it reports as its latency.
class DelayUnit : public TestUnit {
 public:
  DelayUnit()
      : TestUnit({TYPE_EFFECT, four_char_code("QmDl"), MANUFACTURER}, "QmTestDelay",
                 {{{"Latency", 0.0f, 4096.0f, 0.0f, ParameterUnit::Generic}, {}, 0.0f}}, 1) {}
  // Samples divided by the rate fixed at initialize: 441 samples at 44100 Hz are 0.01 s.
  double latency_seconds() const override { return rate_ > 0.0 ? param(0) / rate_ : 0.0; }
  void add_latency_listener(std::function<void()> listener) override {
    latency_listeners_.push_back(std::move(listener));
  }

 protected:
  void prepare() override {
    // One tenth of a second of samples per channel, 4800 at 48000 Hz. The length of the line is
    // the echo time, so it has to be rebuilt when the rate changes.
    echo_.assign(channels_, std::vector<float>(static_cast<std::size_t>(std::lround(rate_ * 0.1)), 0.0f));
    // One slot more than the largest latency of 4096, so that the oldest sample needed has not yet
    // been overwritten by the newest.
    late_.assign(channels_, std::vector<float>(4097, 0.0f));
    clear();
  }
  void clear() override {
    for (auto& e : echo_) std::fill(e.begin(), e.end(), 0.0f);
    for (auto& l : late_) std::fill(l.begin(), l.end(), 0.0f);
    echo_pos_ = late_pos_ = 0;
  }
  void changed() override {
    // Only whole samples count: moving from 100.2 to 100.7 stays at 100 and calls no listener. The
    // new value is stored before the listeners run.
    auto latency = static_cast<std::uint32_t>(param(0));
    if (latency == last_latency_) return;
    last_latency_ = latency;
    for (auto& l : latency_listeners_) l();
  }
  void process(std::uint32_t, std::uint32_t frames, BufferList out) override {
    const auto latency = static_cast<std::size_t>(param(0));
    for (std::uint32_t i = 0; i < frames; ++i) {
      for (std::uint32_t c = 0; c < channels_; ++c) {
        auto& e = echo_[c];
        float y = input_[c][i] + 0.5f * e[echo_pos_];
        // The stored sum includes the earlier echo, so an impulse of 1 comes back as 0.5, then
        // 0.25, and so on, one line length apart.
        e[echo_pos_] = y;
        auto& l = late_[c];
        // Written before the read below, so a latency of 0 returns the current sample.
        l[late_pos_] = y;
        // The line length is added before subtracting because the index is unsigned: at position 2
        // with latency 5 this gives 2 + 4097 - 5 = 4094, three slots before the end.
        out[c][i] = l[(late_pos_ + l.size() - latency) % l.size()];
      }
      // All channels share both positions, so they advance once per frame, after the channel loop.
      echo_pos_ = (echo_pos_ + 1) % echo_[0].size();
      late_pos_ = (late_pos_ + 1) % late_[0].size();
    }
  }

 private:
  std::vector<std::vector<float>> echo_, late_;
  std::size_t echo_pos_ = 0, late_pos_ = 0;
  std::uint32_t last_latency_ = 0;
  std::vector<std::function<void()>> latency_listeners_;
};

// A sine per held note on a stereo main and a stereo aux element (the aux at
// half the level).
class SynthUnit : public TestUnit {
 public:
  SynthUnit()
      : TestUnit({TYPE_MUSIC_DEVICE, four_char_code("QmSy"), MANUFACTURER}, "QmTestSynth",
                 {{{"Level", 0.0f, 1.0f, 0.5f, ParameterUnit::Generic}, {}, 0.5f}}, 2) {}
  OSStatus midi_event(std::uint32_t status, std::uint32_t data1, std::uint32_t data2, std::uint32_t) override {
    // The low four bits hold the MIDI channel, which is ignored: notes from all channels go into
    // one list.
    const std::uint32_t kind = status & 0xf0;
    if (kind == 0x90 && data2 > 0) {
      notes_.push_back({data1 & 0x7f, (data2 & 0x7f) / 127.0, 0.0});
    } else if (kind == 0x80 || (kind == 0x90 && data2 == 0)) {
      std::erase_if(notes_, [&](const Note& n) { return n.key == (data1 & 0x7f); });
    } else if (kind == 0xb0 && (data1 == 123 || data1 == 120)) {
      notes_.clear();
    } else if (kind != 0xb0 && kind != 0xe0 && kind != 0xd0 && kind != 0xa0 && kind != 0xc0) {
      return ERR_INVALID_PROPERTY_VALUE;
    }
    return NO_ERR;
  }

 protected:
  void clear() override { notes_.clear(); }
  // The aux element repeats the last main block at half the level.
  void process(std::uint32_t element, std::uint32_t frames, BufferList out) override {
    // Growth fills with zeros, so an aux block asked for before any main block is silent instead
    // of reading past the end. Within a cycle the main element has to be rendered first, or the
    // aux repeats older samples.
    if (last_block_.size() < frames) last_block_.resize(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
      float v;
      if (element == 1) {
        v = 0.5f * last_block_[i];
      } else {
        double s = 0.0;
        for (auto& n : notes_) {
          s += param(0) * n.velocity * std::sin(n.phase);
          // Key 69 is 440 Hz and twelve keys double it, so key 81 gives 880 Hz. The phase moves
          // only while the main element is rendered; rendering the aux as well does not speed up
          // the notes.
          n.phase += 2.0 * M_PI * 440.0 * std::pow(2.0, (static_cast<double>(n.key) - 69.0) / 12.0) / rate_;
        }
        v = static_cast<float>(s);
        last_block_[i] = v;
      }
      for (std::size_t c = 0; c < out.size(); ++c) out[c][i] = v;
    }
  }
  std::vector<float> last_block_;

 private:
  struct Note {
    std::uint32_t key;
    double velocity;
    double phase;
  };
  std::vector<Note> notes_;
};

// The gain unit's editor view: it reports no size, and its window closes by
// itself after QM_TEST_AU_EDITOR_CLOSE_MS (default 300).
class GainView : public View {
 public:
  double width() const override { return 0.0; }
  double height() const override { return 0.0; }
  // The variable is read each time the view is attached to a window, and the close is requested
  // from there, so an edit run ends without anyone closing the window.
  void attached(Window& window) override {
    window.request_close(std::chrono::milliseconds(env_ms("QM_TEST_AU_EDITOR_CLOSE_MS", 300)));
  }
};

// Pairs a description and a display name with a function that makes the unit. The component keeps
// no unit itself: each call hands a new one to the caller.
class SimpleComponent : public Component {
 public:
  using Make = std::function<std::unique_ptr<Unit>()>;
  SimpleComponent(ComponentDescription d, std::string name, Make make)
      : d_(d), name_(std::move(name)), make_(std::move(make)) {}
  ComponentDescription description() const override { return d_; }
  std::string name() const override { return name_; }
  std::unique_ptr<Unit> instantiate(OSStatus& status) const override {
    // Imitates a unit that is slow to load by blocking the calling thread; without the variable,
    // or with 0 or less, there is no wait.
    if (int ms = env_ms("QM_TEST_AU_LOAD_DELAY_MS", 0); ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    status = NO_ERR;
    return make_();
  }

 private:
  ComponentDescription d_;
  std::string name_;
  Make make_;
};

}  // namespace

// Each description repeats the codes in the unit's own constructor, and the two must stay equal:
// the component's codes are used to find the unit, while the unit's own go into saved states and
// are compared on loading.
void register_test_units(Registry& registry, ViewFactories& views) {
  registry.add(
      std::make_shared<SimpleComponent>(ComponentDescription{TYPE_EFFECT, four_char_code("QmGn"), MANUFACTURER},
                                        "Quillmere: QmTestGain", [] { return std::make_unique<GainUnit>(); }));
  registry.add(
      std::make_shared<SimpleComponent>(ComponentDescription{TYPE_EFFECT, four_char_code("QmDl"), MANUFACTURER},
                                        "Quillmere: QmTestDelay", [] { return std::make_unique<DelayUnit>(); }));
  registry.add(
      std::make_shared<SimpleComponent>(ComponentDescription{TYPE_MUSIC_DEVICE, four_char_code("QmSy"), MANUFACTURER},
                                        "Quillmere: QmTestSynth", [] { return std::make_unique<SynthUnit>(); }));
  views.add(GAIN_VIEW_BUNDLE, GAIN_VIEW_CLASS,
            [](Unit&, double, double) -> std::unique_ptr<View> { return std::make_unique<GainView>(); });
}

}  // namespace qm::au::testing
