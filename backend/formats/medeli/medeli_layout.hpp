#pragma once
// Laying a Medeli voice or kit down from encoded zones and waves: every
// position, block pointer, table entry and offset of the file is worked out
// here and nowhere else, and what the readers would refuse is refused
// before a byte is laid.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/medeli/medeli_zone_encode.hpp"

namespace qm::formats::medeli {

// One stored wave, in wave-table order. Its samples are moved into the
// image and released as it is laid, so no wave is held twice.
struct LaidWave {
  std::vector<std::int16_t> samples;
  std::int64_t rate = SAMPLE_RATE;
};

// What the layout needs of a wave: its length and rate.
struct WaveShape {
  std::uint64_t frames = 0;
  std::int64_t rate = SAMPLE_RATE;
};

// The whole voice file: `header` (HEADER_SIZE bytes beginning with MAGIC;
// bytes 32 to 35 are written here), the zones in order (their record,
// entry bytes 0 to 3, block and loop are used), each zone's wave-table
// index and the waves in table order. Refusals: VoiExportError "too many
// zones for the format" above 65535 zones and "header template is not a VOI
// V01 header"; qm::ValueError for zones the format cannot hold (no zone, a
// record, entry or block of the wrong size, a block before the last whose
// length is no multiple of 4, a loop outside its wave, a wave index outside
// the table) and "the voice does not fit the format's 32-bit offsets".
std::string lay_voi_image(std::string_view header, const std::vector<EncodedZone>& zones,
                          const std::vector<std::int64_t>& wave_index, std::vector<LaidWave>&& waves);

// The voice file up to its first sample (header, zone tables and the wave
// table) for waves of these lengths and rates in table order, with
// lay_voi_image's refusals. Followed by the samples of the waves back to
// back, it is the image lay_voi_image lays.
std::string lay_voi_front(std::string_view header, const std::vector<EncodedZone>& zones,
                          const std::vector<std::int64_t>& wave_index, const std::vector<WaveShape>& waves);
// The length of that front for `zones` zones whose blocks hold `block_bytes`
// bytes together, and `waves` waves.
std::uint64_t voi_front_size(std::size_t zones, std::uint64_t block_bytes, std::size_t waves);

// A zone as a kit's front lays it: its record, the first four bytes of its
// entry, its block and its loop, and nothing else of the encoded zone. A
// kit holds tens of thousands of zones until its front is laid.
struct KitZone {
  std::string record;
  std::string entry;
  std::string block;
  std::pair<std::int64_t, std::int64_t> loop{0, 0};

  KitZone() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a section is listed with its encoded zones
  KitZone(EncodedZone&& zone)
      : record(std::move(zone.record)), entry(zone.entry.substr(0, 4)), block(std::move(zone.block)), loop(zone.loop) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  KitZone(const EncodedZone& zone)
      : record(zone.record), entry(zone.entry.substr(0, 4)), block(zone.block), loop(zone.loop) {}
};

// One drum key of a kit: its zones in order, each zone's wave-table index,
// and its key byte (the choke group, 0 for none).
struct KitSection {
  std::int64_t key = 0;
  std::vector<KitZone> zones;
  std::vector<std::int64_t> wave_index;
  std::int64_t key_byte = 0;
};

// The whole kit file by the placing algorithm: `header` (KEYS_OFFSET bytes
// beginning with KIT_MAGIC; W is written over bytes 32 to 35), the key
// table with each section's offset from its end, SECTION_PREFIX before every
// body, then the wave table and the waves in table order. A section may
// have no zones. qm::ValueError for more than 255 sections, a key or key
// byte the table cannot hold, zones a reader would refuse (as for the
// voice, per section) and "the kit does not fit the format's 32-bit
// offsets"; VoiExportError for more than 65535 zones in one section.
std::string lay_kit_image(std::string_view header, const std::vector<KitSection>& sections,
                          std::vector<LaidWave>&& waves);

// The kit file up to its first sample (header, key table, sections and the
// wave table), for waves of these lengths and rates in table order, with
// lay_kit_image's refusals. Followed by the samples of the waves back to
// back (append_samples), it is the image lay_kit_image lays; a builder that
// writes each wave's samples as it is made lays them without holding them.
std::string lay_kit_front(std::string_view header, const std::vector<KitSection>& sections,
                          const std::vector<WaveShape>& waves);
// The same front handed to `put` a piece at a time, in order, each
// section's zones let go once its body has gone: a kit of many zones never
// holds its front whole beside them. Checked and refused as lay_kit_front
// is, before any piece goes; `sized` is then told the front's length (the
// return value too).
std::uint64_t put_kit_front(std::string_view header, std::vector<KitSection>& sections,
                            const std::vector<WaveShape>& waves, const std::function<void(std::uint64_t)>& sized,
                            const std::function<void(std::string_view)>& put);
// The same front for a builder whose wave table is in its final order as
// its zones are made (every wave placed in its turn, behind room left for
// the front): each section goes to `put` at its place as soon as it is
// added, and its zones with it, so that a kit of tens of thousands of zones
// never holds them all; the header, the key table and the wave table go
// when it is finished. The bytes are those put_kit_front lays, and its
// refusals come in its order: a section it would refuse, or one that
// reaches where the samples begin, is held and laid (or refused) by finish.
class KitFrontInTurn {
 public:
  using PutAt = std::function<void(std::uint64_t at, std::string_view bytes)>;
  // For a front of `sections` sections.
  KitFrontInTurn(std::size_t sections, PutAt put);
  // The next section, its wave indexes naming waves of `waves` placed at
  // the image positions `placed_at`, the samples beginning at `samples_at`.
  void add(KitSection&& section, const std::vector<WaveShape>& waves, std::span<const std::uint64_t> placed_at,
           std::uint64_t samples_at);
  // The rest of the front for the whole wave table; `sized` is told the
  // front's length (returned too) once everything is checked, before the
  // rest goes.
  std::uint64_t finish(std::string_view header, const std::vector<WaveShape>& waves,
                       const std::function<void(std::uint64_t)>& sized);

 private:
  struct Held {
    std::uint64_t at = 0;
    KitSection section;
  };
  std::size_t sections_;
  PutAt put_;
  std::uint64_t next_at_;
  std::vector<std::pair<std::int64_t, std::uint64_t>> keys_and_sizes_;
  std::vector<Held> held_;
};
// The length of that front for sections whose zones have blocks of these
// lengths, and `waves` waves.
std::uint64_t kit_front_size(const std::vector<std::vector<std::uint64_t>>& block_sizes, std::size_t waves);
// Samples as the image stores them (16-bit little-endian), appended.
void append_samples(std::string& image, std::span<const std::int16_t> samples);

}  // namespace qm::formats::medeli
