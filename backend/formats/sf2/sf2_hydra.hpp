#pragma once
// The reader's view of a bank's bytes: the RIFF chunk walk, the "pdta"
// tables unpacked into records and the preset hierarchy. Not installed API.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "formats/sf2/sf2_drum_mode.hpp"

namespace qm::formats::sf2::hydra {

// Little-endian fields; a field past the end of `d` throws ValueError.
std::uint32_t u32(std::string_view d, std::size_t at);
std::uint16_t u16(std::string_view d, std::size_t at);

// Bytes before the first zero byte, bytes above 0x7F dropped.
std::string decode_name(std::string_view field);

// The bank file, read where it is needed: a bank runs to hundreds of
// megabytes, of which an import needs the tables and the used samples.
class BankFile {
 public:
  explicit BankFile(const std::filesystem::path& path);  // OSError when it cannot be opened
  ~BankFile();
  BankFile(const BankFile&) = delete;
  BankFile& operator=(const BankFile&) = delete;
  std::uint64_t size() const { return size_; }
  // The bytes of [offset, offset + count), cut at the end of the file.
  std::string read(std::uint64_t offset, std::uint64_t count) const;
  // The same into `out`, whose memory is reused from call to call.
  void read_into(std::uint64_t offset, std::uint64_t count, std::string& out) const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::filesystem::path path_;
};

// Where a sub-chunk's body lies in the file (cut at the end of the file).
struct Extent {
  std::uint64_t offset = 0, size = 0;
};

struct Chunks {
  std::optional<Extent> smpl, sm24;
  std::map<std::string, std::string> pdta;
};

// The "smpl" and "sm24" bodies of the "sdta" lists and every "pdta"
// sub-chunk (a later one of an id replaces an earlier one). Only the "pdta"
// lists are read whole.
Chunks walk_chunks(const BankFile& file);

// Sample points of [first, last) of the "smpl" data as integers: 16-bit, or
// 24-bit with the "sm24" low bytes; fewer at the end of the data.
// The buffers of one reader are reused from sample to sample.
struct PointReader {
  const BankFile* file = nullptr;
  Extent smpl;
  std::optional<Extent> sm24;
  void read(std::uint64_t first, std::uint64_t last, std::vector<std::int32_t>& out);

 private:
  std::string words_, low_;
};

struct SampleHeader {
  std::string name;
  std::uint32_t start, end, start_loop, end_loop, rate;
  int original_pitch, pitch_correction;
  std::uint16_t link, type;
};

struct Instrument {
  std::string name;
  std::uint32_t bag, next_bag;
};

struct InstZone {
  GeneratorMap gens;
  std::int64_t sample_id;
};
struct ZoneSet {
  GeneratorMap global;
  std::vector<InstZone> zones;
};
struct PresetZone {
  GeneratorMap gens;
  std::int64_t instrument;
};
struct Preset {
  std::string name;
  std::int64_t preset;
  Json bank;  // null for the instrument-order stand-in
  GeneratorMap global_gens;
  std::vector<PresetZone> zones;
};

// The "pdta" sub-chunk `id`, or empty data.
std::string_view pdta_or_empty(const Chunks& c, const char* id);

// Every complete 46-byte header but the last (the terminal record of a
// well-formed table); a nameless sample is called "smp<position>".
std::vector<SampleHeader> read_sample_headers(std::string_view raw);

// Zones of one bag range: generator `id_op` names the target (sample or
// instrument); the first zone without it is the global zone, later ones drop.
template <typename Zone, typename BagGens>
void gather_zones(std::uint64_t start, std::uint64_t end, std::size_t bag_count, BagGens&& bag_gens, int id_op,
                  GeneratorMap& global, std::vector<Zone>& zones) {
  bool first = true;
  for (std::uint64_t b = start; b < end; ++b) {
    if (b + 1 >= bag_count) break;
    GeneratorMap gens;
    std::optional<std::int64_t> target;
    bag_gens(b, [&](int op, std::int64_t amount) {
      if (op == id_op) target = amount;
      else gens[op] = amount;
    });
    if (!target) {
      if (first) global = gens;
    } else {
      zones.push_back({std::move(gens), *target});
    }
    first = false;
  }
}

// The presets with their zones, or none when the preset tables are missing
// or damaged (logged; the caller falls back to instrument order).
std::vector<Preset> parse_presets(const Chunks& c);

}  // namespace qm::formats::sf2::hydra
