/*
 * A caller fills one of the field structs, passes it to the matching payload function, and hands
 * the resulting bytes to block together with a Header. The defaults make a complete block, so a
 * test sets only the fields it is about. Byte order is given twice, once to the payload function
 * and once in the header, and nothing checks that the two agree.
 */
#pragma once
// Assembles EXS24 blocks byte by byte from field values, in either byte
// order, without the reader's code: the fixtures of every EXS24 test.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace exs24test {

// Appends integers in one byte order.
class Bytes {
 public:
  explicit Bytes(bool big_endian) : big_(big_endian) {}
  Bytes& u8(std::uint64_t v);
  Bytes& u16(std::uint64_t v);
  Bytes& u32(std::uint64_t v);
  Bytes& raw(const std::string& bytes);
  Bytes& zeros(std::size_t n) { return raw(std::string(n, '\0')); }
  // The reference is good only while the builder lives; the payload functions return by value and
  // so copy the bytes out.
  const std::string& str() const { return out_; }

 private:
  bool big_;
  std::string out_;
};

// The optional fields tell a value to derive from one to write as given: an unset payload_size
// becomes the real length, while an explicit 0 is written as 0.
struct Header {
  bool big_endian = true;
  std::optional<std::uint8_t> marker;  // default 0 / 1 by byte order
  std::uint8_t version_major = 1;
  std::uint8_t version_minor = 0;
  std::uint8_t raw_type = 0;
  std::optional<std::uint32_t> payload_size;  // default: the payload's length
  std::uint32_t index = 0;
  std::uint32_t flags = 0;
  std::optional<std::string> magic;  // default "SOBT" / "TBOS"
  std::string name;                  // bytes, zero-padded (or cut) to 64
};

std::string header_bytes(const Header& h, std::size_t payload_length);
// The payload must already be in the byte order named by h.big_endian, since it is appended
// unchanged.
std::string block(const Header& h, const std::string& payload);

struct Instrument {
  std::array<std::uint32_t, 10> values{};
  std::string tail;
};
std::string instrument_payload(bool big_endian, const Instrument& f);

// Fields are unsigned, so a negative value is given as its two's complement, for example 255 for
// -1 in one byte. By default the zone spans keys and velocities 0 to 127.
struct Zone {
  std::uint8_t options = 0, root_key = 60, fine_tune = 0, pan = 0, volume_adjust = 0, volume_scale = 0;
  std::uint8_t key_low = 0, key_high = 127, key_reserved = 0, velocity_low = 0, velocity_high = 127,
               velocity_reserved = 0;
  std::uint32_t sample_start = 0, sample_end = 0, loop_start = 0, loop_end = 0, loop_crossfade = 0;
  std::uint8_t loop_tune = 0, loop_options = 0, loop_direction = 0;
  // Any length is accepted here, because the writer cuts or pads it to 42 bytes and the fields
  // behind keep their offsets.
  std::string main_reserved = std::string(42, '\0');
  std::uint8_t flex_options = 0, flex_speed = 0, tail_tune = 0, coarse_tune = 0, output_prefix = 0, output = 0;
  std::string output_suffix = std::string(5, '\0');
  std::uint32_t group_index = 0, sample_index = 0;
  std::string tail;
};
std::string zone_payload(bool big_endian, const Zone& f);

struct Group {
  std::uint8_t volume = 0, pan = 0, polyphony = 16, options = 0, exclusive_group = 0, velocity_low = 0,
               velocity_high = 127, random_offset = 0;
  std::string r0 = std::string(8, '\0');
  std::uint16_t release_trigger_time = 0;
  std::string r1 = std::string(14, '\0');
  std::uint8_t velocity_crossfade = 128, velocity_crossfade_type = 0, key_crossfade_type = 0, key_crossfade = 128;
  std::string r2 = std::string(2, '\0');
  std::uint8_t tempo_low = 0, tempo_high = 0;
  std::string r3 = std::string(1, '\0');
  std::uint8_t cutoff = 0;
  std::string r4 = std::string(1, '\0');
  std::uint8_t resonance = 0;
  std::string r5 = std::string(12, '\0');
  std::uint32_t env_attack = 0, env_decay = 0, env_sustain = 0, env_release = 0;
  std::string r6 = std::string(1, '\0');
  std::uint8_t release_trigger = 0, output = 0, enable_by_note = 0;
  // When false, r7 and everything declared after it except the tail are left out of the payload.
  bool extension = true;
  std::string r7 = std::string(4, '\0');
  // All bits set, which reads as -1 when taken as a signed 32-bit integer.
  std::uint32_t round_robin = 0xFFFFFFFF;
  std::uint8_t enable_by_type = 0, control_value = 0, control_low = 0, control_high = 127, start_note = 0,
               end_note = 127, midi_channel = 0, articulation = 0;
  std::string tail;
};
std::string group_payload(bool big_endian, const Group& f);

struct Sample {
  std::uint32_t wave_data_start = 0, length = 0, rate = 44100, depth = 16, channels = 1, channels2 = 1;
  std::string reserved0 = std::string(4, '\0');
  std::string type = "WAVE";
  std::uint32_t declared_size = 0, compressed = 0;
  std::string reserved1 = std::string(40, '\0');
  std::string path;                      // bytes, padded to 256
  std::optional<std::string> file_name;  // absent: payload ends after the path
  // Has no effect while file_name is unset. A smaller width shortens the payload and cuts longer
  // names.
  std::size_t file_name_field = 256;     // width of the name field when present
  std::string tail;
};
std::string sample_payload(bool big_endian, const Sample& f);

// For new_pairs, absent and empty differ: absent writes nothing, while an empty list writes a
// count of zero.
struct Parameters {
  std::vector<std::pair<std::uint8_t, std::uint16_t>> old_pairs;
  std::optional<std::vector<std::pair<std::uint16_t, std::uint16_t>>> new_pairs;
  std::string tail;
};
std::string parameters_payload(bool big_endian, const Parameters& f);

}  // namespace exs24test
