#pragma once
// POST /api/project/export: the edited instrument as an SFZ file with one WAV
// per region, the same with a verified SoundFont 2 bank, the WAV files alone,
// or a verified bank alone.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/export/frame/export_steps.hpp"
#include "api/export/sample_sets/wave_export.hpp"
#include "common/ordered_writes.hpp"
#include "common/spares.hpp"
#include "common/value.hpp"
#include "model/audio_io.hpp"
#include "model/sample_metadata.hpp"
#include "model/sample_names.hpp"
#include "model/span_writer.hpp"

namespace qm::api {

// The settings of one SFZ project export request (the bound ExportPayload),
// read once where the request enters.
struct SfzExportSettings {
  std::string project_name;  // as sent, "" when no text
  std::string output_dir;
  std::string format;
  ExportWavDepth bit_depth = ExportWavDepth::Float;
  bool export_sf2_in_package = false;
  bool keep_original_names = false;
  bool remove_token_names = true;
  bool use_logic_id_name = false;
  bool overwrite = false;
  Json regions = Json::array();  // the region records as sent ([] when no list)

  // A missing flag takes its default, a null one reads false.
  static SfzExportSettings from_payload(const Json& payload);
  // The same, the regions taken out of the record instead of copied.
  static SfzExportSettings from_payload(Json&& payload);
};

// No file of a region's could be found.
class SourceNotFoundError : public qm::FileNotFoundError {
 public:
  using qm::FileNotFoundError::FileNotFoundError;
};

// One request of the SFZ project export. The regions it is given are
// changed in place: by process_wav (a cut re-bases loop and trim fields)
// and by run, which names each region's written file in it.
class SfzProjectExport {
 public:
  // `payload` is the bound ExportPayload record.
  explicit SfzProjectExport(const Json& payload);
  explicit SfzProjectExport(SfzExportSettings settings);

  // The region's source file, as the other exports find it: the first of
  // `absolute_path`, `filePath`, `samplePath` and `sample` (the last when it
  // is a full path) that names a file; else the last component of `sample`
  // in "<output_dir>/Samples", else in `output_dir`. A folder is never a
  // source. SourceNotFoundError "Source file not found for region: <sample>"
  // when none is found (the route answers it 400: the request names a file
  // that is not there); HttpError 400 "Path is outside allowed
  // directories." for a file the backend may not read.
  std::string resolve_source(const Json& region) const;
  // Writes the region's WAV into the samples folder; answers (full path,
  // file name).
  std::pair<std::string, std::string> process_wav(Json& region, std::int64_t index = 0);
  // process_wav over every region in order, `written(i, path, name)` after
  // each; the reading runs a few regions ahead.
  void process_all(Json& regions,
                   const std::function<void(std::size_t, const std::string&, const std::string&)>& written);

  // Whether `format` is one of "wav_folder", "sf2", "sfz" and "full_package".
  bool format_known() const;
  // The 409 for an SFZ document the export would write over, unless
  // `overwrite`; only the "sfz" and "full_package" formats write one.
  void refuse_existing_document() const;
  // The whole route after the output folder exists and the document's
  // conflict check.
  Json run(Json& regions);

  // Writes the set into `dir` (a hidden staging folder of the output
  // folder) as it would into the output folder; sources are still looked
  // for in the output folder, and names chosen as there in a clean run.
  void write_into(const std::string& dir);
  // Whether the set has a samples folder in the output folder already: a
  // set staged whole would then not publish, so it is written in place.
  bool samples_folder_exists() const;

  const std::string& out_dir() const { return settings_.output_dir; }
  const std::string& safe_project_name() const { return safe_project_name_; }
  const std::string& samples_out_dir() const { return samples_out_dir_; }

 private:
  // A region read, cut and packed ahead of its turn: its changed record
  // and the identity taken before the change (both only when the cut
  // changed it: else the region as sent is both), and the samples to write.
  struct PreparedWav {
    std::optional<Json> region;
    std::optional<Json> identity;
    std::string src_path;
    std::string subtype;
    int sr = 0;
    // The whole file as it is written (its sampler chunk included when
    // tagged), or, when it could not be made ahead, the samples the file is
    // written from at its turn.
    std::optional<FileImage> image;
    std::optional<PackedAudio> packed;
    std::int64_t clipped = 0;    // samples the written depth clipped
    std::string source_subtype;  // the source's own sample format
    // What the file holds but its sampler chunk, where it was made whole
    // ahead: a region whose file would hold the same audio as an earlier
    // one's shares it, its root, tune and loop given by its own opcodes.
    std::string digest;
    // The same with the sampler chunk, for a region that gives no loop
    // points of its own and so plays the file's: it shares only a file of
    // that very loop.
    std::string tagged_digest;
    bool own_loop = false;  // the document gives the region's loop points
  };
  // A helper's working memory for one region, given back for the next.
  struct Scratch {
    qm::model::SampleArray<double> audio;
    PackedAudio packed;
  };
  struct Buffers {
    qm::Spares<Scratch> scratch;
    qm::Spares<std::string> images;
  };
  PreparedWav prepare_wav(const Json& region) const;
  // `writes`: where a finished file goes to be written behind the naming;
  // null writes it here.
  std::pair<std::string, std::string> write_wav(Json& region, std::int64_t index, PreparedWav prepared,
                                                qm::OrderedFileWrites* writes);
  static qm::model::WavSamplerOptions sampler_tags(const Json& region);
  void collect_sources(const Json& regions);
  // The document, handed to `out` a piece at a time.
  void sfz_document(const Json& regions, const std::function<void(std::string_view)>& out) const;
  std::string sfz_path() const;
  void write_verified_bank(const Json& raw_regions) const;
  std::string choose_name(const std::string& stem, const Json& identity);

  SfzExportSettings settings_;

  std::string safe_project_name_;
  std::string samples_folder_name_;
  std::string samples_out_dir_;
  std::string write_dir_;  // where the set is written: the output folder or its staging folder
  qm::model::UsedNames used_export_sample_names_;
  qm::model::FileKeys export_sources_;
  // What the written files could not hold ("<file>: <why>"), in region
  // order, for the answer.
  std::vector<std::string> warnings_;
  // At the source's depth, the files written in another sample format than
  // their source's (a 64-bit float as 32-bit, an 8-bit one as 24-bit), by
  // the two formats.
  std::map<std::pair<std::string, std::string>, std::int64_t> depth_changes_;
  void name_depth_changes();
  // The files written so far by what they hold (PreparedWav::digest): the
  // path and name a document's regions share.
  std::map<std::string, std::pair<std::string, std::string>> written_by_digest_;
  // Shared by the helper threads; copies of the request share it too.
  std::shared_ptr<Buffers> buffers_ = std::make_shared<Buffers>();
};

// The SoundFont 2 writer's record of a region: the 41 fields it reads, in
// its order, `cutAfterLoopApplied` as a boolean.
Json sf2_writer_record(const Json& region);

// The handler, on the bound ExportPayload (inside the "SFZ" export pass);
// the one that takes the record over works on its regions in place.
Json export_project(Json&& payload);
Json export_project(const Json& payload);

}  // namespace qm::api
