// The AIFF sampler chunks, markers (MARK) and the instrument chunk (INST):
// written in a rewrite that keeps every other chunk, and read back.
#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/numeric.hpp"
#include "model/sample_metadata_internal.hpp"

namespace qm::model {

namespace {

// Writes the high byte first: 300 goes out as 01 2C. A value outside the signed 16-bit range
// throws instead of being cut, which makes embed_aiff_sampler_metadata give up before it touches
// the file.
void put_be16(std::string& out, std::int64_t v) {
  if (v < -32768 || v > 32767) throw ValueError("argument out of range");
  auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
  out.push_back(static_cast<char>(u >> 8));
  out.push_back(static_cast<char>(u & 0xFF));
}

// Stored as two's complement, so -50 goes out as the byte CE.
void put_s8(std::string& out, std::int64_t v) {
  if (v < -128 || v > 127) throw ValueError("argument out of range");
  out.push_back(static_cast<char>(static_cast<std::int8_t>(v)));
}

// A note or velocity as a whole number clamped to 0..127, or `fallback` when
// the value is of a kind or content that is no whole number.
std::int64_t midi_range_or(const Json& v, std::int64_t fallback) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return fallback;
    // The clamp works on the double before the cast, so 1e300 gives 127 without an overflowing
    // conversion; 61.9 gives 61.
    return static_cast<std::int64_t>(std::clamp(std::trunc(d), 0.0, 127.0));
  }
  try {
    return std::clamp<std::int64_t>(strict_int(v), 0, 127);
  } catch (const ValueError&) {
    return fallback;
  } catch (const TypeError&) {
    return fallback;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// AIFF

std::string aiff_pascal_string(const Json& text) {
  std::string src;
  if (truthy(text)) src = text.is_string() ? text.get<std::string>() : value_text(text);
  std::string ascii;
  // One '?' stands for a whole code point, not for each of its UTF-8 bytes, so the name keeps its
  // length in characters.
  for (char32_t cp : utf8_decode(src)) ascii.push_back(cp < 128 ? static_cast<char>(cp) : '?');
  if (ascii.size() > 255) ascii.resize(255);
  std::string out;
  out.push_back(static_cast<char>(ascii.size()));
  out += ascii;
  // The count byte is part of the even length: "beg loop" takes 1 + 8 bytes and a pad, 10 in all,
  // while "abc" takes 4 and needs none.
  if (out.size() % 2) out.push_back('\0');
  return out;
}

std::string aiff_chunk(std::string_view chunk_id, std::string_view body) {
  if (body.size() > 0xFFFFFFFFULL) throw ValueError("argument out of range");
  std::string out(chunk_id);
  // The stated size leaves the pad byte out: a body of 5 bytes states 5 and takes 8 + 5 + 1 = 14
  // in the file.
  put_be32(out, static_cast<std::uint32_t>(body.size()));
  out.append(body);
  if (body.size() % 2) out.push_back('\0');
  return out;
}

namespace {

// Copies the FORM header and every chunk whose identifier is not in `ids`.
// With `repair`, a last chunk cut short by the end of the file gets its real
// size (dropped when it is one of `ids`) and stray bytes after the last
// whole chunk are dropped; without it both are copied as they stand.
void aiff_kept(Pieces& out, const ByteSource& data, const std::set<std::string>& ids, bool repair, bool with_header) {
  if (with_header) out.add_range(0, std::min<std::uint64_t>(12, data.size()));
  if (data.size() < 12) return;
  bool copied_rest = false;
  const std::uint64_t tail = walk_chunks(data, true, [&](const ChunkSpan& c) {
    const bool removed = ids.count(c.id) > 0;
    // Without repair, a chunk cut short is kept even when its identifier is in `ids`. The range
    // added here runs to the end of the data, so copied_rest stops the tail below from being added
    // a second time.
    if (!c.whole && !repair) {
      out.add_range(c.pos, data.size() - c.pos);
      copied_rest = true;
      return false;
    }
    if (!removed) keep_chunk(out, c, true);
    return true;
  });
  if (!copied_rest && !repair && tail < data.size()) out.add_range(tail, data.size() - tail);
}

}  // namespace

std::string strip_aiff_chunks(std::string_view data, const std::set<std::string>& chunk_ids) {
  const MemorySource source(data);
  Pieces out;
  aiff_kept(out, source, chunk_ids, false, true);
  return out.joined(source);
}

namespace {

// An id of 0 marks an entry the map has just created, since ids in use start at 1; aiff_layout
// relies on this to tell new markers from kept ones.
struct AiffMarker {
  std::int64_t id = 0;
  std::int64_t position = 0;
  std::string name;
};

// What the MARK and INST chunks are written from. The sustain ids count only when there is a loop,
// and release ids of 0 go with the mode for no loop.
struct AiffLayout {
  std::vector<AiffMarker> markers;
  std::pair<std::int64_t, std::int64_t> sustain{SUSTAIN_MARKER_ID, RELEASE_MARKER_ID};
  std::int64_t release_mode = AIFF_LOOP_NO_LOOP;
  std::pair<std::int64_t, std::int64_t> release{0, 0};
};

// Every marker a rewrite keeps, the loop markers at the loops' (moved)
// positions, and the ids both loops name. A loop whose markers the file
// did not have gets new ones, numbered past the highest id in use.
AiffLayout aiff_layout(const AiffSamplerOptions& options, bool loop, std::int64_t loop_start, std::int64_t loop_end) {
  AiffLayout layout;
  const Json& inst = options.inst.is_object() ? options.inst : Json::object();
  // Ordered by id, so the last entry holds the highest one and the markers come out in rising
  // order. Of two markers with the same id, the later replaces the earlier.
  std::map<std::int64_t, AiffMarker> by_id;
  if (options.markers.is_array())
    for (const Json& m : options.markers) {
      if (!m.is_object() || !m.value("id", Json()).is_number_integer() ||
          !m.value("position", Json()).is_number_integer())
        continue;
      const std::int64_t id = m["id"].get<std::int64_t>();
      // Ids are stored as signed 16-bit numbers and must be positive; a marker with another id is
      // left out.
      if (id < 1 || id > 32767) continue;
      const Json& name = m.value("name", Json(""));
      by_id[id] = AiffMarker{id, m["position"].get<std::int64_t>(), name.is_string() ? name.get<std::string>() : ""};
    }
  std::int64_t next_id = by_id.empty() ? 1 : by_id.rbegin()->first + 1;
  // Puts one loop end on a marker and returns its id: the id the kept instrument fields name, else
  // the fallback id while there are no markers at all, else the next free one. With no markers and
  // no kept fields, the sustain loop gets ids 1 and 2 and a release loop 3 and 4.
  const auto place = [&](const char* key, std::int64_t fallback_id, std::int64_t position, const char* name) {
    const Json& given = inst.value(key, Json());
    std::int64_t id = given.is_number_integer() ? given.get<std::int64_t>() : 0;
    if (id < 1 || id > 32767) id = by_id.empty() && fallback_id > 0 ? fallback_id : next_id++;
    // Keeps later new ids clear of one the instrument fields name above the highest marker: an id
    // of 9 taken here makes the next new one 10.
    if (id >= next_id) next_id = id + 1;
    checked_u32(position);
    AiffMarker& m = by_id[id];
    // A marker the file already had keeps its own name and only moves; the default name is for a
    // new one.
    if (m.id == 0) m.name = name;
    m.id = id;
    m.position = position;
    return id;
  };
  if (loop) {
    layout.sustain.first = place("sustain_begin", SUSTAIN_MARKER_ID, loop_start, "beg loop");
    layout.sustain.second = place("sustain_end", RELEASE_MARKER_ID, loop_end, "end loop");
  }
  const Json& release = options.release_loop;
  if (release.is_object() && release.value("loop_start", Json()).is_number_integer() &&
      release.value("loop_end", Json()).is_number_integer()) {
    const std::int64_t start = release["loop_start"].get<std::int64_t>();
    const std::int64_t end = release["loop_end"].get<std::int64_t>();
    // An empty, reversed or negative release loop is dropped, leaving the release mode and both
    // ids at 0.
    if (end > start && start >= 0) {
      layout.release_mode = is_text(release.value("loop_mode", Json()), "loop_bidi") ? AIFF_LOOP_BIDI
                                                                                     : AIFF_LOOP_FORWARD;
      layout.release.first = place("release_begin", 0, start, "beg release");
      layout.release.second = place("release_end", 0, end, "end release");
    }
  }
  // Positions are stored as unsigned 32-bit numbers, so a marker with a negative one is left out.
  // The markers are moved out of the map, which must not be read after this.
  for (auto& [id, m] : by_id)
    if (m.position >= 0) layout.markers.push_back(std::move(m));
  return layout;
}

}  // namespace

// Prepares everything before the file is touched: the kept chunks as ranges of the source, then
// MARK and INST, then a FORM header with the final size. An exception on the way is printed and
// answered with false, and the old file stays as it was. `source` must live until the write ends,
// because the kept ranges are read from it only then.
bool embed_aiff_sampler_metadata(const fs::path& filepath, const Json& root_note, const AiffSamplerOptions& options) {
  if (!path_exists(filepath)) return false;
  try {
    const FileSource source(filepath);
    if (source.size() < 12) return false;
    const std::string head = source.read(0, 12);
    if (head.substr(0, 4) != "FORM" || (head.substr(8, 4) != "AIFF" && head.substr(8, 4) != "AIFC")) return false;

    // An infinite root fails the whole write, whereas NaN goes on to midi_range_or and becomes 60.
    if (root_note.is_number_float() && std::isinf(root_note.get<double>()))
      throw std::overflow_error("cannot convert float infinity to integer");
    std::int64_t base = midi_range_or(root_note, 60);

    std::int64_t detune = 0;
    double tuning = 0.0;
    if (truthy(options.tune_cents)) {
      try {
        // A tune that strict_real turns away counts as no tune; it does not fail the write.
        tuning = strict_real(options.tune_cents) / 100.0;
      } catch (const ValueError&) {
        tuning = 0.0;
      } catch (const TypeError&) {
        tuning = 0.0;
      }
    }
    if (tuning != 0.0) {
      if (std::isnan(tuning)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(tuning)) throw ValueError("cannot convert float infinity to integer");
      // Splits the tune into whole semitones, which move the root the other way, and a rest of at
      // most 50 cents. With root 60, 130 cents gives whole = floor(1.8) = 1, root 59 and detune
      // 30; -70 cents gives whole = floor(-0.2) = -1, root 61 and detune 30.
      const double whole = std::floor(tuning + 0.5);
      const double shifted = static_cast<double>(base) - whole;
      // Compared as doubles, so a huge tune never reaches the integer cast. If the moved root
      // leaves 0..127, root and detune both stay unchanged: root 0 with 130 cents is written as 0
      // and 0.
      if (shifted >= 0.0 && shifted <= 127.0) {
        base = static_cast<std::int64_t>(shifted);
        detune =
            std::clamp<std::int64_t>(static_cast<std::int64_t>(round_half_even((tuning - whole) * 100.0)), -50, 50);
      }
    }

    const Json& mode = options.loop_mode;
    bool loop = !mode.is_null() && !is_text(mode, "loop_off") && !options.loop_start.is_null() &&
                !options.loop_end.is_null();
    std::int64_t loop_start = 0, loop_end = 0;
    if (loop) {
      loop_end = whole_number(options.loop_end);
      loop_start = whole_number(options.loop_start);
      // A loop that is empty or reversed is written as no loop, not treated as an error.
      loop = loop_end > loop_start;
    }

    // The size is at least 12 by the check above, so the subtraction cannot wrap.
    if (source.size() - 8 > RIFF_SIZE_LIMIT) throw ValueError("argument out of range");
    Pieces out;
    // The old MARK and INST are left out because new ones follow at the end, and the header
    // because its size has to be worked out again.
    aiff_kept(out, source, {"MARK", "INST"}, true, false);

    // Called without a loop too, so that kept markers and a release loop still reach the new file.
    const AiffLayout layout = aiff_layout(options, loop, loop_start, loop_end);
    std::string mark_chunk;
    if (!layout.markers.empty()) {
      std::string body;
      put_be16(body, static_cast<std::int64_t>(layout.markers.size()));
      for (const AiffMarker& m : layout.markers) {
        put_be16(body, m.id);
        put_be32(body, checked_u32(m.position));
        body += aiff_pascal_string(m.name);
      }
      mark_chunk = aiff_chunk("MARK", body);
    }
    // Any mode other than "loop_bidi" that makes a loop, "loop_back" included, is stored as
    // forward.
    const int play_mode = loop ? (is_text(mode, "loop_bidi") ? AIFF_LOOP_BIDI : AIFF_LOOP_FORWARD) : AIFF_LOOP_NO_LOOP;

    auto key = [](const Json& value, std::int64_t fallback) -> std::int64_t {
      if (value.is_null()) return fallback;
      return midi_range_or(value, fallback);
    };
    const Json& kept = options.inst.is_object() ? options.inst : Json::object();
    // An explicit argument goes before the field kept from the file, and that before the default
    // given to `key`.
    const auto kept_or = [&](const Json& given, const char* name) {
      return given.is_null() ? kept.value(name, Json()) : given;
    };
    std::int64_t low_note = key(kept_or(options.low_note, "low_note"), 0);
    std::int64_t high_note = key(kept_or(options.high_note, "high_note"), 127);
    if (high_note < low_note) std::swap(low_note, high_note);
    std::int64_t low_vel = key(kept_or(options.low_velocity, "low_velocity"), 1);
    std::int64_t high_vel = key(kept_or(options.high_velocity, "high_velocity"), 127);
    if (low_vel == 0) low_vel = 1;
    if (high_vel < low_vel) std::swap(low_vel, high_vel);
    const Json& gain = kept.value("gain", Json(0));

    // The body is 6 single bytes and 7 two-byte numbers, 20 in all. The order must match the
    // offsets read_aiff_record uses: gain at 6, sustain loop at 8 to 13, release loop at 14 to 19.
    std::string inst;
    put_s8(inst, base);
    put_s8(inst, detune);
    put_s8(inst, low_note);
    put_s8(inst, high_note);
    put_s8(inst, low_vel);
    put_s8(inst, high_vel);
    put_be16(inst, gain.is_number_integer() ? gain.get<std::int64_t>() : 0);
    put_be16(inst, play_mode);
    // The layout holds default sustain ids even without a loop, so zeros are written here instead.
    put_be16(inst, loop ? layout.sustain.first : 0);
    put_be16(inst, loop ? layout.sustain.second : 0);
    put_be16(inst, layout.release_mode);
    put_be16(inst, layout.release.first);
    put_be16(inst, layout.release.second);

    out.add_owned(std::move(mark_chunk));
    out.add_owned(aiff_chunk("INST", inst));

    // The new chunks can push the file past the limit though the source was within it, hence this
    // second check. The stated size leaves out the first 8 bytes: 100 bytes of chunks make a total
    // of 112 and a stated 104.
    const std::uint64_t total = 12 + out.size();
    if (total - 8 > RIFF_SIZE_LIMIT) throw ValueError("argument out of range");
    Pieces file;
    std::string form = "FORM";
    put_be32(form, static_cast<std::uint32_t>(total - 8));
    form.append(head.substr(8, 4));
    file.add_owned(std::move(form));
    file.append(std::move(out));
    atomic_write_parts(filepath, [&](int fd, const fs::path& tmp) { file.write_to(fd, source, tmp); });
    return true;
  } catch (const std::exception& e) {
    print_line("[AIFF METADATA] " + filepath.string() + ": " + e.what());
    return false;
  }
}

// Collects the markers and the instrument body in one walk and matches them afterwards, since INST
// may stand before the MARK chunk it refers to.
std::optional<Json> read_aiff_record(const fs::path& filepath, bool full) {
  // The windowed walk of the writer: a damaged size of 0 followed by
  // silence is millions of empty chunks, read a window at a time.
  const FileSource source(filepath);
  if (source.size() < 12) return std::nullopt;
  const std::string head = source.read(0, 12);
  if (head.substr(0, 4) != "FORM" || (head.substr(8, 4) != "AIFF" && head.substr(8, 4) != "AIFC")) return std::nullopt;
  // The map serves to look up loop markers, where a repeated id keeps its last position; `listed`
  // keeps every marker read, in file order.
  std::map<std::int16_t, std::uint32_t> markers;
  Json listed = Json::array();
  std::optional<std::string> inst;
  walk_chunks(source, true, [&](const ChunkSpan& c) {
    if (c.id != "MARK" && c.id != "INST") return true;
    // At most what the file holds of the body, and no more than a list of
    // 65,535 markers with their longest names takes.
    constexpr std::uint64_t MARK_MOST = 2 + 65535ULL * (7 + 256);
    // `present` counts the 8 bytes of the chunk header too, which are no part of the body.
    const std::uint64_t there = c.present > 8 ? c.present - 8 : 0;
    std::string body =
        source.read(c.pos + 8, static_cast<std::size_t>(std::min<std::uint64_t>({c.size, there, MARK_MOST})));
    const std::string_view b(body);
    if (c.id == "MARK" && b.size() >= 2) {
      const std::uint16_t count = be16u(b, 0);
      std::size_t cursor = 2;
      for (std::uint32_t i = 0; i < count; ++i) {
        // The fixed part of a marker is 7 bytes: id, position and name length. A count larger than
        // the markers really there ends the loop here, keeping those already read.
        if (cursor + 7 > b.size()) break;
        markers[be16s(b, cursor)] = be32(b, cursor + 2);
        const std::size_t n = static_cast<unsigned char>(b[cursor + 6]);
        std::string name(b.substr(cursor + 7, std::min(n, b.size() - std::min(b.size(), cursor + 7))));
        // A lone byte above 127 would not be valid UTF-8 in a JSON text.
        for (char& ch : name)
          if (static_cast<unsigned char>(ch) >= 128) ch = '?';
        listed.push_back(Json{{"id", be16s(b, cursor)},
                              {"position", static_cast<std::int64_t>(be32(b, cursor + 2))},
                              {"name", std::move(name)}});
        // Steps over the pad as aiff_pascal_string writes it: a name of 8 bytes moves on by 7 + 8
        // + 1 = 16, one of 3 bytes by 10.
        cursor += 7 + n + ((n + 1) % 2 ? 1 : 0);
      }
    } else if (c.id == "INST" && b.size() >= 20) {
      // Of several INST chunks with at least 20 bytes, the last one counts. `b` looks into the
      // moved string and must not be used after this.
      inst = std::move(body);
    }
    return true;
  });
  // Markers alone make no record, because the root key sits in INST.
  if (!inst) return std::nullopt;
  const std::string_view b(*inst);
  const auto base = static_cast<std::int8_t>(b[0]);
  const auto detune = static_cast<std::int8_t>(b[1]);
  const std::int16_t play_mode = be16s(b, 8), begin_id = be16s(b, 10), end_id = be16s(b, 12);
  Json r = empty_record();
  // The byte is signed and clamped, so a negative root reads as 0 and an AIFF root is always
  // within 0..127.
  r["pitch_keycenter"] = std::clamp<std::int64_t>(base, 0, 127);
  r["fine_tune"] = std::clamp<std::int64_t>(detune, -50, 50);
  const auto begin = markers.find(begin_id);
  const auto end = markers.find(end_id);
  // Both ids must name markers that were read, in rising position; otherwise the record keeps
  // "loop_off" and null bounds.
  if ((play_mode == 1 || play_mode == 2) && begin != markers.end() && end != markers.end() &&
      end->second > begin->second) {
    r["loop_start"] = static_cast<std::int64_t>(begin->second);
    r["loop_end"] = static_cast<std::int64_t>(end->second);
    r["loop_mode"] = play_mode == 2 ? "loop_bidi" : "loop_forward";
  }
  if (!full) return r;
  // What no common key holds, so that a rewrite keeps it: the ranges, the
  // gain, both loops' markers and every marker.
  const std::int16_t release_mode = be16s(b, 14), release_begin = be16s(b, 16), release_end = be16s(b, 18);
  // aiff_layout and embed_aiff_sampler_metadata look these fields up by the same key names. The
  // marker ids are kept as stored, so a rewrite puts the loops back on the same markers.
  r["aiff_inst"] = Json{{"low_note", static_cast<std::int64_t>(static_cast<std::int8_t>(b[2]))},
                        {"high_note", static_cast<std::int64_t>(static_cast<std::int8_t>(b[3]))},
                        {"low_velocity", static_cast<std::int64_t>(static_cast<std::int8_t>(b[4]))},
                        {"high_velocity", static_cast<std::int64_t>(static_cast<std::int8_t>(b[5]))},
                        {"gain", static_cast<std::int64_t>(be16s(b, 6))},
                        {"sustain_begin", begin_id},
                        {"sustain_end", end_id},
                        {"release_begin", release_begin},
                        {"release_end", release_end}};
  const auto rb = markers.find(release_begin);
  const auto re = markers.find(release_end);
  // The release loop passes the same tests as the sustain loop and is reported even when there is
  // no sustain loop.
  if ((release_mode == 1 || release_mode == 2) && rb != markers.end() && re != markers.end() && re->second > rb->second)
    r["more_loops"] = Json::array({Json{{"loop_start", static_cast<std::int64_t>(rb->second)},
                                        {"loop_end", static_cast<std::int64_t>(re->second)},
                                        {"loop_mode", release_mode == 2 ? "loop_bidi" : "loop_forward"}}});
  if (!listed.empty()) r["markers"] = std::move(listed);
  return r;
}

std::optional<Json> read_aiff_sampler_metadata(const fs::path& filepath) { return read_aiff_record(filepath, false); }

}  // namespace qm::model
