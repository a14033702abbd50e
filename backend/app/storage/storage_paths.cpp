/*
 * Holds the program folder as one value shared by all threads, filled from the program layout on
 * first read unless it was set before, and answers a non-regular file with HTTP 400.
 */
#include "app/storage/storage_paths.hpp"

#include <mutex>

#include "http/http_core.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::app {

namespace {

std::mutex g_base_mutex;
std::optional<std::string> g_base_dir;

}  // namespace

std::string storage_base_dir() {
  std::lock_guard lock(g_base_mutex);
  if (!g_base_dir) {
    auto layout = runtime::program_layout();
    g_base_dir = abs_path(layout.program_dir.string());
  }
  // Copied while the lock is held, so a later set cannot change the caller's string.
  return *g_base_dir;
}

void set_storage_base_dir(std::string folder) {
  std::lock_guard lock(g_base_mutex);
  g_base_dir = abs_path(folder);
}

void require_openable_file(std::string_view path) {
  if (auto refusal = qm::non_regular_file_refusal(path)) {
    throw http::HttpError(400, *refusal + ".");
  }
}

}  // namespace qm::app
