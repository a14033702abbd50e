/*
 * Walks the key banks in file order and cuts them into voices, the channel count of the bank at
 * the front deciding how many are tried together. A group that is complete and consistent becomes
 * one voice; otherwise its head becomes a mono voice and the walk resumes at the very next bank.
 * Every key bank therefore ends up in exactly one voice.
 */
#include "formats/x7l/x7l_voices.hpp"

#include <algorithm>

namespace qm::formats::x7l {

namespace {

// A missing key is "no value", which equals only itself.
bool same_value(const qm::Json* a, const qm::Json* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

std::int64_t declared_channels(const qm::Json& head) {
  const qm::Json* value = qm::find_key(head, "channels");
  // Missing, null and 0 all read as one channel. A negative count is returned unchanged, and the
  // caller raises it to 1 for grouping but still records it as declared.
  if (value == nullptr || value->is_null()) return 1;
  const std::int64_t n = qm::strict_int(*value);
  return n == 0 ? 1 : n;
}

}  // namespace

qm::Json pairing_mismatches(const qm::Json& group) {
  qm::Json out = qm::Json::array();
  if (group.size() < 2) return out;
  for (const auto field : PAIRING_FIELDS) {
    // Comparing each bank with the first is enough to show that all agree, and the break lists a
    // field once however many banks differ.
    const qm::Json* first = qm::find_key(group[0], field);
    for (std::size_t i = 1; i < group.size(); ++i) {
      if (!same_value(first, qm::find_key(group[i], field))) {
        out.push_back(field);
        break;
      }
    }
  }
  return out;
}

qm::Json group_voices(const qm::Json& keybanks, std::optional<std::int64_t> waveform_id) {
  qm::Json voices = qm::Json::array();
  std::size_t p = 0;
  while (p < keybanks.size()) {
    const qm::Json& head = keybanks[p];
    const std::int64_t declared = declared_channels(head);
    std::int64_t channels = std::max<std::int64_t>(declared, 1);
    // Near the end fewer banks may remain than declared, but at least one does, so the walk always
    // advances.
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(channels), keybanks.size() - p);
    qm::Json group = qm::Json::array();
    for (std::size_t i = 0; i < take; ++i) group.push_back(keybanks[p + i]);
    qm::Json reasons = qm::Json::array();
    if (channels > 1) {
      // A short group is reported with this reason alone; its fields are not compared.
      if (take < static_cast<std::size_t>(channels)) {
        reasons.push_back("incomplete_group");
      } else {
        reasons = pairing_mismatches(group);
        if (waveform_id) {
          const bool other = std::any_of(group.begin(), group.end(), [&](const qm::Json& kb) {
            const qm::Json* id = qm::find_key(kb, "waveform_program_id");
            // A bank that carries no waveform id does not break the group; only a different id
            // does.
            return id != nullptr && *id != qm::Json(*waveform_id);
          });
          if (other) reasons.push_back("waveform_program_id");
        }
      }
    }
    const bool irregular = channels > 1 && !reasons.empty();
    if (irregular) {
      group = qm::Json::array({head});
      channels = 1;
    }
    qm::Json indices = qm::Json::array();
    for (const auto& kb : group) indices.push_back(kb.at("keybank_index"));
    qm::Json voice = qm::Json::object();
    voice["voice_index"] = static_cast<std::int64_t>(voices.size() + 1);
    voice["channels"] = channels;
    voice["keybanks"] = group;
    voice["keybank_indices"] = std::move(indices);
    voice["irregular_group"] = irregular;
    voice["mismatch_fields"] = irregular ? reasons : qm::Json::array();
    voice["declared_channels"] = declared;
    // Advances by the banks used, not by those tried. If three banks each declare 2 channels and
    // the first two disagree, the first stands alone and the second is then tried with the third.
    p += group.size();
    voices.push_back(std::move(voice));
  }
  return voices;
}

}  // namespace qm::formats::x7l
