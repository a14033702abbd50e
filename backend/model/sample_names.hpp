#pragma once
// Sample and layer names: cleaning names from region records, users and
// projects, fitting them into the 20-byte ASCII name field of SoundFont 2
// records, keeping them unique within a bank, and the expected sample names
// of a region (which the SoundFont 2 writer and its verification share).
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace qm::model {

// A set of names already given in one scope (a bank, an export, ...).
// The names given out so far. It also remembers, per name asked for whose
// base was taken, where the last search for a free variant of it ended
// (none is kept for a name free as it stands): names are only ever added,
// so every variant before that one is still taken, and a bank whose regions
// share a few names finds each free one in one step, not by counting up
// from 1 again for every region.
// The names are held one after the other in one text and found by their
// hashes: held as the nodes of a tree, a whole bank's names took about a
// hundred bytes each, and a bank's write holds them twice (in the bank and
// in each export instrument).
class UsedNames {
 public:
  UsedNames() = default;
  UsedNames(std::initializer_list<std::string_view> names) {
    for (const std::string_view name : names) insert(name);
  }
  // 1 when `name` is given, else 0.
  std::size_t count(std::string_view name) const;
  // Gives `name`; false when it was given before.
  bool insert(std::string_view name);
  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  void swap(UsedNames& other) noexcept;
  // The names, in their order as texts.
  std::vector<std::string> sorted() const;
  // The same names given (whatever was searched).
  friend bool operator==(const UsedNames& a, const UsedNames& b);

  std::map<std::string, std::int64_t, std::less<>> searched;

 private:
  std::string_view at(std::uint32_t index) const;
  std::size_t slot_of(std::string_view name) const;  // the name's slot, or the empty slot it would take
  void grow();

  std::string text_;                   // the names, one after the other
  std::vector<std::uint32_t> starts_;  // where each name starts in `text_` (its end: the next one's start)
  std::vector<std::uint32_t> slots_;   // by hash: 1 + a name's index, 0 for none; a power of two long
};
// For test output: the names in their order.
void PrintTo(const UsedNames& names, std::ostream* out);

// ---------------------------------------------------------------------------
// Text helpers shared by the naming functions (lengths and cuts count code
// points, not bytes).

// The text of a value: `replacement` for an empty value (absent, null, false,
// 0, "", [], {}), the text itself, or the value's text form (numbers in
// decimal, True/False).
std::string text_of(const Json& value, std::string_view replacement = "");
// The text with every character above U+007F removed.
std::string ascii_only(std::string_view text);
// `chars` (ASCII) removed from both ends.
std::string strip_chars(std::string_view text, std::string_view chars);
// The first `count` characters (code points); negative counts give "".
std::string first_chars(std::string_view text, std::int64_t count);
// Number of characters (code points).
std::size_t char_length(std::string_view text);

// ---------------------------------------------------------------------------
// Names

// A one-line name without control characters or \ / : * ? " < > |; `fallback`
// (unchanged) when nothing is left.
std::string sf2_clean_name(const Json& value, const Json& fallback = "Sample");

// A layer's display name: canonical articulation word, round-robin number
// moved to the end ("legato up RR2" -> "LegatoUp_RR2"); "Sustain" when empty.
std::string sanitize_layer_display_name(const Json& label);

// A name as a SoundFont 2 name field holds it: ASCII only, a NUL (which
// ends a name in the file) as a blank, trimmed.
std::string sf2_bank_name_text(std::string_view text);

// A SoundFont 2 name field: sf2_bank_name_text of the name (or `fallback`),
// cut to `max_len` characters and NUL-padded to 20 bytes.
std::string sf2_name_bytes(const Json& name, std::string_view fallback, std::int64_t max_len = 19);

// A 20-byte name field unique within `used_names` (exact comparison). A clash
// puts a counter 1, 2, ... in front of `keep_tail` when the name ends with it,
// else at the end of the shortened name. The chosen name is added to the set.
// Throws qm::ValueError when `keep_tail` is not ASCII.
std::string sf2_unique_name(const Json& name, UsedNames& used_names, std::int64_t max_len = 20,
                            std::string_view keep_tail = "");

// What sf2_unique_name works out of the name alone, before it looks at the
// names in use: a name that is made unique in several sets is cleaned once.
struct Sf2UniqueBase {
  std::string base;  // cleaned, ASCII, at most max_len characters, never empty
  std::string tail;  // keep_tail
  std::int64_t max_len = 20;
};
Sf2UniqueBase sf2_unique_base(const Json& name, std::int64_t max_len = 20, std::string_view keep_tail = "");
std::string sf2_unique_name(const Sf2UniqueBase& prepared, UsedNames& used_names);

// A user's sampling-layer name tidied: slashes to "_", white space collapsed,
// spaces and underscores trimmed; may be empty.
std::string clean_live_layer_name(const Json& raw);

// ---------------------------------------------------------------------------
// Expected region sample names in SoundFont 2 banks

// The 20-byte name field of one sample of `region`: source prefix, layer
// label, note, velocity, round-robin tag and side, unique within `used_names`.
// `project_name` takes no part in the name.
std::string sf2_region_sample_name(const Json& project_name, const Json& region, UsedNames& used_names,
                                   const std::optional<std::string>& side = std::nullopt);

struct Sf2ExpectedName {
  std::optional<std::string> side;  // "L", "R" or none
  std::string field;                // 20-byte name field
  bool operator==(const Sf2ExpectedName&) const = default;
};

// One name for a mono region, ("L", ...) then ("R", ...) for channels == 2.
std::vector<Sf2ExpectedName> sf2_expected_region_names(const Json& project_name, const Json& region,
                                                       UsedNames& used_names, std::int64_t channels);

// The parts of a region's sample names that do not depend on the side or on
// the names in use; the source stem is the costly one, worked out once here.
struct Sf2SampleNameStem {
  std::string layer, root, velocity, rr, source;
};
Sf2SampleNameStem sf2_region_sample_name_stem(const Json& region);
Sf2UniqueBase sf2_sample_name_base(const Sf2SampleNameStem& stem, const std::optional<std::string>& side);

// A region's sample names before they are made unique, one per side as
// sf2_expected_region_names gives them: worked out once for a region whose
// names are made unique in the bank and again within its instrument.
using Sf2RegionNameBases = std::vector<std::pair<std::optional<std::string>, Sf2UniqueBase>>;
Sf2RegionNameBases sf2_region_name_bases(const Json& region, std::int64_t channels);
Sf2RegionNameBases sf2_region_name_bases(const Sf2SampleNameStem& stem, std::int64_t channels);
std::vector<Sf2ExpectedName> sf2_expected_region_names(const Sf2RegionNameBases& bases, UsedNames& used_names);

// Names the region's samples again, unique within its export instrument only
// (the instrument's set is created on first use), and records in
// `solo_names` each written name whose per-instrument name differs.
void sf2_note_solo_sample_names(std::map<std::string, std::string>& solo_names,
                                std::map<std::int64_t, UsedNames>& solo_used_by_instrument, const Json& project_name,
                                const Json& region, const std::vector<Sf2ExpectedName>& written, std::int64_t channels);
void sf2_note_solo_sample_names(std::map<std::string, std::string>& solo_names,
                                std::map<std::int64_t, UsedNames>& solo_used_by_instrument, const Json& region,
                                const Sf2RegionNameBases& bases, const std::vector<Sf2ExpectedName>& written);
// The same for a region whose export instrument (sf2_region_preset_index)
// was read from it already.
void sf2_note_solo_sample_names(std::map<std::string, std::string>& solo_names,
                                std::map<std::int64_t, UsedNames>& solo_used_by_instrument, std::int64_t preset_index,
                                const Sf2RegionNameBases& bases, const std::vector<Sf2ExpectedName>& written);

}  // namespace qm::model
