#pragma once
// Samples entering a project: an uploaded audio file stored as a WAV copy in
// the project's "Samples" folder, or files on the user's disk linked where
// they lie. Both answer region records with the root key (metadata, file
// name, pitch or fallback) and any loop stored in the file.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_core.hpp"
#include "common/audio_buffer.hpp"
#include "common/value.hpp"

namespace qm::api {

struct RawImportRequest {
  std::string filename;
  std::string output_dir;
  std::string project_name = "ImportedSamples";
  std::int64_t layer_index = 0;
  std::int64_t fallback_note = 60;
  bool detect_pitch_enabled = true;

  // From the validated query parameters.
  static RawImportRequest from_json(const Json& params);
};

struct LinkImportRequest {
  std::vector<std::string> paths;
  std::string output_dir;
  std::string project_name = "ImportedSamples";
  std::int64_t layer_index = 0;
  std::int64_t fallback_note = 60;
  bool detect_pitch_enabled = true;

  // From a validated LinkSamplesPayload.
  static LinkImportRequest from_json(const Json& payload);
};

// {"status", "region", "warnings"}. The body is streamed to an owner-only
// staging folder that is removed however the import ends. HttpError 400
// "Uploaded sample is empty." for no bytes, 413 past the upload limit, 400
// "Could not import audio file '<filename>': <error>" for anything that
// fails once the upload is staged.
Json import_sample_raw(const RawImportRequest& request, http::BodySource& body);

// {"status", "regions", "errors", "warnings"}: one region per file that
// decoded, problems listed per entry. Nothing on disk is written or changed;
// a file's folder becomes an allowed root only once it decoded as audio.
Json import_samples_linked(const LinkImportRequest& request);

// The subtype the WAV copy of `src_path` is written in: the file's own when a
// WAV can hold it, else "PCM_24".
std::string import_output_subtype(const std::string& src_path);

// Writes the first two channels of the audio file at `source_path` (decoded
// as 32-bit floats) to `path` as a WAV of `subtype`, with `smpl_chunk` (a
// whole chunk, may be empty) after the audio. A reduction to fewer bits
// than `source_subtype` holds (floating-point, compressed and unknown
// sources count as 64) is dithered; anything else is streamed as the
// samples are.
void write_import_wav(const std::string& path, const std::string& source_path, const std::string& subtype,
                      const std::string& source_subtype, std::string_view smpl_chunk);

void install_sample_import_routes();

}  // namespace qm::api
