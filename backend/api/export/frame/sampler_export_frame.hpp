#pragma once
// The one frame that every export route runs on. Its checks come in one
// order: the request's own values, the folders no request may write to,
// the sources (inside the roots, and sound the library can open), an output
// folder that can be made, and an existing output. Then the output folder
// is made and registered, and either the sampler-format steps run (a
// temporary folder for baked samples, the FX and loop bakes, the refusal of
// an empty export, the writer call and its refusals, the left-out and FX
// warnings) or the route's own steps do. Failures are answered through one
// table. A member route says only what is its own: its words, its checks,
// its writer or its steps, what its writer leaves in the folder, and its
// answer.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "http/http_core.hpp"

namespace qm::api {

namespace fs = std::filesystem;

// One kind of loss of an export whose answer is the file itself: what it
// is, how many times, and the line that says so.
struct ExportLoss {
  std::string kind;
  std::int64_t count = 0;
  std::string message;
};
// The header that names them in such an answer: a JSON list (ASCII) of
// {"kind", "count", "message"}, one entry per kind (the counts of a kind
// named twice summed, its first message kept), of at most
// EXPORT_WARNINGS_HEADER_LIMIT bytes: a message past EXPORT_WARNING_MESSAGE_LIMIT
// bytes is cut and says where it is whole, and the kinds that no longer fit
// are counted in a last entry of kind "more". The export progress record
// keeps every message whole. A client and every proxy between take a header
// of this size; one of the writer's whole messages (a bank of thousands of
// distinct key switches names each) dropped the connection.
inline constexpr const char* EXPORT_WARNINGS_HEADER = "X-Export-Warnings";
inline constexpr std::size_t EXPORT_WARNINGS_HEADER_LIMIT = 8192;
inline constexpr std::size_t EXPORT_WARNING_MESSAGE_LIMIT = 512;
// Where the whole messages are, as a cut message and the "more" entry say.
inline constexpr const char* EXPORT_WARNINGS_IN_FULL = "GET /api/export/progress lists every warning in full";
// The header's text for `losses` (empty for none).
std::string export_warnings_header(const std::vector<ExportLoss>& losses);
// Names `losses` in the answer `response` (the header, when there is any
// loss) and, as lines, in the export progress record's last state.
void name_export_losses(http::Response& response, const std::vector<ExportLoss>& losses);

// The fields every sampler-format export request shares, read once at the
// route's door; a member reads its own fields beside these.
struct SamplerExportRequest {
  // The region records, as sent: the bound payload's own list when the
  // request was read from one (the payload outlives the export, and a
  // bank's records are the largest thing a request holds, so they are not
  // copied), else `regions`. A step that changes them works on a copy.
  const Json& region_list() const { return sent_regions != nullptr ? *sent_regions : regions; }
  // The records to change: the request's own copy, made first when it
  // referred to the payload's (taken over instead when they were handed).
  Json& own_regions() {
    if (sent_regions != nullptr) {
      if (handed_regions != nullptr) regions = std::move(*handed_regions);
      else regions = *sent_regions;
      sent_regions = nullptr;
    }
    handed_regions = nullptr;
    return regions;
  }
  Json regions = Json::array();        // the records the request holds itself
  const Json* sent_regions = nullptr;  // the payload's, when they are referred to
  // The list region_list() names, when nothing reads it once the frame's
  // checks have: the frame then takes its records over for the writer and
  // adds to them what the bakes add, where it would build a new record of
  // each. Set for a payload its route handed over, and by the frame for its
  // own prepared copy.
  Json* handed_regions = nullptr;
  std::optional<std::string> project_name;     // as sent (untrimmed); nullopt for null
  std::string output_dir;                      // trimmed; "" for none
  std::optional<std::string> instrument_name;  // as sent; nullopt for null
  bool overwrite = false;
};
// The request refers to the payload's region list, which must outlive it.
SamplerExportRequest read_sampler_export_request(const Json& payload);
// The same for a payload the route was handed and reads no more once the
// frame's checks are done: the frame may take its region list apart.
SamplerExportRequest take_sampler_export_request(Json& payload);

// What the writer call of one export is given.
struct SamplerExportTarget {
  fs::path output_dir;
  // Where the set ends up: output_dir, or the folder a staged set's hidden
  // folder (output_dir then) is published into.
  fs::path published_dir;
  fs::path temp_dir;            // removed when the writer returns
  std::string name;             // the instrument's base name ("Quillmere_Export" when none)
  fs::path output_path;         // output_dir joined with the cleaned file name
  std::string instrument_name;  // the request's non-empty instrument_name as sent, else `name`
};

// What a writer left in the export folder, as its report names it: files it
// wrote, and folders it wrote samples into. A cancel accepted while the
// writer ran takes back those of them that were not there before.
struct SamplerWriterOutputs {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
};

// What an export does with its output folder.
enum class OutputFolderUse {
  Made,      // required; made with its parents when missing, and registered as a root
  Existing,  // required and registered, never made: the writer refuses a folder that is missing
  Optional,  // may be left out; neither made nor registered (the export answers with its file)
};

struct SamplerExportFormat {
  std::string word;              // in "No output folder chosen for the <word> export." and "<word> export failed: ..."
  std::string log_tag;           // for the FX and loop bakes, and a failure of ours
  std::string extension;         // of the instrument file, with its dot
  bool refuses_existing = true;  // the 409 for an existing instrument file unless `overwrite`
  bool reports_left_out = true;  // the warning and `dropped_regions` for regions without audio
  std::optional<std::string> float_subtype;  // what a crossfade baked from a float sample is written as
  bool lossless = false;                     // the FX and loop bakes write float files (the writer converts once)
  // False: no loop bake; the regions reach the writer as the FX bake left
  // them, still counted and cancellable region by region.
  bool bakes_loops = true;
  // True for a writer that plays a semitone a key and folds the key
  // tracking of a region on one key into its pitch
  // (model::key_tracking_folded): the frame folds its own copies of the
  // regions, so the writer has no whole list to copy for it.
  bool folds_key_tracking = false;
  // False for a writer that never reads a region's `export_source_path`:
  // the loop bake gives the records none.
  bool reads_source_paths = true;
  // True for a writer that reads `export_source_path` only where it names
  // another file than `absolute_path`, which it reads in its place: only a
  // region whose loop was baked into a new file is given one.
  bool reads_baked_source_paths_only = false;
  // False: the frame bakes and counts nothing; the writer gets the regions
  // as prepared (an empty list too) with the temporary folder, makes,
  // counts and reports the bakes it needs itself, and answers a cancel
  // itself.
  bool bakes = true;
  // False: a cancel accepted once the bakes are done no longer stops the
  // export; the writer's calls run to their end and the export answers.
  bool cancel_stops_writer = true;
  // For a format whose zones loop forward only: the words naming one ("an
  // EXS24 zone"), and whether its writer leaves such a loop out (the zone
  // plays as a one-shot) or writes it forward. A region looping ping-pong or
  // backwards is then named in the answer's warnings. Unset: the writer
  // stores every kind of loop, or says itself what it did.
  struct ForwardOnlyLoops {
    std::string zone_words;
    bool left_out = false;
  };
  std::optional<ForwardOnlyLoops> forward_only_loops;
  // The member's own answer (it throws) to an export that the bakes leave
  // without a region; the frame's 422 without one.
  std::function<void()> refuse_empty;
  OutputFolderUse output_folder = OutputFolderUse::Made;
  // The member's judgement of the request's own values (a kit its model
  // builder and validator judge), first of all checks, before the folder.
  std::function<void()> check_model;
  // The member's own checks of the request, after the refused folders and
  // before the sources.
  std::function<void()> check_request;
  // Whether the existing-file refusal stands aside for this target: the
  // writer refuses that case itself, in clearer words.
  std::function<bool(const SamplerExportTarget&)> refusal_waived;
  // The member's own changes to the regions (it may replace them all),
  // after the existing-output refusal and before the bakes. Sources it
  // takes from elsewhere are the frame's to check first (source_files).
  std::function<void(Json& regions)> prepare_regions;
  // The sample files the export reads, when they are not the regions' own
  // (a kit's layers, a model the route builds, names looked up below the
  // output folder): each is checked where it lies by the hook (the storage
  // rule's refusal), then opened as sound by the frame. Without it the
  // regions' own sources are checked (export_region_sources).
  std::function<std::vector<fs::path>(const Json& regions)> source_files;
  // How the frame opens each distinct source as sound, on several threads
  // at once: a member that reads the sources' headers again later keeps what
  // this open read. It refuses a source as model::sound_file_info does.
  // Without it the frame opens each with model::sound_file_info.
  std::function<void(const fs::path& source)> open_source;
  // The member's own name of its output (target.output_path) in place of
  // the instrument file's; the existing-output refusal then asks of it.
  std::function<void(SamplerExportTarget& target)> name_output;
  // Further names the writer would write over (beyond the instrument file);
  // throws the 409 itself. Runs only when the file itself is free.
  std::function<void(const SamplerExportTarget&)> refuse_other_files;
  // For a writer that names its files itself (a sample set, a bundle): the
  // 409 for what it would write over, in place of the instrument file's
  // refusal and `refuse_other_files`. Runs unless `overwrite`, at the step
  // of the existing-file refusal.
  std::function<void(const SamplerExportTarget&)> refuse_existing_outputs;
  // Whether an exception is the writer's own refusal (answered 422 with its text).
  std::function<bool(const std::exception&)> is_refusal;
  // The text of the 500 for a failure of ours; "<word> export failed:
  // <text>" without it.
  std::function<std::string(const std::exception&)> failure_text;
  // Calls the writer; answers its report as a record.
  std::function<Json(const Json& export_regions, const SamplerExportTarget&)> write;
  // The writer call on records the bakes made for it, which the frame reads
  // no more: it may change them or take them apart. Used in place of
  // `write` when set and the bakes made the records.
  std::function<Json(Json& export_regions, const SamplerExportTarget&)> write_own;
  std::function<SamplerWriterOutputs(const Json& report)> outputs;
  // Whether the writer's whole set (its instrument files and their sample
  // folders) is made in a hidden folder inside the output folder and
  // published in one step once written, the instrument files last: a writer
  // killed, cancelled or out of space leaves nothing under a final name, and
  // the next export into the folder sweeps what a killed one left. An
  // export asked to overwrite publishes the files of a sample folder that
  // is there already one by one into it, with the rest of the set, so a
  // kill there too is taken back whole by the sweep.
  bool stages_set = false;
  // The answer from the report (after the temporary folder is gone): the
  // member's own steps and its log line. The frame then adds the left-out
  // and FX warnings. The report is the frame's no more once it is handed
  // here: a member may take it into its answer rather than copy it.
  std::function<Json(Json& report, const SamplerExportTarget&)> answer;
};

// Runs `write` on a hidden folder made in `folder` (the writer writes there
// as it would in `folder`), then publishes what it made there in one step:
// the names `last` takes after all the others. A failure, a cancel or a
// kill leaves the final names untouched; a kill leaves only the hidden
// folder, which the next export into `folder` or the next start sweeps.
// The report comes back with its paths naming the published files. A
// folder of the set that exists by then (an export made at the same time)
// is refused with the 409 of an existing file, unless the set `replaces`
// what the folder holds: its files then replace theirs in it.
Json write_staged_set(const fs::path& folder, const std::function<Json(const fs::path& staged)>& write,
                      const std::function<bool(std::string_view name)>& last = {}, bool replaces = false);

// The warning for a region whose loop kind (ping-pong, reverse) a format
// that loops forward only cannot hold: "<label>: <zone words> loops forward
// only, so its 'loop_bidi' loop plays forward." (or "... was not exported;
// it plays as a one-shot."); nullopt for a forward loop or none.
std::optional<std::string> forward_only_loop_warning(const Json& region, std::size_t index,
                                                     const SamplerExportFormat::ForwardOnlyLoops& format);

// Those warnings for every region of `regions`, appended to the answer's
// `warnings` (made when absent). The frame adds them for a format that
// sets `forward_only_loops`; a route on its own steps calls it itself.
void add_forward_only_loop_warnings(Json& answer, const Json& regions,
                                    const SamplerExportFormat::ForwardOnlyLoops& format);

// The answer's `warnings` list, made empty when it has none. A writer that
// answers warnings that are no list is a fault of ours (RuntimeError).
Json& answer_warnings(Json& answer);
// Appends the `warnings` lines of `from` (warnings named before the writer
// ran) to the answer's, when it has any.
void append_warnings(Json& answer, const Json& from);

// Runs the frame for one request inside its export pass. Answers the record
// or throws HttpError: 400 without an output folder or for a source that is
// damaged or no audio, 403 for a folder no request may write to, 409 for an
// existing file or a cancelled export ("Export cancelled."), 422 for an
// empty export or the writer's refusal, 500 "<word> export failed: <text>"
// for anything else.
Json run_sampler_export(const SamplerExportFormat& format, const SamplerExportRequest& request);

// The frame's checks and folder steps in their one order, then the route's
// own steps (`steps`, given the target and the request as prepare_regions
// left it) in place of the sampler-format ones; their failures answered
// through the one table. A folder the export made goes again unless the
// steps return.
// With `model_only` (a request that asks only for the judgement of its
// values, nothing written) only check_model runs before the steps.
void run_framed_steps(const SamplerExportFormat& format, const SamplerExportRequest& request,
                      const std::function<void(SamplerExportTarget&, const SamplerExportRequest&)>& steps,
                      bool model_only = false);
template <class Answer, class Steps>
Answer run_export_frame(const SamplerExportFormat& format, const SamplerExportRequest& request, Steps&& steps,
                        bool model_only = false) {
  std::optional<Answer> answer;
  run_framed_steps(
      format, request,
      [&](SamplerExportTarget& target, const SamplerExportRequest& prepared) {
        answer.emplace(steps(target, prepared));
      },
      model_only);
  return std::move(*answer);
}

// Sample files as a source_files hook gathers them: each once, in the order
// first named. A bank's regions name a few hundred files tens of thousands
// of times, and a path held for each would cost more than their records.
class ExportSourceList {
 public:
  void add(fs::path source) {
    if (seen_.insert(source.native()).second) list_.push_back(std::move(source));
  }
  std::vector<fs::path> take() { return std::move(list_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<fs::path> list_;
};

// The sources of the regions: the first of "absolute_path", "filePath",
// "samplePath" and "sample" that names a regular file, each checked by the
// storage rule (400 "Path is outside allowed directories."), each once. A
// region without one is left for the export to leave out.
std::vector<fs::path> export_region_sources(const Json& regions);
// The same for the regions of each layer record ("regions"); what is no
// list is left to the route's own steps.
std::vector<fs::path> export_layer_sources(const Json& layers);

// The one table of export failures the request caused: an output folder
// below a file (in the sentence of app::refuse_folder_under_file), a value a step
// cannot use, a source that is no audio or cannot be read; each as its 4xx
// (see http::step_failure). Nothing for a failure of ours.
std::optional<http::HttpError> request_fault_answer(const std::exception& error);

// An export's output folder, made now. When the export ends without keep(),
// a folder this request made goes again with the empty folders made in it
// (never a file): a refused export leaves no folder behind.
class FreshOutputFolder {
 public:
  explicit FreshOutputFolder(const fs::path& folder);
  ~FreshOutputFolder();
  FreshOutputFolder(const FreshOutputFolder&) = delete;
  FreshOutputFolder& operator=(const FreshOutputFolder&) = delete;
  void keep() noexcept { armed_ = false; }

 private:
  fs::path folder_;
  bool armed_ = false;
};

// How an export answers the failure it caught (`failure`, taken with
// std::current_exception): an HttpError as it was thrown; what `is_refusal`
// owns as the writer's refusal, 422 with its text; a failure the request
// caused (a folder named under a file, in the sentence of
// app::refuse_folder_under_file; a value a step cannot use) as its 4xx;
// anything else 500 "<word> export failed: <text>" (or what `failure_text`
// makes of it), logged first under `log_tag` when one is given. Anything
// that is no std::exception passes through unchanged.
[[noreturn]] void throw_export_failure(std::exception_ptr failure, std::string_view word, std::string_view log_tag = {},
                                       const std::function<bool(const std::exception&)>& is_refusal = {},
                                       const std::function<std::string(const std::exception&)>& failure_text = {});

// The report's entry of `key`; RuntimeError naming the key when it is
// missing (a writer that broke its contract fails the export, 500).
const Json& report_entry(const Json& report, std::string_view key);

// The left-out warning: "<n> region(s) had no readable audio file and were
// left out: " and the first six labels joined by ", ", then "…" when there
// are more.
std::string left_out_warning(const std::vector<std::string>& labels);

}  // namespace qm::api
