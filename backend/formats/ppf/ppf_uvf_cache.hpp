#pragma once
// The voice-XML cache: the voice XML of each imported PPF voice kept under
// the SHA-1 of its bytes in "ppf-uvf" under the application-data root, so a
// later export can patch that very voice. It lasts one backend run: exports
// discard what they used, an exit hook removes what this run stored, and the
// next start clears the folder. A process that stores is a user of the
// folder until it ends (runtime/store_users.hpp): no other process clears it
// meanwhile.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::formats::ppf::uvf_cache {

std::filesystem::path cache_dir();
// The key (40 lower-case hex digits). Writes "<key>.uvf" unless it exists,
// through a temporary of its own, so overlapping stores of one content never
// disturb each other. ValueError "refusing to cache an empty voice XML";
// file-system errors pass through.
std::string store(std::string_view uvf_bytes);
// The stored bytes, or nothing for a key that is not ASCII letters and digits
// only and for every file-system error.
std::optional<std::string> load(std::string_view key);
// Removes the entry; false for an invalid key or when nothing was removed.
bool discard(std::string_view key);
// Removes the whole folder at start-up; answers how many ".uvf" and ".part"
// names it held (0 when it cannot be listed). While another process uses the
// cache (it cleared or stored) nothing goes and that is logged; from then on
// this process uses the cache. Never fails.
std::int64_t clear_all();
// How the first store registers its exit hook with the process's exit
// handlers (the backend binds its own registry; unbound, nothing is
// registered).
void set_exit_hook_registrar(std::function<void(std::function<void()>)> registrar);
// The exit hook: removes every entry stored in this run, then each of their
// folders that is left empty, unless another process uses that folder.
// Ignores every file-system error.
void _drop_stored_here();

}  // namespace qm::formats::ppf::uvf_cache
