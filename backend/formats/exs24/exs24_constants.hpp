#pragma once
// The EXS24 block vocabulary and the parameter tables; fixed at load time.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::formats::exs24 {

inline constexpr std::int64_t HEADER_SIZE = 84;

// A block's type is the low four bits of its raw type byte.
enum class BlockType : std::int64_t {
  INSTRUMENT = 0,
  ZONE = 1,
  GROUP = 2,
  SAMPLE = 3,
  PARAMETERS = 4,
  UNKNOWN_ZERO = 8,
  SAMPLER_LAYOUT_BPLIST = 10,
  SAMPLE_INFO_BPLIST = 11,
};

constexpr bool operator==(std::int64_t value, BlockType type) { return value == static_cast<std::int64_t>(type); }

// The display texts, in table order.
extern const std::vector<std::pair<BlockType, std::string_view>> BLOCK_TYPE_NAMES;
// The display text of a block type value, or nullptr when it has none.
const std::string_view* block_type_name(std::int64_t block_type);

// Sorted ascending by bytes, as messages list them.
extern const std::array<std::string_view, 2> BIG_ENDIAN_MAGICS;
extern const std::array<std::string_view, 2> LITTLE_ENDIAN_MAGICS;

// The kinds of a group's enable-by setting.
enum class EnableByType : std::int64_t {
  NONE = 0,
  NOTE = 1,
  ROUND_ROBIN = 2,
  CONTROL = 3,
  PITCH_BEND = 4,
  MIDI_CHANNEL = 5,
  ARTICULATION = 6,
  TEMPO = 7,
};

constexpr bool operator==(std::int64_t value, EnableByType type) { return value == static_cast<std::int64_t>(type); }

// Parameter id -> name, ascending ids.
extern const std::map<std::int64_t, std::string_view> PARAMETER_NAMES;

// The parameter ids of one modulation slot's roles.
struct ModulationSlotIds {
  std::int64_t destination, source, via, low, high, source_invert, via_invert, bypass;
};
extern const std::array<ModulationSlotIds, 11> MODULATION_SLOT_IDS;

extern const std::map<std::int64_t, std::string_view> MOD_SOURCE_NAMES;
extern const std::map<std::int64_t, std::string_view> MOD_DESTINATION_NAMES;

}  // namespace qm::formats::exs24
