#include "platform/au/au.hpp"

#include <cstdlib>
#include <thread>

namespace qm::au {

// Longer text is cut to four bytes. "au" becomes 0x61752020, its last two bytes being spaces.
std::uint32_t four_char_code(std::optional<std::string_view> text) {
  std::string bytes(text.value_or(""));
  bytes.resize(4, ' ');
  std::uint32_t code = 0;
  for (int i = 0; i < 4; ++i) code = (code << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return code;
}

std::string four_char_text(std::uint32_t code) {
  std::string out(4, ' ');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
  return out;
}

StreamFormat StreamFormat::float_noninterleaved(std::uint32_t channels, double rate) {
  StreamFormat f;
  f.sample_rate = rate;
  f.channels = channels;
  return f;
}

// Checks the sample layout only; any rate and channel count pass.
bool StreamFormat::is_float_noninterleaved() const {
  return format_flags == FORMAT_FLAGS_FLOAT_NONINTERLEAVED && bytes_per_packet == 4 && frames_per_packet == 1 &&
         bytes_per_frame == 4 && bits_per_channel == 32;
}

Plist parse_plist(std::string_view bytes) {
  // libplist takes a 32-bit length, so larger input is refused rather than cut short by the cast.
  if (bytes.empty() || bytes.size() > 0xffffffffu) return {};
  plist_t node = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
  if (node == nullptr) return {};
  return Plist(node);
}

std::string binary_plist_bytes(const Plist& value) {
  if (!value) return {};
  char* data = nullptr;
  uint32_t length = 0;
  plist_to_bin(value.get(), &data, &length);
  if (data == nullptr) return {};
  // The bytes are copied out first, because the buffer belongs to libplist and is released with
  // its own function.
  std::string out(data, length);
  plist_to_bin_free(data);
  return out;
}

// --- Window stand-in -------------------------------------------------------

Window::Window(double width, double height, std::string title)
    : width_(width), height_(height), title_(std::move(title)) {}

// A closed window stays hidden; show cannot reopen it.
void Window::show() {
  std::lock_guard lock(mutex_);
  visible_ = !closed_;
}

bool Window::wait_event(std::chrono::duration<double> timeout) {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  for (;;) {
    // Checked before the timeout, so a close already due is delivered even with a zero timeout.
    if (!closed_ && close_at_ && std::chrono::steady_clock::now() >= *close_at_) {
      closed_ = true;
      visible_ = false;
      close_at_.reset();
      // The callbacks are copied and run unlocked, so they can call the window's own methods
      // without deadlock.
      auto callbacks = will_close_;
      lock.unlock();
      for (auto& cb : callbacks) cb();
      return true;
    }
    auto wake = deadline;
    // Sleeps until the nearer time: with a 100 ms timeout and a close due in 30 ms, it wakes at 30
    // and the next round delivers the close.
    if (close_at_ && *close_at_ < wake) wake = *close_at_;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_until(lock, wake);
  }
}

bool Window::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
bool Window::key() const { return visible(); }
bool Window::miniaturized() const { return false; }

void Window::on_will_close(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  will_close_.push_back(std::move(callback));
}

// A later request replaces the pending time. The notify makes a waiting thread work out its wake
// time again.
void Window::request_close(std::chrono::milliseconds after) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    close_at_ = std::chrono::steady_clock::now() + after;
  }
  cv_.notify_all();
}

// Closes directly, without running the will-close callbacks, and drops a posted close, so later
// waits just time out.
void Window::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  visible_ = false;
  close_at_.reset();
}

// --- View factories, registry ------------------------------------------------

bool ViewFactories::has_bundle(const std::string& location) const {
  for (const auto& e : entries_)
    if (e.location == location) return true;
  return false;
}

// Both names must match exactly; among duplicates the first added wins.
ViewFactories::Factory ViewFactories::find(const std::string& location, const std::string& class_name) const {
  for (const auto& e : entries_)
    if (e.location == location && e.class_name == class_name) return e.factory;
  return nullptr;
}

void ViewFactories::add(std::string location, std::string class_name, Factory factory) {
  entries_.push_back({std::move(location), std::move(class_name), std::move(factory)});
}

ViewFactories& ViewFactories::platform() {
  static ViewFactories none;
  return none;
}

void Registry::add(std::shared_ptr<const Component> component) { components_.push_back(std::move(component)); }

// The flags and their mask play no part in the match.
std::shared_ptr<const Component> Registry::find(const ComponentDescription& wanted) const {
  for (const auto& c : components_) {
    auto d = c->description();
    if (d.type == wanted.type && d.subtype == wanted.subtype && d.manufacturer == wanted.manufacturer) return c;
  }
  return nullptr;
}

Registry& Registry::platform() {
  static Registry none;
  return none;
}

// --- Unit defaults -----------------------------------------------------------

std::string Unit::element_name(Scope, std::uint32_t) const { return {}; }
// Accepts the callbacks but drops them; a unit that needs musical time must override this.
OSStatus Unit::set_host_callbacks(HostCallbacks) { return NO_ERR; }
// Refused by default, as are MIDI events below, so a caller can tell that the unit lacks support.
OSStatus Unit::set_offline_render(bool) { return ERR_INVALID_PROPERTY; }
std::vector<std::string> Unit::parameter_value_strings(Scope, std::uint32_t) const { return {}; }
OSStatus Unit::midi_event(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) { return ERR_INVALID_PROPERTY; }

}  // namespace qm::au
