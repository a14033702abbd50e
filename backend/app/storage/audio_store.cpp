#include "app/storage/audio_store.hpp"

#include "app/storage/allowed_roots.hpp"
#include "http/http_core.hpp"
#include "runtime/runtime_config.hpp"
#include "common/hash.hpp"

namespace qm::app {

std::string materialized_dir_for(std::string_view source_path, std::string_view fmt) {
  std::string digest;
  try {
    digest = runtime::sha256_file(std::string(source_path));
  } catch (const qm::OSError& error) {
    throw http::HttpError(500, "Cannot read " + std::string(source_path) + " to identify it: " + error.what());
  }
  return materialized_dir_for_digest(digest, fmt);
}

std::string materialized_dir_for_bytes(std::string_view data, std::string_view fmt) {
  return materialized_dir_for_digest(sha256_hex(data), fmt);
}

std::string materialized_dir_for_digest(std::string_view digest, std::string_view fmt) {
  std::string path;
  try {
    std::string identity = runtime::materialization_identity(digest);
    path = runtime::get_materialized_audio_dir(fmt, identity);
  } catch (const runtime::MaterializationError& error) {
    throw http::HttpError(500, std::string("Cannot prepare private storage for the imported audio: ") + error.what());
  }
  register_allowed_root(path);
  return path;
}

}  // namespace qm::app
