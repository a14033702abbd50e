/*
 * Gives an instrument two linked forms: blocks with their bytes, and typed records reached by key
 * from the document. The link is shared ownership, so copying a document or a block copies
 * pointers and both copies then edit the same records. Bytes and the fields beside them are not
 * tied together: changing a record leaves the block's views as they were, and the reverse. The QM
 * records near the end are a separate tree held by value, and the json_safe overloads turn both
 * kinds into JSON.
 */
#pragma once
// The records an EXS24 reading produces. Blocks keep their bytes as views into
// the one shared input buffer, so a file (a monolith's audio included) is held
// once; a typed record and its block's `parsed` are one shared value.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::exs24 {

// A byte string that is a view (offset, length) into a shared buffer. A
// caller that replaces the bytes gives the view a buffer of its own.
class ByteView {
 public:
  // A default view has a null `buffer()` and length 0, so test `empty()` before using the buffer.
  ByteView() = default;
  ByteView(std::shared_ptr<const std::string> buffer, std::int64_t offset, std::int64_t length);
  // Explicit, so that a string never turns into a new buffer unnoticed where a view of the shared
  // input was meant.
  explicit ByteView(std::string bytes);

  // The result does not own its bytes: it stays valid only while some ByteView or other holder
  // keeps the buffer alive. Use `str()` for a copy that has to outlast them.
  std::string_view view() const;
  std::string str() const { return std::string(view()); }
  std::int64_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  // Counts from the start of this view's own buffer. It is a position in the input only while the
  // view still shares the input buffer, not after `assign`.
  std::int64_t offset() const { return offset_; }
  const std::shared_ptr<const std::string>& buffer() const { return buffer_; }
  // Swaps in a new buffer for this view alone. Other views of the old buffer keep their bytes, but
  // a `string_view` taken from this one earlier dangles if this was the last owner.
  void assign(std::string bytes) { *this = ByteView(std::move(bytes)); }

  // Compares contents only, so equal bytes at different offsets or in different buffers are equal.
  friend bool operator==(const ByteView& a, const ByteView& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const std::string> buffer_;
  std::int64_t offset_ = 0;
  std::int64_t length_ = 0;
};

// A map that keeps insertion order; putting a key already present replaces
// its value in place.
template <class K, class V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  // The returned reference points into a vector: a later `put` of a new key may reallocate and
  // leave it dangling, unless `reserve` made room beforehand.
  V& put(const K& key, V value) {
    if (const std::size_t at = slot(key); at != entries_.size()) {
      entries_[at].second = std::move(value);
      return entries_[at].second;
    }
    entries_.emplace_back(key, std::move(value));
    // The ninth entry is the first that `slot` will not find by scanning, so all nine are indexed
    // at this moment. From the tenth on, each new entry adds just itself. An index that missed an
    // entry would make its key look absent, and the next `put` would store it twice.
    if (entries_.size() == LINEAR_LIMIT + 1) {
      for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    } else if (entries_.size() > LINEAR_LIMIT) {
      index_.emplace(key, entries_.size() - 1);
    }
    return entries_.back().second;
  }
  // An absent key gives `slot` == size(), which makes this end(). The mutable iterator also
  // exposes the key; do not change it, since `index_` would still hold the old one.
  iterator find(const K& key) { return entries_.begin() + static_cast<std::ptrdiff_t>(slot(key)); }
  const_iterator find(const K& key) const { return entries_.begin() + static_cast<std::ptrdiff_t>(slot(key)); }
  bool contains(const K& key) const { return slot(key) != entries_.size(); }
  V& at(const K& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not in map");
    return it->second;
  }
  const V& at(const K& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not in map");
    return it->second;
  }
  void reserve(std::size_t entries) {
    entries_.reserve(entries);
    // Small maps skip the index here as well, so reserving for eight entries or fewer costs one
    // allocation at most.
    if (entries > LINEAR_LIMIT) index_.reserve(entries);
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::vector<K> keys() const {
    std::vector<K> out;
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
  }

  // Order counts: the same pairs inserted in another order compare unequal. The index is left out
  // because it follows from the entries.
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

 private:
  // A record's few reserved fields are searched in turn: an index of its
  // own would cost each record more allocations than its bytes.
  static constexpr std::size_t LINEAR_LIMIT = 8;

  // The entry's position, or size() when the key is absent.
  std::size_t slot(const K& key) const {
    // This limit must match the one in `put`, because `index_` is empty up to eight entries. There
    // is no erase, so the size cannot fall back under the limit and stored positions stay right.
    if (entries_.size() <= LINEAR_LIMIT) {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == key) return i;
      }
      return entries_.size();
    }
    const auto it = index_.find(key);
    return it == index_.end() ? entries_.size() : it->second;
  }

  std::vector<value_type> entries_;
  // Holds positions rather than pointers, so it survives reallocation of `entries_` and copying of
  // the map.
  std::unordered_map<K, std::size_t> index_;  // built once past LINEAR_LIMIT entries
};

