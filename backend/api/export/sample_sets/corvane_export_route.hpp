#pragma once
// POST /api/project/export-corvane: the development-only Corvane format.
// Prepares the regions (effect and loop bakes, one sample list and region
// entries per layer group) and hands each group to the Corvane writer as a
// ".msamp"/".mspl" pair. Closed (404) unless the development formats are on.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/errors.hpp"
#include "common/value.hpp"

namespace qm::api {

struct CorvaneWriteResult {
  std::int64_t region_count = 0;
  std::int64_t sample_count = 0;
};

// Content the writer refuses; its text becomes the 422 detail.
class CorvaneExportError : public qm::RuntimeError {
 public:
  using qm::RuntimeError::RuntimeError;
};

// The outside writer of one map/pack pair.
class CorvaneWriter {
 public:
  virtual ~CorvaneWriter() = default;
  virtual CorvaneWriteResult write(const Json& samples, const Json& regions, const std::string& map_path,
                                   const std::string& pack_path) = 0;
};

// Loads the writer when the route runs; throws with the load failure's text.
using CorvaneWriterLoader = std::function<std::shared_ptr<CorvaneWriter>()>;
// nullptr restores this build's loader, which has no writer to load.
void set_corvane_writer_loader(CorvaneWriterLoader loader);
// Whether the route is open; nullptr restores the development-format switch.
void set_corvane_gate(std::function<bool()> gate);

// The handler on the validated ExportCorvanePayload record; fails with
// HttpError 400/404/422/500.
Json export_project_corvane(const Json& payload);

void install_corvane_export_route();

}  // namespace qm::api
