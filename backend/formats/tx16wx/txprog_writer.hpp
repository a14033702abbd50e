#pragma once
// The TX16Wx 3.0 program writer: the regions of one export as a .txprog
// beside its samples folder. One wave per (sample, root, start, loop), the
// global bounds, shared sound shapes, one group per layer, articulation,
// round robin and velocity band with unique display names, each region as
// offsets from its group. The text is assembled line by line: attribute
// order and spacing are part of what TX16Wx and the Pa5X read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "formats/tx16wx/tx_values.hpp"

namespace qm::formats::tx16wx {

// The namespace of the program's "tx" prefix.
inline const std::string TXPROG_NAMESPACE = tx_namespace("program");

struct TxprogWriteResult {
  std::int64_t skipped_release_count = 0;
  std::int64_t expected_layer_count = 0;
  std::vector<std::string> expected_layer_names;
  // Later round-robin takes left out: a program sounds all its groups at once.
  std::int64_t round_robin_dropped_count = 0;
  // The takes left out, then the regions whose own coarse or fine tune a
  // strict program cannot carry.
  std::vector<std::string> warnings;
};

// Writes the program atomically and prints the group and sound-settings
// reports. Marks every exportable region with "_txprog_wave_id". Nothing on
// failure, the reason in get_last_txprog_write_error(). A region whose own
// coarse tune differs from its group's keeps its pitch through its fine
// offset (100 cents a semitone), or is named in the warnings in strict mode.
std::optional<TxprogWriteResult> write_txprog(const std::string& txprog_path, std::string_view samples_dir_name,
                                              Json& regions, std::string_view project_name,
                                              std::string_view soundshape_template = "full",
                                              bool korg_strict_mode = false, bool group_name_prefix = true);

// A random version-4 UUID in canonical lower-case form.
std::string random_uuid4();

}  // namespace qm::formats::tx16wx
