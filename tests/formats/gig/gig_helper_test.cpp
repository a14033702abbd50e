// The GIG reader's byte level: walking, names, headers, dimension links,
// velocity bounds, the pool table, the wave pool and wave decoding, on
// well-formed and damaged bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "formats/gig/gig_chunks.hpp"
#include "formats/gig/gig_helper.hpp"
#include "gig_fixture.hpp"

namespace fs = std::filesystem;
using namespace qm::formats::gig;
using namespace qm::formats::gig::testing;

namespace {

// Writes 16-bit words low byte first, as RIFF stores them, so 0xFFF6 becomes the bytes F6 FF.
std::string u16s(std::initializer_list<std::uint16_t> values) {
  std::string out;
  for (auto v : values) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}
std::string u32s(std::initializer_list<std::uint32_t> values) {
  std::string out;
  for (auto v : values)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
// A chunk header with any declared size, whatever follows.
std::string header(std::string_view id, std::uint32_t size) { return std::string(id) + u32s({size}); }

// Lists the top-level entries the walk yields, with "L:" before a LIST's type, so that a list and
// a plain chunk of the same name stay distinguishable.
std::vector<std::string> ids(const std::string& data, std::size_t start, std::size_t end) {
  std::vector<std::string> out;
  auto walk = iter_chunks(data, start, end);
  while (auto e = walk.next()) out.push_back(std::string(e->is_list ? "L:" : "") + std::string(e->id));
  return out;
}

// Wraps the raw bytes in an INFO list of their own; a result of "FALLBACK" means that nothing
// usable was left of the name.
std::string name_of(const std::string& raw) {
  const std::string data = list("INFO", chunk("INAM", raw));
  return read_name(data, 0, data.size(), "FALLBACK");
}

}  // namespace

TEST(GigWalk, FramingAndDamage) {
  // Seven bytes cannot hold the eight-byte chunk header, so the walk yields nothing. The third
  // check passes a start beyond the end, which must give an empty result.
  const std::string tiny = "abcd123";
  EXPECT_EQ(ids(tiny, 0, tiny.size()), std::vector<std::string>{});
  EXPECT_FALSE(find_chunk(tiny, 0, tiny.size(), "abcd"));
  EXPECT_TRUE(find_all_lists(tiny, 5, 2, "wave").empty());

  // Odd size pads, size 0 follows at once.
  const std::string pads = chunk("odd ", "12345") + chunk("zero", "") + chunk("next", "ab");
  EXPECT_EQ(ids(pads, 0, pads.size()), (std::vector<std::string>{"odd ", "zero", "next"}));
  const auto next = find_chunk(pads, 0, pads.size(), "next");
  ASSERT_TRUE(next);
  // "odd " takes 8 + 5 + 1 pad = 14 bytes. The header of "zero" fills 14 to 21, so its empty
  // payload sits at 22, where the header of "next" begins; that one's payload starts at 30.
  EXPECT_EQ(next->first, 14u + 8u + 8u);
  EXPECT_EQ(*find_chunk(pads, 0, pads.size(), "zero"), (ByteRange{22, 22}));

  // A size running past the range clamps and ends the walk, even over chunks inside it.
  const std::string over = header("big ", 1000) + chunk("hide", std::string(92, 'x'));
  EXPECT_EQ(ids(over, 0, over.size()), std::vector<std::string>{"big "});
  EXPECT_EQ(*find_chunk(over, 0, over.size(), "big "), (ByteRange{8, over.size()}));

  // LIST without room for its type is a plain chunk; a list shorter than its type is empty.
  const std::string short_list = header("LIST", 2) + "wa";
  EXPECT_EQ(ids(short_list, 0, short_list.size()), std::vector<std::string>{"LIST"});
  EXPECT_FALSE(find_list(short_list, 0, short_list.size(), "wa"));
  // The declared size, not the type field, moves the walk on: 8 + 2 = 10, where the bytes read
  // "veaf". The size taken from there is far larger than the rest, so it clamps and the walk
  // stops.
  const std::string tiny_wave = header("LIST", 2) + "wave" + chunk("afte", "");
  // The walk goes on at header start + 10, inside the bytes read as the type.
  EXPECT_EQ(ids(tiny_wave, 0, tiny_wave.size()), (std::vector<std::string>{"L:wave", "veaf"}));
  const auto w = find_list(tiny_wave, 0, tiny_wave.size(), "wave");
  ASSERT_TRUE(w);
  // The contents would start at 12 but the declared size ends at 10; the range must come out
  // empty, not reversed.
  EXPECT_EQ(w->first, w->second);

  // Chunks and lists are told apart; nothing nested is found.
  const std::string mixed = chunk("INFO", "x") + list("INFO", chunk("deep", "")) + list("ins ", "") +
                            list("ins ", "ab");
  // The plain chunk takes 8 + 1 + 1 pad = 10 bytes. The list starts at 10, and its contents begin
  // after a further 8 header and 4 type bytes, at 22.
  EXPECT_EQ(find_chunk(mixed, 0, mixed.size(), "INFO")->first, 8u);
  EXPECT_EQ(find_list(mixed, 0, mixed.size(), "INFO")->first, 22u);
  EXPECT_FALSE(find_chunk(mixed, 0, mixed.size(), "deep"));
  const auto ins = find_all_lists(mixed, 0, mixed.size(), "ins ");
  ASSERT_EQ(ins.size(), 2u);
  EXPECT_EQ(ins[1].second - ins[1].first, 2u);
  // Identifiers match on all four characters, trailing blank included.
  EXPECT_FALSE(find_list(mixed, 0, mixed.size(), "ins"));
}

TEST(GigWalk, VersionProbe) {
  // Version 2 is the default, both when there is no vers chunk and when its payload is too short.
  EXPECT_EQ(parse_version_major("", 0, 0), 2);
  const std::string three_bytes = chunk("vers", "abc");
  EXPECT_EQ(parse_version_major(three_bytes, 0, three_bytes.size()), 2);
  // The major version is the little-endian word at bytes 2 and 3. The explicit length keeps the
  // embedded zero bytes, which would otherwise end the string at once.
  const std::string v3 = chunk("vers", std::string("\0\0\3\0\0\0\0\0", 8));
  EXPECT_EQ(parse_version_major(v3, 0, v3.size()), 3);
}

TEST(GigNames, DecodingTable) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // Names stop at the first zero byte and lose outer blanks, 0xA0 included. Valid UTF-8 is kept,
  // other bytes are read as Latin-1. A dangling lead byte is the delicate case: it is dropped when
  // a complete multi-byte character comes before it or when the raw name is 255 bytes long, as if
  // cut off there. In "Caf\xC3", or with 254 bytes in all, it is a Latin-1 letter instead.
  const Case cases[] = {
      {"Piano", "Piano"},
      {std::string("Word\0junk", 9), "Word"},
      {"   ", "FALLBACK"},
      {"\xA0Word\xA0", "Word"},
      {"Ma\xE9lle", "Ma\xC3\xA9lle"},
      {"Caf\xC3", "Caf\xC3\x83"},
      {"\xC3\xA9t\xC3", "\xC3\xA9t"},
      {std::string(254, 'A') + "\xC3", std::string(254, 'A')},
      {std::string(253, 'A') + "\xC3", std::string(253, 'A') + "\xC3\x83"},
      {"\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},  // a surrogate is not UTF-8
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},              // nor an overlong form
  };
  for (const Case& c : cases) EXPECT_EQ(name_of(c.raw), c.want) << c.raw;

