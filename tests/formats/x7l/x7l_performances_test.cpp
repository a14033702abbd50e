// Performance payloads: parts, elements, placeholders, numbering, offsets,
// and failures that cost one performance only.
#include <gtest/gtest.h>

#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "formats/x7l/x7l_file.hpp"
#include "x7l_builder.hpp"

namespace x7l = qm::formats::x7l;
using qm::Json;
using qm::formats::scratch::ScratchDir;
using namespace std::string_literals;

namespace {

// Gives the error as type and message in one string, the same form the library stores under
// parse_error, so that one comparison covers both.
std::string parse_error_of(const std::string& payload) {
  try {
    x7l::parse_performance(payload);
  } catch (const std::exception& e) {
    return qm::error_type_name(e) + ": " + e.what();
  }
  return "no error";
}

x7ltest::Performance with_parts(std::vector<x7ltest::Part> parts) {
  x7ltest::Performance p;
  p.parts = std::move(parts);
  return p;
}

x7ltest::Part awm_part(std::vector<x7ltest::Element> elements) {
  x7ltest::Part part;
  part.elements = std::move(elements);
  return part;
}

}  // namespace

TEST(X7lPerformance, EmptyPayloadDecodes) {
  // The smallest payload that parses: seven empty sized blocks of four bytes each and a four-byte
  // part count between the fifth and the sixth, which makes 32 bytes.
  std::string payload = x7ltest::sized("");
  for (int i = 0; i < 4; ++i) payload += x7ltest::sized("");
  payload += x7ltest::be32(0) + x7ltest::sized("") + x7ltest::sized("");
  ASSERT_EQ(payload.size(), 32u);
  // Bytes after the last block are ignored and do not count as an error.
  const auto perf = x7l::parse_performance(payload + "trailing");
  EXPECT_EQ(perf.dump(), R"({"common_name":"","part_count":0,"parts":[],"elements":[]})");
}

TEST(X7lPerformance, TextFields) {
  const auto name_of = [](const std::string& common) {
    std::string payload = x7ltest::sized(common);
    for (int i = 0; i < 4; ++i) payload += x7ltest::sized("");
    payload += x7ltest::be32(0) + x7ltest::sized("") + x7ltest::sized("");
    return x7l::parse_performance(payload)["common_name"].get<std::string>();
  };
  // The name ends at the first NUL byte.
  EXPECT_EQ(name_of("Grand Piano"s + std::string(20, '\0')), "Grand Piano");
  // The name field is 21 bytes long, so the final z is cut off. The leading space is kept.
  EXPECT_EQ(name_of(" Twenty-one char   xyz"), " Twenty-one char   xy");
  // Five characters and sixteen spaces fill the 21 bytes, so "tail" lies outside the field.
  // Trailing spaces are then trimmed.
  EXPECT_EQ(name_of("Pad  " + std::string(16, ' ') + "tail"), "Pad");
  EXPECT_EQ(name_of("Short"), "Short");
  // Each byte that is not valid UTF-8 becomes its own replacement character, so two bad bytes give
  // two of them and the text after them survives.
  EXPECT_EQ(name_of("\xFF\xFFok"), "\xEF\xBF\xBD\xEF\xBF\xBDok");
}

