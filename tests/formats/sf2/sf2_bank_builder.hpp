/*
 * Assembles a complete SoundFont 2 file in memory from plain lists of samples, instruments and
 * presets. A test fills the public fields of a BankBuilder, by hand or starting from
 * `one_zone_bank`, and `bytes` serialises them into nested RIFF chunks. While it walks the lists,
 * running counters supply the bag, generator and modulator indices that tie the tables together,
 * and terminal records close them. Sample positions, links and generator amounts are written
 * without validation, which is what makes damaged banks possible.
 */
#pragma once
// Small banks assembled byte by byte, for what the project's writer never
// produces: signed preset offsets, compressed or ROM samples, odd links,
// collapsed loops and damaged tables.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::formats::sf2::testing {

struct RawSample {
  std::string name;
  // Positions count sample points from the start of `smpl`, not bytes. `end` is exclusive: a
  // sample of 100 points at the start has 0 and 100.
  std::uint32_t start, end, start_loop, end_loop;
  std::uint32_t rate = 44100;
  std::uint8_t pitch = 60;
  std::int8_t correction = 0;
  std::uint16_t link = 0;
  std::uint16_t type = 1;
};
using RawGens = std::vector<std::pair<int, int>>;  // (operator, amount as int, stored as 16 bits)

struct RawInstrument {
  std::string name;
  std::vector<RawGens> bags;
  std::vector<int> bag_modulators = {};  // modulator records of each bag (none when shorter)
};
struct RawPreset {
  std::string name;
  int preset = 0, bank = 0;
  std::vector<RawGens> bags;
};

class BankBuilder {
 public:
  std::vector<std::int16_t> smpl;
  // Raw chunk content, written as given, so its length may disagree with `smpl`. Left unset, the
  // chunk is missing altogether, which differs from an empty string.
  std::optional<std::string> sm24;
  std::vector<RawSample> samples;
  std::vector<RawInstrument> instruments;
  std::vector<RawPreset> presets;
  // When false, the four preset tables are left out together, while the instrument and sample
  // tables stay.
  bool with_presets = true;

  std::string bytes() const {
    std::string sdta_body;
    std::string points;
    for (auto v : smpl) put16(points, static_cast<std::uint16_t>(v));
    sdta_body += chunk("smpl", points);
    if (sm24) sdta_body += chunk("sm24", *sm24);
    std::string shdr, inst, ibag, igen, phdr, pbag, pgen;
    for (const auto& s : samples) {
      shdr += name20(s.name);
      put32(shdr, s.start), put32(shdr, s.end), put32(shdr, s.start_loop), put32(shdr, s.end_loop), put32(shdr, s.rate);
      shdr.push_back(static_cast<char>(s.pitch)), shdr.push_back(static_cast<char>(s.correction));
      put16(shdr, s.link), put16(shdr, s.type);
    }
    // The terminal record must be as long as a real one: 20 bytes of name plus 26 make the 46
    // bytes of a sample header.
    shdr += name20("EOS") + std::string(26, '\0');
    int bag = 0, gen = 0, mod = 0;
    std::string imod;
    for (const auto& i : instruments) {
      inst += name20(i.name);
      // Records store only their first bag; a reader finds the end from the next record's index.
      // That is why the terminal records below carry the final totals.
      put16(inst, bag);
      for (std::size_t k = 0; k < i.bags.size(); ++k) {
        // Stored before the bag's generators are counted. Two bags with 3 and 2 generators get the
        // indices 0 and 3, and the terminal bag gets 5.
        put16(ibag, gen), put16(ibag, mod);
        for (auto [op, amount] : i.bags[k]) put16(igen, op), put16(igen, static_cast<std::uint16_t>(amount)), ++gen;
        // Note-on velocity to filter cutoff, -2400 cents: a common modulator.
        for (int m = 0; m < (k < i.bag_modulators.size() ? i.bag_modulators[k] : 0); ++m, ++mod)
          put16(imod, 0x0502), put16(imod, 8), put16(imod, static_cast<std::uint16_t>(-2400)), put16(imod, 0),
              put16(imod, 0);
        ++bag;
      }
    }
    imod += std::string(10, '\0');
    inst += name20("EOI"), put16(inst, bag);
    put16(ibag, gen), put16(ibag, mod);
    put32(igen, 0);
    // Preset bags index `pbag` and `pgen`, which are separate tables, so counting starts again at
    // 0.
    bag = gen = 0;
    for (const auto& p : presets) {
      phdr += name20(p.name);
      put16(phdr, p.preset), put16(phdr, p.bank), put16(phdr, bag), phdr += std::string(12, '\0');
      for (const auto& b : p.bags) {
        // The modulator index stays 0 because `pmod` holds nothing but its terminal record.
        put16(pbag, gen), put16(pbag, 0);
        for (auto [op, amount] : b) put16(pgen, op), put16(pgen, static_cast<std::uint16_t>(amount)), ++gen;
        ++bag;
      }
    }
    phdr += name20("EOP"), put16(phdr, 0), put16(phdr, 0), put16(phdr, bag), phdr += std::string(12, '\0');
    put16(pbag, gen), put16(pbag, 0);
    put32(pgen, 0);
    std::string pdta_body;
    if (with_presets)
      pdta_body += chunk("phdr", phdr) + chunk("pbag", pbag) + chunk("pmod", std::string(10, '\0')) +
                   chunk("pgen", pgen);
    pdta_body += chunk("inst", inst) + chunk("ibag", ibag) + chunk("imod", imod) + chunk("igen", igen) +
                 chunk("shdr", shdr);
    // The explicit length keeps the NUL bytes of the version, two little-endian words: major 2,
    // minor 1.
    const std::string body = "sfbk" + list("INFO", chunk("ifil", std::string("\2\0\1\0", 4))) +
                             list("sdta", sdta_body) + list("pdta", pdta_body);
    return chunk("RIFF", body);
  }