  // An INAM chunk counts only inside an INFO list.
  const std::string no_info = chunk("INAM", "x");
  EXPECT_EQ(read_name(no_info, 0, no_info.size(), "Instrument 1"), "Instrument 1");
  // Only the first INFO list is consulted: without an INAM there, the fallback is used although a
  // later list has a name.
  const std::string second_only = list("INFO", chunk("ICMT", "c")) + list("INFO", chunk("INAM", "late"));
  EXPECT_EQ(read_name(second_only, 0, second_only.size(), "F"), "F");
}

TEST(GigHeaders, RegionHeaderSampleInfoVolumeAndPan) {
  // Returns the five header fields in a fixed order, so each case is a single comparison.
  auto rgnh = [](const std::string& body) {
    const std::string d = chunk("rgnh", body);
    const RegionHeader h = parse_rgnh(d, 0, d.size());
    return std::vector<int>{h.lokey, h.hikey, h.lovel, h.hivel, h.key_group};
  };
  EXPECT_EQ(rgnh(std::string()), (std::vector<int>{0, 127, 0, 127, 0}));
  // Seven bytes fall short of the four range words, and the defaults replace all of them; the
  // words that did fit are not used.
  EXPECT_EQ(rgnh(u16s({1, 2, 3}) + "x"), (std::vector<int>{0, 127, 0, 127, 0}));
  // The fifth word is not the key group. With ten bytes the group stays 0 and the 9 is ignored;
  // only the sixth word, 700 in the next case, supplies it.
  EXPECT_EQ(rgnh(u16s({1, 2, 3, 4, 9})), (std::vector<int>{1, 2, 3, 4, 0}));
  EXPECT_EQ(rgnh(u16s({1, 2, 3, 4, 9, 700})), (std::vector<int>{1, 2, 3, 4, 700}));

  struct WsmpCase {
    std::string body;
    int unity;
    std::optional<std::int64_t> start, end;
  };
  // A complete 20-byte header: its own size, unity note 64, fine tune 0xFFF6 = -10, eight zero
  // bytes and a loop count of 1.
  const std::string head20 = u32s({20}) + u16s({64, 0xFFF6}) + u32s({0, 0, 1});
  // In order: one byte short gives the defaults; a start of 1000 with length 500 ends at 1500; a
  // header size of 24 moves the loop record four bytes on; a cut record gives no loop; of two
  // loops the first is used; a count of 0 hides a record that is present; and the end is summed in
  // 64 bits, so two values of 0xFFFFFFFF give 0x1FFFFFFFE without wrapping.
  const WsmpCase wsmps[] = {
      {head20.substr(0, 19), 60, std::nullopt, std::nullopt},
      {head20 + u32s({16, 0, 1000, 500}), 64, 1000, 1500},
      {u32s({24}) + head20.substr(4) + u32s({0}) + u32s({16, 0, 7, 3}), 64, 7, 10},
      {u32s({24}) + head20.substr(4) + u32s({0}) + u32s({16, 0, 7}), 64, std::nullopt, std::nullopt},
      {head20.substr(0, 16) + u32s({2}) + u32s({16, 0, 5, 5}) + u32s({16, 0, 90, 9}), 64, 5, 10},
      {head20.substr(0, 16) + u32s({0}) + u32s({16, 0, 5, 5}), 64, std::nullopt, std::nullopt},
      {head20 + u32s({16, 0, 0xFFFFFFFF, 0xFFFFFFFF}), 64, 0xFFFFFFFFLL, 0x1FFFFFFFELL},
  };
  for (const WsmpCase& c : wsmps) {
    const std::string d = chunk("wsmp", c.body);
    const SampleInfo s = parse_wsmp(d, 0, d.size());
    EXPECT_EQ(s.unity_note, c.unity);
    // A unity note of 64 marks the cases whose header was long enough to be read; the 19-byte case
    // has no stored fine tune to compare.
    if (c.unity == 64) {
      EXPECT_EQ(s.fine_tune, -10);
    }
    EXPECT_EQ(s.loop_start, c.start);
    EXPECT_EQ(s.loop_end, c.end);
    EXPECT_EQ(s.looped, c.start.has_value());
  }

  struct GainCase {
    std::int32_t gain;
    double volume;
  };
  // Volume is -gain / 655360, rounded to two decimals: 3277 gives -0.005 and a little more, which
  // rounds to -0.01, while 1 rounds to zero.
  for (const GainCase& c : {GainCase{-655360, 1.0}, {655360, -1.0}, {327680, -0.5}, {3277, -0.01}, {1, 0.0}}) {
    // The body is 19 bytes long, one too few for parse_wsmp, yet the gain at bytes 8 to 11 must
    // still be read. The two readers have different minimum lengths.
    const std::string d =
        chunk("wsmp", u32s({20, 60, static_cast<std::uint32_t>(c.gain)}).substr(0, 12) + std::string(7, '\0'));
    const double v = parse_volume_pan(d, 0, d.size()).first;
    EXPECT_EQ(v, c.volume) << c.gain;
    // Rounding a tiny negative number gives -0.0, which compares equal to 0.0, so the sign bit has
    // to be tested separately.
    if (c.volume == 0.0) {
      EXPECT_FALSE(std::signbit(v)) << c.gain;
    }
  }
  struct PanCase {
    int raw;
    double pan;
  };
  // Values to 63 map to raw * 100 / 63, so 32 gives 50.8. From 64 on the result is (63 - raw) *
  // 100 / 63: 96 gives -52.4, and 127 would give -101.6 but is limited to -100. Results are
  // rounded to one decimal.
  for (const PanCase& c : {PanCase{0, 0.0},
                           {1, 1.6},
                           {32, 50.8},
                           {63, 100.0},
                           {64, -1.6},
                           {65, -3.2},
                           {96, -52.4},
                           {127, -100.0},
                           {200, -100.0}}) {
    std::string ewa(140, '\0');
    ewa[109] = static_cast<char>(c.raw);
    const std::string d = chunk("3ewa", ewa);
    EXPECT_EQ(parse_volume_pan(d, 0, d.size()).second, c.pan) << c.raw;
  }
  // The pan byte is at offset 109, so 110 bytes are the shortest payload that holds it; with 109
  // the pan falls back to the centre.
  std::string ewa109(109, '\0'), ewa110(110, '\0');
  ewa110[109] = 32;
  const std::string d109 = chunk("3ewa", ewa109), d110 = chunk("3ewa", ewa110);
  EXPECT_EQ(parse_volume_pan(d109, 0, d109.size()).second, 0.0);
  EXPECT_EQ(parse_volume_pan(d110, 0, d110.size()).second, 50.8);
  // The first wsmp of the list serves both readers.
  const std::string two = chunk("wsmp", build_wsmp(61, 0, 655360)) + chunk("wsmp", build_wsmp(70, 0, 0));
  EXPECT_EQ(parse_wsmp(two, 0, two.size()).unity_note, 61);
  EXPECT_EQ(parse_volume_pan(two, 0, two.size()).first, -1.0);
}