// Uses different values in each element so that a swapped field or a slipped offset shows. Tuning
// bytes are centred on 64: coarse 52 gives -12 semitones, and fine 63 is one step of 1.5625 cents
// below zero.
TEST(X7lPerformance, PartsElementsAndOffsets) {
  x7ltest::Element a;
  a.wave_bank = 0;
  a.waveform_number = 291;
  a.fine = 0;
  a.coarse = 52;
  a.xa_mode = 2;
  a.active = 0;
  x7ltest::Element b;
  b.wave_bank = 2;
  b.waveform_number = 5;
  b.fine = 63;
  b.xa_mode = 9;
  // An element may be longer than the default; the ones after it must still be found, because the
  // stored block length decides where the next one starts.
  b.length = 150;
  x7ltest::Element c;
  c.waveform_number = 0x0123;
  c.fine = 127;
  auto first = awm_part({a, b, c});
  first.name = "Upper";
  first.part_type_byte = 7;
  auto second = awm_part({c, c, c});
  second.block_length = 40;
  const std::string payload = x7ltest::dpfm_payload(with_parts({first, second}));
  const auto perf = x7l::parse_performance(payload);
  ASSERT_EQ(perf["part_count"], 2);
  const auto& p1 = perf["parts"][0];
  // The offset is copied from the result because its value depends on the builder's layout. The
  // check on the name right below proves that it points at the start of the part.
  EXPECT_EQ(p1.dump(), R"({"part_index":1,"name":"Upper","part_type":7,"part_switch":1,"keyboard_control_switch":1,)"
                       R"("velocity_low":1,"velocity_high":127,"note_low":0,"note_high":127,"raw_offset":)" +
                           std::to_string(p1["raw_offset"].get<int>()) + R"(,"part_type_data":0,"element_count":3})");
  EXPECT_EQ(payload.substr(p1["raw_offset"].get<std::size_t>(), 5), "Upper");
  const auto& els = perf["elements"];
  ASSERT_EQ(els.size(), 6u);
  std::vector<std::pair<int, int>> numbering;
  // Part and element numbers both start at one, and the element number starts over in each part.
  for (const auto& e : els) numbering.emplace_back(e["part_index"], e["element_index"]);
  EXPECT_EQ(numbering, (std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}}));
  EXPECT_EQ(els[0].dump(),
            R"({"part_index":1,"element_index":1,"active":false,"wave_bank":0,"pan":64,"xa_mode":2,)"
            R"("xa_mode_name":"Key Off","note_low":0,"note_high":127,"velocity_low":1,"velocity_high":127,)"
            R"("level":127,"coarse_tune_semitones":-12,"fine_tune_cents":-100.0,"waveform_number":291,)"
            R"("waveform_program_id":291,"is_preset_rom":true,"raw_offset":)" +
                std::to_string(els[0]["raw_offset"].get<int>()) + "}");
  // The program id is the bank times 65536 plus the number: 2 * 65536 + 5 is 131077. With bank 0
  // it equals the number itself, and the wave counts as preset ROM.
  EXPECT_EQ(els[1]["waveform_program_id"], 131077);
  EXPECT_EQ(els[1]["is_preset_rom"], false);
  EXPECT_EQ(els[1]["fine_tune_cents"], -1.5625);
  EXPECT_EQ(els[1]["xa_mode_name"], "Unknown(9)");
  EXPECT_EQ(els[2]["waveform_program_id"], 65827);
  EXPECT_EQ(els[2]["fine_tune_cents"], 98.4375);
  for (const auto& e : els) {
    // The wave bank is the second byte of an element, so reading it back through each raw offset
    // checks the offsets of both parts.
    EXPECT_EQ(payload[e["raw_offset"].get<std::size_t>() + 1], char(e["wave_bank"].get<int>()));
  }
}

TEST(X7lPerformance, WaveformNumberFromTheLastTwoBytes) {
  std::string block = x7ltest::element_block({});
  block.resize(150, '\0');
  // Low byte first: 2C 01 is 0x012C, or 300. The rest of the extension is zero, so a reader that
  // took the number from anywhere else in it would not get 300.
  block[148] = 0x2C;
  block[149] = 0x01;
  auto part = awm_part({});
  part.raw_elements = {block};
  EXPECT_EQ(x7l::parse_performance(x7ltest::dpfm_payload(with_parts({part})))["elements"][0]["waveform_number"], 300);
}

TEST(X7lPerformance, PlaceholdersAndTrailingBlock) {
  x7ltest::Part fmx;
  fmx.type = 2;
  // Neither of these lengths would pass as an AWM element. They are accepted because parts of
  // other types yield one placeholder per element without looking inside.
  fmx.raw_elements = {"x", std::string(145, 'y')};
  x7ltest::Part drum;
  drum.type = 1;
  drum.raw_elements = {std::string(145, 'z')};
  x7ltest::Part odd;
  odd.type = 9;
  odd.raw_elements = {"q"};
  const auto last = awm_part({x7ltest::Element{}});
  const auto perf = x7l::parse_performance(x7ltest::dpfm_payload(with_parts({fmx, drum, odd, last})));
  const auto& els = perf["elements"];
  // Two placeholders from the first part, one each from the next two and one decoded element make
  // five. The last part parses normally, so skipping the others did not lose the position.
  ASSERT_EQ(els.size(), 5u);
  EXPECT_EQ(els[0].dump(),
            R"({"part_index":1,"element_index":1,"active":null,"part_type":2,"unsupported_part_type":true})");
  EXPECT_EQ(els[2]["part_type"], 1);
  EXPECT_EQ(els[3]["part_type"], 9);
  EXPECT_EQ(els[4]["part_index"], 4);
  EXPECT_EQ(els[4]["active"], true);
}

