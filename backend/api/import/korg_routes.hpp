#pragma once
// Korg multisamples by path: a KSC list (POST /api/korg-kmp/load) answers one
// instrument per KMP it names, a single KMP (POST /api/korg-kmp/load-kmp) its
// regions; the KSF samples become WAV files in a project workspace. The
// project loader opens ".ksc" and ".kmp" files through the same steps.
#include <optional>
#include <string>

#include "common/value.hpp"

namespace qm::api {

// The validated KorgKscLoadPayload or KorgKmpLoadPayload, read once.
struct KorgLoadRequest {
  std::string path;                       // ksc_path / kmp_path, as sent
  std::optional<std::string> session_id;  // names the workspace when no output folder is given
  std::optional<std::string> output_dir;
  static KorgLoadRequest from_json(const Json& payload, const char* path_key);
};

// 404 "KSC file not found: <path>"; 422 with the reader's text, 500 "Failed
// to parse KSC file: <error>"; 422 when no listed KMP gave a region; else
// the reader's record.
Json load_korg_ksc_endpoint(const KorgLoadRequest& request);

// The same road for one KMP with its texts ("KMP file not found: ",
// "Failed to parse KMP file: ", the missing-sample count).
Json load_korg_kmp_endpoint(const KorgLoadRequest& request);

// Binds both routes and the project loader's "Korg KSC" and "Korg KMP"
// branches.
void install_korg_routes();

}  // namespace qm::api