TEST(GigDimensions, LinkTablesOfBothVersions) {
  // Three zones do not fill the two bits they need, but the table still holds exactly the three
  // indices given.
  const std::string v2 = chunk("3lnk", build_3lnk({4, 5, 6}, 3));
  Link3 l = parse_3lnk(v2, 0, v2.size(), 2);
  EXPECT_EQ(l.count, 3u);
  ASSERT_EQ(l.dims.size(), 1u);
  EXPECT_EQ(l.dims[0].dimension, 130);
  EXPECT_EQ(l.dims[0].bits, 2);
  EXPECT_EQ(l.dims[0].zones, 3u);
  EXPECT_EQ(l.wave_indices, (std::vector<std::int64_t>{4, 5, 6}));

  // Version 3: eight slots, table at 68; an empty slot keeps its number.
  std::string body = u32s({2});
  body += std::string(8, '\0');                                // slot 0 empty
  body += std::string("\x82\x01\x00\x01\x00\x00\x00\x00", 8);  // slot 1: velocity, zones 0 -> 2
  body += std::string(6 * 8, '\0');
  body += u32s({11, 12});
  // The chunk is a temporary that is gone after this statement, while `l` is read afterwards; the
  // result must not refer back to the parsed bytes.
  l = parse_3lnk(chunk("3lnk", body), 0, body.size() + 8, 3);
  ASSERT_EQ(l.dims.size(), 1u);
  EXPECT_EQ(l.dims[0].slot, 1);
  EXPECT_EQ(l.dims[0].zones, 2u);
  EXPECT_EQ(l.wave_indices, (std::vector<std::int64_t>{11, 12}));

  // A 60-byte version-3 body: slots 0..6 read, slot 7 not, every index -1.
  std::string cut = u32s({2});
  for (int s = 0; s < 7; ++s) cut += std::string("\x81\x01\x00\x01\x00\x00\x00\x00", 8);
  ASSERT_EQ(cut.size(), 60u);
  l = parse_3lnk(chunk("3lnk", cut), 0, 68, 3);
  EXPECT_EQ(l.dims.size(), 7u);
  EXPECT_EQ(l.wave_indices, (std::vector<std::int64_t>{-1, -1}));
  // A 52-byte version-2 body declaring three.
  const std::string short_table = u32s({3}) + std::string(40, '\0') + u32s({7, 8});
  l = parse_3lnk(chunk("3lnk", short_table), 0, 60, 2);
  EXPECT_EQ(l.wave_indices, (std::vector<std::int64_t>{7, 8, -1}));

  // 300 declared: a line and 256 entries.
  ::testing::internal::CaptureStdout();
  // All 300 indices are really present, so it is the limit of 256 that shortens the table here,
  // not a lack of bytes.
  const std::string many = chunk("3lnk", u32s({300}) + std::string(40, '\0') + std::string(4 * 300, '\x01'));
  l = parse_3lnk(many, 0, many.size(), 2);
  const std::string line = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(line, "[GIG] 3lnk declares 300 dimension regions; the format allows 256. Treating the rest as corrupt.\n");
  EXPECT_EQ(l.count, 256u);
  EXPECT_EQ(l.wave_indices.size(), 256u);
  EXPECT_EQ(parse_3lnk("", 0, 0, 2).count, 0u);

  // Zones: exact arithmetic for any stored width and position.
  DimensionDef d{130, 2, 1, 0, 4};
  EXPECT_EQ(dimension_zone_index(5, &d), 2u);
  d.bits = 0;
  EXPECT_EQ(dimension_zone_index(5, &d), 0u);
  // Widths and positions come from stored bytes and can exceed the width of an integer, where a
  // plain shift is undefined. 255 bits must keep the whole index, and position 200 must leave 0.
  d = {130, 255, 0, 0, ZONE_COUNT_CAP};
  EXPECT_EQ(dimension_zone_index(200, &d), 200u);
  d = {130, 8, 200, 0, 256};
  EXPECT_EQ(dimension_zone_index(200, &d), 0u);
  EXPECT_EQ(dimension_zone_index(3, nullptr), 0u);
}

