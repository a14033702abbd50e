/*
 * Turns region, group and sample records into the fixed-layout bytes of an instrument file. Each
 * payload builder starts from a zero-filled string of its final size and writes fields at fixed
 * offsets, after the value helpers have rounded, limited or cut them to fit. encode_block then
 * puts the common header before a finished payload. audio_info reads the sound file facts that the
 * sample and zone payloads depend on, such as the frame count that limits loops. Nothing here
 * keeps state between calls.
 */
#include "formats/exs24/exs24_exporter.hpp"
#include "model/audio_io.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/numeric.hpp"
#include "common/text.hpp"
#include "formats/exs24/exs24_constants.hpp"
#include "model/audio_convert.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::exs24 {

using qm::Json;

namespace {

// Keeps the low eight bits without a range check, so callers limit the value first; -1 would be
// stored as 255.
void put_u8(std::string& out, std::size_t at, std::int64_t value) {
  out[at] = static_cast<char>(static_cast<std::uint8_t>(value & 0xFF));
}

// Lowest byte first: 258 is stored as 2, 1, 0, 0. Unlike put_u8 it throws for a value that does
// not fit, and `field` names the culprit in the message.
void put_u32(std::string& out, std::size_t at, std::int64_t value, std::string_view field) {
  if (value < 0 || value > 4294967295LL) {
    throw ValueError(std::string(field) + " " + std::to_string(value) + " does not fit in 32 unsigned bits");
  }
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Overwrites in place and never grows `out`, which must already reach `at` plus the length of
// `bytes`.
void put_bytes(std::string& out, std::size_t at, std::string_view bytes) {
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

// The first key present (even with null), for the keys whose alias is read
// only when the main key is missing altogether.
Json present(const Json& record, std::string_view main, std::string_view alias) {
  const Json* value = first_present(record, {main, alias});
  return value == nullptr ? Json(nullptr) : *value;
}

// The length of the longest prefix of `bytes` (at most `size`) that ends on
// a character boundary of its UTF-8 form.
std::size_t whole_characters(std::string_view bytes, std::size_t size) {
  if (bytes.size() <= size) return bytes.size();
  std::size_t cut = size;
  // Back off continuation bytes, then check the lead byte's sequence fits.
  while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::int64_t clip_value(const Json& value, std::int64_t low, std::int64_t high, std::int64_t fallback) {
  double number = 0.0;
  try {
    number = strict_real(value);
  } catch (const ValueError&) {
    return fallback;
  } catch (const TypeError&) {
    return fallback;
  }
  if (std::isnan(number)) return fallback;
  if (std::isinf(number)) throw ValueError("cannot convert float infinity to integer");
  const double rounded = round_half_even(number);
  // Limiting happens while the number is still a double, so a huge value cannot overflow the
  // integer cast. With 0..127, 2.5 becomes 2 and 200 becomes 127.
  return static_cast<std::int64_t>(std::max<double>(static_cast<double>(low), std::min<double>(high, rounded)));
}

// -3 is stored as 253, and 200 is first limited to 127.
std::uint8_t i8_value(const Json& value) { return static_cast<std::uint8_t>(clip_value(value, -128, 127, 0) & 0xFF); }

std::string encode_text(const Json& value, std::int64_t size) {
  std::string text;
  if (truthy(value)) {
    if (!value.is_string()) throw TypeError("a text field needs text, not " + value_repr(value));
    // Composing can change the byte length, so it has to come before the cut.
    text = nfc(value.get<std::string>());
  }
  const auto width = static_cast<std::size_t>(size);
  // The first resize cuts at a character boundary, the second fills up with NULs. Padding first
  // would hide where the text ends.
  text.resize(whole_characters(text, width));
  text.resize(width, '\0');
  return text;
}

std::string encode_block(std::int64_t block_type, std::int64_t index, std::string_view name, std::string_view payload) {
  std::string header(static_cast<std::size_t>(HEADER_SIZE), '\0');
  put_u8(header, 0, ENDIAN_MARKER_LE);
  put_u8(header, 1, VERSION_MAJOR);
  put_u8(header, 2, VERSION_MINOR);
  put_u8(header, 3, block_type);
  // Counts the payload alone, without the 84 header bytes.
  put_u32(header, 4, static_cast<std::int64_t>(payload.size()), "payload size");
  put_u32(header, 8, index, "block index");
  put_u32(header, 12, 0, "flags");
  put_bytes(header, 16, MAGIC_LE);
  // The name field fills bytes 20 to 83, the rest of the header.
  put_bytes(header, 20, encode_text(std::string(name), 64));
  header.append(payload);
  return header;
}

std::string build_instrument_payload(std::int64_t zone_count, std::int64_t group_count, std::int64_t sample_count) {
  std::string out(static_cast<std::size_t>(INSTRUMENT_PAYLOAD), '\0');
  put_u32(out, 4, zone_count, "zone count");
  put_u32(out, 8, group_count, "group count");
  put_u32(out, 12, sample_count, "sample count");
  return out;
}

std::string build_group_payload(const Json& group, bool extended) {
  std::string out(static_cast<std::size_t>(extended ? GROUP_PAYLOAD_EXTENDED : GROUP_PAYLOAD), '\0');
  const auto get = [&group](std::string_view key, const Json& fallback) { return value_default(group, key, fallback); };
  put_u8(out, 0, i8_value(get("volume", 0)));
  put_u8(out, 1, i8_value(get("pan", 0)));
  put_u8(out, 2, clip_value(get("polyphony", 0), 0, 255, 0));
  put_u8(out, 3, clip_value(get("options", 0), 0, 255, 0));
  put_u8(out, 4, clip_value(get("exclusive", 0), 0, 255, 0));
  put_u8(out, 5, clip_value(get("velocity_low", 0), 0, 127, 0));
  // 127 is given twice because the first covers a missing key and the last a value that cannot be
  // read as a number.
  put_u8(out, 6, clip_value(get("velocity_high", 127), 0, 127, 127));
  put_u8(out, 32, 128);
  put_u8(out, 35, 128);
  if (truthy(find_key(group, "release_trigger"))) put_u8(out, 73, 1);
  // These offsets lie past the 76 bytes of the plain payload and exist only in the 96-byte form.
  if (extended) {
    const Json* link = find_key(group, "round_robin_link");
    // A missing or null link is written as RR_LINK_NONE, the largest value put_u32 accepts.
    put_u32(out, 80, link == nullptr || link->is_null() ? RR_LINK_NONE : strict_int(*link), "round-robin link");
    put_u8(out, 84, truthy(find_key(group, "round_robin")) ? static_cast<std::int64_t>(EnableByType::ROUND_ROBIN) : 0);
    put_u8(out, 89, 127);
  }
  return out;
}

std::string build_zone_payload(const Json& region, std::int64_t group_index, std::int64_t sample_index,
                               std::int64_t frames, bool* loop_dropped) {
  if (loop_dropped != nullptr) *loop_dropped = false;
  std::int64_t key_low = clip_value(present(region, "lokey", "low_key"), 0, 127, 0);
  std::int64_t key_high = clip_value(present(region, "hikey", "high_key"), 0, 127, 127);
  // Reversed limits are put in order rather than refused: 72 and 60 become 60..72. Velocities are
  // treated alike.
  if (key_high < key_low) std::swap(key_low, key_high);
  std::int64_t vel_low = clip_value(present(region, "lovel", "low_vel"), 0, 127, 0);
  std::int64_t vel_high = clip_value(present(region, "hivel", "high_vel"), 0, 127, 127);
  if (vel_high < vel_low) std::swap(vel_low, vel_high);

  // One reading of "no loop" with the region model: its spellings, trimmed.
  const Json* mode_value = find_key(region, "loop_mode");
  std::string mode;
  if (truthy(mode_value))
    mode = to_lower(strip(mode_value->is_string() ? mode_value->get<std::string>() : value_text(*mode_value)));
  const bool loop_mode_on = std::find(model::NO_LOOP.begin(), model::NO_LOOP.end(), mode) == model::NO_LOOP.end();
  const Json* loop_start = find_key(region, "loop_start");
  const Json* loop_end = find_key(region, "loop_end");
  bool loops = false;
  // With no frames this is 0, so both loop points collapse to 0 and no loop is kept.
  const std::int64_t last_frame = std::max<std::int64_t>(frames - 1, 0);
  std::int64_t limited_start = 0;
  std::int64_t limited_end = 0;
  // The points are compared as given, before limiting, so a reversed or empty pair counts as no
  // request and leaves `loop_dropped` false. In a file of 1000 frames, 1200..1500 passes here,
  // shrinks to 999..999 and is reported as dropped.
  if (loop_mode_on && loop_start != nullptr && !loop_start->is_null() && loop_end != nullptr && !loop_end->is_null() &&
      strict_int(*loop_end) > strict_int(*loop_start)) {
    limited_start = clip_value(*loop_start, 0, last_frame, 0);
    limited_end = clip_value(*loop_end, 0, last_frame, 0);
    // A loop squeezed to nothing by the file's end is no loop at all.
    loops = limited_end > limited_start;
    if (!loops && loop_dropped != nullptr) *loop_dropped = true;
  }

  const Json* flag = first_non_null(region, {"one_shot", "oneShot"});
  bool one_shot = !loops;
  // Without a flag, a zone that does not loop is one-shot. A false flag turns that off unless the
  // mode itself says one_shot, and a kept loop overrides both.
  if (flag != nullptr) one_shot = !loops && (truthy(*flag) || mode == "one_shot");

  const double tune = model::tune_semitones(region);
  if (!std::isfinite(tune)) throw ValueError("the zone's tune " + float_text(tune) + " is not a finite number");
  const double coarse = std::trunc(tune);
  // Truncating toward zero gives both parts the same sign: -1.25 becomes coarse -1 and fine -25.
  const double fine = round_half_even((tune - coarse) * 100.0);

  std::string out(static_cast<std::size_t>(ZONE_PAYLOAD), '\0');
  put_u8(out, 0, one_shot ? 9 : 8);
  put_u8(out, 1, clip_value(present(region, "pitch_keycenter", "root_key"), 0, 127, 60));
  put_u8(out, 2, i8_value(fine));
  put_u8(out, 3, i8_value(clip_value(value_default(region, "pan", nullptr), -100, 100, 0)));
  put_u8(out, 4, i8_value(clip_value(value_default(region, "volume", nullptr), -96, 24, 0)));
  put_u8(out, 6, key_low);
  put_u8(out, 7, key_high);
  put_u8(out, 9, vel_low);
  put_u8(out, 10, vel_high);
  const auto [start, trim_end] = model::region_trim(region, frames);
  put_u32(out, 12, start, "sample start");
  // `trim_end` is one past the last frame, while the field holds the last frame itself: a trim of
  // 0..1000 is stored as 0 and 999. The maximum keeps an empty trim from ending before its start.
  put_u32(out, 16, std::max(trim_end - 1, start), "sample end");
  if (loops) {
    put_u32(out, 20, limited_start, "loop start");
    put_u32(out, 24, limited_end, "loop end");
    put_u8(out, 33, 1);
  }
  put_u8(out, 80, i8_value(coarse));
  put_u32(out, 88, group_index, "group index");
  put_u32(out, 92, sample_index, "sample index");
  return out;
}

std::string build_sample_payload(const SampleFacts& facts) {
  std::string out(static_cast<std::size_t>(SAMPLE_PAYLOAD), '\0');
  put_u32(out, 4, facts.frames, "frames");
  put_u32(out, 8, facts.sample_rate, "sample rate");
  put_u32(out, 12, facts.bit_depth, "bit depth");
  put_u32(out, 16, facts.channels, "channels");
  put_u32(out, 20, facts.channels, "channels");
  put_bytes(out, 28, "WAVE");
  put_u32(out, 32, facts.byte_size, "byte size");
  const auto slash = facts.path.rfind('/');
  std::string folder;
  std::string name = facts.path;
  if (slash != std::string::npos) {
    folder = facts.path.substr(0, slash);
    name = facts.path.substr(slash + 1);
    // "/a/b//kick.wav" first leaves "/a/b/", which is trimmed to "/a/b". "/kick.wav" leaves an
    // empty folder, which becomes "/" below. A path without a slash has no folder.
    const auto last = folder.find_last_not_of('/');
    // A folder of only separators (the root) stays as it is.
    if (last != std::string::npos) folder.resize(last + 1);
    if (slash == 0) folder = "/";
  }
  put_bytes(out, 80, encode_text(folder, 256));
  put_bytes(out, static_cast<std::size_t>(SAMPLE_FILE_NAME_AT), encode_text(name, SAMPLE_FILE_NAME_SIZE));
  // The folder is stored a second time in a field four times as wide, so a path cut at 256 bytes
  // above can still be whole here.
  put_bytes(out, static_cast<std::size_t>(SAMPLE_LONG_FOLDER_AT), encode_text(folder, SAMPLE_LONG_FOLDER_SIZE));
  return out;
}

Json audio_info(const std::string& path, bool* readable) {
  Json out = Json::object();
  // Defaults go in first, so a file that cannot be opened still yields a complete record;
  // `readable` tells the two cases apart.
  out["frames"] = 0;
  out["sample_rate"] = 44100;
  out["channels"] = 1;
  out["bit_depth"] = 16;
  if (readable != nullptr) *readable = false;
  SF_INFO info{};
  SNDFILE* file = qm::model::open_sound_file(path, &info);
  if (file == nullptr) return out;
  sf_close(file);
  std::int64_t bits = 16;
  if (const auto subtype = model::sndfile_subtype_name(info.format & SF_FORMAT_SUBMASK)) {
    // The bit depth is taken from the end of the subtype's name: one ending in "24" gives 24. A
    // name with none of these endings, or no name, keeps 16.
    for (const char* digits : {"8", "16", "24", "32", "64"}) {
      const std::string_view tail(digits);
      if (subtype->size() >= tail.size() && subtype->compare(subtype->size() - tail.size(), tail.size(), tail) == 0) {
        bits = std::stoll(std::string(tail));
        break;
      }
    }
  }
  out["frames"] = static_cast<std::int64_t>(info.frames);
  out["sample_rate"] = info.samplerate;
  out["channels"] = info.channels;
  out["bit_depth"] = bits;
  if (readable != nullptr) *readable = true;
  return out;
}

}  // namespace qm::formats::exs24