// A value of the binary property-list model.
struct PlistValue;
using PlistArray = std::vector<PlistValue>;
// Key order as stored.
using PlistDict = std::vector<std::pair<std::string, PlistValue>>;
// A type of its own, so that a date stays distinct from a plain double in the variant.
struct PlistDate {
  double seconds = 0.0;  // since 2001-01-01T00:00:00Z
  friend bool operator==(const PlistDate&, const PlistDate&) = default;
};
// Wraps a string so that raw bytes and text remain different alternatives, although both are
// stored as std::string.
struct PlistData {
  std::string bytes;
  friend bool operator==(const PlistData&, const PlistData&) = default;
};
// Keeps an identifier apart from an ordinary integer, and unsigned, so all 64 bits are usable.
struct PlistUid {
  std::uint64_t value = 0;
  friend bool operator==(const PlistUid&, const PlistUid&) = default;
};
// A recursive value: arrays and dictionaries hold further PlistValues. This works because
// std::vector accepts an element type that is still incomplete when the aliases above name it.
struct PlistValue {
  using Variant =
      std::variant<PlistDict, PlistArray, std::string, std::int64_t, double, bool, PlistDate, PlistData, PlistUid>;
  Variant value;

  // A default value is an empty dictionary, not a null; the variant has no null alternative.
  PlistValue() : value(PlistDict{}) {}
  // PlistValue itself is excluded so that copies and moves go to the ordinary constructors instead
  // of this template.
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, PlistValue>>>
  PlistValue(T&& v) : value(std::forward<T>(v)) {}            // NOLINT: values convert implicitly
  PlistValue(const char* text) : value(std::string(text)) {}  // NOLINT
  // Pins a plain int to the 64-bit integer alternative, so a literal such as 5 is never held as a
  // double or a bool.
  PlistValue(int v) : value(std::int64_t{v}) {}               // NOLINT

  const PlistValue* get(std::string_view key) const;  // a dict entry or nullptr
  // The alternative must match as well as the value: integer 1 differs from double 1.0 and from
  // true. Dictionaries compare in stored order, and a NaN makes a value unequal even to itself.
  friend bool operator==(const PlistValue& a, const PlistValue& b) { return a.value == b.value; }
};

struct ValidationIssue {
  std::string severity;
  std::string code;
  std::string message;
  std::optional<std::int64_t> block_offset;
  friend bool operator==(const ValidationIssue&, const ValidationIssue&) = default;
};

// As in the other EXS records, the defaulted comparison covers `block_index` too, so identical
// content with a different index is unequal.
struct EXSInstrument {
  std::int64_t block_index = 0;
  std::string name;
  std::int64_t unknown0 = 0;
  std::int64_t zone_count = 0;
  std::int64_t group_count = 0;
  std::int64_t sample_count = 0;
  std::int64_t parameter_count = 0;
  std::array<std::int64_t, 5> unknown_counts{};
  std::string tail;
  friend bool operator==(const EXSInstrument&, const EXSInstrument&) = default;
};

