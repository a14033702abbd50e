// Waveform metadata (DWFM) in its three key-bank layouts and the place of
// every PCM blob (DWIM). Parsing reads only the blob sizes, never the PCM.
#include <fmt/format.h>

#include "common/numeric.hpp"
#include "common/text.hpp"
#include "formats/x7l/x7l_file.hpp"

namespace qm::formats::x7l {

namespace {

// Bytes per key-bank record for a layout name. A name outside the three known layouts throws
// KeyError, so a wrong name never yields a size.
std::uint64_t record_size_of(std::string_view layout) {
  if (layout == DWFM_LAYOUT_MONTAGE) return 64;
  if (layout == DWFM_LAYOUT_MOTIF) return 68;
  if (layout == DWFM_LAYOUT_MOXF) return 76;
  throw qm::KeyError(qm::quoted(layout));
}

// The cast to unsigned char keeps bytes of 128 and above positive; where char is signed, 200 would
// otherwise read as -56. There is no bounds check: the caller has to make sure that `off` lies
// inside `raw`.
std::int64_t u8(std::string_view raw, std::size_t off) { return static_cast<unsigned char>(raw[off]); }

std::string waveform_label(const qm::Json& entry) { return qm::quoted(entry["name"].get<std::string>()); }

// Key-bank records with two channels stand for two blobs in the MOTIF and
// MOXF layouts: each becomes two records, numbered afresh.
qm::Json expand_stereo(const qm::Json& keybanks) {
  // Both copies keep every field, "channels" = 2 included; only the number differs. A mono bank
  // followed by a stereo one gives three records numbered 1, 2, 3, the last two from the same
  // bank.
  qm::Json out = qm::Json::array();
  for (const auto& kb : keybanks) {
    out.push_back(kb);
    if (kb["channels"].get<std::int64_t>() == 2) out.push_back(kb);
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i]["keybank_index"] = static_cast<std::int64_t>(i + 1);
  return out;
}

// Places each key bank's blob and checks that the audio payload holds
// exactly one blob per key bank.
void attach_pcm(const ByteSource& source, const Item& audio, const qm::Json& entry, qm::Json& keybanks) {
  // The payload is a big-endian blob count, then for each blob a big-endian size and its bytes.
  // Blobs of 100 and 60 bytes fill 4 + 4 + 100 + 4 + 60 = 172 bytes, with PCM starting at base + 8
  // and base + 112.
  const std::uint64_t base = audio.payload_offset;
  const std::uint64_t end = base + audio.payload_length;
  const std::uint64_t blobs = source.be32(base);
  std::uint64_t pos = base + 4;
  for (std::uint64_t k = 0; k < blobs; ++k) {
    const std::uint64_t size = source.be32(pos);
    // Surplus blobs are still walked, so that the count mismatch below can be reported, but they
    // have no record to write to.
    if (k < keybanks.size()) {
      keybanks[k]["pcm_offset"] = static_cast<std::int64_t>(pos + 4);
      keybanks[k]["pcm_bytes"] = static_cast<std::int64_t>(size);
    }
    pos = pos + 4 + size;
    // Past the payload's end the walk can only end in a failure; stopping
    // here keeps a huge blob count from walking the rest of the file.
    if (pos > end) break;
  }
  if (pos != end) throw qm::ValueError("Waveform " + waveform_label(entry) + " audio block length mismatch");
  if (blobs != keybanks.size()) {
    throw qm::ValueError(
        fmt::format("Waveform {}: {} key banks but {} PCM blobs", waveform_label(entry), keybanks.size(), blobs));
  }
  // Both checks have passed, so every key bank has its "pcm_bytes" by now. A size that differs
  // from the metadata is only recorded, not thrown; the flag is null where the layout gives no
  // expected size.
  for (auto& kb : keybanks) {
    const auto& expected = kb["expected_pcm_bytes"];
    kb["pcm_size_matches_metadata"] = expected.is_null() ? qm::Json(nullptr) : qm::Json(kb["pcm_bytes"] == expected);
  }
}

}  // namespace

// Picks the layout whose count and record size explain the length exactly: a little-endian count
// of 3 in 196 bytes is MONTAGE, since 4 + 3 * 64 = 196. MOXF reads its count from the first two
// bytes, big-endian. When nothing fits, or the count is zero, the MONTAGE reading is returned
// unproven, so the caller must check the length again.
DwfmLayout detect_dwfm_layout(std::string_view meta) {
  const std::uint64_t count32 = le32(meta, 0);
  const std::uint64_t count16 = be16(meta, 0);
  const DwfmLayout candidates[] = {{std::string(DWFM_LAYOUT_MONTAGE), count32, 64},
                                   {std::string(DWFM_LAYOUT_MOTIF), count32, 68},
                                   {std::string(DWFM_LAYOUT_MOXF), count16, 76}};
  for (const auto& c : candidates) {
    if (c.count > 0 && 4 + c.count * c.record_size == meta.size()) return c;
  }
  return candidates[0];
}

// Decodes one record whose length must match the layout exactly; that check is what keeps the
// fixed offsets below within bounds.
qm::Json parse_keybank(std::string_view raw, std::int64_t index, std::string_view layout) {
  const std::uint64_t expected = record_size_of(layout);
  if (raw.size() != expected) {
    throw qm::ValueError(
        fmt::format("Keybank must be {} bytes for {}, got {}", expected, qm::quoted(layout), raw.size()));
  }
  const bool montage = layout == DWFM_LAYOUT_MONTAGE;
  const bool moxf = layout == DWFM_LAYOUT_MOXF;
  // MOXF stores its 32-bit fields big-endian, the other two little-endian.
  auto read_u32 = [&](std::size_t off) -> std::int64_t { return moxf ? be32(raw, off) : le32(raw, off); };
  const std::size_t rate_at = layout == DWFM_LAYOUT_MOTIF ? 32 : 36;
  const std::size_t loop_start_at = layout == DWFM_LAYOUT_MOTIF ? 40 : 44;

  qm::Json kb = qm::Json::object();
  kb["keybank_index"] = index;
  kb["key_low"] = u8(raw, 0);
  kb["key_high"] = u8(raw, 1);
  kb["velocity_low"] = u8(raw, 2);
  kb["velocity_high"] = u8(raw, 3);
  kb["level"] = u8(raw, 4);
  kb["pan"] = u8(raw, 5) & 127;
  kb["root_key"] = u8(raw, 8);
  kb["coarse_tune_semitones"] = u8(raw, 9) - 64;
  // The tuning bytes are centred on 64. A fine step is 100/64 cents, so 72 gives 8 * 1.5625 = 12.5
  // cents and 0 gives -100.
  kb["fine_tune_cents"] = qm::round_to(static_cast<double>(u8(raw, 10) - 64) * 1.5625, 4);
  kb["channels"] = u8(raw, 11);
  kb["wave_format"] = u8(raw, 14);
  kb["loop_mode"] = u8(raw, 15);
  kb["loop_mode_name"] = loop_mode_name(u8(raw, 15));
  kb["sample_number"] = montage ? qm::Json(static_cast<std::int64_t>(le32(raw, 56))) : qm::Json(nullptr);
  kb["sample_rate"] = read_u32(rate_at);
  if (montage) {
    kb["play_start"] = static_cast<std::int64_t>(le32(raw, 40));
    // The start is stored in units of 16 with the remainder in the low four bits of byte 18: 100
    // and 5 give 1605.
    kb["loop_start"] = static_cast<std::int64_t>(le32(raw, 44)) * 16 + (u8(raw, 18) & 15);
    kb["loop_end"] = static_cast<std::int64_t>(le32(raw, 48));
  } else {
    kb["loop_start"] = read_u32(loop_start_at);
    kb["loop_end"] = read_u32(48);
    kb["play_start"] = 0;
  }
  if (montage) {
    const std::int64_t count = le32(raw, 60);
    kb["sample_count"] = count;
    // Two bytes per counted sample: 1000 samples expect 2000 bytes, which attach_pcm compares with
    // the blob's real size.
    kb["expected_pcm_bytes"] = 2 * count;
  } else {
    kb["sample_count"] = nullptr;
    kb["expected_pcm_bytes"] = nullptr;
  }
  return kb;
}

qm::Json X7LFile::parse_waveforms(const qm::Json& wfm_entries) const {
  qm::Json out = qm::Json::array();
  const auto* dwfm = block_offset("DWFM");
  const auto* dwim = block_offset("DWIM");
  if (wfm_entries.empty() || dwfm == nullptr || dwim == nullptr) return out;
  const auto meta_items = iter_items(source_, *dwfm);
  const auto audio_items = iter_items(source_, *dwim);
  // Entries, metadata and audio are paired by position alone; whatever goes beyond the shortest of
  // the three lists is left out.
  const std::size_t n = std::min({wfm_entries.size(), meta_items.size(), audio_items.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const qm::Json& entry = wfm_entries[i];
    const std::string meta = record_payload(source_, meta_items[i]);
    const DwfmLayout layout = detect_dwfm_layout(meta);
    // Catches the unproven fallback of detect_dwfm_layout before any record is cut out of `meta`.
    // A bare 4-byte block with count zero passes and gives a waveform without key banks.
    if (meta.size() != 4 + layout.count * layout.record_size) {
      throw qm::ValueError("Waveform " + waveform_label(entry) + " metadata length mismatch");
    }
    qm::Json keybanks = qm::Json::array();
    for (std::uint64_t k = 0; k < layout.count; ++k) {
      const auto raw = std::string_view(meta).substr(4 + k * layout.record_size, layout.record_size);
      keybanks.push_back(parse_keybank(raw, static_cast<std::int64_t>(k + 1), layout.name));
    }
    // Has to come before attach_pcm, which expects one record per blob; an unexpanded stereo bank
    // would fail its count check.
    if (layout.name != DWFM_LAYOUT_MONTAGE) keybanks = expand_stereo(keybanks);
    attach_pcm(source_, audio_items[i], entry, keybanks);
    qm::Json waveform = entry;
    waveform["keybank_count"] = static_cast<std::int64_t>(keybanks.size());
    waveform["keybanks"] = std::move(keybanks);
    out.push_back(std::move(waveform));
  }
  return out;
}

}  // namespace qm::formats::x7l
