/*
 * Reads patches whose program is XML text inside a zlib stream. The finder scans the head and tail
 * of the file for a stream, inflating each candidate under a size limit and dropping it early if
 * it does not open like XML. The reader then works on that text with tag searches and regexes, not
 * an XML parser: it builds the group table first, then walks the zones, decodes each sample
 * reference, looks for the file on disk and makes a region. An empty optional from any stage means
 * nothing usable was found there. Only the compiled regexes outlive a call.
 */
#include "formats/kontakt/kontakt_v3.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/paths.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "formats/kontakt/kontakt_container.hpp"
#include "formats/kontakt/sample_resolver.hpp"
#include "model/import_report.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::kontakt {

namespace {

constexpr std::size_t MIN_FILE_BYTES = 16;
constexpr std::string_view ZONE_OPEN_TAG = "<K2_Zone";
// The two windows bound where a stream may begin, not how far it runs; a candidate may read on to
// the end of the file.
constexpr std::size_t HEAD_WINDOW = 4096;
constexpr std::size_t TAIL_WINDOW = 65536;

// A strict incremental UTF-8 decoder for the start of the text: it answers
// an error as soon as a byte cannot continue a valid sequence, and keeps an
// incomplete sequence for the next piece.
class Utf8Lead {
 public:
  // False on invalid UTF-8 (or an incomplete sequence when `final`).
  bool feed(std::string_view bytes, bool final, std::u32string& out) {
    for (char ch : bytes) {
      const auto b = static_cast<unsigned char>(ch);
      if (need_ == 0) {
        if (b < 0x80) {
          out.push_back(b);
        } else if (b >= 0xC2 && b <= 0xDF) {
          // Lead bytes 0xC0 and 0xC1 fall outside this range because they could only begin
          // overlong forms.
          start(b & 0x1F, 1, 0x80, 0xBF);
        } else if (b >= 0xE0 && b <= 0xEF) {
          // The second byte is narrowed for two leads: after E0 it must be at least A0, which bars
          // overlong forms, and after ED at most 9F, which bars surrogates.
          start(b & 0x0F, 2, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF);
        } else if (b >= 0xF0 && b <= 0xF4) {
          // After F0 the second byte starts at 90 to bar overlong forms; after F4 it stops at 8F,
          // so nothing passes U+10FFFF.
          start(b & 0x07, 3, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF);
        } else {
          return false;
        }
        continue;
      }
      if (b < lo_ || b > hi_) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp_ = (cp_ << 6) | (b & 0x3F);
      // The narrowed range holds for the first continuation byte only, so the full range returns
      // here.
      lo_ = 0x80;
      hi_ = 0xBF;
      if (--need_ == 0) out.push_back(cp_);
    }
    return !(final && need_ != 0);
  }

