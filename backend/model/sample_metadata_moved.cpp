// The chunks of a WAV that name frames (cue points, their labels, the
// broadcast extension's time reference) carried into a rewrite that moved
// its audio: each place moved with its frame, or dropped with it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/numeric.hpp"
#include "model/audio_convert.hpp"
#include "model/dither.hpp"
#include "model/sample_metadata_internal.hpp"

namespace qm::model {

namespace {

constexpr std::size_t CUE_POINT_BYTES = 24;
// The bext fields before TimeReference (description, originator, its
// reference, date and time), and the fixed part before CodingHistory.
constexpr std::size_t BEXT_TIME_REFERENCE = 338;
constexpr std::size_t BEXT_CODING_HISTORY = 602;

std::string chunk_of(std::string_view id, std::string_view body) {
  std::string out(id);
  put_le32(out, static_cast<std::uint32_t>(body.size()));
  out.append(body);
  return out;
}

std::optional<std::int64_t> moved_frame(std::uint32_t frame, const FrameMove& move) {
  const double at = std::round((static_cast<double>(frame) - static_cast<double>(move.offset)) * move.ratio);
  if (!(at >= 0.0 && at <= static_cast<double>(move.frames))) return std::nullopt;
  return static_cast<std::int64_t>(at);
}

// The cue chunk with its points moved, and the ids it dropped; nullopt for
// the chunk when no point is left.
std::optional<std::string> moved_cue(std::string_view body, const std::optional<FrameMove>& move,
                                     std::set<std::uint32_t>& dropped) {
  if (body.size() < 4) return std::nullopt;
  const std::uint32_t count = le32(body, 0);
  std::string points;
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < count && 4 + CUE_POINT_BYTES * (i + 1) <= body.size(); ++i) {
    const std::size_t at = 4 + CUE_POINT_BYTES * i;
    const std::uint32_t id = le32(body, at);
    const std::optional<std::int64_t> position = move ? moved_frame(le32(body, at + 4), *move) : std::nullopt;
    const std::optional<std::int64_t> offset = move ? moved_frame(le32(body, at + 20), *move) : std::nullopt;
    if (!position || !offset) {
      dropped.insert(id);
      continue;
    }
    std::string point(body.substr(at, CUE_POINT_BYTES));
    std::string moved;
    put_le32(moved, static_cast<std::uint32_t>(*position));
    point.replace(4, 4, moved);
    moved.clear();
    put_le32(moved, static_cast<std::uint32_t>(*offset));
    point.replace(20, 4, moved);
    points += point;
    ++kept;
  }
  if (kept == 0) return std::nullopt;
  std::string out;
  put_le32(out, kept);
  return out + points;
}

// A LIST "adtl" without the labels, notes and texts of dropped cue points
// (nullopt when none is left); any other list as it is.
std::optional<std::string> kept_labels(std::string_view body, const std::set<std::uint32_t>& dropped) {
  if (body.size() < 4 || body.substr(0, 4) != "adtl") return std::string(body);
  std::string out = "adtl";
  bool any = false;
  std::size_t at = 4;
  while (at + 8 <= body.size()) {
    const std::uint32_t size = le32(body, at + 4);
    const std::size_t end = at + 8 + size;
    if (end > body.size()) break;
    const bool named = size >= 4;
    const std::uint32_t cue = named ? le32(body, at + 8) : 0;
    if (named && dropped.count(cue) == 0) {
      out.append(body.substr(at, 8 + size));
      if (size % 2 && end < body.size()) out.push_back(body[end]);
      any = true;
    }
    at = end + (size % 2);
  }
  if (!any) return std::nullopt;
  return out;
}

std::optional<int> word_length(const SoundFileInfo& info) {
  if (info.subtype == "FLOAT") return 32;
  if (info.subtype == "DOUBLE") return 64;
  return subtype_bits(info.subtype);
}

std::string coding_line(const SoundFileInfo& info) {
  std::string line = "A=PCM,F=" + std::to_string(info.sample_rate);
  if (const auto bits = word_length(info)) line += ",W=" + std::to_string(*bits);
  if (info.channels == 1) line += ",M=mono";
  if (info.channels == 2) line += ",M=stereo";
  return line + ",T=Quillmere\r\n";
}

// The broadcast extension of the new file: its time reference the moved
// first frame, and a coding-history line when the rate or word length
// changed (the source's own line first when its history was empty).
std::string moved_bext(std::string body, const std::optional<FrameMove>& move, const SoundFileInfo& from,
                       const SoundFileInfo& to) {
  if (body.size() < BEXT_TIME_REFERENCE + 8) return body;
  if (move && (move->offset != 0 || move->ratio != 1.0)) {
    std::uint64_t reference = 0;
    for (int i = 7; i >= 0; --i)
      reference = reference << 8 | static_cast<unsigned char>(body[BEXT_TIME_REFERENCE + static_cast<std::size_t>(i)]);
    const double moved = std::round((static_cast<double>(reference) + static_cast<double>(move->offset)) * move->ratio);
    const auto value = moved > 0.0 ? static_cast<std::uint64_t>(moved) : 0;
    for (int i = 0; i < 8; ++i)
      body[BEXT_TIME_REFERENCE + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  if (body.size() >= BEXT_CODING_HISTORY &&
      (from.sample_rate != to.sample_rate || word_length(from) != word_length(to))) {
    while (body.size() > BEXT_CODING_HISTORY && body.back() == '\0') body.pop_back();
    if (body.size() == BEXT_CODING_HISTORY) body += coding_line(from);
    if (body.size() >= 2 && body.substr(body.size() - 2) != "\r\n") body += "\r\n";
    body += coding_line(to);
  }
  return body;
}

std::optional<std::pair<std::uint64_t, std::string>> smpl_body(const fs::path& path);

// An "inst" chunk of the new file: its ranges and gain as they were, its
// note and cents those of the pitch the new file's smpl chunk says (a
// shifted copy plays elsewhere), as add_wav_instrument_and_markers writes
// them; as it was where the new file holds no smpl chunk.
std::string inst_at_pitch(std::string body, const fs::path& target) {
  if (body.size() < 2) return body;
  const auto smpl = smpl_body(target);
  if (!smpl) return body;
  const double pitch = static_cast<double>(le32(smpl->second, 12)) + le32(smpl->second, 16) / 4294967296.0;
  const double note = std::clamp(std::round(pitch), 0.0, 127.0);
  body[0] = static_cast<char>(static_cast<std::int8_t>(note));
  body[1] =
      static_cast<char>(static_cast<std::int8_t>(std::clamp<long long>(std::llround((note - pitch) * 100.0), -50, 50)));
  return body;
}

}  // namespace

bool carry_moved_wav_chunks(const fs::path& source, const fs::path& target, const std::set<std::string>& ids,
                            const std::optional<FrameMove>& move) {
  std::optional<SoundFileInfo> from, to;
  try {
    from = sound_file_info(source);
    to = sound_file_info(target);
  } catch (const std::exception& e) {
    print_line("Error carrying chunks of " + source.string() + " into " + target.string() + ": " + e.what());
    return false;
  }
  return carry_wav_chunks_as(source, target, ids, [&](ChunkList chunks) {
    // The cue points first: the labels follow what became of them. A
    // rewrite that moved nothing may still have cut the end.
    std::set<std::uint32_t> dropped;
    ChunkList out;
    for (auto& [id, whole] : chunks) {
      if (id != "cue ") continue;
      const std::optional<std::string> cue = moved_cue(std::string_view(whole).substr(8), move, dropped);
      whole = cue ? chunk_of("cue ", *cue) : std::string();
    }
    for (auto& [id, whole] : chunks) {
      if (whole.empty()) continue;
      if (id == "LIST") {
        const std::optional<std::string> list = kept_labels(std::string_view(whole).substr(8), dropped);
        if (!list) continue;
        whole = chunk_of("LIST", *list);
      } else if (id == "bext") {
        whole = chunk_of("bext", moved_bext(whole.substr(8), move, *from, *to));
      } else if (id == "inst") {
        whole = chunk_of("inst", inst_at_pitch(whole.substr(8), target));
        if (whole.size() % 2) whole.push_back('\0');
      }
      out.emplace_back(std::move(id), std::move(whole));
    }
    return out;
  });
}

std::vector<std::string> carry_wav_info_list(const fs::path& source, const fs::path& target) {
  std::vector<std::string> left;
  carry_wav_chunks_as(source, target, {"LIST", "bext", "iXML", "cue ", "inst"}, [&](ChunkList chunks) {
    ChunkList out;
    for (auto& [id, whole] : chunks) {
      const std::string kind = id == "LIST" && whole.size() >= 12 ? whole.substr(8, 4) : std::string();
      // The instrument's ranges and gain are still true of the mix, which
      // plays at the source's root.
      if (id == "inst") {
        whole = chunk_of("inst", inst_at_pitch(whole.substr(8), target));
        if (whole.size() % 2) whole.push_back('\0');
        out.emplace_back(std::move(id), std::move(whole));
      } else if (kind == "INFO") out.emplace_back(std::move(id), std::move(whole));
      else left.push_back(kind.empty() ? id : id + " " + kind);
    }
    return out;
  });
  for (std::string& id : left)
    while (!id.empty() && id.back() == ' ') id.pop_back();
  return left;
}

namespace {

// The body of the first whole "smpl" chunk of a RIFF WAVE file and where
// that body starts.
std::optional<std::pair<std::uint64_t, std::string>> smpl_body(const fs::path& path) {
  const FileSource file(path);
  if (file.size() < 12) return std::nullopt;
  const std::string head = file.read(0, 12);
  if (head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") return std::nullopt;
  std::optional<std::pair<std::uint64_t, std::string>> found;
  walk_chunks(file, false, [&](const ChunkSpan& c) {
    if (c.id != "smpl" || !c.whole) return true;
    const std::size_t n = std::min<std::size_t>(c.size, 36 + 24 * 65);
    found.emplace(c.pos + 8, file.read(c.pos + 8, n));
    return false;
  });
  if (found && found->second.size() < 36) return std::nullopt;
  return found;
}

}  // namespace

std::size_t dropped_cue_points(const fs::path& source, const std::optional<FrameMove>& move) {
  try {
    const FileSource file(source);
    if (file.size() < 12) return 0;
    const std::string head = file.read(0, 12);
    if (head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") return 0;
    std::optional<std::string> body;
    walk_chunks(file, false, [&](const ChunkSpan& c) {
      if (c.id != "cue " || !c.whole) return true;
      body = file.read(c.pos + 8, std::min<std::size_t>(c.size, 4 + CUE_POINT_BYTES * 65536));
      return false;
    });
    if (!body) return 0;
    std::set<std::uint32_t> dropped;
    moved_cue(*body, move, dropped);
    return dropped.size();
  } catch (const std::exception& e) {
    print_line("Error reading the cue points of " + source.string() + ": " + e.what());
    return 0;
  }
}

namespace {

std::int64_t record_int(const Json& record, const char* key, std::int64_t fallback, std::int64_t lo, std::int64_t hi) {
  const Json v = record.is_object() ? record.value(key, Json()) : Json();
  return std::clamp<std::int64_t>(v.is_number_integer() ? v.get<std::int64_t>() : fallback, lo, hi);
}

// A whole chunk, its pad byte after an odd body.
std::string padded_chunk(std::string_view id, std::string_view body) {
  std::string out = chunk_of(id, body);
  if (body.size() % 2) out.push_back('\0');
  return out;
}

}  // namespace

bool add_wav_instrument_and_markers(const fs::path& target, const Json& record) {
  if (!record.is_object()) return false;
  std::string chunks;
  const Json inst = record.value("aiff_inst", Json());
  if (inst.is_object()) {
    // Note, cents, gain in dB, then the key and velocity ranges, as signed
    // bytes. The note is the one nearest the pitch the record says (its
    // root less its fine tune), the cents what playback adds to reach it:
    // a record of a shifted copy may hold a tune of a semitone's most.
    const Json tune = record.value("fine_tune", Json());
    const double pitch = static_cast<double>(record_int(record, "pitch_keycenter", 60, 0, 127)) -
                         (tune.is_number() && std::isfinite(tune.get<double>()) ? tune.get<double>() / 100.0 : 0.0);
    const double note = std::clamp(std::round(pitch), 0.0, 127.0);
    const std::int64_t fields[] = {static_cast<std::int64_t>(note),
                                   std::clamp<std::int64_t>(std::llround((note - pitch) * 100.0), -50, 50),
                                   record_int(inst, "gain", 0, -64, 63),
                                   record_int(inst, "low_note", 0, 0, 127),
                                   record_int(inst, "high_note", 127, 0, 127),
                                   record_int(inst, "low_velocity", 1, 1, 127),
                                   record_int(inst, "high_velocity", 127, 1, 127)};
    std::string body;
    for (const std::int64_t f : fields) body.push_back(static_cast<char>(static_cast<std::int8_t>(f)));
    chunks += padded_chunk("inst", body);
  }
  const Json markers = record.value("markers", Json());
  if (markers.is_array() && !markers.empty()) {
    std::string points, labels = "adtl";
    std::uint32_t count = 0;
    for (const Json& m : markers) {
      const Json id = m.value("id", Json()), position = m.value("position", Json());
      if (!id.is_number_integer() || !position.is_number_integer() || position.get<std::int64_t>() < 0) continue;
      const auto cue = static_cast<std::uint32_t>(id.get<std::int64_t>());
      const auto at = static_cast<std::uint32_t>(position.get<std::int64_t>());
      put_le32(points, cue);
      put_le32(points, at);
      points += "data";
      put_le32(points, 0);
      put_le32(points, 0);
      put_le32(points, at);
      ++count;
      const Json name = m.value("name", Json());
      if (name.is_string() && !name.get<std::string>().empty()) {
        std::string label;
        put_le32(label, cue);
        label += name.get<std::string>();
        label.push_back('\0');
        labels += padded_chunk("labl", label);
      }
    }
    if (count > 0) {
      std::string cue;
      put_le32(cue, count);
      chunks += chunk_of("cue ", cue + points);
      if (labels.size() > 4) chunks += chunk_of("LIST", labels);
    }
  }
  if (chunks.empty()) return false;
  const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, target);
  try {
    append_wav_chunk(fd, target, chunks);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) throw_os_error(errno, target);
  return true;
}

bool keep_smpl_details(const fs::path& source, const fs::path& target) {
  try {
    const auto from = smpl_body(source);
    const auto to = smpl_body(target);
    if (!from || !to) return false;
    const std::string_view a(from->second);
    std::string b = to->second;
    // The maker's ids and the SMPTE format and offset: no rewrite sets them.
    b.replace(0, 8, a.substr(0, 8));
    b.replace(20, 8, a.substr(20, 8));
    // The exact pitch, where the rewrite kept the note and its whole cents.
    if (le32(a, 12) == le32(b, 12) && fine_tune_from_fraction(le32(a, 16)) == fine_tune_from_fraction(le32(b, 16)))
      b.replace(16, 4, a.substr(16, 4));
    // A loop's fraction and play count where a loop of the source of the
    // same type spans as many frames (it moved as a whole), taken in order:
    // a head cut that took the first loop moves the others up a place.
    // Where every loop is still there but the spans differ (a rate change
    // scaled them), each loop is still the one of its place: it keeps its
    // play count, and its fraction, a part of a frame at the old rate, is
    // left.
    const auto loops_in = [](std::string_view body) {
      return std::min<std::uint32_t>(le32(body, 28), static_cast<std::uint32_t>((body.size() - 36) / 24));
    };
    const std::uint32_t from_loops = loops_in(a), to_loops = loops_in(b);
    const bool every_loop = le32(a, 28) == le32(b, 28);
    const auto span_of = [](std::string_view body, std::size_t at) {
      return static_cast<std::int64_t>(le32(body, at + 12)) - le32(body, at + 8);
    };
    std::uint32_t next = 0;  // the source loops before it are taken
    for (std::uint32_t i = 0; i < to_loops; ++i) {
      const std::size_t at = 36 + 24 * i;
      std::optional<std::uint32_t> same;
      for (std::uint32_t j = next; j < from_loops && !same; ++j) {
        const std::size_t from = 36 + 24 * j;
        if (le32(a, from + 4) == le32(b, at + 4) && span_of(a, from) == span_of(b, at)) same = j;
      }
      if (same) {
        b.replace(at + 16, 8, a.substr(36 + 24 * *same + 16, 8));
        next = *same + 1;
      } else if (every_loop && i < from_loops && le32(a, at + 4) == le32(b, at + 4)) {
        b.replace(at + 20, 4, a.substr(at + 20, 4));
      }
    }
    if (b == to->second) return false;
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error(errno, target);
    const auto wrote = ::pwrite(fd, b.data(), b.size(), static_cast<off_t>(to->first));
    const int saved = errno;
    if (wrote != static_cast<ssize_t>(b.size())) {
      ::close(fd);
      throw_os_error(wrote < 0 ? saved : EIO, target);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw_os_error(errno, target);
    return true;
  } catch (const std::exception& e) {
    print_line("Error keeping the smpl details of " + source.string() + " in " + target.string() + ": " + e.what());
    return false;
  }
}

}  // namespace qm::model
