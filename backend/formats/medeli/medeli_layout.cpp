#include "formats/medeli/medeli_layout.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>

#include "common/background_release.hpp"
#include "common/errors.hpp"

namespace qm::formats::medeli {

namespace {

constexpr std::uint64_t U32_MAX = 0xFFFFFFFFULL;

// Little-endian appends and a 32-bit field that must hold its value.
class Image {
 public:
  explicit Image(std::string_view overflow) : overflow_(overflow) {}
  std::string bytes;

  void u8(std::uint64_t v) { bytes += static_cast<char>(v & 0xFF); }
  void u16(std::uint64_t v) {
    u8(v);
    u8(v >> 8);
  }
  void u32(std::uint64_t v) {
    check32(v);
    for (int i = 0; i < 4; ++i) u8(v >> (8 * i));
  }
  void check32(std::uint64_t v) const {
    if (v > U32_MAX) throw qm::ValueError(std::string(overflow_));
  }
  void put32(std::size_t at, std::uint64_t v) {
    check32(v);
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  // The wave's samples appended and their memory released. The allocator
  // keeps freed memory of the heap's interior resident, so what was freed is
  // handed back now and then: the image grows while the waves shrink, and
  // the peak stays near one image, not two.
  void samples(std::vector<std::int16_t>&& wave) {
    populate_ahead(bytes.size() + 2 * wave.size());
    append_samples(bytes, wave);
    released_ += 2 * wave.size();
    std::vector<std::int16_t>().swap(wave);
    if (released_ >= RELEASE_STEP) {
      qm::return_freed_memory();
      released_ = 0;
    }
  }

 private:
  static constexpr std::size_t RELEASE_STEP = std::size_t{32} << 20;
  static constexpr std::uintptr_t PAGE = 4096;

  // The reserved pages ahead of the samples made resident a release step at
  // a time: one call maps them, where writing into fresh memory takes a
  // fault for every page, and no more is resident early than a step. Only
  // advice: where the kernel declines, the writes fault the pages in.
  void populate_ahead(std::size_t until) {
    const auto base = reinterpret_cast<std::uintptr_t>(bytes.data());
    if (base != populated_base_) populated_base_ = base, populated_ = 0;
    if (until <= populated_) return;
    const std::uintptr_t from = (base + std::max(populated_, bytes.size()) + PAGE - 1) & ~(PAGE - 1);
    const std::uintptr_t to = (base + std::min(bytes.capacity(), until + RELEASE_STEP)) & ~(PAGE - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    populated_ = std::max(until, to - base);
  }

  std::string_view overflow_;
  std::size_t released_ = 0;
  std::uintptr_t populated_base_ = 0;
  std::size_t populated_ = 0;
};

template <typename Zone>
std::string entry_bytes(const Zone& z, bool last) {
  std::string e = z.entry.substr(0, 4);
  e[2] = static_cast<char>((static_cast<unsigned char>(e[2]) & 0x7F) | (last ? LAST_ZONE_FLAG : 0));
  return e;
}

// A block with its wave start, loop start and loop end (PCM byte positions).
template <typename Zone>
std::string pointed_block(const Zone& z, std::uint64_t wave_offset, const Image& image) {
  std::string b = z.block;
  const std::uint64_t values[3] = {wave_offset, wave_offset + 2 * static_cast<std::uint64_t>(z.loop.first),
                                   wave_offset + 2 * static_cast<std::uint64_t>(z.loop.second)};
  for (int k = 0; k < 3; ++k) {
    image.check32(values[k]);
    for (int i = 0; i < 4; ++i)
      b[static_cast<std::size_t>(8 + 4 * k + i)] = static_cast<char>((values[k] >> (8 * i)) & 0xFF);
  }
  return b;
}

// The zones the readers would refuse, refused here instead.
template <typename Zone>
void check_zones(const std::vector<Zone>& zones, const std::vector<std::int64_t>& wave_index,
                 const std::vector<WaveShape>& waves, std::string_view where) {
  if (zones.size() > 65535) throw VoiExportError("too many zones for the format");
  if (wave_index.size() != zones.size())
    throw qm::ValueError(std::string(where) + ": one wave index per zone is needed");
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const Zone& z = zones[i];
    const std::string at = std::string(where) + " zone " + std::to_string(i);
    if (z.record.size() != static_cast<std::size_t>(RECORD_SIZE))
      throw qm::ValueError(at + ": record is not 156 bytes");
    if (z.entry.size() < 4) throw qm::ValueError(at + ": entry is shorter than 4 bytes");
    if (z.block.size() < static_cast<std::size_t>(BLOCK_SIZE))
      throw qm::ValueError(at + ": block is shorter than 100 bytes");
    if (i + 1 < zones.size() && z.block.size() % 4 != 0)
      throw qm::ValueError(at + ": a block of " + std::to_string(z.block.size()) + " bytes can only come last");
    const std::int64_t w = wave_index[i];
    if (w < 0 || w >= static_cast<std::int64_t>(waves.size()))
      throw qm::ValueError(at + ": wave index outside the table");
    const auto frames = static_cast<std::int64_t>(waves[static_cast<std::size_t>(w)].frames);
    if (z.loop.first < 0 || z.loop.second < z.loop.first || z.loop.second > frames)
      throw qm::ValueError(at + ": loop lies outside its wave");
  }
}

// Each wave's position among the samples (from the first sample), every
// length and rate checked to fit the table's fields, and the tables' end
// `base` and the samples' length checked too.
std::vector<std::uint64_t> wave_offsets(const std::vector<WaveShape>& waves, std::uint64_t base, const Image& image) {
  std::vector<std::uint64_t> offsets;
  offsets.reserve(waves.size());
  std::uint64_t pcm = 0;
  for (const auto& w : waves) {
    offsets.push_back(pcm);
    image.check32(2 * w.frames);
    image.check32(static_cast<std::uint64_t>(w.rate));
    pcm += 2 * w.frames;
  }
  image.check32(base);
  image.check32(pcm);
  return offsets;
}

// The wave table: the count, then each wave's offset, byte length, rate and
// sample width.
void lay_wave_table(Image& image, const std::vector<WaveShape>& waves, const std::vector<std::uint64_t>& offsets) {
  image.u32(waves.size());
  for (std::size_t w = 0; w < waves.size(); ++w) {
    image.u32(offsets[w]);
    image.u32(2 * waves[w].frames);
    image.u32(static_cast<std::uint64_t>(waves[w].rate));
    image.u32(16);
  }
}

// A front followed by the waves' samples, each wave released as it is laid.
std::string with_samples(std::string front, std::vector<LaidWave>&& waves, std::string_view overflow) {
  Image image(overflow);
  image.bytes = std::move(front);
  std::uint64_t pcm = 0;
  for (const auto& w : waves) pcm += 2 * w.samples.size();
  image.bytes.reserve(image.bytes.size() + pcm);
  for (auto& w : waves) image.samples(std::move(w.samples));
  return std::move(image.bytes);
}

std::vector<WaveShape> shapes_of(const std::vector<LaidWave>& waves) {
  std::vector<WaveShape> shapes;
  shapes.reserve(waves.size());
  for (const auto& w : waves) shapes.push_back(WaveShape{static_cast<std::uint64_t>(w.samples.size()), w.rate});
  return shapes;
}

}  // namespace

std::uint64_t voi_front_size(std::size_t zones, std::uint64_t block_bytes, std::size_t waves) {
  const auto n = static_cast<std::uint64_t>(zones);
  return HEADER_SIZE + 2 + RECORD_SIZE * n + 4 + ENTRY_SIZE * n + block_bytes + 4 * n + 4 +
         WAVE_ENTRY * static_cast<std::uint64_t>(waves);
}

std::string lay_voi_front(std::string_view header, const std::vector<EncodedZone>& zones,
                          const std::vector<std::int64_t>& wave_index, const std::vector<WaveShape>& waves) {
  if (header.size() != static_cast<std::size_t>(HEADER_SIZE) || header.substr(0, 8) != MAGIC)
    throw VoiExportError("header template is not a VOI V01 header");
  if (zones.size() > 65535) throw VoiExportError("too many zones for the format");
  if (zones.empty()) throw qm::ValueError("the voice has no zones");
  if (waves.empty()) throw qm::ValueError("the voice has no waves");
  check_zones(zones, wave_index, waves, "the voice");

  Image image("the voice does not fit the format's 32-bit offsets");
  const auto n = static_cast<std::uint64_t>(zones.size());
  std::uint64_t block_total = 0;
  for (const auto& z : zones) block_total += z.block.size();
  const std::uint64_t front = voi_front_size(zones.size(), block_total, waves.size());
  const std::uint64_t base = front - 4 - WAVE_ENTRY * waves.size();
  const std::vector<std::uint64_t> offsets = wave_offsets(waves, base, image);
  image.bytes.reserve(front);

  image.bytes.append(header);
  image.put32(32, base);
  image.u16(n);
  for (const auto& z : zones) image.bytes += z.record;
  image.bytes += MAP_TAG;
  std::uint64_t block_at = ENTRY_SIZE * n;
  for (std::size_t i = 0; i < zones.size(); ++i) {
    image.bytes += entry_bytes(zones[i], i + 1 == zones.size());
    image.u32(block_at / 4);
    block_at += zones[i].block.size();
  }
  for (std::size_t i = 0; i < zones.size(); ++i)
    image.bytes += pointed_block(zones[i], offsets[static_cast<std::size_t>(wave_index[i])], image);
  for (std::int64_t w : wave_index) image.u32(static_cast<std::uint64_t>(w));
  if (image.bytes.size() != base) throw qm::RuntimeError("voice layout: the zone tables end at the wrong place");
  lay_wave_table(image, waves, offsets);
  if (image.bytes.size() != front) throw qm::RuntimeError("voice layout: the wave table ends at the wrong place");
  return std::move(image.bytes);
}

std::string lay_voi_image(std::string_view header, const std::vector<EncodedZone>& zones,
                          const std::vector<std::int64_t>& wave_index, std::vector<LaidWave>&& waves) {
  return with_samples(lay_voi_front(header, zones, wave_index, shapes_of(waves)), std::move(waves),
                      "the voice does not fit the format's 32-bit offsets");
}

namespace {

std::uint64_t body_size(const std::vector<std::uint64_t>& block_sizes) {
  std::uint64_t size = 2 + 4 + 1;
  for (std::uint64_t b : block_sizes) size += RECORD_SIZE + ENTRY_SIZE + b + 4;
  return size;
}

std::vector<std::uint64_t> blocks_of(const KitSection& section) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(section.zones.size());
  for (const auto& z : section.zones) sizes.push_back(z.block.size());
  return sizes;
}

// One section body: the zone count, records, tag, entries (the last-zone
// flag on the section's last only, block positions from E in 4-byte
// units), blocks with their pointers, the wave index table, the key byte.
template <typename Offsets>
void lay_body(Image& image, const KitSection& section, const Offsets& offsets) {
  const auto n = static_cast<std::uint64_t>(section.zones.size());
  image.u16(n);
  for (const auto& z : section.zones) image.bytes += z.record;
  image.bytes += MAP_TAG;
  std::uint64_t block_at = ENTRY_SIZE * n;
  for (std::size_t i = 0; i < section.zones.size(); ++i) {
    image.bytes += entry_bytes(section.zones[i], i + 1 == section.zones.size());
    image.u32(block_at / 4);
    block_at += section.zones[i].block.size();
  }
  for (std::size_t i = 0; i < section.zones.size(); ++i)
    image.bytes += pointed_block(section.zones[i], offsets[static_cast<std::size_t>(section.wave_index[i])], image);
  for (std::int64_t w : section.wave_index) image.u32(static_cast<std::uint64_t>(w));
  image.u8(static_cast<std::uint64_t>(section.key_byte));
}

}  // namespace

std::uint64_t kit_front_size(const std::vector<std::vector<std::uint64_t>>& block_sizes, std::size_t waves) {
  std::uint64_t size = KEYS_OFFSET + 1 + 5 * static_cast<std::uint64_t>(block_sizes.size());
  for (const auto& blocks : block_sizes) size += SECTION_PREFIX.size() + body_size(blocks);
  return size + 4 + WAVE_ENTRY * static_cast<std::uint64_t>(waves);
}

namespace {

// Refuses a section the readers would refuse, as the whole front does.
void check_section(const KitSection& section, const std::vector<WaveShape>& waves) {
  const std::string where = "key " + std::to_string(section.key);
  if (section.key < 0 || section.key > 255) throw qm::ValueError(where + ": not a key the key table can hold");
  if (section.key_byte < 0 || section.key_byte > 255) throw qm::ValueError(where + ": key byte out of range");
  check_zones(section.zones, section.wave_index, waves, where);
}

void check_kit_header(std::string_view header) {
  if (header.size() != static_cast<std::size_t>(KEYS_OFFSET) || header.substr(0, 8) != KIT_MAGIC)
    throw qm::ValueError("kit header template is not a DST V01 header");
}

// The header and the key table: each section's key and its offset from the
// table's end.
void lay_key_table(Image& image, std::string_view header, std::uint64_t base,
                   const std::vector<std::pair<std::int64_t, std::uint64_t>>& keys_and_sizes) {
  image.bytes.append(header);
  image.put32(32, base);
  image.u8(keys_and_sizes.size());
  std::uint64_t r = 0;
  for (const auto& [key, size] : keys_and_sizes) {
    image.u8(static_cast<std::uint64_t>(key));
    image.u32(r);
    r += size;
  }
}

// The kit front handed to `put` a piece at a time, in order: the header and
// key table, each section's body, the wave table. Everything is checked
// before any piece goes, and `sized` is told the front's length then;
// `laid(k)` is called once section k's body has gone.
template <typename Sections, typename Laid>
std::uint64_t put_front(std::string_view header, Sections& sections, const std::vector<WaveShape>& waves,
                        const std::function<void(std::uint64_t)>& sized,
                        const std::function<void(std::string_view)>& put, Laid&& laid) {
  check_kit_header(header);
  if (sections.size() > 255) throw qm::ValueError("a kit holds at most 255 key sections");
  for (const auto& section : sections) check_section(section, waves);

  Image image("the kit does not fit the format's 32-bit offsets");
  const auto c = static_cast<std::uint64_t>(sections.size());
  std::vector<std::uint64_t> bodies;
  std::vector<std::vector<std::uint64_t>> block_sizes;
  for (const auto& section : sections) {
    block_sizes.push_back(blocks_of(section));
    bodies.push_back(body_size(block_sizes.back()));
  }
  const std::uint64_t front = kit_front_size(block_sizes, waves.size());
  const std::uint64_t base = front - 4 - WAVE_ENTRY * waves.size();
  const std::vector<std::uint64_t> offsets = wave_offsets(waves, base, image);
  if (sized) sized(front);

  std::uint64_t laid_bytes = 0;
  const auto hand_over = [&] {
    put(image.bytes);
    laid_bytes += image.bytes.size();
    image.bytes.clear();
  };
  std::vector<std::pair<std::int64_t, std::uint64_t>> keys_and_sizes;
  keys_and_sizes.reserve(c);
  for (std::size_t k = 0; k < sections.size(); ++k)
    keys_and_sizes.emplace_back(sections[k].key, SECTION_PREFIX.size() + bodies[k]);
  lay_key_table(image, header, base, keys_and_sizes);
  hand_over();
  for (std::size_t k = 0; k < sections.size(); ++k) {
    image.bytes += SECTION_PREFIX;
    lay_body(image, sections[k], offsets);
    hand_over();
    laid(k);
  }
  if (laid_bytes != base) throw qm::RuntimeError("kit layout: the sections end at the wrong place");
  lay_wave_table(image, waves, offsets);
  hand_over();
  if (laid_bytes != front) throw qm::RuntimeError("kit layout: the wave table ends at the wrong place");
  return front;
}

}  // namespace

std::string lay_kit_front(std::string_view header, const std::vector<KitSection>& sections,
                          const std::vector<WaveShape>& waves) {
  std::string front;
  put_front(
      header, sections, waves, [&](std::uint64_t size) { front.reserve(size); },
      [&](std::string_view piece) { front.append(piece); }, [](std::size_t) {});
  return front;
}

std::uint64_t put_kit_front(std::string_view header, std::vector<KitSection>& sections,
                            const std::vector<WaveShape>& waves, const std::function<void(std::uint64_t)>& sized,
                            const std::function<void(std::string_view)>& put) {
  return put_front(header, sections, waves, sized, put,
                   [&](std::size_t k) { std::vector<KitZone>().swap(sections[k].zones); });
}

namespace {

// Each placed wave's position among the samples: where it lies in the
// image, less where the samples begin.
struct PlacedOffsets {
  std::span<const std::uint64_t> at;
  std::uint64_t samples_at = 0;
  std::uint64_t operator[](std::size_t w) const { return at[w] - samples_at; }
};

}  // namespace

KitFrontInTurn::KitFrontInTurn(std::size_t sections, PutAt put)
    : sections_(sections), put_(std::move(put)), next_at_(KEYS_OFFSET + 1 + 5 * static_cast<std::uint64_t>(sections)) {}

void KitFrontInTurn::add(KitSection&& section, const std::vector<WaveShape>& waves,
                         std::span<const std::uint64_t> placed_at, std::uint64_t samples_at) {
  std::vector<std::uint64_t> blocks = blocks_of(section);
  const std::uint64_t size = SECTION_PREFIX.size() + body_size(blocks);
  const std::uint64_t at = next_at_;
  next_at_ += size;
  keys_and_sizes_.emplace_back(section.key, size);
  // Laid now only where nothing the whole front would refuse first can be
  // refused yet, and where the samples do not lie.
  Image image("the kit does not fit the format's 32-bit offsets");
  bool sound = sections_ <= 255 && held_.empty() && next_at_ <= samples_at;
  if (sound) {
    try {
      check_section(section, waves);
      image.bytes.reserve(size);
      image.bytes += SECTION_PREFIX;
      lay_body(image, section, PlacedOffsets{placed_at, samples_at});
    } catch (const std::exception&) {
      sound = false;  // refused in its turn, once the whole front is
    }
  }
  if (!sound) {
    held_.push_back(Held{at, std::move(section)});
    return;
  }
  put_(at, image.bytes);
  std::vector<KitZone>().swap(section.zones);
}

std::uint64_t KitFrontInTurn::finish(std::string_view header, const std::vector<WaveShape>& waves,
                                     const std::function<void(std::uint64_t)>& sized) {
  check_kit_header(header);
  if (sections_ > 255 || keys_and_sizes_.size() > 255) throw qm::ValueError("a kit holds at most 255 key sections");
  if (keys_and_sizes_.size() != sections_) throw qm::RuntimeError("kit layout: a section was not added");
  for (const Held& h : held_) check_section(h.section, waves);
  Image image("the kit does not fit the format's 32-bit offsets");
  const std::uint64_t base = next_at_;
  const std::uint64_t front = base + 4 + WAVE_ENTRY * static_cast<std::uint64_t>(waves.size());
  const std::vector<std::uint64_t> offsets = wave_offsets(waves, base, image);
  if (sized) sized(front);
  lay_key_table(image, header, base, keys_and_sizes_);
  put_(0, image.bytes);
  for (Held& h : held_) {
    image.bytes.clear();
    image.bytes += SECTION_PREFIX;
    lay_body(image, h.section, offsets);
    put_(h.at, image.bytes);
    std::vector<KitZone>().swap(h.section.zones);
  }
  image.bytes.clear();
  lay_wave_table(image, waves, offsets);
  put_(base, image.bytes);
  return front;
}

void append_samples(std::string& image, std::span<const std::int16_t> samples) {
  if constexpr (std::endian::native == std::endian::little) {
    image.append(reinterpret_cast<const char*>(samples.data()), 2 * samples.size());
  } else {
    for (std::int16_t s : samples) {
      const auto u = static_cast<std::uint16_t>(s);
      image += static_cast<char>(u & 0xFF);
      image += static_cast<char>(u >> 8);
    }
  }
}

std::string lay_kit_image(std::string_view header, const std::vector<KitSection>& sections,
                          std::vector<LaidWave>&& waves) {
  return with_samples(lay_kit_front(header, sections, shapes_of(waves)), std::move(waves),
                      "the kit does not fit the format's 32-bit offsets");
}

}  // namespace qm::formats::medeli
