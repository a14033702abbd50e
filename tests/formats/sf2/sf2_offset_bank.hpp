#pragma once
// A bank whose zones start at offsets into the samples they share, made of
// another bank's samples (a GM bank's), as large GM banks are built: each
// sample is played whole by one zone and from a quarter, a half and three
// quarters in (past 32,767 points with a coarse part) by three more, the
// second of them with its loop moved by loop offsets.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sf2_bank_builder.hpp"

namespace qm::formats::sf2::testing {

struct OffsetZone {
  int key_lo = 0, key_hi = 0;  // the zone's keys; its root is the middle one
  int start_offset = 0;        // points into its sample
  bool loops = false;
};

struct OffsetBank {
  std::string bytes;
  std::vector<OffsetZone> zones;
};

inline std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(k)]);
  return v;
}

// `source`: the bytes of a bank; the `sample_count` longest of its mono
// samples are taken, ten to an instrument, an instrument to a preset.
inline OffsetBank offset_zone_bank(const std::string& source, std::size_t sample_count) {
  std::size_t smpl_at = 0, shdr_at = 0, shdr_len = 0;
  for (std::size_t at = 12; at + 12 <= source.size();) {
    const std::uint32_t size = le32(source, at + 4);
    if (source.compare(at, 4, "LIST") == 0) {
      for (std::size_t sub = at + 12; sub + 8 <= std::min<std::size_t>(source.size(), at + 8 + size);) {
        const std::uint32_t len = le32(source, sub + 4);
        if (source.compare(sub, 4, "smpl") == 0) smpl_at = sub + 8;
        if (source.compare(sub, 4, "shdr") == 0) shdr_at = sub + 8, shdr_len = len;
        sub += 8 + len + (len & 1);
      }
    }
    at += 8 + size + (size & 1);
  }
  struct Source {
    RawSample header;
    std::uint32_t points;
  };
  std::vector<Source> picked;
  for (std::size_t r = shdr_at; shdr_at != 0 && r + 2 * 46 <= shdr_at + shdr_len; r += 46) {
    RawSample s;
    s.name = source.substr(r, 20).c_str();
    s.start = le32(source, r + 20), s.end = le32(source, r + 24);
    s.start_loop = le32(source, r + 28), s.end_loop = le32(source, r + 32), s.rate = le32(source, r + 36);
    s.pitch = static_cast<std::uint8_t>(source[r + 40]);
    s.correction = static_cast<std::int8_t>(source[r + 41]);
    s.type = static_cast<std::uint16_t>(static_cast<unsigned char>(source[r + 44]) |
                                        static_cast<unsigned char>(source[r + 45]) << 8);
    if (s.type == 1 && s.end > s.start + 2000) picked.push_back({s, s.end - s.start});
  }
  std::stable_sort(picked.begin(), picked.end(), [](const Source& a, const Source& b) { return a.points > b.points; });
  picked.resize(std::min(picked.size(), sample_count));

  OffsetBank out;
  BankBuilder b;
  for (std::size_t i = 0; i < picked.size(); ++i) {
    const Source& p = picked[i];
    const auto first = static_cast<std::uint32_t>(b.smpl.size());
    const std::size_t from = smpl_at + 2 * static_cast<std::size_t>(p.header.start);
    for (std::uint32_t k = 0; k < p.points; ++k) {
      std::int16_t v;
      std::memcpy(&v, source.data() + from + 2 * k, 2);
      b.smpl.push_back(v);
    }
    b.smpl.resize(b.smpl.size() + 46, 0);
    RawSample s = p.header;
    const bool has_loop = s.end_loop > s.start_loop + 64 && s.start_loop >= s.start && s.end_loop <= s.end;
    s.start_loop = has_loop ? first + (s.start_loop - s.start) : first;
    s.end_loop = has_loop ? first + (s.end_loop - s.start) : first;
    s.start = first, s.end = first + p.points;
    s.name = "S" + std::to_string(i) + " " + s.name.substr(0, 14);
    b.samples.push_back(s);

    if (i % 10 == 0) {
      b.instruments.push_back({"Offsets " + std::to_string(i / 10), {}});
      b.presets.push_back(
          {"Offsets " + std::to_string(i / 10), static_cast<int>(i / 10), 0, {{{41, static_cast<int>(i / 10)}}}});
    }
    const int n = static_cast<int>(p.points);
    const int offsets[4] = {0, n / 4, n / 2, n > 33768 ? 32768 + (n - 32768) / 2 : 3 * n / 4};
    for (int z = 0; z < 4; ++z) {
      OffsetZone zone;
      zone.key_lo = static_cast<int>(i % 10) * 12 + z * 3;
      zone.key_hi = zone.key_lo + 2;
      zone.start_offset = offsets[z];
      zone.loops = has_loop && z < 2;
      RawGens gens = {{43, zone.key_lo | zone.key_hi << 8}, {58, zone.key_lo + 1}};
      if (zone.start_offset % 32768 != 0) gens.emplace_back(0, zone.start_offset % 32768);
      if (zone.start_offset >= 32768) gens.emplace_back(4, zone.start_offset / 32768);
      // The loop moved in by 16 points at either end, by loop offsets.
      if (z == 1 && zone.loops) gens.emplace_back(2, 16), gens.emplace_back(3, -16);
      gens.emplace_back(54, zone.loops ? 1 : 0);
      gens.emplace_back(53, static_cast<int>(i));
      b.instruments.back().bags.push_back(gens);
      out.zones.push_back(zone);
    }
  }
  out.bytes = b.bytes();
  return out;
}

}  // namespace qm::formats::sf2::testing

