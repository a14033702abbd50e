#pragma once
// Where the outside sampler's window is and where the mouse pointer is, as
// the calibration of its user-interface automation needs them. On macOS both
// are asked of the window server through System Events and Cocoa; elsewhere
// there is no such server and screen_query() reports that it is not available.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace qm::macos {

// What one query tool answered.
struct ToolAnswer {
  int exit_status = 0;
  std::string out;
  std::string err;
};

// The pointer as the window server reports it: origin at the bottom left of
// the main screen, with that screen's frame height.
struct PointerLocation {
  double x = 0.0;
  double y = 0.0;
  double screen_height = 0.0;
};

// "<x>,<y>" with the origin moved to the top left (screen height - y), both
// rounded half to even: what the mouse query prints.
std::string mouse_query_output(const PointerLocation& pointer);

class ScreenQuery {
 public:
  virtual ~ScreenQuery() = default;
  // False when the platform has no window server to ask.
  virtual bool available() const = 0;
  // "left,top,width,height" of the first window of the first foreground
  // application whose name holds `name_part`. Throws when the tool cannot
  // run or runs past `limit`.
  virtual ToolAnswer window_query(std::string_view name_part, std::chrono::milliseconds limit) = 0;
  // mouse_query_output of the current pointer. Throws like window_query.
  virtual ToolAnswer mouse_query(std::chrono::milliseconds limit) = 0;
};

// This platform's query.
std::shared_ptr<ScreenQuery> screen_query();

}  // namespace qm::macos