  // The size field leaves out the 8-byte header and the pad byte. A 3-byte body is stored with
  // size 3 but takes 12 bytes in all, keeping the next chunk on an even offset.
  static std::string chunk(const std::string& id, const std::string& body) {
    std::string out = id;
    put32(out, static_cast<std::uint32_t>(body.size()));
    out += body;
    if (body.size() % 2) out.push_back('\0');
    return out;
  }
  static std::string list(const std::string& type, const std::string& body) { return chunk("LIST", type + body); }
  // Writes the low byte first whatever the host's byte order and drops the bits above 16, so -1
  // passed as an int comes out as FF FF.
  static void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF)), out.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  static void put32(std::string& out, std::uint32_t v) { put16(out, v & 0xFFFF), put16(out, v >> 16); }
  static std::string name20(const std::string& n) {
    // A name of 20 or more characters fills the field and leaves no terminating NUL.
    std::string out = n.substr(0, 20);
    out.resize(20, '\0');
    return out;
  }
};

// One mono sample of `frames` points in a one-preset, one-instrument bank.
inline BankBuilder one_zone_bank(int frames, RawGens inst_gens, RawGens preset_gens = {}, RawSample sample = {}) {
  BankBuilder b;
  // A ramp makes neighbouring points differ, so a shifted read is noticeable. From i = 4724 on,
  // the value passes 32767 and wraps to negative.
  for (int i = 0; i < frames; ++i) b.smpl.push_back(static_cast<std::int16_t>(i * 7 - 300));
  // The format asks for at least 46 zero points after a sample. They lie beyond its `end`, which
  // stays at `frames`.
  b.smpl.resize(b.smpl.size() + 46, 0);
  // An empty name stands for "no sample given", so a caller's own sample needs a name or it is
  // replaced whole. With 100 frames the default loop runs from 10 to 90; it needs more than 20
  // frames to have any length.
  if (sample.name.empty())
    sample = {"tone", 0, static_cast<std::uint32_t>(frames), 10, static_cast<std::uint32_t>(frames - 10)};
  b.samples.push_back(sample);
  // Generator 53 selects the sample and must come last in its zone, so it is appended after the
  // caller's generators. The same holds for 41, which selects the instrument in the preset zone.
  inst_gens.emplace_back(53, 0);
  b.instruments.push_back({"Inst", {inst_gens}});
  preset_gens.emplace_back(41, 0);
  b.presets.push_back({"Preset", 0, 0, {preset_gens}});
  return b;
}

}  // namespace qm::formats::sf2::testing
