// The sample-name mismatch report of the hard export verification.
#include <algorithm>

#include "common/log.hpp"
#include "common/text.hpp"
#include "formats/sf2/sf2_verify.hpp"
#include "model/record_fields.hpp"

namespace qm::formats::sf2 {

namespace {

// Logs a side-by-side account of expected and actual sample names, and changes neither list. The
// dump first pairs the two lists by index and prints the region fields, both names and a reason
// for each position. It then compares the lists by membership, ignoring position, to report
// missing, unexpected, repeated and long names. The helpers turn absent values into JSON null, so
// a position with no entry or region still prints its full set of lines.
const std::string TAG = "[SF2 VERIFY HARD] ";
const std::string ITEM = "[SF2 VERIFY HARD]   ";

// Keeps an absent text distinct from an empty one: absent becomes null, while an empty string
// stays a string.
Json opt(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A field shown plainly (None when absent).
std::string plain(const Json& region, std::string_view key) { return value_text(model::entry(region, key)); }
std::string repr(const Json& region, std::string_view key) { return value_repr(model::entry(region, key)); }
// The first key when the region has it (whatever its value), else the second.
const Json& either(const Json& region, std::string_view first, std::string_view second) {
  // Presence decides, not content: with targetKey set to null and targetNote set to 60, the null
  // is returned and 60 is not shown.
  return model::entry(region, find_key(region, first) ? first : second);
}

// The order of the tests matters, since both pointers must be known to be non-null before the
// names are compared. An entry without a name is treated like no entry at all.
std::string reason(const Sf2ExpectedSample* entry, const std::string* actual) {
  if (entry == nullptr || !entry->name) return "unexpected extra SF2 sample with no corresponding region";
  if (actual == nullptr) return "missing SF2 sample for this region (exporter wrote fewer samples than expected)";
  return *entry->name == *actual ? "ok" : "name mismatch";
}

void dump_position(std::size_t i, const Sf2ExpectedSample* entry, const std::string* actual) {
  const Json empty = Json::object();
  // Binds to a named local when there is no usable region, so the reference stays valid for the
  // whole function and the lookups below need no null checks.
  const Json& region = entry && entry->region && entry->region->is_object() ? *entry->region : empty;
  const Json& path_value = model::entry(region, "absolute_path");
  const std::string path = truthy(path_value) ? model::text_form(path_value) : std::string();
  // Stays null when the path is absent or falsy. Otherwise it takes the part after the last '/',
  // so "/a/b/C4.wav" gives "C4.wav", and a path without a slash is used whole.
  Json file_name = nullptr;
  if (!path.empty()) {
    const auto slash = path.find_last_of('/');
    file_name = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  log_raw_detail(ITEM + "--- shdr index " + std::to_string(i) + " ---");
  log_raw_detail(ITEM + "region.id=" + plain(region, "id"));
  log_raw_detail(ITEM + "layerName=" + repr(region, "layerName") + " layerIndex=" + plain(region, "layerIndex"));
  log_raw_detail(ITEM + "type=" + repr(region, "type") + " trigger=" + repr(region, "trigger") +
                 " articulationType=" + value_repr(either(region, "articulationType", "articulation")) +
                 " direction=" + value_repr(either(region, "direction", "legatoDirection")));
  log_raw_detail(ITEM + "pitch_keycenter=" + plain(region, "pitch_keycenter") + " rootKey=" + plain(region, "rootKey") +
                 " targetKey=" + value_text(either(region, "targetKey", "targetNote")) +
                 " sourceKey=" + value_text(either(region, "sourceKey", "sourceNote")));
  log_raw_detail(ITEM + "lovel=" + plain(region, "lovel") + " hivel=" + plain(region, "hivel") + " captureVelocity=" +
                 plain(region, "captureVelocity") + " roundRobinIndex=" + plain(region, "roundRobinIndex"));
  log_raw_detail(ITEM + "absolute_path=" + path);
  log_raw_detail(ITEM + "wav filename=" + value_text(file_name));
  log_raw_detail(ITEM + "region.sampleName=" + repr(region, "sampleName") + " region.name=" + repr(region, "name") +
                 " sample.name=" + repr(region, "sample"));
  log_raw_detail(ITEM + "stereo side=" + value_text(entry ? opt(entry->side) : Json(nullptr)));
  log_raw_detail(ITEM + "expected SF2 sample name=" + value_repr(entry ? opt(entry->name) : Json(nullptr)));
  log_raw_detail(ITEM + "actual SF2 shdr name=" + value_repr(actual ? Json(*actual) : Json(nullptr)));
  log_raw_detail(ITEM + "reason=" + reason(entry, actual));
}

Json list_of(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

}  // namespace

// Does no check of its own before printing the mismatch banner; the caller decides when to call
// it. Identical, fully named lists would still give a full dump, with reason=ok at each index.
void dump_sample_name_mismatch(const std::vector<Sf2ExpectedSample>& expected,
                               const std::vector<std::string>& actual_names) {
  log_raw(TAG + "===== sampleNamesUseCurrentRegionMetadataOk MISMATCH DUMP =====");
  log_raw(TAG + "expected count=" + std::to_string(expected.size()) +
          " actual count=" + std::to_string(actual_names.size()));
  // Runs to the longer length, so at least one pointer is non-null on each pass. One gap shifts
  // everything after it: expected A, B, C against actual A, C gives a name mismatch at index 1 and
  // a missing sample at index 2, while the summary below lists just B as missing.
  for (std::size_t i = 0; i < std::max(expected.size(), actual_names.size()); ++i)
    dump_position(i, i < expected.size() ? &expected[i] : nullptr,
                  i < actual_names.size() ? &actual_names[i] : nullptr);

  std::vector<std::string> all_expected, missing, unexpected, duplicates, truncated;
  // An entry without a name adds an empty string, which keeps this list the same length as
  // expected.
  for (const auto& e : expected) all_expected.push_back(e.name.value_or(""));
  auto contains = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  // Tests membership, not counts: expected A, A against actual A reports nothing missing here,
  // though index 1 was reported above.
  for (const auto& name : all_expected)
    if (!contains(actual_names, name)) missing.push_back(name);
  for (const auto& name : actual_names) {
    if (!contains(all_expected, name)) unexpected.push_back(name);
    // The second test lists a repeated name once: A, B, A gives just A.
    if (std::count(actual_names.begin(), actual_names.end(), name) > 1 && !contains(duplicates, name))
      duplicates.push_back(name);
    // Measures decoded text rather than bytes, so a multi-byte character does not inflate the
    // length. Length is the sole evidence, so a name that naturally reaches 20 is listed too.
    if (utf8_decode(name).size() >= 20) truncated.push_back(name);
  }
  log_raw(TAG + "allExpectedNames=" + value_text(list_of(all_expected)));
  log_raw(TAG + "allActualNames=" + value_text(list_of(actual_names)));
  log_raw(TAG + "missingExpectedNames=" + value_text(list_of(missing)));
  log_raw(TAG + "unexpectedActualNames=" + value_text(list_of(unexpected)));
  log_raw(TAG + "duplicateActualNames=" + value_text(list_of(duplicates)));
  log_raw(TAG + "possiblyTruncatedNames(>=20 chars)=" + value_text(list_of(truncated)));
  log_raw(TAG + "===== END MISMATCH DUMP =====");
}

}  // namespace qm::formats::sf2