struct EXSZone {
  std::int64_t block_index = 0;
  std::string name;
  // Stored beside the flags that follow, not computed from them. Setting a flag does not alter
  // this number, nor the reverse, so an edit has to update whichever of the two its reader uses.
  std::int64_t options_raw = 0;
  // The one flag here that starts true; the others in a zone start false.
  bool pitch_enabled = true;
  bool one_shot = false;
  bool reverse = false;
  bool velocity_range_enabled = false;
  std::int64_t root_key = 0;
  std::int64_t fine_tune = 0;
  std::int64_t pan = 0;
  std::int64_t volume_adjust_db = 0;
  std::int64_t volume_scale = 0;
  std::int64_t key_low = 0;
  std::int64_t key_high = 0;
  std::int64_t velocity_low = 0;
  std::int64_t velocity_high = 0;
  std::int64_t sample_start = 0;
  std::int64_t sample_end = 0;
  std::int64_t loop_start = 0;
  std::int64_t loop_end = 0;
  std::int64_t loop_crossfade = 0;
  std::int64_t loop_tune_raw = 0;
  std::int64_t loop_options_raw = 0;
  bool loop_enabled = false;
  bool loop_equal_power = false;
  bool loop_play_to_end_on_release = false;
  std::int64_t loop_direction = 0;
  std::int64_t flex_options = 0;
  std::int64_t flex_speed = 0;
  std::int64_t tail_tune_raw = 0;
  std::int64_t coarse_tune = 0;
  bool output_enabled = false;
  // Optional, so that output 0 stays distinct from no output.
  std::optional<std::int64_t> output;
  // The default 0 is an ordinary index, not "none". No reference is NO_REFERENCE, 4294967295,
  // which is beyond a signed 32-bit integer; narrowing this field or `sample_index` to one would
  // break that test.
  std::int64_t group_index = 0;
  std::int64_t sample_index = 0;
  OrderedMap<std::string, std::string> reserved;
  std::string tail;
  friend bool operator==(const EXSZone&, const EXSZone&) = default;
};

struct EXSGroup {
  std::int64_t block_index = 0;
  std::string name;
  std::int64_t volume_db = 0;
  std::int64_t pan = 0;
  std::int64_t polyphony = 0;
  std::int64_t options_raw = 0;
  bool muted = false;
  bool release_trigger_decay = false;
  bool fixed_sample_select = false;
  std::int64_t exclusive_group = 0;
  std::int64_t velocity_low = 0;
  // Starts at 0, unlike `enable_by_control_high` and `end_note`, which start at 127. A group built
  // in code therefore needs its upper velocity set explicitly.
  std::int64_t velocity_high = 0;
  std::int64_t sample_select_random_offset = 0;
  std::int64_t release_trigger_time = 0;
  std::int64_t velocity_crossfade = 0;
  std::int64_t velocity_crossfade_type = 0;
  std::int64_t key_crossfade_type = 0;
  std::int64_t key_crossfade = 0;
  std::int64_t tempo_low = 0;
  std::int64_t tempo_high = 0;
  std::int64_t cutoff_offset_raw = 0;
  std::int64_t resonance_offset_raw = 0;
  std::int64_t env1_attack_offset = 0;
  std::int64_t env1_decay_offset = 0;
  std::int64_t env1_sustain_offset = 0;
  std::int64_t env1_release_offset = 0;
  bool release_trigger = false;
  std::int64_t output = 0;
  std::int64_t enable_by_note_value = 0;
  // Empty means no position; 0 is a real value.
  std::optional<std::int64_t> round_robin_position;
  std::int64_t enable_by_type = 0;
  std::int64_t enable_by_control_value = 0;
  std::int64_t enable_by_control_low = 0;
  std::int64_t enable_by_control_high = 127;
  std::int64_t start_note = 0;
  std::int64_t end_note = 127;
  std::int64_t midi_channel = 0;
  std::int64_t articulation_value = 0;
  OrderedMap<std::string, std::string> reserved;
  std::string tail;
  friend bool operator==(const EXSGroup&, const EXSGroup&) = default;
};

struct EXSSample {
  std::int64_t block_index = 0;
  std::string name;
  std::int64_t wave_data_start = 0;
  std::int64_t length_frames = 0;
  std::int64_t sample_rate = 0;
  std::int64_t bit_depth = 0;
  std::int64_t channels = 0;
  std::int64_t channels_secondary = 0;
  std::string sample_type;
  std::int64_t declared_size = 0;
  bool compressed = false;
  std::string file_path;
  std::string file_name;
  std::string reserved;
  std::string tail;
  std::optional<std::string> resolved_path;
  // Empty and 0 mean different things, so test `has_value()` rather than the number.
  std::optional<std::int64_t> embedded_offset;
  friend bool operator==(const EXSSample&, const EXSSample&) = default;
};

