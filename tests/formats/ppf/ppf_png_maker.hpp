#pragma once
// Small PNG files made chunk by chunk: the shipped pack icon's picture and
// the test images with the ancillary chunks a normalised icon must drop.
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm::formats::ppf::png {

inline void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

inline std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out += type;
  out += data;
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  put_be32(out, static_cast<std::uint32_t>(crc));
  return out;
}

inline const std::string kSignature = "\x89PNG\r\n\x1a\n";

inline std::string ihdr(std::uint32_t w, std::uint32_t h, int depth, int colour) {
  std::string d;
  put_be32(d, w);
  put_be32(d, h);
  d += static_cast<char>(depth);
  d += static_cast<char>(colour);
  d += std::string(3, '\0');
  return chunk("IHDR", d);
}

inline std::string deflate(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    throw std::runtime_error("deflate failed");
  out.resize(size);
  return out;
}

// Scanlines with filter type 0 before each row.
inline std::string scanlines(const std::vector<std::string>& rows) {
  std::string raw;
  for (const auto& r : rows) raw += '\0' + r;
  return raw;
}

// The shipped pack icon: 128 x 128 RGBA, a rounded tile in two blues with
// a light ring, the project's own drawing.
inline std::string pack_icon_picture() {
  const int n = 128;
  std::vector<std::string> rows;
  for (int y = 0; y < n; ++y) {
    std::string row;
    for (int x = 0; x < n; ++x) {
      const double cx = x + 0.5 - n / 2.0, cy = y + 0.5 - n / 2.0;
      // The tile: a square with corners rounded at radius 24.
      const double qx = std::max(std::fabs(cx) - (n / 2.0 - 24), 0.0),
                   qy = std::max(std::fabs(cy) - (n / 2.0 - 24), 0.0);
      const bool inside = std::hypot(qx, qy) <= 24.0;
      const double r = std::hypot(cx, cy);
      const bool ring = r >= 30 && r <= 40;
      const bool tail = cx > 20 && cx < 46 && std::fabs(cy - cx) < 6;
      std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
      if (inside) {
        const double t = (x + y) / (2.0 * n);
        red = static_cast<std::uint8_t>(20 + 30 * t);
        green = static_cast<std::uint8_t>(70 + 60 * t);
        blue = static_cast<std::uint8_t>(160 + 80 * t);
        alpha = 255;
        if (ring || tail) red = green = blue = 240;
      }
      row += static_cast<char>(red);
      row += static_cast<char>(green);
      row += static_cast<char>(blue);
      row += static_cast<char>(alpha);
    }
    rows.push_back(row);
  }
  return kSignature + ihdr(n, n, 8, 6) + chunk("IDAT", deflate(scanlines(rows))) + chunk("IEND", "");
}

}  // namespace qm::formats::ppf::png