TEST(GigDimensions, VelocityBoundsCustomAndEven) {
  // Builds one range per dimension region, holding either a 3ewa with the given limit or, for
  // nullopt, only a wsmp. The ranges are offsets into `data`, which each call clears, so a set of
  // ranges is valid only until the next call.
  auto dim_lists = [](const std::vector<std::optional<int>>& limits, int version, std::string& data) {
    std::vector<ByteRange> lists;
    data.clear();
    for (const auto& limit : limits) {
      const std::size_t start = data.size();
      if (limit) {
        std::string ewa(version > 2 ? 148 : 140, '\0');
        // Version 2 keeps the limit at byte 124. For version 3 this writes byte 142, which is 140
        // plus slot 2, so version-3 cases have to use a definition in slot 2.
        ewa[version > 2 ? 142 : 124] = static_cast<char>(*limit);
        data += chunk("3ewa", ewa);
      } else {
        data += chunk("wsmp", build_wsmp(60));
      }
      lists.emplace_back(start, data.size());
    }
    return lists;
  };
  std::string data;
  const DimensionDef vel{130, 2, 0, 0, 3};
  // Reads `data` by reference, so it sees the bytes of the latest dim_lists call; a null
  // definition here selects `vel`.
  auto bounds = [&](const std::vector<ByteRange>& lists, std::int64_t i, std::int64_t lo = 0, std::int64_t hi = 127,
                    const DimensionDef* def = nullptr,
                    int version = 2) { return velocity_bounds(data, lists, i, def ? def : &vel, version, lo, hi); };
  using P = std::pair<std::int64_t, std::int64_t>;
  // With custom limits a zone ends at its own limit and starts one above the previous zone's:
  // limits of 40 and 90 make zone 1 run from 41 to 90.
  auto lists = dim_lists({40, 90, 127, 127}, 2, data);
  EXPECT_EQ(bounds(lists, 0), P(0, 40));
  EXPECT_EQ(bounds(lists, 1), P(41, 90));
  EXPECT_EQ(bounds(lists, 2), P(91, 127));
  // A limit of 0 in the first zone switches every zone to an even split, even those with limits of
  // their own. Zone i runs from i * 128 / 3 to (i + 1) * 128 / 3 - 1, each division rounded down:
  // 0 to 41, 42 to 84, 85 to 127.
  lists = dim_lists({0, 90, 127}, 2, data);
  EXPECT_EQ(bounds(lists, 0), P(0, 41));
  EXPECT_EQ(bounds(lists, 1), P(42, 84));
  EXPECT_EQ(bounds(lists, 2), P(85, 127));
  EXPECT_EQ(bounds(lists, 3, 0, 200), P(128, 169));  // zone 3 of 3 zones in 2 bits
  lists = dim_lists({40, std::nullopt, 127}, 2, data);
  EXPECT_EQ(bounds(lists, 1), P(41, 127));  // own 3ewa missing: high 127
  EXPECT_EQ(bounds(lists, 2), P(0, 127));   // previous 3ewa missing: low 0
  const DimensionDef two{130, 1, 0, 0, 2};
  // Without a 3ewa in the first zone the split is even, 0 to 63 and 64 to 127, then narrowed to
  // the region's velocity range. If that range ends below the zone, the result is reversed, as
  // with 64 and 50; it is returned like that, and a caller must take it as empty.
  lists = dim_lists({std::nullopt, std::nullopt}, 2, data);
  EXPECT_EQ(bounds(lists, 0, 20, 100, &two), P(20, 63));
  EXPECT_EQ(bounds(lists, 1, 20, 100, &two), P(64, 100));
  EXPECT_EQ(bounds(lists, 1, 0, 50, &two), P(64, 50));
  // Without a velocity dimension the region's own range passes through unchanged.
  EXPECT_EQ(velocity_bounds(data, lists, 1, nullptr, 2, 5, 99), P(5, 99));
  // Version 3 reads the slot's own byte at 140 + slot.
  const DimensionDef slot2{130, 1, 0, 2, 2};
  lists = dim_lists({30, 127}, 3, data);
  EXPECT_EQ(bounds(lists, 0, 0, 127, &slot2, 3), P(0, 30));
  EXPECT_EQ(bounds(lists, 1, 0, 127, &slot2, 3), P(31, 127));
  // Velocity at bit 1 beside another dimension at bit 0.
  const DimensionDef high_bits{130, 1, 1, 0, 2};
  lists = dim_lists({50, 50, 127, 127}, 2, data);
  EXPECT_EQ(bounds(lists, 3, 0, 127, &high_bits), P(51, 127));
}

