#pragma once
// Small GIG files assembled in tests from the writer's chunk builders, so
// each test can hold exactly the layout that shows its fault.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::gig::testing {

// One dimension region of a fixture region.
struct FixtureZone {
  std::int64_t pool_index = 0;
  std::int64_t unity_note = 60;
  std::int64_t fine_tune = 0;
  std::int64_t gain = 0;  // wsmp gain field
  std::int64_t pan = 0;   // -64..63
  std::int64_t velocity_upper_limit = 0;
  qm::Json loop_start = nullptr;
  qm::Json loop_end = nullptr;
  std::string ewa;       // a 3ewa payload of its own (a version-3 block, ...)
  bool no_wsmp = false;  // a 3ewl list without its wsmp chunk
};

// One dimension definition of a hand-made 3lnk.
struct FixtureDimension {
  int dimension = 0, bits = 0, bit_position = 0, zones = 0;
};

// A 3lnk payload of either version: count, definitions in their slots
// (version 2: five, version 3: eight), the wave-pool indices.
std::string link_payload(const std::vector<FixtureDimension>& dims, const std::vector<std::int64_t>& indices,
                         int version = 2);

struct FixtureRegion {
  std::int64_t lokey = 0, hikey = 127, lovel = 0, hivel = 127, key_group = 0;
  // More than one zone: a velocity dimension over them (velocity_zones =
  // `velocity_zones`, or the zone count when 0).
  std::vector<FixtureZone> zones;
  std::int64_t velocity_zones = 0;
  std::string link;  // a 3lnk payload of its own (link_payload)
  std::string list_type = "rgn ";
};

struct FixtureInstrument {
  std::string name;
  std::int64_t program = 0;
  std::vector<FixtureRegion> regions;
};

struct FixtureWave {
  std::string pcm;
  std::int64_t channels = 1, sample_rate = 44100, bits = 16;
  std::string name;
  qm::Json loop_start = nullptr;  // relative to the wave's first frame
  qm::Json loop_end = nullptr;
  bool compressed = false;  // carries an "ewav" chunk
};

struct FixtureFile {
  int version = 2;
  bool ptbl64 = false;                       // the pool table in its 64-bit form
  std::vector<std::uint64_t> extra_offsets;  // pool-table entries after the waves'
};

// LIST "rgn " of one fixture region.
std::string region_list(const FixtureRegion& region);
// LIST "ins " of one fixture instrument.
std::string instrument_list(const FixtureInstrument& instrument);
// A whole file: RIFF "DLS " with colh, vers 2.0, ptbl (offsets computed),
// lins, wvpl and the INFO name.
std::string gig_file(const std::vector<FixtureInstrument>& instruments, const std::vector<FixtureWave>& waves,
                     const std::string& name = "Fixture", const FixtureFile& options = {});

// Little-endian PCM bytes of whole samples.
std::string pcm16(const std::vector<std::int16_t>& samples);
std::string pcm24(const std::vector<std::int32_t>& samples);

// Every chunk of a RIFF file in file order, LIST chunks before their
// contents: identifier (the list type for a LIST), offset of the chunk,
// payload (after the list type for a LIST) and nesting depth.
struct ChunkRef {
  std::string id;
  bool is_list = false;
  std::size_t offset = 0;
  std::string payload;
  int depth = 0;
};
std::vector<ChunkRef> walk_riff(const std::string& file);
// The payloads of every chunk (or list) named `id`, in file order.
std::vector<std::string> payloads_of(const std::string& file, const std::string& id);
std::uint32_t u32_at(const std::string& bytes, std::size_t at);

// A tone file made by sox: `encoding` as sox options ("-b 16 -e
// signed-integer"), `freq` in Hz.
std::string sox_tone(const std::filesystem::path& dir, const std::string& name, const std::string& encoding,
                     int channels, double seconds, int rate = 44100, int freq = 440);
// The bytes of a WAV file's data chunk.
std::string wav_data(const std::filesystem::path& path);

void write_bytes(const std::filesystem::path& path, const std::string& bytes);
std::string read_bytes(const std::filesystem::path& path);
// Standard output of a command (stderr joined), with its exit status.
std::string run_command(const std::string& command, int* status = nullptr);
// The shell-quoted form of a path.
std::string shell_quote(const std::string& text);

}  // namespace qm::formats::gig::testing
