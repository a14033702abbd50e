#pragma once
// The records of a GIG import: layers by layer key, one Region record per
// kept dimension region, instruments, the import report and the result.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "formats/gig/gig_extract.hpp"
#include "formats/gig/gig_helper.hpp"

namespace qm::formats::gig {

using ControllerValues = std::vector<std::pair<int, std::uint64_t>>;

// What the driver hands over for one kept dimension region.
struct RegionInputs {
  std::int64_t inst_idx = 0;
  std::string inst_name;
  std::int64_t lokey = 0, hikey = 127, key_group = 0, lovel = 0, hivel = 127;
  std::int64_t unity_note = 60, fine_tune = 0;
  std::int64_t sample_start = 0;  // frames into the wave where playback starts
  bool has_loop = false;
  std::uint32_t loop_type = 0;  // as SampleInfo::loop_type
  std::int64_t loop_start = 0, loop_end = 0;
  double volume = 0.0, pan = 0.0;
  std::optional<AmpStages> amp;          // the dimension region's EG1, when it has one
  std::optional<InstrumentPatch> patch;  // the instrument's bank and program
  bool layer_dim = false;
  std::uint64_t layer_zone = 0, release_zone = 0;
  ControllerValues controller_values, alternate_controller_values;
  bool has_rr = false, rr_random = false;
  std::int64_t rr_index = 0, rr_length = 1;
  std::vector<DimensionDef> dims;
  std::map<int, std::uint64_t> dimension_values;  // slot -> zone
  const ExtractedWave* cached = nullptr;
  const WaveEntry* wave_entry = nullptr;
  std::string sample_subdir;
};

// Everything one run makes; Region records live once in `regions` and the
// layers refer to them by position.
class ImportRecords {
 public:
  // Layer assignment and Region record of one kept dimension region.
  void add_region(const RegionInputs& in);
  // Choke renaming, default layer, selected layer, the instrument record.
  void finish_instrument(std::int64_t inst_idx, const std::string& inst_name);
  void start_instrument();

  std::int64_t controller_layers_muted = 0;
  std::int64_t layers_created = 0;
  std::vector<qm::Json> regions;
  std::vector<qm::Json> instruments;
  std::vector<std::string> first_instrument_layers;

 private:
  std::optional<InstrumentPatch> patch_;  // of the instrument being read
  struct Layer {
    std::string layer_id, name;
    std::vector<std::size_t> regions;
    bool muted = false;
    std::optional<qm::Json> source_dimension_values;
    std::int64_t choke_group = 0;
  };
  using LayerKey = std::tuple<std::uint64_t, std::uint64_t, ControllerValues, std::int64_t>;
  std::vector<Layer> layers_;
  std::map<LayerKey, std::size_t> layer_of_;
};

// "Dimension 0x.." or the controller's own name.
std::string controller_name(int dimension);
// "0x%02X" of a dimension number.
std::string hex_key(int dimension);
// (fine cents -99..99 with the sign kept, coarse semitones -127..127).
std::pair<std::int64_t, std::int64_t> split_tuning(std::int64_t fine_tune);

}  // namespace qm::formats::gig