namespace qm::formats::sf2::testing {

// The sample headers and the first point of "smpl" of a bank's bytes.
struct BankSamples {
  std::size_t smpl_at = 0, smpl_len = 0;
  std::vector<RawSample> headers;  // "EOS" left out
};

inline BankSamples bank_samples(const std::string& bytes) {
  BankSamples out;
  std::size_t shdr_at = 0, shdr_len = 0;
  for (std::size_t at = 12; at + 12 <= bytes.size();) {
    const std::uint32_t size = le32(bytes, at + 4);
    if (bytes.compare(at, 4, "LIST") == 0) {
      for (std::size_t sub = at + 12; sub + 8 <= std::min<std::size_t>(bytes.size(), at + 8 + size);) {
        const std::uint32_t len = le32(bytes, sub + 4);
        if (bytes.compare(sub, 4, "smpl") == 0) out.smpl_at = sub + 8, out.smpl_len = len;
        if (bytes.compare(sub, 4, "shdr") == 0) shdr_at = sub + 8, shdr_len = len;
        sub += 8 + len + (len & 1);
      }
    }
    at += 8 + size + (size & 1);
  }
  for (std::size_t r = shdr_at; shdr_at != 0 && r + 2 * 46 <= shdr_at + shdr_len; r += 46) {
    RawSample s;
    s.name = bytes.substr(r, 20).c_str();
    s.start = le32(bytes, r + 20), s.end = le32(bytes, r + 24);
    s.start_loop = le32(bytes, r + 28), s.end_loop = le32(bytes, r + 32), s.rate = le32(bytes, r + 36);
    s.pitch = static_cast<std::uint8_t>(bytes[r + 40]);
    s.correction = static_cast<std::int8_t>(bytes[r + 41]);
    s.link = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[r + 42]) |
                                        static_cast<unsigned char>(bytes[r + 43]) << 8);
    s.type = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[r + 44]) |
                                        static_cast<unsigned char>(bytes[r + 45]) << 8);
    out.headers.push_back(s);
  }
  return out;
}

