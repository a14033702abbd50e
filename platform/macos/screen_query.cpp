/*
 * Formats a pointer position as text and supplies the screen query for a platform without a window
 * server. That query answers false to available() and throws from both tools, so a caller needs to
 * ask first or catch FileNotFoundError.
 */
#include "platform/macos/screen_query.hpp"

#include "common/errors.hpp"
#include "common/numeric.hpp"

namespace qm::macos {

std::string mouse_query_output(const PointerLocation& pointer) {
  const auto x = round_to_int(pointer.x);
  // Flipped before rounding: y 100.0 on a screen 1080.0 high gives 980.
  const auto y = round_to_int(pointer.screen_height - pointer.y);
  return std::to_string(x) + "," + std::to_string(y);
}

namespace {

// This build targets Linux: no window server, no System Events, no Cocoa.
class UnavailableScreenQuery : public ScreenQuery {
 public:
  bool available() const override { return false; }
  ToolAnswer window_query(std::string_view, std::chrono::milliseconds) override {
    throw FileNotFoundError("osascript is not available on this platform", 2);
  }
  ToolAnswer mouse_query(std::chrono::milliseconds) override {
    throw FileNotFoundError("osascript is not available on this platform", 2);
  }
};

}  // namespace

std::shared_ptr<ScreenQuery> screen_query() { return std::make_shared<UnavailableScreenQuery>(); }

}  // namespace qm::macos