TEST(GigPool, PoolTableForms) {
  // `h` is the header size the table declares. Anything above 8 is filled with zeros, so the
  // entries start where the header says they do.
  auto table = [](std::uint32_t h, std::uint32_t n, const std::string& entries) {
    const std::string d = chunk("ptbl", u32s({h, n}) + std::string(h > 8 ? h - 8 : 0, '\0') + entries);
    return parse_ptbl(d, 0, d.size());
  };
  using V = std::vector<std::uint64_t>;
  // The entry width follows from the space: 16 bytes for 2 entries means 64-bit ones, high word
  // first, so the pair 1, 0 is 1 << 32. Twelve bytes for 3 entries means 32-bit ones, and a stray
  // byte after them changes nothing.
  EXPECT_EQ(table(8, 2, u32s({0, 1234, 1, 0})), (V{1234, 4294967296ULL}));
  EXPECT_EQ(table(8, 1, u32s({0, 77})), (V{77}));
  EXPECT_EQ(table(8, 3, u32s({5, 6, 7})), (V{5, 6, 7}));
  EXPECT_EQ(table(8, 3, u32s({5, 6, 7}) + "x"), (V{5, 6, 7}));
  EXPECT_EQ(table(8, 0, ""), V{});
  ::testing::internal::CaptureStdout();
  // Twelve bytes cannot hold five entries in either width; they are read as 32-bit ones, the three
  // present are kept and the shortfall is reported.
  EXPECT_EQ(table(8, 5, u32s({5, 6, 7})), (V{5, 6, 7}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[GIG] ptbl declares 5 wave entries but holds 3; the rest are treated as missing.\n");
  ::testing::internal::CaptureStdout();
  // The header size of 12 puts the first entry beyond the 10-byte payload, so none is held.
  const std::string past = chunk("ptbl", u32s({12, 1}) + "ab");
  EXPECT_EQ(parse_ptbl(past, 0, past.size()), V{});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[GIG] ptbl declares 1 wave entries but holds 0; the rest are treated as missing.\n");
  // Seven bytes cannot hold the header size and the count.
  const std::string short_body = chunk("ptbl", "1234567");
  EXPECT_EQ(parse_ptbl(short_body, 0, short_body.size()), V{});
}

TEST(GigPool, WavePoolEntries) {
  // A wave list of odd size 101, then its pad byte.
  const std::string first_body = "wave" + chunk("ewav", "") + info("First") + chunk("fmt ", std::string(16, '\0')) +
                                 chunk("data", std::string(30, 'd')) + "x";
  ASSERT_EQ(first_body.size(), 101u);
  const std::string first = header("LIST", 101) + first_body + std::string(1, '\0');
  // In a smpl chunk the loop count is at byte 28 and the first loop record at 36, with its start
  // at 44 and its last frame at 48. The stored end is inclusive, so 199 is reported as 200.
  std::string smpl(60, '\0');
  smpl[28] = 1;
  smpl[44] = 100;
  smpl[48] = static_cast<char>(199);
  std::string smpl0 = smpl;
  smpl0[28] = 0;
  // After the first wave and a stray chunk come four more: one with a loop, one with a loop count
  // of 0, one whose 36 bytes claim loops but leave no room for a record, and one whose size does
  // not even cover its type.
  const std::string pool = first + chunk("junk", "zz") + list("wave", chunk("smpl", smpl)) +
                           list("wave", chunk("smpl", smpl0)) + list("wave", chunk("smpl", std::string(36, '\1'))) +
                           header("LIST", 2) + "wave";
  const auto waves = walk_wave_pool(pool, 0, pool.size());
  ASSERT_EQ(waves.size(), 5u);
  const WaveEntry& w0 = waves.at(0);
  EXPECT_TRUE(w0.compressed);
  EXPECT_TRUE(w0.fmt && w0.data);
  EXPECT_EQ(w0.data->second - w0.data->first, 30u);
  EXPECT_EQ(w0.name, "First");
  // Entries are keyed by the offset of their LIST header, the value a pool table stores. The first
  // wave takes 110 bytes and the junk chunk 10, so this one is at 120; the next two follow at
  // 80-byte steps, and the last is 56 bytes beyond them.
  const WaveEntry& w1 = waves.at(110 + 10);
  EXPECT_FALSE(w1.compressed);
  EXPECT_FALSE(w1.fmt);
  EXPECT_EQ(w1.loop_start, 100);
  EXPECT_EQ(w1.loop_end, 200);
  const WaveEntry& w2 = waves.at(120 + 80);
  EXPECT_FALSE(w2.loop_start);
  EXPECT_FALSE(waves.at(200 + 80).loop_start);
  EXPECT_FALSE(waves.at(280 + 56).fmt);
  // A wave list whose type lies past the image is skipped.
  const std::string cut = header("LIST", 4) + "wa";
  EXPECT_TRUE(walk_wave_pool(cut, 0, cut.size()).empty());
}

TEST(GigPool, DecodingKeepsIntegerSamplesExact) {
  // Builds the fmt payload with block align and byte rate worked out from the other fields;
  // `extra` appends the extension an extensible format needs.
  auto fmt = [](int tag, int channels, int rate, int bits, std::string extra = "") {
    const int align = channels * bits / 8;
    return u16s({static_cast<std::uint16_t>(tag), static_cast<std::uint16_t>(channels)}) +
           u32s({static_cast<std::uint32_t>(rate), static_cast<std::uint32_t>(rate * align)}) +
           u16s({static_cast<std::uint16_t>(align), static_cast<std::uint16_t>(bits)}) + extra;
  };
  // `d` lives only inside this lambda, so the decoded wave must own its samples. The wave list
  // starts at offset 0, which is its key in the pool.
  auto decode = [](const std::string& fmt_body, const std::string& data_body) {
    SCOPED_TRACE(fmt_body.size());
    const std::string d = list("wave", chunk("fmt ", fmt_body) + chunk("data", data_body));
    const auto pool = walk_wave_pool(d, 0, d.size());
    return extract_wave_pcm(d, pool.at(0));
  };

  // 8-bit mono, odd length: unsigned samples.
  std::string u8(1001, '\0');
  for (std::size_t i = 0; i < u8.size(); ++i) u8[i] = static_cast<char>(i * 7);
  auto w = decode(fmt(1, 1, 22050, 8), u8);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->subtype, "PCM_U8");
  EXPECT_EQ(w->frames, 1001);
  EXPECT_EQ(w->channels, 1);
  EXPECT_EQ(w->sample_rate, 22050);
  // Integer samples are held left-justified in 32 bits whatever their width. Eight-bit data is
  // unsigned around 128, so byte 0 becomes -128 * 2^24, the lowest 32-bit value.
  for (std::size_t i = 0; i < u8.size(); ++i)
    ASSERT_EQ(w->ints[i], (static_cast<int>(static_cast<unsigned char>(u8[i])) - 128) * (1 << 24)) << i;

  // 24-bit stereo: exact, with the extreme values.
  std::vector<std::int32_t> s24 = {-8388608, 8388607, -1, 0, 12345, -54321};
  w = decode(fmt(1, 2, 48000, 24), pcm24(s24));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->subtype, "PCM_24");
  EXPECT_EQ(w->frames, 3);
  // Shifting right by 8 undoes the left justification of 24-bit samples and keeps the sign.
  for (std::size_t i = 0; i < s24.size(); ++i) EXPECT_EQ(w->ints[i] >> 8, s24[i]);

  // Extensible: 24 valid bits in 32-bit containers; float sub-format.
  const std::string guid_tail("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  // The extension is 2 + 2 + 4 + 2 + 14 = 24 bytes, which with the 16 basic ones makes the 40
  // checked below.
  std::string ext24 = fmt(0xFFFE, 1, 44100, 32, u16s({22, 24}) + u32s({4}) + u16s({1}) + guid_tail);
  ASSERT_EQ(ext24.size(), 40u);
  // The 24 valid bits are the upper ones of each container, so the words already are
  // left-justified and must come back unchanged.
  std::string containers = u32s({0x7FFFFF00u, 0x80000000u, 0x00000100u});
  w = decode(ext24, containers);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->subtype, "PCM_24");
  EXPECT_EQ(w->ints, (std::vector<std::int32_t>{0x7FFFFF00, INT32_MIN, 0x100}));
  std::string ext_float = fmt(0xFFFE, 1, 44100, 32, u16s({22, 32}) + u32s({4}) + u16s({3}) + guid_tail);
  float half = 0.5f;
  std::string fdata(4, '\0');
  std::memcpy(fdata.data(), &half, 4);
  w = decode(ext_float, fdata);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->subtype, "FLOAT");
  EXPECT_EQ(w->doubles, std::vector<double>{0.5});
  // 20 valid bits name no subtype: the wave is decoded in double precision.
  const std::string ext20 = fmt(0xFFFE, 1, 44100, 24, u16s({22, 20}) + u32s({4}) + u16s({1}) + guid_tail);
  // Scaling uses the full 24-bit container: 0x400000 / 0x800000 = 0.5, which a double holds
  // exactly.
  w = decode(ext20, pcm24({0x400000, -0x400000}));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->subtype, std::nullopt);
  EXPECT_EQ(w->doubles, (std::vector<double>{0.5, -0.5}));
  // The tag promises an extension, but only its two-byte size field follows; this must be an
  // error, not a guess at the format.
  EXPECT_THROW(decode(fmt(0xFFFE, 1, 44100, 16, u16s({0})), "ab"), WaveDecodeError);

  // Missing chunks, unknown formats, undecodable images.
  const std::string no_data = list("wave", chunk("fmt ", fmt(1, 1, 44100, 16)));
  EXPECT_FALSE(extract_wave_pcm(no_data, walk_wave_pool(no_data, 0, no_data.size()).at(0)));
  EXPECT_THROW(decode("short", "abcd"), WaveDecodeError);
  EXPECT_THROW(decode(fmt(2, 1, 44100, 4), "abcd"), WaveDecodeError);
}

