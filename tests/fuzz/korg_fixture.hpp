#pragma once
// A fixed Korg folder for the import targets: KSFs beside the input and in
// the folder named after its stem (searched first), under the names the seed
// KMPs use, one of them a format the import refuses; and two KMPs a KSC seed
// lists. Made once per process; inputs are written into it as "input.*".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "formats/korg/korg_files.hpp"
#include "fuzz_frame.hpp"

namespace qm::fuzz::korg {

namespace kf = qm::formats::korg;

inline std::string kmp(std::string_view name, const std::vector<std::pair<std::int64_t, std::string>>& zones) {
  std::string records;
  std::int64_t top = 40;
  for (const auto& [key, file] : zones) records += kf::rlp1_record(key, top += 20, -5, file);
  return kf::chunk("MSP1", kf::msp1(name, static_cast<std::int64_t>(zones.size()))) + kf::chunk("RLP1", records);
}

inline void ksf(const std::filesystem::path& path, std::size_t frames, std::optional<std::int64_t> loop_start,
                std::optional<std::int64_t> loop_end) {
  std::vector<std::int16_t> pcm(frames);
  for (std::size_t i = 0; i < frames; ++i) pcm[i] = static_cast<std::int16_t>((i * 2477) % 30000 - 15000);
  kf::write_ksf(path.string(), pcm, 32000, path.stem().string(), loop_start, loop_end);
}

// The folder, made on first use and removed with the frame's base folder.
inline const std::filesystem::path& folder() {
  static const RunFolder fixed;
  static const bool made = [] {
    const auto& dir = fixed.path();
    std::filesystem::create_directories(dir / "input");
    ksf(dir / "MS000000.KSF", 64, 8, 60);
    ksf(dir / "MS000001.KSF", 48, std::nullopt, std::nullopt);
    ksf(dir / "input" / "MS000000.KSF", 32, 0, 32);
    ksf(dir / "input" / "MS000002.KSF", 16, std::nullopt, std::nullopt);
    // An 8-bit sample: SMP1 as written, SMD1 with 8 bits per sample.
    fixed.write("MS000003.KSF", kf::chunk("SMP1", kf::name16("eight") + std::string(16, '\0')) +
                                    kf::chunk("SMD1", std::string("\0\0\x7d\x00\x00\x00\x01\x08\0\0\0\x04", 12) +
                                                          std::string(4, '\x10')));
    fixed.write("input/A.KMP", kmp("A", {{60, "MS000000.KSF"}, {62, "MS000002.KSF"}}));
    fixed.write("B.KMP", kmp("B", {{48, "MS000001.KSF"}, {50, "MS000003.KSF"}, {52, "MISSING.KSF"}}));
    return true;
  }();
  (void)made;
  return fixed.path();
}

}  // namespace qm::fuzz::korg