struct ParameterEntry {
  std::int64_t parameter_id = 0;
  // The signed form, which is what `EXSParameters::get` returns. `unsigned_value` is a separate
  // field and does not follow a change made here.
  std::int64_t value = 0;
  std::int64_t unsigned_value = 0;
  std::string section;
  std::int64_t value_offset = 0;
  std::string name;
  friend bool operator==(const ParameterEntry&, const ParameterEntry&) = default;
};

struct EXSParameters {
  std::int64_t block_index = 0;
  std::string name;
  // Putting an id a second time keeps its first place and takes the later entry. Past eight
  // entries, lookups go through the hash index.
  OrderedMap<std::int64_t, ParameterEntry> entries;
  std::int64_t old_count = 0;
  std::int64_t new_count = 0;
  std::string tail;

  // The signed value under `parameter_id`, or `fallback` when there is none.
  std::optional<std::int64_t> get(std::int64_t parameter_id, std::optional<std::int64_t> fallback = std::nullopt) const;
  friend bool operator==(const EXSParameters&, const EXSParameters&) = default;
};

struct EXSModulation {
  std::int64_t slot = 0;
  std::int64_t source = 0;
  std::int64_t destination = 0;
  std::optional<std::int64_t> via;
  std::int64_t amount_low = 0;
  std::int64_t amount_high = 0;
  bool source_inverted = false;
  bool via_inverted = false;
  bool bypassed = false;
  std::string source_name;
  std::string destination_name;
  friend bool operator==(const EXSModulation&, const EXSModulation&) = default;
};

// What the walk read from a block: nothing, or the typed record shared with
// the document.
using ParsedRecord =
    std::variant<std::monostate, std::shared_ptr<EXSInstrument>, std::shared_ptr<EXSZone>, std::shared_ptr<EXSGroup>,
                 std::shared_ptr<EXSSample>, std::shared_ptr<EXSParameters>, std::shared_ptr<PlistValue>>;

// Copying a block is cheap but shallow: `parsed` still points at the same record and the views at
// the same buffer. Calling `assign` on a copy's view leaves the original's view alone, whereas
// editing the copy's record changes both.
struct EXSBlock {
  std::int64_t file_offset = 0;
  bool big_endian = true;
  std::int64_t version_major = 0;
  std::int64_t version_minor = 0;
  std::int64_t raw_type = 0;
  std::int64_t block_type = 0;
  std::int64_t payload_size = 0;
  std::int64_t index = 0;
  std::int64_t flags = 0;
  std::string magic;
  std::string name;
  ByteView raw_name;  // the stored 64 bytes, in the file
  // Replacing these bytes updates neither `payload_size` nor `raw_bytes`; each is stored on its
  // own.
  ByteView payload;
  ByteView raw_bytes;
  // Starts as std::monostate. Comparing two of these compares pointers, not the records behind
  // them.
  ParsedRecord parsed;
  // No type here raises this flag: assigning new bytes or editing the parsed record leaves it
  // unchanged.
  bool dirty = false;
};

// The document's records keyed as the walk keyed them; values shared with
// the blocks' `parsed`.
using ZoneMap = OrderedMap<std::int64_t, std::shared_ptr<EXSZone>>;
using GroupMap = OrderedMap<std::int64_t, std::shared_ptr<EXSGroup>>;
using SampleMap = OrderedMap<std::int64_t, std::shared_ptr<EXSSample>>;

struct EXSDocument {
  std::optional<std::string> source_path;
  // Shared ownership keeps views into this buffer valid even after the document lets go of it.
  std::shared_ptr<const std::string> source_bytes;
  // `unknown_blocks` holds positions in this vector, so inserting, erasing or reordering blocks
  // means recomputing those positions.
  std::vector<EXSBlock> blocks;
  std::shared_ptr<EXSInstrument> instrument;  // null: none
  ZoneMap zones;
  GroupMap groups;
  SampleMap samples;
  std::shared_ptr<EXSParameters> parameters;  // null: none
  std::vector<EXSModulation> modulations;
  std::vector<std::shared_ptr<PlistValue>> plist_blocks;
  // Positions in `blocks`: the very blocks, not copies.
  std::vector<std::size_t> unknown_blocks;
  ByteView trailing_data;
  std::optional<std::int64_t> trailing_offset;
  // The validation functions append to such a list, so earlier entries stay in place.
  std::vector<ValidationIssue> issues;
};