TEST(GigPool, DamagedFilesNeverReadPastTheirBytes) {
  // A complete fixture, cut at every 97th byte and with sizes near 2^32.
  std::vector<std::int16_t> s;
  for (int i = 0; i < 300; ++i) s.push_back(static_cast<std::int16_t>(i * 101));
  FixtureRegion r{10, 20, 0, 127, 0, {{0, 60, 0, 0, 0, 40}, {1, 61, 0, 0, 0, 127}}, 2};
  const std::string file = gig_file({{"Cut", 0, {r}}}, {{pcm16(s), 1, 44100, 16, "a", 5, 50},
                                                        {pcm24({1, 2, 3}), 1, 44100, 24, "b", nullptr, nullptr}});
  // Runs the readers over one image in the order a load needs them: version and pool table, wave
  // pool, then instruments down to the dimension regions. It asserts nothing itself; the damaged
  // runs pass if nothing crashes and no exception other than WaveDecodeError gets out.
  auto exercise = [](const std::string& data) {
    // The end is limited both by the bytes present and by the declared RIFF size. For a very short
    // image it lies before the start of 12, and every reader must cope with that.
    const std::size_t end = std::min<std::size_t>(data.size(), data.size() >= 8 ? 8 + u32_at(data, 4) : 0);
    const int version = parse_version_major(data, 12, end);
    const auto offsets = parse_ptbl(data, 12, end);
    std::map<std::uint64_t, WaveEntry> pool;
    if (auto wvpl = find_list(data, 12, end, "wvpl")) pool = walk_wave_pool(data, wvpl->first, wvpl->second);
    // Decodes each wave the walk found instead of going through the pool table, so a damaged table
    // does not hide the waves from the test.
    for (const auto& [offset, entry] : pool) {
      try {
        extract_wave_pcm(data, entry);
      } catch (const WaveDecodeError&) {
      }
    }
    if (auto lins = find_list(data, 12, end, "lins")) {
      for (const ByteRange& ins : find_all_lists(data, lins->first, lins->second, "ins ")) {
        read_name(data, ins.first, ins.second, "I");
        auto lrgn = find_list(data, ins.first, ins.second, "lrgn");
        if (!lrgn) continue;
        for (const ByteRange& rgn : find_all_lists(data, lrgn->first, lrgn->second, "rgn ")) {
          parse_rgnh(data, rgn.first, rgn.second);
          parse_wsmp(data, rgn.first, rgn.second);
          const Link3 link = parse_3lnk(data, rgn.first, rgn.second, version);
          std::vector<ByteRange> ewl;
          if (auto prg = find_list(data, rgn.first, rgn.second, "3prg"))
            ewl = find_all_lists(data, prg->first, prg->second, "3ewl");
          for (std::size_t i = 0; i < ewl.size(); ++i) {
            parse_volume_pan(data, ewl[i].first, ewl[i].second);
            for (const DimensionDef& d : link.dims)
              velocity_bounds(data, ewl, static_cast<std::int64_t>(i), &d, version, 0, 127);
          }
        }
      }
    }
    return offsets.size() + pool.size();
  };
  // Two pool-table entries plus two waves. Without this check on the intact file, the damaged runs
  // could pass because nothing was ever reached.
  EXPECT_EQ(exercise(file), 4u);
  ::testing::internal::CaptureStdout();
  for (std::size_t cut = 0; cut < file.size(); cut += 97) exercise(file.substr(0, cut));
  // Every size field in turn set near 2^32.
  for (const ChunkRef& c : walk_riff(file)) {
    // 0xFFFFFFFF wraps as soon as a header length is added in 32 bits, 0xFFFFFFF7 plus 8 only just
    // fits, and 0x80000000 is negative when taken as signed.
    for (std::uint32_t big : {0xFFFFFFFFu, 0xFFFFFFF7u, 0x80000000u}) {
      // Each run starts from an intact copy, so exactly one size field is wrong at a time.
      std::string damaged = file;
      const std::string size = u32s({big});
      damaged.replace(c.is_list ? c.offset + 4 : c.offset + 4, 4, size);
      exercise(damaged);
    }
  }
  ::testing::internal::GetCapturedStdout();
}

