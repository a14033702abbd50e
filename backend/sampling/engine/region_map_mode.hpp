#pragma once
// The drum-kit or melodic-instrument classification in front of region sets:
// imported instruments arrive as region records, and the front end is told
// how to present each set, and whether that verdict may be applied without
// asking.
#include "analysis/map_mode.hpp"
#include "common/value.hpp"

namespace qm::sampling {

// One zone of the classification from one region record (the key, velocity
// and choke values pass on as the region holds them; the classification
// converts and clamps them).
analysis::DetectionZone detection_zone_from_region(const Json& region);

// The map_mode_detection record of a named region list: mode, source,
// confidence, drum_score, instrument_score, auto_apply, reasons, warnings.
// Never throws: a failure logs "[MAP MODE DETECT] failed: <error>" and gives
// the six-key record (instrument, default, 0.2, auto_apply false, no
// reasons, one warning "detection failed: <error>").
Json detect_regions_map_mode(const Json& name, const Json& regions);

// An import result gains a map_mode_detection record for its top-level
// regions (unless it has one), and each instrument whose verdict may be
// applied without asking gets that mode. Anything but a record is returned
// unchanged.
Json& with_instrument_map_modes(Json& result);

// The instruments' modes as with_instrument_map_modes gives them, for
// instruments whose layers list their regions by position in `regions`
// (numbers) instead of holding the records.
void with_instrument_map_modes_by_position(Json& instruments, const Json& regions);

}  // namespace qm::sampling
