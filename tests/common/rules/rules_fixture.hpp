#pragma once
// Golden tables for the text and number rules: one JSON object per line,
// doubles given as their IEEE-754 bit patterns and texts as UTF-8 hex, so the
// tables carry exact values and arbitrary bytes.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::test {

// The table is read with the JSON library directly (not with the reader under
// test), so a fault in our reader cannot hide a fault elsewhere.
inline std::vector<nlohmann::ordered_json> load_table(const std::string& name) {
  const std::string path = std::string(QM_TEST_FIXTURES) + "/common/" + name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "missing table " << path;
  std::vector<nlohmann::ordered_json> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) rows.push_back(nlohmann::ordered_json::parse(line));
  }
  EXPECT_FALSE(rows.empty()) << "empty table " << path;
  return rows;
}

inline double from_bits(const std::string& hex) { return std::bit_cast<double>(std::stoull(hex, nullptr, 16)); }

inline std::uint64_t to_bits(double x) { return std::bit_cast<std::uint64_t>(x); }

inline std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace qm::test