// Checks the fixture builder and the reader against an independent implementation, so that a
// misreading of the format shared by both cannot go unnoticed.
TEST(GigPool, FixtureAgreesWithGigtools) {
  std::vector<std::int16_t> stereo;
  for (int i = 0; i < 400; ++i) stereo.push_back(static_cast<std::int16_t>((i * 331) % 30000 - 15000));
  const std::vector<std::int32_t> mono = {-8388608, 8388607, 1, -1, 4000000, 77};
  const FixtureWave waves[] = {{pcm16(stereo), 2, 44100, 16, "Stéréo", nullptr, nullptr},
                               {pcm24(mono), 1, 48000, 24, "Mono", 1, 5}};
  FixtureRegion split{40, 50, 0, 127, 0, {{0, 60, 0, 0, 0, 60}, {1, 62, 0, 0, 0, 127}}, 2};
  const std::string file = gig_file({{"Agree", 0, {split}}}, {waves[0], waves[1]});
  const fs::path dir = fs::temp_directory_path() / ("qm_gig_helper_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  write_bytes(dir / "a.gig", file);
  int status = -1;
  const std::string dump = run_command("gigdump " + shell_quote((dir / "a.gig").string()), &status);
  ASSERT_EQ(status, 0) << dump;
  EXPECT_NE(dump.find("Dimension[0]: Type=VELOCITY, Bits=1, Zones=2"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Sample 2) \"Mono\", Group 1, 48000Hz, 1 Channels, 1 Loops"), std::string::npos);

  // Our reading of the same bytes.
  const std::size_t end = 8 + u32_at(file, 4);
  const auto offsets = parse_ptbl(file, 12, end);
  const auto wvpl = find_list(file, 12, end, "wvpl");
  ASSERT_TRUE(wvpl);
  const auto pool = walk_wave_pool(file, wvpl->first, wvpl->second);
  ASSERT_EQ(offsets.size(), 2u);
  // Pool-table offsets and the keys of the pool count from the same base, so an offset finds its
  // wave without adjustment.
  EXPECT_EQ(pool.at(offsets[0]).name, "Stéréo");
  EXPECT_EQ(pool.at(offsets[1]).loop_start, 1);
  EXPECT_EQ(pool.at(offsets[1]).loop_end, 5);
  const auto lins = find_list(file, 12, end, "lins");
  const auto ins = find_all_lists(file, lins->first, lins->second, "ins ");
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(read_name(file, ins[0].first, ins[0].second, "Instrument 1"), "Agree");
  const auto lrgn = find_list(file, ins[0].first, ins[0].second, "lrgn");
  const auto rgn = find_all_lists(file, lrgn->first, lrgn->second, "rgn ");
  ASSERT_EQ(rgn.size(), 1u);
  const RegionHeader h = parse_rgnh(file, rgn[0].first, rgn[0].second);
  EXPECT_EQ(std::make_pair(h.lokey, h.hikey), std::make_pair(40, 50));
  const Link3 link = parse_3lnk(file, rgn[0].first, rgn[0].second, parse_version_major(file, 12, end));
  // These are positions in the pool table, not offsets: a wave is reached through offsets[index].
  EXPECT_EQ(link.wave_indices, (std::vector<std::int64_t>{0, 1}));
  const auto prg = find_list(file, rgn[0].first, rgn[0].second, "3prg");
  const auto ewl = find_all_lists(file, prg->first, prg->second, "3ewl");
  // The first zone's limit of 60 ends zone 0 and makes zone 1 start at 61.
  EXPECT_EQ(velocity_bounds(file, ewl, 0, &link.dims.at(0), 2, 0, 127), (std::pair<std::int64_t, std::int64_t>{0, 60}));
  EXPECT_EQ(velocity_bounds(file, ewl, 1, &link.dims.at(0), 2, 0, 127),
            (std::pair<std::int64_t, std::int64_t>{61, 127}));

  // The samples we decode are those gigextract writes.
  run_command("cd " + shell_quote(dir.string()) + " && gigextract a.gig .", &status);
  ASSERT_EQ(status, 0);
  const auto stereo_wave = extract_wave_pcm(file, pool.at(offsets[0]));
  ASSERT_TRUE(stereo_wave);
  // The decoded samples are left-justified, so they are shifted back to 16 and 24 bits before
  // being compared byte for byte with the extracted files.
  std::vector<std::int16_t> ours;
  for (std::int32_t v : stereo_wave->ints) ours.push_back(static_cast<std::int16_t>(v >> 16));
  EXPECT_EQ(pcm16(ours), wav_data(dir / "1_Stéréo.wav"));
  const auto mono_wave = extract_wave_pcm(file, pool.at(offsets[1]));
  std::vector<std::int32_t> ours24;
  for (std::int32_t v : mono_wave->ints) ours24.push_back(v >> 8);
  EXPECT_EQ(pcm24(ours24), wav_data(dir / "2_Mono.wav"));
  fs::remove_all(dir);
}