// Neutral instrument records for conversions between formats.
struct QMLoop {
  bool enabled = false;
  std::int64_t start_frame = 0;
  std::int64_t end_frame = 0;
  std::int64_t crossfade_frames = 0;
  std::int64_t direction = 0;
  bool equal_power = false;
  bool play_to_end_on_release = false;
  std::int64_t tune_raw = 0;
};

struct QMRegion {
  std::string id;
  std::string name;
  std::string sample_id;
  std::optional<std::string> sample_path;
  std::int64_t root_key = 0;
  std::int64_t key_low = 0;
  std::int64_t key_high = 0;
  std::int64_t velocity_low = 0;
  std::int64_t velocity_high = 0;
  std::int64_t coarse_tune = 0;
  std::int64_t fine_tune = 0;
  double gain_db = 0.0;
  std::int64_t pan = 0;
  std::int64_t sample_start = 0;
  std::int64_t sample_end = 0;
  // Three states: no loop, a loop that is present but has `enabled` false, and an enabled loop.
  // Check both levels.
  std::optional<QMLoop> loop;
  std::string trigger;
  bool one_shot = false;
  bool reverse = false;
  // Starts false while `EXSZone::pitch_enabled` starts true, so a conversion has to copy the value
  // rather than rely on defaults.
  bool pitch_tracking = false;
  std::optional<std::int64_t> choke_group;
  std::optional<std::int64_t> round_robin_position;
  std::optional<std::int64_t> output;
  // Starts as an empty JSON object, so a record with nothing to add still has an object here.
  Json metadata = Json::object();
};

struct QMLayer {
  std::string id;
  std::string name;
  bool muted = false;
  std::optional<std::int64_t> polyphony;
  double gain_db = 0.0;
  std::int64_t pan = 0;
  std::string trigger;
  std::optional<std::int64_t> round_robin_position;
  Json conditions = Json::object();
  // Regions are held by value: copying a layer copies them, unlike the shared records of
  // EXSDocument.
  std::vector<QMRegion> regions;
  Json metadata = Json::object();
};

struct QMSample {
  std::string id;
  std::string name;
  std::optional<std::string> path;
  std::int64_t sample_rate = 0;
  std::int64_t bit_depth = 0;
  std::int64_t channels = 0;
  std::int64_t length_frames = 0;
  bool compressed = false;
  bool missing = false;
  Json metadata = Json::object();
};

struct QMInstrument {
  std::string name;
  std::string source_format;
  std::vector<QMLayer> layers;
  std::vector<QMSample> samples;
  Json global_parameters = Json::object();
  Json modulation = Json::array();
  Json warnings = Json::array();
  Json source_metadata = Json::object();
};

// The JSON form: records as objects of their fields in order, byte strings as
// lower-case hex, integer keys as decimal text, absent values as null.
Json json_safe(const ValidationIssue& value);
Json json_safe(const EXSBlock& value);
Json json_safe(const EXSInstrument& value);
Json json_safe(const EXSZone& value);
Json json_safe(const EXSGroup& value);
Json json_safe(const EXSSample& value);
Json json_safe(const ParameterEntry& value);
Json json_safe(const EXSParameters& value);
Json json_safe(const EXSModulation& value);
Json json_safe(const EXSDocument& value);
Json json_safe(const QMLoop& value);
Json json_safe(const QMRegion& value);
Json json_safe(const QMLayer& value);
Json json_safe(const QMSample& value);
Json json_safe(const QMInstrument& value);
// Data as hex, a date as ISO 8601 UTC text with "Z", an identifier as
// {"CF$UID": n}.
Json json_safe(const PlistValue& value);
// A shared pointer to a record converts to ParsedRecord, so passing `doc.instrument` selects this
// overload. A null pointer arrives as a null of that record type, not as std::monostate, so the
// two empty cases are distinct.
Json json_safe(const ParsedRecord& value);

// Lower-case hex, two digits per byte.
std::string hex_text(std::string_view bytes);

}  // namespace qm::formats::exs24
