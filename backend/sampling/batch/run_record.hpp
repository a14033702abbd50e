#pragma once
// The record a sampling run keeps in its output folder while it works: which
// plan it renders and which takes are already under their names. A run that
// is killed leaves it behind; the next run of the same plan into the same
// folder takes the takes it lists over instead of rendering them again under
// numbered names. A run that reaches its end removes it, so the folder of a
// finished run is rerun as any other folder.
//
// The first line names the plan and the run's owner and is written whole by
// one write into a file made exclusively; each later line is one take, added
// by one append once the take's file is complete. A line a kill cut short is
// no take.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"
#include "common/value.hpp"

namespace qm::sampling {

inline constexpr std::string_view RUN_RECORD_NAME = ".sampling-run.jsonl";

// The identity of a plan: its payload less the keys that only choose which
// of its takes to render now or name the instance it renders on.
std::string plan_identity(const Json& payload);

// A legato layer of the plan as the legato run takes it: its direction, its
// pairs, the velocity layers of pairs without their own, the round robins.
struct LegatoLayerPlan {
  std::string direction;
  std::vector<Json> pairs;
  Json velocities = Json::array();
  std::int64_t round_robins = 1;
};

// The takes of a killed run that a rerun keeps, and the jobs still to render.
struct ReusedTakes {
  std::vector<Json> regions;
  std::vector<Json> jobs_to_render;
  // The ambience takes of the kept jobs, as the run reported them.
  std::vector<Json> ambience_files;
  // Per legato layer of the plan, in its order: the takes kept and the pairs
  // still to render.
  struct Legato {
    std::vector<Json> regions;
    std::vector<Json> pairs_to_render;
  };
  std::vector<Legato> legato;
};

class RunRecord {
 public:
  // Reads the record a gone run of plan `plan` left in `output_dir`: a job
  // whose takes are all there with the sizes recorded is kept (its regions in
  // the result, not in its jobs to render); the files of a job recorded only
  // in part go, so that it renders again under the same names. Without such a
  // record every job renders. `needs_release`: a complete take has its
  // release part too. A job's ambience take, and a legato pair's takes (each
  // velocity layer and round robin), are kept or rendered again alike. Then
  // starts this run's record carrying the kept takes over; none is kept (and
  // no record written) when another run at work owns the folder's record or
  // the folder cannot take one.
  RunRecord(const std::filesystem::path& output_dir, const std::string& plan, const std::vector<Json>& jobs,
            bool needs_release, ReusedTakes& out, const std::vector<LegatoLayerPlan>& legato = {});
  ~RunRecord();
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // Adds a take whose file is complete (under its name, or in the ".part"
  // file that becomes it). Thread-safe; failures are ignored (the take is
  // then rendered again by a rerun).
  void take_written(const Json& region) noexcept;
  // Adds an ambience take whose file is complete, by the record the run
  // reports it with ("dry" and "ambience" paths); told before its dry take.
  void ambience_written(const Json& entry) noexcept;
  // Adds the takes whose files come into place together (a take and its
  // release part) in one append: a kill leaves all of them recorded or none.
  // With `sizes` (one a region), the takes are about to move under the
  // names their regions give, and their files are that big: a kill before
  // they move leaves them recorded but not there, which a rerun renders
  // again under the same names. Returns the record's length before them,
  // for take_back(); nullopt when nothing was added.
  std::optional<std::int64_t> takes_written(const std::vector<Json>& regions,
                                            const std::vector<std::int64_t>& sizes = {}) noexcept;
  // Takes back what was added from `length` on: takes told of before they
  // moved that did not move.
  void take_back(std::int64_t length) noexcept;
  // The run reached its end: the record goes. Never throws.
  void finished() noexcept;

 private:
  // Writes the record's first line and the takes kept, in one write.
  void start(const ReusedTakes& kept);
  // Starts the record if the run has not yet started it. Holds mu_.
  void begin_if_pending();
  // The size of a take in `file` (a plain name in the samples folder),
  // complete under its name or in its ".part" file; nullopt when it is not.
  std::optional<std::int64_t> complete_size(const std::string& file) const;
  // Appends `lines` in one write; returns the record's length before them.
  // Holds mu_.
  std::optional<std::int64_t> append(const std::string& lines);
  // Closes the record, which stays for a rerun to read.
  void forget() noexcept;

  std::filesystem::path path_;
  std::filesystem::path samples_;
  std::string plan_;
  std::mutex mu_;
  bool start_pending_ = false;  // the folder is not there yet
  UniqueFd fd_;
};

}  // namespace qm::sampling