TEST(GigPool, WaveTooLargeForAWavHeaderIsRefused) {
  // A wave list of the largest size with an odd data length: the image's
  // pad byte would take its RIFF size one past 32 bits. A sparse file
  // mapped read-only, so only headers are ever touched.
  const fs::path path = fs::temp_directory_path() / ("qm_gig_huge_" + std::to_string(::getpid()));
  const std::string fmt_chunk =
      chunk("fmt ", std::string("\x01\x00\x01\x00\x44\xAC\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00", 16));
  // The 36 bytes taken off are the list type (4), the fmt chunk (24) and the data header (8), so
  // the list has exactly the largest size 32 bits can state. The remaining 4294967259 is odd and
  // calls for a pad byte.
  const std::uint32_t data_size = 0xFFFFFFFFu - 36;
  const std::string head = header("LIST", 0xFFFFFFFFu) + "wave" + fmt_chunk + header("data", data_size);
  write_bytes(path, head);
  // Only the headers are written; extending the file leaves a hole that reads as zeros, so on a
  // file system with sparse files it takes up hardly any space.
  fs::resize_file(path, head.size() + data_size);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The sum is 4294967303 and needs a 64-bit size_t.
  const std::size_t size = head.size() + data_size;
  // The mapping stays valid after the descriptor is closed, and pages are loaded only when they
  // are touched.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  // The view refers straight to the mapping without copying it, so all use of it has to end before
  // munmap.
  const std::string_view image(static_cast<const char*>(map), size);
  const auto pool = walk_wave_pool(image, 0, image.size());
  ASSERT_EQ(pool.size(), 1u);
  try {
    extract_wave_pcm(image, pool.at(0));
    ADD_FAILURE() << "a wrapped header was decoded";
  } catch (const WaveDecodeError& e) {
    // The full image would be 44 header bytes + 4294967259 + 1 pad = 4294967304. Less the 8 bytes
    // its RIFF size leaves out, that is exactly 2^32, which would be stored as 0.
    EXPECT_EQ(std::string(e.what()), "wave too large to decode (4294967304 bytes)");
  }
  ::munmap(map, size);
  fs::remove(path);
}