TEST(X7lPerformance, Failures) {
  EXPECT_EQ(parse_error_of(x7ltest::dpfm_payload(with_parts({awm_part({x7ltest::Element{.length = 145}})}))),
            "ValueError: Unsupported short AWM element: 145 bytes");
  auto short_part = awm_part({});
  // One byte too few for a part; the 40-byte part in the offsets test above is accepted.
  short_part.block_length = 31;
  EXPECT_EQ(parse_error_of(x7ltest::dpfm_payload(with_parts({short_part}))), "ValueError: Short performance part");
  std::string overrun(1000, '\0');
  // A length of 996 plus its own four bytes ends the first block exactly at 1000. The next block
  // claims 100 bytes where only 40 follow, and the error names the offset of its length field.
  overrun.replace(0, 4, x7ltest::be32(996));
  overrun += x7ltest::be32(100) + std::string(40, '\0');
  EXPECT_EQ(parse_error_of(overrun), "ValueError: Sized block overruns payload: offset=1000, length=100");
  // The string suffix keeps the NUL bytes, so seven of them follow the first empty block. Four
  // make another empty block, and the remaining three are too few for a length field.
  EXPECT_EQ(parse_error_of(x7ltest::be32(0) + "\0\0\0\0\0\0\0"s), "ValueError: Unexpected end before sized block");
  std::string no_count = x7ltest::sized("");
  for (int i = 0; i < 4; ++i) no_count += x7ltest::sized("");
  // Two bytes stand where the four-byte part count belongs. Only the start of the text is
  // compared, which leaves the wording of the message free.
  EXPECT_EQ(parse_error_of(no_count + "\0\0"s).rfind("ShortReadError: ", 0), 0u);
}

TEST(X7lPerformance, LibraryPairsEntriesAndKeepsBrokenOnes) {
  ScratchDir dir("x7l-perf");
  auto lib = x7ltest::sample_library();
  auto broken = lib.performances[0];
  broken.name = "0002:Broken";
  broken.title = "Broken Title";
  broken.program_id = 0x20002;
  // The payload ends after its first block, so parsing fails while the entry's own name, title and
  // program id are still intact.
  broken.payload = x7ltest::sized("abc");
  // No waveform in the library has this number, so the element is kept with an empty waveform
  // name.
  auto orphan = awm_part({x7ltest::Element{.waveform_number = 99}});
  auto third = with_parts({orphan});
  third.name = "0003:Orphan";
  lib.performances = {lib.performances[0], broken, third};
  const auto path = (dir / "lib.X7L").string();
  x7ltest::write_library(path, lib);
  x7l::X7LFile f(path);
  ASSERT_EQ(f.performances.size(), 3u);
  const auto& good = f.performances[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : good.items()) keys.push_back(k);
  // The order matters as well: first the fields of the library entry, then the index, then what
  // the payload supplied.
  EXPECT_EQ(keys, (std::vector<std::string>{"data_item_size", "data_item_offset", "program_id", "program_id_hex",
                                            "name_raw", "name", "title", "dependency_ids", "index", "common_name",
                                            "part_count", "parts", "elements"}));
  // 65537 and 65538 are 0x10001 and 0x10002, bank 1 numbers 1 and 2.
  EXPECT_EQ(good["dependency_ids"].dump(), "[65537,65538]");
  EXPECT_EQ(good["elements"][0]["waveform_name"], "Grand Piano");
  EXPECT_EQ(good["elements"][1]["waveform_name"], "Stereo Pad");
  const auto& bad = f.performances[1];
  EXPECT_EQ(bad["name"], "Broken");
  EXPECT_EQ(bad["title"], "Broken Title");
  EXPECT_EQ(bad["program_id"], 0x20002);
  // A broken performance keeps its place in the list with no parts and no elements, so the indexes
  // of those after it do not shift and callers can loop over it without a special case.
  EXPECT_EQ(bad["part_count"], 0);
  EXPECT_TRUE(bad["elements"].empty());
  EXPECT_EQ(bad["parse_error"], "ValueError: Unexpected end before sized block");
  EXPECT_FALSE(good.contains("parse_error"));
  EXPECT_EQ(f.performances[2]["elements"][0]["waveform_name"], "");

  // Three entries and two items give two performances.
  auto c = x7ltest::container_of(lib);
  for (auto& b : c.blocks) {
    // Removes the last payload but leaves its entry, so the two lists differ in length and the
    // shorter one sets the count.
    if (b.tag == "DPFM") b.items.pop_back();
  }
  x7ltest::write_bytes(path, x7ltest::build_container(c).bytes);
  EXPECT_EQ(x7l::X7LFile(path).performances.size(), 2u);
}