// A bank whose zones play uneven spans of the samples they share, as GM
// banks made by other editors have them: of another bank's mono samples and
// stereo pairs, each played by two to four zones at uneven start offsets
// (some past 32,767 points), some also ending early by end offsets, some
// samples by one zone at an offset only and none from their first point,
// and some looping up to two points before their end. A stereo pair's zones
// come in pairs, left and right at the same offsets.
inline std::string uneven_offset_bank(const std::string& source, std::size_t mono_count, std::size_t stereo_count) {
  const BankSamples in = bank_samples(source);
  struct Picked {
    std::vector<std::size_t> channels;  // header indexes: one, or left then right
    std::uint32_t points = 0;
  };
  std::vector<Picked> mono, stereo;
  // A pair's right half by its name ("(L)" made "(R)"), else by its link:
  // some banks leave the links at 0.
  std::map<std::string, std::size_t> by_name;
  for (std::size_t i = 0; i < in.headers.size(); ++i) by_name.emplace(in.headers[i].name, i);
  for (std::size_t i = 0; i < in.headers.size(); ++i) {
    const RawSample& s = in.headers[i];
    if (s.end <= s.start + 4000) continue;
    if (s.type == 1) mono.push_back({{i}, s.end - s.start});
    if (s.type != 4) continue;
    std::size_t right = s.link;
    if (const std::size_t at = s.name.rfind("(L)"); at != std::string::npos) {
      const auto named = by_name.find(s.name.substr(0, at) + "(R)" + s.name.substr(at + 3));
      if (named != by_name.end()) right = named->second;
    }
    if (right < in.headers.size() && right != i && in.headers[right].type == 2) {
      const RawSample& r = in.headers[right];
      stereo.push_back({{i, right}, std::min(s.end - s.start, r.end - r.start)});
    }
  }
  const auto longest = [](const Picked& a, const Picked& b) { return a.points > b.points; };
  std::stable_sort(mono.begin(), mono.end(), longest);
  std::stable_sort(stereo.begin(), stereo.end(), longest);
  // Every other long one, so the bank has samples of many lengths.
  std::vector<Picked> picked;
  for (std::size_t i = 0; i < mono.size() && i / 2 < mono_count; i += 2) picked.push_back(mono[i]);
  for (std::size_t i = 0; i < stereo.size() && i / 2 < stereo_count; i += 2) picked.push_back(stereo[i]);

  BankBuilder b;
  for (std::size_t p = 0; p < picked.size(); ++p) {
    const Picked& pick = picked[p];
    std::vector<int> ids;
    for (std::size_t c = 0; c < pick.channels.size(); ++c) {
      RawSample s = in.headers[pick.channels[c]];
      const auto first = static_cast<std::uint32_t>(b.smpl.size());
      const std::size_t from = in.smpl_at + 2 * static_cast<std::size_t>(s.start);
      for (std::uint32_t k = 0; k < pick.points; ++k) {
        std::int16_t v;
        std::memcpy(&v, source.data() + from + 2 * k, 2);
        b.smpl.push_back(v);
      }
      b.smpl.resize(b.smpl.size() + 46, 0);
      const std::uint32_t n = pick.points;
      // Loops of their own, some ending two points before the end.
      const bool near_end = p % 3 == 1;
      s.start_loop = first + (near_end ? n - 1800 : n / 3 + 11);
      s.end_loop = first + (near_end ? n - 2 : n / 3 + 1511);
      s.start = first, s.end = first + n;
      s.name = "U" + std::to_string(p) + (c == 0 ? "" : "R") + " " + s.name.substr(0, 12);
      if (pick.channels.size() == 2) {
        s.type = c == 0 ? 4 : 2;
        s.link = static_cast<std::uint16_t>(b.samples.size() + (c == 0 ? 1 : -1));
      } else {
        s.type = 1, s.link = 0;
      }
      ids.push_back(static_cast<int>(b.samples.size()));
      b.samples.push_back(s);
    }
    b.instruments.push_back({"Uneven " + std::to_string(p), {}});
    b.presets.push_back({"Uneven " + std::to_string(p), static_cast<int>(p), 0, {{{41, static_cast<int>(p)}}}});
    const int n = static_cast<int>(pick.points);
    // (start offset, end offset) of each zone, in points.
    std::vector<std::pair<int, int>> spans;
    switch (p % 4) {
      case 0: spans = {{0, 0}, {n * 137 / 1000 + 5, 0}, {n * 29 / 100 + 3 * static_cast<int>(p), -(n / 20)}}; break;
      case 1: spans = {{n * 37 / 100 + 1, 0}}; break;
      case 2: spans = {{n * 11 / 100, -(n / 9)}, {n * 618 / 1000 + 7, 0}, {std::min(n - 3000, 40000 + 13), 0}}; break;
      default: spans = {{n / 7, 0}, {n * 2 / 5 - 3, -(n / 13)}, {n / 2 + 1, 0}, {n * 81 / 100, 0}}; break;
    }
    for (std::size_t z = 0; z < spans.size(); ++z) {
      const int lo = static_cast<int>(z) * 12 + 24, hi = lo + 11;
      for (std::size_t c = 0; c < ids.size(); ++c) {
        RawGens gens = {{43, lo | hi << 8}, {58, lo + 6}};
        const auto [start, end] = spans[z];
        if (start % 32768 != 0) gens.emplace_back(0, start % 32768);
        if (start >= 32768) gens.emplace_back(4, start / 32768);
        if (end != 0) gens.emplace_back(1, -((-end) % 32768)), gens.emplace_back(12, -((-end) / 32768));
        if (ids.size() == 2) gens.emplace_back(17, c == 0 ? -500 : 500);
        // The zones that end early play once; the others loop.
        gens.emplace_back(54, end == 0 ? 1 : 0);
        gens.emplace_back(53, ids[c]);
        b.instruments.back().bags.push_back(gens);
      }
    }
  }
  return b.bytes();
}

}  // namespace qm::formats::sf2::testing
