/*
 * Silences the elements of a template performance that would sound on top of the user's samples,
 * and stretches what remains over the range they covered. `mute_other_elements` selects the
 * performance and hands it to `Muting`, whose `run` sorts the elements, may stop early with just a
 * warning, and otherwise copies the DPFM payloads and patches single bytes in the copy. Decisions
 * are read from the parsed JSON, while writes go to the copied payload at the `raw_offset` a
 * record carries, so the two differ until `report` parses the patched bytes again.
 * `clipped_regions_warning` takes the finished result and compares the sample regions with what
 * the performance will then play.
 */
#include "formats/x7l/x7l_mute.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/text.hpp"
#include "formats/x7l/x7l_coverage.hpp"
#include "formats/x7l/x7l_select.hpp"
#include "formats/x7l/x7l_target.hpp"

namespace qm::formats::x7l {

namespace {

using Parts = std::map<std::int64_t, qm::Json>;
using Elements = std::vector<const qm::Json*>;

// Worded to complete the sentence "plays the waveform ... only ..." in `warn_unplayed`. A mode
// without an entry is described there by its `xa_mode_name`.
const std::map<std::int64_t, std::string_view> XA_CONDITION = {
    {1, "on a legato note"}, {2, "on key release (Key Off)"}, {5, "while AF1 is on"}, {6, "while AF2 is on"}};

// A missing key and a value that is not a boolean both count as false, so a number 1 is not true
// here.
bool is_true(const qm::Json& record, std::string_view key) {
  const qm::Json* v = qm::find_key(record, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// A floating-point value such as 64.0 gives nullopt, just like a missing key. Callers pick their
// own default or compare the optional directly, where nullopt differs from any number.
std::optional<std::int64_t> int_field(const qm::Json& record, std::string_view key) {
  const qm::Json* v = qm::find_key(record, key);
  if (v == nullptr || !(v->is_number_integer() || v->is_number_unsigned())) return std::nullopt;
  return v->get<std::int64_t>();
}

// Missing and non-string values both become the empty string, which callers treat as "no name".
std::string text_field(const qm::Json& record, std::string_view key) {
  const qm::Json* v = qm::find_key(record, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Elements without a part number share the index -1 and so are grouped with each other.
std::int64_t part_of(const qm::Json& el) { return int_field(el, "part_index").value_or(-1); }

// Needs an explicit numeric 0: an unknown part, or one without a `part_switch`, counts as switched
// on.
bool part_switched_off(const Parts& parts, std::int64_t index) {
  const auto found = parts.find(index);
  if (found == parts.end()) return false;
  const qm::Json* sw = qm::find_key(found->second, "part_switch");
  return sw != nullptr && sw->is_number() && sw->get<double>() == 0;
}

std::string element_label(const qm::Json& el) {
  return fmt::format("part {} element {}", part_of(el), int_field(el, "element_index").value_or(0));
}

// A Box holds lowest note, highest note, lowest velocity, highest velocity, in that order. The
// byte writes further down depend on it.
std::string plays(const Box& box) {
  return "notes " + limit_text(box[0], box[1]) + ", velocity " + limit_text(box[2], box[3], 1);
}

// A zone is a set of notes and a set of velocities. Intersecting each axis separately is exact
// because a zone sounds at every pairing of its notes and velocities; if either axis ends up
// empty, nothing sounds.
Zone both(const Zone& a, const Zone& b) { return {a.first & b.first, a.second & b.second}; }
bool sounds(const Zone& z) { return z.first.any() && z.second.any(); }

// A patch position that lies inside the payload, or nullopt.
std::optional<std::size_t> place(const qm::Json& record, std::size_t last_byte, std::size_t size) {
  // `last_byte` is the furthest byte, counted from the record's start, that the caller will touch.
  // With offset 100 and last byte 14, a payload of 114 bytes is refused and one of 115 accepted.
  // The negative test comes first because the cast to unsigned would turn -1 into a huge number.
  const auto offset = int_field(record, "raw_offset");
  if (!offset || *offset < 0 || static_cast<std::uint64_t>(*offset) + last_byte >= size) return std::nullopt;
  return static_cast<std::size_t>(*offset);
}

// One distinct box per starting tuple, in first-seen order.
std::vector<std::pair<Box, Box>> distinct(const std::vector<Box>& boxes) {
  // Each pair is (starting box, current box). The first half stays as the lookup key for
  // `grown_of` while growing changes the second, and equal starting boxes share one entry so that
  // they grow together instead of as rivals.
  std::vector<std::pair<Box, Box>> out;
  for (const Box& b : boxes) {
    if (std::none_of(out.begin(), out.end(), [&](const auto& e) { return e.first == b; })) out.emplace_back(b, b);
  }
  return out;
}

// Looks up by the box as it was before growing; a start that was never entered comes back
// unchanged.
Box grown_of(const std::vector<std::pair<Box, Box>>& boxes, const Box& start) {
  for (const auto& [from, now] : boxes) {
    if (from == start) return now;
  }
  return start;
}

// Good for one `run`: the lists accumulate and the result is moved out of them. It keeps
// references to the file, the performance and the warnings, and pointers to single elements, so
// those must outlive it and the performance must not change meanwhile.
class Muting {
 public:
  Muting(const X7LFile& x7l, const qm::Json& perf, std::size_t perf_index, const qm::Json& target,
         std::vector<std::string>& warnings)
      : x7l_(x7l), perf_(perf), parts_(part_map(perf)), warnings_(warnings) {
    // With no program id the target becomes -1, which an element lacking `waveform_program_id`
    // does not match, because nullopt is not equal to -1.
    target_id_ = int_field(target, "program_id").value_or(-1);
    target_name_ = text_field(target, "name");
    label_ = text_field(perf, "name");
    if (label_.empty()) label_ = std::to_string(perf_index);
    perf_index_ = perf_index;
    if (const qm::Json* els = qm::find_key(perf, "elements"); els != nullptr && els->is_array()) {
      for (const qm::Json& el : *els) elements_.push_back(&el);
    }
  }

  std::optional<MuteResult> run() {
    classify();
    warn_non_awm();
    // Tested before the check for other elements, since this warning is due even when there is
    // nothing to switch off. The emptiness test matters too: `no_target_on_key_press` is true for
    // an empty list.
    if (!plays_target_.empty() && no_target_on_key_press()) return warn_unplayed();
    if (others_.empty()) return std::nullopt;
    if (plays_target_.empty()) {
      warnings_.push_back(fmt::format("The template performance '{}' does not play the waveform '{}' your samples "
                                      "replaced; choose that waveform's performance on the instrument.",
                                      label_, target_name_));
      return std::nullopt;
    }
    // The order is binding: `copy_items` fills the payloads that `data()` indexes, and
    // `switch_off` fills `muted_`, which centring and widening read. If no element could be
    // patched, the result is nullopt and the template stays as it is.
    if (!copy_items() || !switch_off()) return std::nullopt;
    centre_orphans();
    widen();
    report();
    return MuteResult{std::move(items_), std::move(names_)};
  }

 private:
  // Takes the element as a parameter so that `report` can apply the same test to elements parsed
  // from the patched payload. A preset ROM wave is not the target even when its number equals the
  // target's id.
  bool plays_target(const qm::Json& el) const {
    return is_true(el, "active") && !is_true(el, "is_preset_rom") && int_field(el, "waveform_program_id") == target_id_;
  }

  void classify() {
    for (const qm::Json* el : elements_) {
      // Inactive elements enter neither list, so they are not reported as switched off.
      if (!is_true(*el, "active")) continue;
      if (plays_target(*el)) {
        plays_target_.push_back(el);
      } else {
        // Takes in preset ROM waves, key-release elements and elements of switched-off parts as
        // well; being active is enough.
        others_.push_back(el);
      }
    }
  }

  // Groups the sounding parts by kind, in first-seen order, with a set so that a part with several
  // entries counts once. Entries in parts 2, 2 and 4 of type FM-X read "2 FM-X part(s) (part 2,
  // 4)".
  void warn_non_awm() {
    std::vector<std::pair<std::string, std::set<std::int64_t>>> kinds;
    for (const qm::Json* el : elements_) {
      if (!is_true(*el, "unsupported_part_type") || part_switched_off(parts_, part_of(*el))) continue;
      const auto type = int_field(*el, "part_type");
      const std::string kind = type == PART_TYPE_FM_X ? "FM-X" : type == PART_TYPE_DRUM ? "drum" : "non-AWM";
      auto found = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == kind; });
      // Inserting may move the vector's storage, so the iterator is taken from the result of the
      // insert.
      if (found == kinds.end()) found = kinds.insert(kinds.end(), {kind, {}});
      found->second.insert(part_of(*el));
    }
    if (kinds.empty()) return;
    std::vector<std::string> listed;
    for (const auto& [kind, numbers] : kinds) {
      listed.push_back(fmt::format("{} {} part(s) (part {})", numbers.size(), kind, fmt::join(numbers, ", ")));
    }
    warnings_.push_back(fmt::format("The template performance also has {} that play on top of your samples; switch "
                                    "them off on the instrument or choose another template.",
                                    fmt::join(listed, " and ")));
  }

  bool no_target_on_key_press() const {
    return std::none_of(plays_target_.begin(), plays_target_.end(),
                        [&](const qm::Json* el) { return plays_on_key_press(*el, parts_); });
  }

  // Adds the warning and returns nullopt, so `run` can return it directly. Nothing is muted in
  // this case, because that would take away the sounds a key press does give and put nothing in
  // their place.
  std::optional<MuteResult> warn_unplayed() {
    std::vector<std::string> when;
    for (const qm::Json* el : plays_target_) {
      std::string condition;
      const auto mode = int_field(*el, "xa_mode");
      // The part switch is tested first: in a switched-off part the XA mode is not what keeps the
      // element silent.
      if (part_switched_off(parts_, part_of(*el))) {
        condition = "in a part that is switched off";
      } else if (const auto found = mode ? XA_CONDITION.find(*mode) : XA_CONDITION.end(); found != XA_CONDITION.end()) {
        condition = std::string(found->second);
      } else {
        condition = "in XA mode " + text_field(*el, "xa_mode_name");
      }
      if (std::find(when.begin(), when.end(), condition) == when.end()) when.push_back(condition);
    }
    // Not vacuously true, as `run` gets here only with at least one target element.
    const bool all_release = std::all_of(plays_target_.begin(), plays_target_.end(),
                                         [](const qm::Json* el) { return int_field(*el, "xa_mode") == XA_KEY_OFF; });
    // Searches all elements, not just the target's, because the key-release wording says that the
    // template has no other library wave to offer on a key press.
    const bool library_pressed = std::any_of(elements_.begin(), elements_.end(), [&](const qm::Json* el) {
      return is_true(*el, "active") && !is_true(*el, "is_preset_rom") && plays_on_key_press(*el, parts_);
    });
    std::string message =
        fmt::format("The template performance '{}' plays the waveform '{}' your samples replaced only {}", label_,
                    target_name_, fmt::join(when, " or "));
    message += all_release && !library_pressed
                   ? ": the template's only library wave is a key-release wave, so your samples would sound only when "
                     "a key is released."
                   : ", so a plain key press would not play your samples.";
    message += others_.empty() ? " Choose" : " Its other elements were left on rather than switched off; choose";
    message += " a template whose library wave plays when a key is pressed.";
    warnings_.push_back(std::move(message));
    return std::nullopt;
  }

  // Copies the payload of every performance, not just the selected one, since the result hands
  // back the whole DPFM list. Items are taken to be in the same order as the parsed performances,
  // so `perf_index_` serves for both; a list too short for it gives false.
  bool copy_items() {
    const std::uint64_t* at = x7l_.block_offset("DPFM");
    if (at == nullptr) return false;
    for (const Item& item : iter_items(x7l_.bytes(), *at)) items_.push_back(record_payload(x7l_.bytes(), item));
    return perf_index_ < items_.size();
  }

  // Valid only once `copy_items` has returned true.
  std::string& data() { return items_[perf_index_]; }

  bool switch_off() {
    for (const qm::Json* el : others_) {
      const auto at = place(*el, 0, data().size());
      // An element whose position is missing or outside the payload stays on. It is left out of
      // `muted_` and `names_`, so later steps still count it as sounding.
      if (!at) continue;
      // The first byte of the element's record is its switch.
      data()[*at] = '\0';
      muted_.push_back(el);
      std::string wave;
      if (is_true(*el, "is_preset_rom")) {
        wave = "preset ROM wave " + std::to_string(int_field(*el, "waveform_number").value_or(0));
      } else if (const std::string name = text_field(*el, "waveform_name"); !name.empty()) {
        wave = name;
      } else {
        wave = "wave " + std::to_string(int_field(*el, "waveform_program_id").value_or(0));
      }
      names_.push_back(element_label(*el) + " (" + wave + ")");
    }
    return !names_.empty();
  }

  // Tells whether the group holds the opposite half of a stereo pair: same part, same XA mode,
  // same note and velocity box, other side of the centre at 64. Pans 20 and 108 give -44 and +44,
  // whose negative product means a match; a centred partner gives 0 and does not match.
  static bool across(const qm::Json& el, const Elements& group) {
    const std::int64_t side = int_field(el, "pan").value_or(64) - 64;
    return std::any_of(group.begin(), group.end(), [&](const qm::Json* m) {
      if (m == &el || part_of(*m) != part_of(el)) return false;
      const qm::Json* a = qm::find_key(*m, "xa_mode");
      const qm::Json* b = qm::find_key(el, "xa_mode");
      // The XA mode must be missing from both elements or equal in both.
      if ((a == nullptr) != (b == nullptr) || (a != nullptr && *a != *b)) return false;
      if (box_of(*m) != box_of(el)) return false;
      std::int64_t pan = int_field(*m, "pan").value_or(64);
      if (pan == 0) pan = 64;
      return (pan - 64) * side < 0;
    });
  }

  void centre_orphans() {
    for (const qm::Json* el : plays_target_) {
      const auto pan = int_field(*el, "pan");
      const auto at = place(*el, 6, data().size());
      const auto mode = int_field(*el, "xa_mode");
      if (!pan || *pan == 64 || !at || mode == 3 || mode == 4) continue;
      // Centred only when its opposite half was muted and no opposite half is still playing; a
      // pair that survives whole keeps its stereo image.
      if (!across(*el, muted_) || across(*el, plays_target_)) continue;
      data()[*at + 6] = static_cast<char>(ELEMENT_PAN_CENTRE);
      // The old position is told as a distance from the centre: pan 20 reads "L44", pan 108 reads
      // "R44".
      centred_.push_back(fmt::format("{} (was {}{})", element_label(*el), *pan < 64 ? "L" : "R", std::abs(*pan - 64)));
    }
  }

  void widen();
  void grow_parts(const std::vector<std::int64_t>& kept_parts, const std::vector<Zone>& sounded);
  void grow_elements(const std::vector<Zone>& sounded);
  void write_parts(const std::vector<std::int64_t>& kept_parts);
  void report();
  Box part_box(std::int64_t index) const {
    const auto found = parts_.find(index);
    return box_of(found == parts_.end() ? qm::Json::object() : found->second);
  }

  const X7LFile& x7l_;
  const qm::Json& perf_;
  Parts parts_;
  std::vector<std::string>& warnings_;
  std::int64_t target_id_ = -1;
  std::string target_name_, label_;
  std::size_t perf_index_ = 0;
  // `pressed_` holds the active elements that sounded on a key press before muting. `widen` fills
  // it and `report` uses it as the "before" side of its comparison.
  Elements elements_, plays_target_, others_, muted_, pressed_;
  std::vector<std::string> items_, names_, centred_, widened_;
  // Both are keyed by part number and cover just the parts whose range bytes can be patched: the
  // box before growing and the box after. `grown_` stays empty when no part had to take over a
  // range.
  std::map<std::int64_t, Box> part_boxes_, grown_;
};

// Works in two levels. Parts that fell wholly silent have their range taken over by the parts
// still playing the samples, then elements grow inside their own part. `grow_elements` reads the
// part boxes that `grow_parts` leaves in `grown_`, so that order must hold.
void Muting::widen() {
  std::set<std::pair<std::int64_t, std::int64_t>> muted_keys;
  for (const qm::Json* el : muted_) muted_keys.insert({part_of(*el), int_field(*el, "element_index").value_or(0)});
  std::set<std::int64_t> pressed_parts, kept_pressed_parts;
  for (const qm::Json* el : elements_) {
    if (!is_true(*el, "active") || !plays_on_key_press(*el, parts_)) continue;
    pressed_.push_back(el);
    pressed_parts.insert(part_of(*el));
    if (!muted_keys.count({part_of(*el), int_field(*el, "element_index").value_or(0)})) {
      kept_pressed_parts.insert(part_of(*el));
    }
  }
  std::set<std::int64_t> target_parts;
  for (const qm::Json* el : plays_target_) {
    if (plays_on_key_press(*el, parts_)) target_parts.insert(part_of(*el));
  }
  std::vector<std::int64_t> kept_parts;
  for (const std::int64_t index : target_parts) {
    const auto found = parts_.find(index);
    // A part is patched up to its byte 29, so one whose record does not reach that far is not
    // offered for growing.
    if (found == parts_.end() || !place(found->second, 29, data().size())) continue;
    kept_parts.push_back(index);
    part_boxes_[index] = box_of(found->second);
  }
  std::vector<Zone> sounded;
  for (const qm::Json* el : pressed_) {
    const std::int64_t index = part_of(*el);
    // A part that still has a sounding element is skipped here: gaps within it are closed by
    // `grow_elements` and need no change to any part's limits.
    if (!pressed_parts.count(index) || kept_pressed_parts.count(index)) continue;
    // What was heard is the overlap of element and part: an element on notes 0-127 in a part
    // limited to 60-72 sounded only at 60-72.
    const Zone z = both(box_masks(box_of(*el)), box_masks(part_box(index)));
    if (sounds(z)) sounded.push_back(z);
  }
  grow_parts(kept_parts, sounded);
  grow_elements(sounded);
  write_parts(kept_parts);
}

void Muting::grow_parts(const std::vector<std::int64_t>& kept_parts, const std::vector<Zone>& sounded) {
  if (sounded.empty() || kept_parts.empty()) return;
  std::vector<Box> starts;
  std::vector<Zone> span;
  for (const std::int64_t index : kept_parts) {
    starts.push_back(part_boxes_.at(index));
    span.push_back(box_masks(part_boxes_.at(index)));
  }
  // The span lists all that should be covered: the boxes the kept parts already have, plus what
  // the silenced parts used to sound.
  span.insert(span.end(), sounded.begin(), sounded.end());
  auto boxes = distinct(starts);
  grow_boxes(boxes, span);
  // Each kept part gets an entry even if it did not grow, which is why `write_parts` compares
  // before writing.
  for (const std::int64_t index : kept_parts) grown_[index] = grown_of(boxes, part_boxes_.at(index));
}

void Muting::grow_elements(const std::vector<Zone>& sounded) {
  std::set<std::int64_t> numbers;
  for (const qm::Json* el : muted_) numbers.insert(part_of(*el));
  // A part that grew needs its elements widened too, even if none of its own were muted; otherwise
  // its new range would stay silent.
  for (const auto& entry : grown_) numbers.insert(entry.first);
  for (const std::int64_t index : numbers) {
    Elements kept;
    for (const qm::Json* el : plays_target_) {
      if (part_of(*el) == index && place(*el, 14, data().size())) kept.push_back(el);
    }
    if (kept.empty()) continue;
    std::vector<Box> starts;
    std::vector<Zone> span;
    for (const qm::Json* el : kept) {
      starts.push_back(box_of(*el));
      span.push_back(box_masks(box_of(*el)));
    }
    for (const qm::Json* el : muted_) {
      if (part_of(*el) == index) span.push_back(box_masks(box_of(*el)));
    }
    if (const auto g = grown_.find(index); g != grown_.end()) {
      for (const Zone& z : sounded) {
        // Elements are asked only for what their part now lets through: with a silenced zone on
        // notes 0-59 and a part grown to 40-127, just 40-59 is added.
        const Zone inside = both(z, box_masks(g->second));
        if (sounds(inside)) span.push_back(inside);
      }
    }
    auto boxes = distinct(starts);
    grow_boxes(boxes, span);
    for (const qm::Json* el : kept) {
      const Box was = box_of(*el);
      const Box raw = grown_of(boxes, was);
      if (raw == was) continue;
      // The position exists because `kept` admitted only elements that passed this same test, and
      // patching bytes does not change the payload's size.
      const std::size_t at = *place(*el, 14, data().size());
      // Bytes 11 to 14 of an element take the limits in Box order, notes before velocities.
      for (std::size_t k = 0; k < 4; ++k) data()[at + 11 + k] = static_cast<char>(raw[k] & 0xFF);
      widened_.push_back(fmt::format("{} now plays {} (was {})", element_label(*el), plays(raw), plays(was)));
    }
  }
}

void Muting::write_parts(const std::vector<std::int64_t>& kept_parts) {
  for (const std::int64_t index : kept_parts) {
    const auto g = grown_.find(index);
    if (g == grown_.end() || g->second == part_boxes_.at(index)) continue;
    const std::size_t at = *place(parts_.at(index), 29, data().size());
    const Box& b = g->second;
    // A part stores its limits the other way round from an element: velocities at 26 and 27, then
    // notes at 28 and 29.
    data()[at + 26] = static_cast<char>(b[2] & 0xFF);
    data()[at + 27] = static_cast<char>(b[3] & 0xFF);
    data()[at + 28] = static_cast<char>(b[0] & 0xFF);
    data()[at + 29] = static_cast<char>(b[1] & 0xFF);
    widened_.push_back(fmt::format("part {} now plays {} (was {})", index, plays(b), plays(part_boxes_.at(index))));
  }
}

void Muting::report() {
  // Parsing the patched payload measures the loss on the bytes that will be written rather than on
  // the boxes worked out above.
  const qm::Json after = parse_performance(data());
  const Parts after_parts = part_map(after);
  qm::Json before_elements = qm::Json::array();
  for (const qm::Json* el : pressed_) before_elements.push_back(*el);
  qm::Json after_elements = qm::Json::array();
  for (const qm::Json& el : after["elements"]) {
    // Only elements playing the samples count as coverage; another wave that could not be switched
    // off does not hide a gap.
    if (plays_target(el) && plays_on_key_press(el, after_parts)) after_elements.push_back(el);
  }
  // Each side is limited by its own parts, the old limits for "before" and the patched ones for
  // "after", so widened parts count in full.
  const auto lost = lost_range(zones(before_elements, parts_), zones(after_elements, after_parts));
  std::string message = fmt::format("{} element(s) of the template performance that played other waves on top of "
                                    "your samples were switched off: {}.",
                                    names_.size(), fmt::join(names_, ", "));
  if (!widened_.empty()) {
    message += " The element(s) and part(s) left playing your samples were widened to the key and velocity range "
               "those covered, so none of your layers is cut off by the template's split: " +
               fmt::format("{}.", fmt::join(widened_, "; "));
  }
  if (!centred_.empty()) {
    message += " The kept half of a stereo pair whose other half was switched off now sits at the centre, so your "
               "samples do not play from one side: " +
               fmt::format("{}.", fmt::join(centred_, ", "));
  }
  if (lost) {
    message += fmt::format(" Nothing sounds now at some of notes {}-{}, velocity {}-{}, which the switched-off "
                           "elements played: the parts or elements left playing your samples meet there, so none of "
                           "them could be widened over it without layering it on another.",
                           (*lost)[0], (*lost)[1], (*lost)[2], (*lost)[3]);
  }
  warnings_.push_back(std::move(message));
}

}  // namespace

// Nullopt means the template is to be written unchanged, though a warning may have been added all
// the same. A selection that matches no performance also ends in nullopt instead of passing the
// error on.
std::optional<MuteResult> mute_other_elements(const X7LFile& x7l, const qm::Json& performance,
                                              const qm::Json& target_waveform, std::vector<std::string>& warnings) {
  if (x7l.performances.empty() || x7l.block_offset("DPFM") == nullptr) return std::nullopt;
  std::size_t index = 0;
  try {
    index = select_performance(x7l.performances, performance);
  } catch (const qm::ValueError&) {
    return std::nullopt;
  }
  return Muting(x7l, x7l.performances[index], index, target_waveform, warnings).run();
}

}  // namespace qm::formats::x7l

namespace qm::formats::x7l {

// Call it after `mute_other_elements` with that call's result, so that widened ranges are taken
// into account; without a result it judges the template as it stands. No regions, or none cut off,
// gives nullopt.
std::optional<std::string> clipped_regions_warning(const X7LFile& x7l, const qm::Json& performance,
                                                   const qm::Json& target_waveform,
                                                   const std::optional<MuteResult>& muted,
                                                   const std::vector<Zone>& regions) {
  if (x7l.performances.empty() || regions.empty()) return std::nullopt;
  std::size_t index = 0;
  try {
    index = select_performance(x7l.performances, performance);
  } catch (const qm::ValueError&) {
    return std::nullopt;
  }
  // The performance as it will be written: patched when elements were muted.
  const qm::Json perf = muted && index < muted->dpfm_items.size() ? parse_performance(muted->dpfm_items[index])
                                                                  : x7l.performances[index];
  const Parts parts = part_map(perf);
  const auto target_id = int_field(target_waveform, "program_id");
  qm::Json playing = qm::Json::array();
  std::vector<std::string> limits;
  if (const qm::Json* els = qm::find_key(perf, "elements"); els != nullptr && els->is_array()) {
    for (const qm::Json& el : *els) {
      // Keeps the elements that sound the samples on a plain key press, since a key-release
      // element would not fill a gap heard while playing.
      if (!is_true(el, "active") || is_true(el, "is_preset_rom") || int_field(el, "waveform_program_id") != target_id ||
          !plays_on_key_press(el, parts))
        continue;
      playing.push_back(el);
      limits.push_back(element_label(el) + " plays " + plays(box_of(el)));
    }
  }
  // A template that never plays the samples on a key press is warned of
  // by the muting step already.
  if (playing.empty()) return std::nullopt;
  const auto lost = lost_range(regions, zones(playing, parts));
  if (!lost) return std::nullopt;
  return fmt::format("Your samples reach notes {}-{}, velocity {}-{}, where the template's element(s) playing them "
                     "do not sound ({}): those notes and velocities are cut off; widen the element(s) on the "
                     "instrument or choose another template.",
                     (*lost)[0], (*lost)[1], (*lost)[2], (*lost)[3], fmt::join(limits, "; "));
}

}  // namespace qm::formats::x7l