 private:
  void start(char32_t bits, int need, unsigned char lo, unsigned char hi) {
    cp_ = bits;
    need_ = need;
    lo_ = lo;
    hi_ = hi;
  }
  char32_t cp_ = 0;
  int need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;
};

// Owns one zlib inflate state. Copying is barred because zlib's state refers back to its z_stream
// and two owners would both end it. The zeroed struct gives inflateInit the null allocator fields
// it reads, and `ready` keeps inflateEnd off a stream that never started.
struct InflateStream {
  z_stream zs{};
  bool ready = false;
  InflateStream() { ready = inflateInit(&zs) == Z_OK; }
  ~InflateStream() {
    if (ready) inflateEnd(&zs);
  }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
};

bool starts_xml(std::u32string_view lead) {
  static constexpr std::u32string_view xml = U"<?xml";
  return lead.substr(0, xml.size()) == xml;
}

const Regex& program_name_re() {
  static const Regex re(R"re(<K2_Program index="0" name="([^"]*)")re");
  return re;
}
// Captures come in file order: low velocity, high velocity, low key, high key, root key. The first
// four must follow one another directly; DotAll lets the lazy gap before the root key span lines.
const Regex& key_vel_re() {
  static const Regex re(
      R"re(<V name="lowVelocity" value="(\d+)"/>\s*<V name="highVelocity" value="(\d+)"/>\s*<V name="lowKey" value="(\d+)"/>\s*<V name="highKey" value="(\d+)"/>.*?<V name="rootKey" value="(\d+)"/>)re",
      Regex::DotAll);
  return re;
}
// Matches the first loop only, and captures a start and a length, not an end.
const Regex& loop_re() {
  static const Regex re(
      R"re(<Loops>\s*<Loop[^>]*>\s*<V name="loopStart" value="(\d+)"/>\s*<V name="loopLength" value="(\d+)"/>)re");
  return re;
}
const Regex& file_ex2_re() {
  static const Regex re(R"re(<V name="file_ex2" value="([^"]*)"/>)re");
  return re;
}
const Regex& level_re() {
  static const Regex re(R"re(<V name="(zoneVolume|zonePan|zoneTune)" value="([^"]*)"/>)re");
  return re;
}

// A program's groups as the v3 writer makes them: each Group's name, its
// round-robin cycle position, and the exclusion group of its voice group.
struct GroupInfo {
  std::string name;
  std::optional<std::int64_t> position;
  std::optional<std::int64_t> exclusion;
  // The Group's amplitude envelope (its vol_env AHDSR): attack, decay and
  // release in seconds, sustain in percent.
  std::optional<std::array<double, 4>> envelope;
};

const Regex& group_head_re() {
  static const Regex re(R"re(<K2_Group index="(\d+)" name="([^"]*)")re");
  return re;
}
const Regex& cycle_class_re() {
  static const Regex re(R"re(<V name="mode" value="cycle_round_robin"/>\s*<V name="cycleClass" value="(\d+)"/>)re");
  return re;
}
// The minus sign is accepted so that a negative value is read and then turned down by
// program_groups as "no voice group".
const Regex& voice_group_re() {
  static const Regex re(R"re(<V name="voiceGroup" value="(-?\d+)"/>)re");
  return re;
}
const Regex& voice_group_head_re() {
  static const Regex re(R"re(<VoiceGroup index="(\d+)")re");
  return re;
}
const Regex& exclusion_re() {
  static const Regex re(R"re(<V name="exclusionGroup" value="(-?\d+)"/>)re");
  return re;
}
const Regex& vol_env_re() {
  static const Regex re(R"re(<V name="name" value="vol_env"/>\s*<Envelope type="ahdsr"[^>]*>(.*?)</Envelope>)re",
                        Regex::DotAll);
  return re;
}

// The four stages of a Group's vol_env, as a region holds them; nothing
// when a stage is missing or unreadable.
std::optional<std::array<double, 4>> group_envelope(std::string_view block) {
  const auto m = vol_env_re().search(block);
  if (!m) return std::nullopt;
  const std::string inner = m->group_or(1);
  std::array<double, 4> stages{};
  // The factors turn thousandths of a second into seconds and a 0 to 1 sustain into percent: an
  // attack of 250 becomes 0.25, a sustain of 0.5 becomes 50. The order must stay as it is, since
  // read_kontakt_v3 unpacks the array by position.
  const std::array<std::pair<const char*, double>, 4> names = {
      {{"attack", 0.001}, {"decay", 0.001}, {"sustain", 100.0}, {"release", 0.001}}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string prefix = std::string("<V name=\"") + names[i].first + "\" value=\"";
    const std::size_t at = inner.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + prefix.size();
    const std::size_t quote = inner.find('"', from);
    if (quote == std::string::npos) return std::nullopt;
    const auto value = parse_real(inner.substr(from, quote - from));
    if (!value || !std::isfinite(*value)) return std::nullopt;
    stages[i] = *value * names[i].second;
  }
  return stages;
}

const Regex& zone_group_re() {
  // The zone text starts right behind its tag name, so the anchor and `[^>]*` confine the match to
  // the attributes of the opening tag.
  static const Regex re(R"re(^[^>]*\bgroupIdx="(\d+)")re");
  return re;
}

// The text from `at` to the first `close` after it (to the end without one).
std::string_view element_at(std::string_view text, std::size_t at, std::string_view close) {
  const std::size_t end = text.find(close, at);
  return text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

// Groups by index. Without them every zone reads as one group "Main"; with
// them the zones keep the groups, round robins and chokes they were written
// with.
std::map<std::int64_t, GroupInfo> program_groups(std::string_view xml) {
  // Voice groups are read first because a group holds only a voice group index, which is looked up
  // here for its exclusion value. If an index occurs twice, the last one counts.
  std::map<std::int64_t, std::int64_t> exclusions;
  // The space that ends the search text keeps a longer tag name, such as a plural wrapper, from
  // matching.
  for (std::size_t at = xml.find("<VoiceGroup "); at != std::string_view::npos; at = xml.find("<VoiceGroup ", at + 1)) {
    const std::string_view block = element_at(xml, at, "</VoiceGroup>");
    const auto head = voice_group_head_re().search(block);
    const auto exclusion = exclusion_re().search(block);
    if (!head || !exclusion) continue;
    const auto index = parse_int(head->group_or(1));
    const auto value = parse_int(exclusion->group_or(1));
    if (index && value) exclusions[*index] = *value;
  }
  std::map<std::int64_t, GroupInfo> groups;
  for (std::size_t at = xml.find("<K2_Group "); at != std::string_view::npos; at = xml.find("<K2_Group ", at + 1)) {
    const std::string_view block = element_at(xml, at, "</K2_Group>");
    const auto head = group_head_re().search(block);
    if (!head) continue;
    const auto index = parse_int(head->group_or(1));
    if (!index) continue;
    GroupInfo info;
    info.name = strip(xml_unescape(head->group_or(2)));
    info.envelope = group_envelope(block);
    if (const auto cycle = cycle_class_re().search(block)) info.position = parse_int(cycle->group_or(1));
    if (const auto voice = voice_group_re().search(block)) {
      const auto v = parse_int(voice->group_or(1));
      if (v && *v >= 0) {
        const auto found = exclusions.find(*v);
        // A negative exclusion, like a voice group that is not in the table, leaves the group
        // without a choke.
        if (found != exclusions.end() && found->second >= 0) info.exclusion = found->second;
      }
    }
    // emplace keeps the first group when an index is repeated.
    groups.emplace(*index, std::move(info));
  }
  return groups;
}

// A missing, unreadable, infinite or NaN value all give nothing, so the caller keeps its default
// and no such number gets into the arithmetic.
std::optional<double> finite_real(const std::map<std::string, std::string>& values, const std::string& name) {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  const auto x = parse_real(it->second);
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

// Serves length fields that are later cast to size_t, where a negative number would turn into a
// huge one.
std::optional<std::int64_t> non_negative_int(std::string_view text) {
  const auto n = parse_int(text);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// Only a plain audio file name inside a relative folder is looked up: the
// instrument file cannot point a region at an arbitrary file on the machine.
bool acceptable_reference(const std::string& folder, const std::string& file) {
  if (folder.find('\0') != std::string::npos || (!folder.empty() && folder.front() == '/')) return false;
  // The explicit length of 3 is needed to have the NUL in the set; without it the literal would
  // end at the backslash.
  if (file.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return false;
  return model::is_audio_sample_path(file);
}

}  // namespace

// Works in one pass and never rereads what it has put out, so "&amp;lt;" becomes "&lt;" and not
// "<". An entity it does not know, or one out of range, stays in the text as written.
std::string xml_unescape(std::string_view value) {
  if (value.find('&') == std::string_view::npos) return std::string(value);
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    if (value[i] != '&') {
      out.push_back(value[i++]);
      continue;
    }
    const std::size_t semi = value.find(';', i + 1);
    // A semicolon more than 12 characters on is not taken as the end of an entity, so a stray
    // ampersand in running text is copied as it is.
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back(value[i++]);
      continue;
    }
    const std::string_view name = value.substr(i + 1, semi - i - 1);
    std::optional<std::string> repl;
    if (name == "amp") repl = "&";
    else if (name == "lt") repl = "<";
    else if (name == "gt") repl = ">";
    else if (name == "quot") repl = "\"";
    else if (name == "apos") repl = "'";
    else if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        // Testing the range before the multiplication keeps the sum within 32 bits however many
        // digits follow. "&#x41;" goes 4, then 4 * 16 + 1 = 65, which is "A".
        if (d < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      // XML allows no NUL and no surrogate as a character.
      if (ok && cp != 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF))
        repl = utf8_encode(static_cast<char32_t>(cp));
    }
    if (!repl) {
      // Only the ampersand is copied; the characters after it go through the loop as usual and may
      // hold a real entity.
      out.push_back(value[i++]);
      continue;
    }
    out += *repl;
    i = semi + 1;
  }
  return out;
}

// Inflates the stream at the start of `view` and gives its whole output. Corrupt or cut-off data,
// an opening other than an XML declaration, and output over the limit all give nullopt. UTF-8 is
// checked here only for the opening, so the caller has to check the rest.
std::optional<std::string> inflate_kontakt_v3_candidate(std::string_view view) {
  InflateStream stream;
  if (!stream.ready) return std::nullopt;
  z_stream& zs = stream.zs;
  // Grown by hand so that capacity never passes the limit + 1.
  std::vector<char> out;
  std::size_t in_pos = 0;
  std::string_view pending;
  bool checked = false;
  Utf8Lead decoder;
  std::u32string lead;
  for (;;) {
    if (pending.empty()) {
      // The input ran out before the stream reported its end, so the text would be incomplete.
      if (in_pos >= view.size()) return std::nullopt;
      pending = view.substr(in_pos, std::min(V3_XML_INPUT_CHUNK, view.size() - in_pos));
      in_pos += pending.size();
    }
    // One byte more than the maximum is allowed in, so a text of exactly the maximum passes and a
    // longer one shows itself in the size test below. That test also means the room is never zero
    // here.
    const std::size_t room = V3_XML_MAX_BYTES + 1 - out.size();
    // Until the opening is checked, a turn puts out no more than the probe size or what is already
    // held, so a false candidate costs little memory. Afterwards the full room is open.
    const std::size_t limit = checked ? room : std::min(std::max(V3_XML_PROBE_BYTES, out.size()), room);
    const std::size_t before = out.size();
    if (out.capacity() < before + limit) {
      // Capacity at least doubles to keep copying rare, yet is capped. The cap still covers this
      // turn because `limit` is never more than `room`.
      out.reserve(std::min(std::max(out.capacity() * 2, before + limit), V3_XML_MAX_BYTES + 1));
    }
    out.resize(before + limit);
    // zlib declares next_in without const unless told otherwise, but inflate does not write to its
    // input.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pending.data()));
    zs.avail_in = static_cast<uInt>(pending.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs.avail_out = static_cast<uInt>(limit);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible this time; the next turn brings more
    // input or output room.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return std::nullopt;
    const bool ended = rc == Z_STREAM_END;
    const std::size_t produced = limit - zs.avail_out;
    out.resize(before + produced);
    // What zlib left unread stays pending; with 100 bytes given and avail_in at 30, the last 30
    // are offered again.
    pending = pending.substr(pending.size() - zs.avail_in);
    if (!checked) {
      std::u32string chars;
      // `ended` makes a text that stops in the middle of a character fail.
      if (!decoder.feed(std::string_view(out.data() + before, produced), ended, chars)) return std::nullopt;
      std::size_t skip = 0;
      // Whitespace is skipped only while nothing else has been seen, and this carries over from
      // one piece to the next.
      if (lead.empty()) {
        while (skip < chars.size() && is_space(chars[skip])) ++skip;
      }
      lead.append(chars, skip);
      // Five characters settle the question, as "<?xml" has five. A stream that ends with fewer is
      // settled as well, and fails.
      if (lead.size() >= 5 || ended) {
        if (!starts_xml(lead)) return std::nullopt;
        checked = true;
      }
    }
    if (out.size() > V3_XML_MAX_BYTES) {
      log_line("NKI IMPORTER",
               "A Kontakt v3 XML block inflates past " + std::to_string(V3_XML_MAX_BYTES >> 20) + " MB; skipped.");
      return std::nullopt;
    }
    // Bytes behind the end of the stream are ignored, so it may be followed by other data.
    if (ended) return std::string(out.begin(), out.end());
  }
}

std::optional<std::string> find_kontakt_v3_xml(std::string_view data) {
  const std::size_t n = data.size();
  if (n < MIN_FILE_BYTES) return std::nullopt;
  std::vector<std::pair<std::size_t, std::size_t>> windows{{0, std::min(n, HEAD_WINDOW)}};
  // With 100000 bytes the tail starts at 34464, and a stream that begins between the two windows
  // is not found. Up to 65536 bytes the tail window covers the whole file.
  if (n > HEAD_WINDOW) windows.emplace_back(n > TAIL_WINDOW ? n - TAIL_WINDOW : 0, n);
  for (const auto& [from, to] : windows) {
    for (std::size_t at = from; at < to; ++at) {
      // 0x78 is the usual first byte of a zlib stream (deflate with a 32 KB window). It also turns
      // up by chance, hence the checks that follow.
      if (static_cast<unsigned char>(data[at]) != 0x78) continue;
      // The try block sits inside the loop so that a failing candidate does not end the scan.
      try {
        std::optional<std::string> bytes = inflate_kontakt_v3_candidate(data.substr(at));
        if (!bytes || !is_valid_utf8(*bytes)) continue;
        if (lstrip(*bytes).rfind("<?xml", 0) != 0) continue;
        // Another XML stream may come first; the first one that holds a container tag is returned.
        if (bytes->find("<K2_Container") == std::string::npos) continue;
        return bytes;
      } catch (const std::exception&) {
        // Memory exhaustion and the like: this candidate is not usable.
      }
    }
  }
  return std::nullopt;
}

ZoneLevels kontakt_v3_zone_levels(std::string_view zone_text) {
  std::map<std::string, std::string> values;
  for (const RegexMatch& m : level_re().find_all(zone_text)) values[m.group_or(1)] = m.group_or(2);
  ZoneLevels levels;
  // Gain is linear: 0.5 gives -6.0206 dB. Zero or less has no logarithm, so the default volume
  // stays.
  if (const auto gain = finite_real(values, "zoneVolume"); gain && *gain > 0) {
    levels.volume_db = round_to(20.0 * std::log10(*gain), 4);
  }
  if (const auto pan = finite_real(values, "zonePan"))
    levels.pan = round_to(std::clamp(*pan * 100.0, -100.0, 100.0), 4);
  // A frequency ratio becomes cents: 1.5 gives 702, split into 7 semitones and 2 cents. Division
  // truncates toward zero, so both parts share a sign: -182 splits into -1 and -82.
  std::int64_t cents = 0;
  if (const auto ratio = finite_real(values, "zoneTune"); ratio && *ratio > 0)
    cents = round_to_int(1200.0 * std::log2(*ratio));
  levels.coarse_tune = cents / 100;
  levels.fine_tune = cents - 100 * levels.coarse_tune;
  return levels;
}

// Takes a folder and a file name out of a length-prefixed string. "@d005PianoF-0001008000Kick.wav"
// has folder length 5, so "Piano"; the six characters after the marker, 008000, divided by 1000
// give 8, so "Kick.wav".
std::optional<std::pair<std::string, std::string>> decode_kontakt_v3_file_ex2(std::string_view value) {
  // Lengths are counted in code points, not bytes, so an accented letter counts as one.
  const std::u32string text = utf8_decode(value);
  if (text.size() < 5 || text.compare(0, 2, U"@d") != 0) return std::nullopt;
  const auto folder_len = non_negative_int(utf8_encode(text.substr(2, 3)));
  if (!folder_len) return std::nullopt;
  // A length past the end is cut to the text, which keeps the substr calls below within bounds.
  const std::size_t folder_end =
      std::min(text.size(), 5 + static_cast<std::size_t>(std::min<std::int64_t>(*folder_len, text.size())));
  const std::u32string folder = text.substr(5, folder_end - 5);
  const std::u32string rest = text.substr(folder_end);
  const std::size_t marker = rest.find(U"F-0001");
  if (marker == std::u32string::npos) return std::nullopt;
  const std::size_t field = marker + 6;
  const auto name_field = non_negative_int(utf8_encode(rest.substr(field, 6)));
  if (!name_field) return std::nullopt;
  const std::size_t name_start = std::min(rest.size(), field + 6);
  const std::u32string name = rest.substr(name_start, static_cast<std::size_t>(*name_field / 1000));
  if (name.empty()) return std::nullopt;
  return std::make_pair(utf8_encode(folder), utf8_encode(name));
}

// Counts opening tags alone, including zones that read_kontakt_v3 would skip.
std::size_t kontakt_v3_zone_count(std::string_view xml_text) {
  std::size_t count = 0;
  for (std::size_t at = xml_text.find(ZONE_OPEN_TAG); at != std::string_view::npos;
       at = xml_text.find(ZONE_OPEN_TAG, at + ZONE_OPEN_TAG.size()))
    ++count;
  return count;
}

// Makes one region per zone whose sample is found on disk. If no zone yields one, the answer is
// nullopt even when samples were listed as missing, so those names do not reach a report.
std::optional<Json> read_kontakt_v3(const std::string& xml_text, const std::string& nki_path,
                                    const std::string& project_name, const Json& extract_dir) {
  std::string name;
  if (const auto m = program_name_re().search(xml_text)) name = strip(xml_unescape(m->group_or(1)));
  if (name.empty()) name = project_name;
  const std::string patch_dir = parent_folder(abs_path(nki_path));

  // Remembers per folder whether it exists beside the patch, absent ones too, so each distinct
  // folder is checked once.
  std::map<std::string, std::optional<std::string>> folder_cache;
  auto resolve = [&](const std::string& folder, const std::string& file) -> std::optional<std::string> {
    if (!acceptable_reference(folder, file)) return std::nullopt;
    auto cached = folder_cache.find(folder);
    if (cached == folder_cache.end()) {
      const std::string joined = path_join(patch_dir, folder);
      cached = folder_cache.emplace(folder, is_directory_follow(joined) ? std::optional(joined) : std::nullopt).first;
    }
    const std::optional<std::string> linked = find_linked_samples_dir(nki_path);
    // The folder named in the zone comes first, then the linked samples folder, then the patch's
    // own. For folder "Wav" in /lib/Drum.nki that may be /lib/Wav, /lib/Drum Samples and /lib.
    for (const std::optional<std::string>& base : {cached->second, linked, std::optional(patch_dir)}) {
      if (!base || base->empty()) continue;
      if (const std::string path = path_join(*base, file); is_regular_file_follow(path)) return path;
    }
    return std::nullopt;
  };

  const std::map<std::int64_t, GroupInfo> groups = program_groups(xml_text);
  // A set, since several groups may share a position: positions 0, 0 and 1 make a cycle of 2.
  std::set<std::int64_t> cycle_positions;
  for (const auto& [index, group] : groups)
    if (group.position) cycle_positions.insert(*group.position);
  const auto cycle_length = static_cast<std::int64_t>(cycle_positions.size());

  Json regions = Json::array();
  Json missing = Json::array();
  std::vector<std::string> layer_names;
  static constexpr std::string_view open_tag = ZONE_OPEN_TAG;
  static constexpr std::string_view close_tag = "</K2_Zone>";
  std::size_t at = xml_text.find(open_tag);
  while (at != std::string::npos) {
    const std::size_t body = at + open_tag.size();
    const std::size_t next = xml_text.find(open_tag, body);
    std::string_view zone =
        std::string_view(xml_text).substr(body, next == std::string::npos ? std::string::npos : next - body);
    // Cutting at the closing tag, or at the next opening one if that comes first, keeps the
    // regexes from picking up values of a later zone.
    if (const std::size_t close = zone.find(close_tag); close != std::string_view::npos) zone = zone.substr(0, close);
    // Must advance before the first `continue`, or a skipped zone would be read again without end.
    at = next;

    const auto kv = key_vel_re().search(zone);
    const auto ref = file_ex2_re().search(zone);
    // Zones left out here, or for an unreadable number or reference below, are not counted as
    // missing.
    if (!kv || !ref) continue;
    std::array<std::int64_t, 5> numbers{};
    bool numeric = true;
    for (std::size_t g = 0; g < 5 && numeric; ++g) {
      const auto n = parse_int(kv->group_or(g + 1));
      numeric = n.has_value();
      if (n) numbers[g] = *n;
    }
    if (!numeric) continue;
    std::optional<std::pair<std::int64_t, std::int64_t>> loop;
    if (const auto lm = loop_re().search(zone)) {
      const auto start = parse_int(lm->group_or(1));
      const auto length = parse_int(lm->group_or(2));
      if (start && length) loop = std::make_pair(*start, *length);
    }
    // Entities are resolved before decoding because the lengths inside the string count
    // characters, and "&amp;" has to count as one.
    const auto decoded = decode_kontakt_v3_file_ex2(xml_unescape(ref->group_or(1)));
    if (!decoded) continue;
    const auto& [folder, file] = *decoded;
    const std::optional<std::string> path = resolve(folder, file);
    if (!path) {
      // Added once per zone, so a file that two zones use is listed twice.
      missing.push_back(file);
      continue;
    }
    const ZoneLevels levels = kontakt_v3_zone_levels(zone);
    Json region = Json::object();
    // Numbered by regions made so far, so skipped zones leave no gaps.
    region["id"] = "nki_v3_rgn_" + std::to_string(regions.size() + 1);
    region["name"] = file;
    region["low_key"] = numbers[2];
    region["high_key"] = numbers[3];
    region["root_key"] = numbers[4];
    region["low_vel"] = numbers[0];
    region["high_vel"] = numbers[1];
    region["layer_group_name"] = name;
    // Points into the group table, which does not change during the walk. A group without a name
    // is treated as none: its zones go to "Main" and get no round robin, choke or envelope.
    const GroupInfo* group = nullptr;
    if (const auto idx = zone_group_re().search(zone)) {
      if (const auto n = parse_int(idx->group_or(1))) {
        const auto found = groups.find(*n);
        if (found != groups.end() && !found->second.name.empty()) group = &found->second;
      }
    }
    region["group_name"] = group != nullptr ? group->name : std::string("Main");
    // A linear search keeps the layers in order of first appearance, which a set would lose.
    if (std::find(layer_names.begin(), layer_names.end(), region["group_name"].get<std::string>()) == layer_names.end())
      layer_names.push_back(region["group_name"].get<std::string>());
    region["volume"] = levels.volume_db;
    region["pan"] = levels.pan;
    region["fine_tune"] = levels.fine_tune;
    region["coarse_tune"] = levels.coarse_tune;
    region["loop_mode"] = loop ? "loop" : "off";
    region["loop_start"] = loop ? Json(loop->first) : Json(nullptr);
    // The file gives a length, the region an end: start 1000 and length 500 end at 1500.
    region["loop_end"] = loop ? Json(loop->first + loop->second) : Json(nullptr);
    // A single position is no cycle and is left out. Positions count from 0 in the file and from 1
    // in the region.
    if (group != nullptr && group->position && cycle_length > 1) {
      region["roundRobinIndex"] = *group->position + 1;
      region["seq_position"] = *group->position + 1;
      region["seq_length"] = cycle_length;
    }
    if (group != nullptr && group->exclusion) region["chokeGroup"] = *group->exclusion + 1;
    if (group != nullptr && group->envelope) {
      const auto& [attack, decay, sustain, release] = *group->envelope;
      region["ampeg_attack"] = attack;
      region["ampeg_decay"] = decay;
      region["ampeg_sustain"] = sustain;
      region["ampeg_release"] = release;
    }
    regions.push_back(apply_app_region_schema(region, file, *path, model::MAPPING_NATIVE));
  }
  if (regions.empty()) return std::nullopt;

  const auto found = static_cast<std::int64_t>(regions.size());
  const auto lost = static_cast<std::int64_t>(missing.size());
  Json report = model::build_import_report(found, found + lost, found, 0, missing, Json::array(), Json::array());
  report["sample_storage"] = "external";
  report["instruments_found"] = 1;
  // Seen means found plus missing: 10 regions and 2 lost samples give 12.
  report["zones_seen"] = found + lost;
  report["zones_skipped"] = lost;
  report["encrypted"] = false;
  report["monolith"] = false;
  report["kontakt_v3"] = true;
  model::add_mapping_report(report, regions, "native:kontakt_v3_xml");
  model::add_audio_state_report(report, regions, Json::array());
  log_line("NKI IMPORTER", "Parsed " + nki_path + " as Kontakt v3: " + std::to_string(found) + " native regions, " +
                               std::to_string(lost) + " missing");

  Json result = Json::object();
  result["project_name"] = name;
  result["layer_group_name"] = name;
  // The regions are moved out here, so everything that reads them, the count and both report
  // helpers, has to run before.
  result["regions"] = std::move(regions);
  result["layers"] = Json::array();
  for (const std::string& layer : layer_names) result["layers"].push_back(layer);
  result["unresolved_regions"] = Json::array();
  result["extracted_samples_dir"] = extract_dir;
  result["import_report"] = std::move(report);
  return result;
}

}  // namespace qm::formats::kontakt
