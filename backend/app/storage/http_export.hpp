#pragma once
// The export routes' shared surface: the progress poll, the cancel request,
// the development-feature switches, and the export pass that every export
// route runs in (progress record started and finished, temporary build
// folders of the pass removed on every way out).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/http_core.hpp"
#include "common/dev_formats.hpp"
#include "common/value.hpp"

namespace qm::app {

// GET /api/export/progress: the progress snapshot.
Json export_progress_status();
// POST /api/export/cancel: {"accepted": <an export was running>}.
Json export_cancel();
// GET /api/dev-features: {"exzImport", "nsmp3Import", "corvane"}, evaluated
// at every call. Each is on only when the development-only format readers are
// present and its variable is exactly "1"; this build has no such readers.
Json dev_features();
using ::qm::DEV_FORMATS_AVAILABLE;
bool dev_format_switch(const char* variable);

// Registers the three routes above on `app`.
void register_export_progress_routes(http::App& app);

// ---------------------------------------------------------------------------
// Export pass

// Adds a temporary build folder to the calling thread's pass list, when an
// export pass runs on this thread; answers whether it was registered. The
// temporary export-folder maker calls it for every folder it creates.
bool register_export_pass_temp_dir(const std::string& path);
// The calling thread's pass list (nullopt outside a pass).
std::optional<std::vector<std::string>> current_export_pass_dirs();

// The guarded removal used when a pass ends. The default refuses protected
// folders (the program folder, the home folder, "/") and folders that are
// neither directly in a folder named "cache" nor under the system temporary
// folder; it never fails outward.
using TempDirCleanup = std::function<bool(const std::string& path)>;
void set_export_temp_dir_cleanup(TempDirCleanup cleanup);  // nullptr restores the default
bool default_safe_cleanup_temp_dir(const std::string& path);

// One export pass on the calling thread: the constructor installs a fresh
// pass list and starts the progress record; the destructor removes the
// pass's folders in registration order, puts the enclosing list back and
// finishes the record, however the export ends.
class ExportPass {
 public:
  ExportPass(std::string fmt, std::size_t region_count);
  ~ExportPass();
  ExportPass(const ExportPass&) = delete;
  ExportPass& operator=(const ExportPass&) = delete;

 private:
  std::optional<std::vector<std::string>> saved_;
};

// The number of regions an export request carries: its `regions` when that
// is a list (or map), 0 when absent, null, empty or of no length.
std::size_t export_region_count(const Json& payload);

namespace detail {
template <class T>
std::size_t count_of(const T& value) {
  if constexpr (requires {
                  value.has_value();
                  *value;
                }) {
    return value.has_value() ? count_of(*value) : 0;
  } else if constexpr (std::is_same_v<T, Json>) {
    return value.is_array() || value.is_object() ? value.size() : 0;
  } else if constexpr (requires { value.size(); }) {
    return static_cast<std::size_t>(value.size());
  } else {
    return 0;
  }
}
}  // namespace detail

template <class Model>
std::size_t export_region_count(const Model& payload) {
  if constexpr (std::is_same_v<Model, Json>) {
    return export_region_count(static_cast<const Json&>(payload));
  } else if constexpr (requires { payload.regions; }) {
    return detail::count_of(payload.regions);
  } else {
    return 0;
  }
}

// Wraps an export handler in an export pass labelled `fmt`. The wrapped
// handler takes the request model first and any further arguments after it,
// hands them on unchanged, and answers or fails exactly as the handler does.
template <class Handler>
auto export_progress_pass(std::string fmt, Handler handler) {
  return [fmt = std::move(fmt), handler = std::move(handler)](const auto& payload, auto&&... rest) -> decltype(auto) {
    ExportPass pass(fmt, export_region_count(payload));
    return handler(payload, std::forward<decltype(rest)>(rest)...);
  };
}

}  // namespace qm::app
