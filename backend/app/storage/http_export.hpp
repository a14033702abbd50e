#pragma once
// The export routes' shared surface: the progress poll, the cancel request,
// the development-feature switches, and the export pass that every export
// route runs in (progress record started and finished on every way out).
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

// One export pass: the constructor starts the progress record, the
// destructor finishes it, however the export ends. The pass holds no
// folders: each build folder is owned by the export object that made it
// (ExportBuildFolder) and goes with that object, on whatever thread.
class ExportPass {
 public:
  ExportPass(std::string fmt, std::size_t region_count);
  ~ExportPass();
  ExportPass(const ExportPass&) = delete;
  ExportPass& operator=(const ExportPass&) = delete;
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
