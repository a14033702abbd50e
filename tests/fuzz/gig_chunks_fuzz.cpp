// The GIG reader's byte level over any file image: every list is walked (a
// few levels deep), every chunk the reader interprets is parsed, the wave
// pool is walked and each wave decoded. The byte level promises defaults for
// damaged framing, never a read outside the image: its out-of-range error is
// a crash here. Only the decoder's refusal of a wave is an accepted answer.
#include <string_view>
#include <vector>

#include "formats/gig/gig_helper.hpp"
#include "fuzz_frame.hpp"

namespace gig = qm::formats::gig;
namespace rd = qm::formats::gig::reader;

namespace {

void walk(std::string_view data, std::size_t start, std::size_t end, int version, int depth) {
  auto walker = gig::iter_chunks(data, start, end);
  int children = 0;
  while (auto entry = walker.next()) {
    if (++children > 4096) return;
    if (entry->is_list) {
      if (depth < 6) walk(data, entry->start, entry->end, version, depth + 1);
      if (entry->id == rd::LIST_3PRG) {
        const auto lists = gig::find_all_lists(data, entry->start, entry->end, rd::LIST_3EWL);
        for (std::int64_t i = 0; i < 4; ++i) {
          gig::DimensionDef velocity{rd::DIMENSION_VELOCITY, 2, 0, 0, 4};
          (void)gig::velocity_bounds(data, lists, i, &velocity, version, 0, 127);
          (void)gig::velocity_bounds(data, lists, i, nullptr, version, 10, 20);
        }
      }
      continue;
    }
    if (entry->id == rd::CHUNK_RGNH) (void)gig::parse_rgnh(data, entry->start, entry->end);
    if (entry->id == rd::CHUNK_WSMP) {
      (void)gig::parse_wsmp(data, entry->start, entry->end);
      (void)gig::parse_volume_pan(data, entry->start, entry->end);
    }
    if (entry->id == rd::CHUNK_3EWA) {
      for (int slot = 0; slot < 8; ++slot)
        (void)gig::parse_dimension_upper_limit(data, entry->start, entry->end, version, slot);
    }
    if (entry->id == rd::CHUNK_3LNK) {
      const auto link = gig::parse_3lnk(data, entry->start, entry->end, version);
      for (const auto& dim : link.dims) {
        for (std::uint64_t i = 0; i < 8; ++i) (void)gig::dimension_zone_index(i * 37, &dim);
      }
    }
    if (entry->id == rd::CHUNK_PTBL) (void)gig::parse_ptbl(data, entry->start, entry->end);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const auto data = qm::fuzz::as_text(bytes, size);
  // The RIFF header's 12 bytes come first; the reader walks what follows.
  const std::size_t start = size < 12 ? size : 12;
  const int version = gig::parse_version_major(data, start, size);
  (void)gig::read_name(data, start, size, "fallback");
  walk(data, start, size, version, 0);
  if (const auto pool = gig::find_list(data, start, size, rd::LIST_WVPL)) {
    for (const auto& [offset, entry] : gig::walk_wave_pool(data, pool->first, pool->second)) {
      (void)offset;
      try {
        (void)gig::extract_wave_pcm(data, entry);
      } catch (const gig::WaveDecodeError&) {
      }
    }
  }
  return 0;
}
