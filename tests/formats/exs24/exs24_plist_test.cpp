/*
 * Checks the binary property list decoder from three sides: trees written by libplist, payloads
 * that hold no valid list, and byte strings built to break it. sample_tree builds each libplist
 * node next to the value it should decode to, and to_bin serialises and frees the tree. hand_list
 * assembles a list from raw object bytes, with a trailer whose fields can be falsified. Bytes go
 * either straight to decode_bplist, which reports failure as a ValueError, or inside a block
 * through parse_header and parse_plist, which returns a fallback map instead.
 */
#include <gtest/gtest.h>

#include <plist/plist.h>

#include <chrono>
#include <cstdlib>

#include "common/errors.hpp"
#include "exs24_builder.hpp"
#include "formats/exs24/exs24_parser.hpp"
#include "formats/exs24/exs24_plist.hpp"

namespace exs = qm::formats::exs24;
using exs::PlistArray;
using exs::PlistDict;
using exs::PlistValue;

namespace {

// libplist's own writer, so the decoder is checked against an independent
// encoder.
std::string to_bin(plist_t root) {
  // Takes ownership of root: the tree is freed here, so a caller must not touch its node
  // afterwards. libplist allocates out, which is released once the bytes are copied.
  char* out = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &out, &length);
  std::string bytes(out, length);
  std::free(out);
  plist_free(root);
  return bytes;
}

struct Built {
  plist_t node;
  PlistValue expected;
};

Built sample_tree() {
  plist_t root = plist_new_dict();
  PlistDict expected;
  // Handing node to the dictionary also hands over its ownership, so freeing the root frees the
  // whole tree. One call feeds both sides, which keeps their key order the same.
  const auto add = [&](const char* key, plist_t node, PlistValue value) {
    plist_dict_set_item(root, key, node);
    expected.emplace_back(key, std::move(value));
  };
  add("u8", plist_new_uint(200), std::int64_t{200});
  add("u16", plist_new_uint(40000), std::int64_t{40000});
  add("u32", plist_new_uint(3000000000ULL), std::int64_t{3000000000LL});
  add("u64", plist_new_uint(1ULL << 40), std::int64_t{1LL << 40});
  // The bit pattern of -5 goes in as an unsigned 64-bit number and must be read back as signed.
  add("neg", plist_new_uint(static_cast<std::uint64_t>(-5LL)), std::int64_t{-5});
  add("real", plist_new_real(2.5), 2.5);
  add("yes", plist_new_bool(1), true);
  add("no", plist_new_bool(0), false);
  add("date", plist_new_date(86400, 0), exs::PlistDate{86400.0});
  add("data", plist_new_data("\x00\x01\xfe", 3), exs::PlistData{std::string("\x00\x01\xfe", 3)});
  add("text", plist_new_string("plain"), std::string("plain"));
  // The u with umlaut fits one UTF-16 unit, while the last character lies above U+FFFF and takes a
  // surrogate pair, so the conversion to UTF-8 meets both forms.
  add("unicode", plist_new_string("Fl\xC3\xBCgel \xF0\x9F\x8E\xB9"), std::string("Fl\xC3\xBCgel \xF0\x9F\x8E\xB9"));
  add("uid", plist_new_uid(42), exs::PlistUid{42});
  plist_t array = plist_new_array();
  plist_array_append_item(array, plist_new_uint(1));
  plist_t inner = plist_new_dict();
  plist_dict_set_item(inner, "k", plist_new_string("v"));
  plist_array_append_item(array, inner);
  PlistDict inner_expected;
  inner_expected.emplace_back("k", std::string("v"));
  add("list", array, PlistArray{std::int64_t{1}, PlistValue(inner_expected)});
  return {root, PlistValue(expected)};
}

// A hand-made list: objects given as bytes, 1-byte offsets and references.
std::string hand_list(const std::vector<std::string>& objects, std::uint64_t top = 0, std::uint64_t count_override = 0,
                      std::uint64_t table_override = 0) {
  std::string out = "bplist00";
  std::vector<std::size_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  const std::size_t table = out.size();
  // One byte per offset limits the list to objects that start below 256. The longest list built
  // here, 40 objects of three bytes and one more, puts its last at 8 + 120 = 128.
  for (auto off : offsets) out.push_back(static_cast<char>(off));
  std::string trailer(32, '\0');
  // Bytes 6 and 7 of the 32-byte trailer hold the width of an offset and of a reference. From byte
  // 8 follow object count, top object and table position as big-endian 64-bit numbers.
  trailer[6] = 1;
  trailer[7] = 1;
  const auto put = [&](std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) trailer[at + i] = static_cast<char>(v >> (8 * (7 - i)));
  };
  // Zero stands for no override, so a count or table position of 0 cannot be forged this way.
  put(8, count_override ? count_override : objects.size());
  put(16, top);
  put(24, table_override ? table_override : table);
  return out + trailer;
}

// An empty result means that the bytes decoded; exceptions other than ValueError pass through and
// fail the test.
std::string decode_error(const std::string& bytes) {
  try {
    exs::decode_bplist(bytes);
  } catch (const qm::ValueError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(Exs24Plist, LibplistWrittenTreesDecodeToTheSameValues) {
  auto built = sample_tree();
  const std::string bytes = to_bin(built.node);
  EXPECT_EQ(exs::decode_bplist(bytes), built.expected);

  // Inside a block, with and without leading bytes.
  for (const std::string& lead : {std::string(), std::string(16, '\x11')}) {
    exs24test::Header h;
    h.raw_type = 11;
    auto data = std::make_shared<const std::string>(exs24test::block(h, lead + bytes));
    const auto value = exs::parse_plist(exs::parse_header(data, 0).first);
    EXPECT_EQ(value, built.expected);
  }

  // 100 nested arrays still decode.
  plist_t root = plist_new_array();
  plist_t cur = root;
  // The root is the first array and 99 more are nested in it; cur ends on the innermost, which
  // takes the number.
  for (int i = 0; i < 99; ++i) {
    plist_t next = plist_new_array();
    plist_array_append_item(cur, next);
    cur = next;
  }
  plist_array_append_item(cur, plist_new_uint(7));
  const PlistValue deep = exs::decode_bplist(to_bin(root));
  const PlistValue* at = &deep;
  int depth = 0;
  while (const auto* array = std::get_if<PlistArray>(&at->value)) {
    ASSERT_EQ(array->size(), 1u);
    at = &(*array)[0];
    ++depth;
  }
  EXPECT_EQ(depth, 100);
  EXPECT_EQ(*at, PlistValue(std::int64_t{7}));
}

TEST(Exs24Plist, FallbackMaps) {
  exs24test::Header h;
  h.raw_type = 10;
  h.name = "Layout";
  const auto parse = [&](const std::string& payload) {
    auto data = std::make_shared<const std::string>(exs24test::block(h, payload));
    return exs::parse_plist(exs::parse_header(data, 0).first);
  };
  const auto none = json_safe(parse("\x01\xAB"));
  EXPECT_EQ(none.dump(), R"({"block_type":10,"name":"Layout","raw_hex":"01ab"})");
  EXPECT_EQ(json_safe(parse(""))["raw_hex"], "");
  // The magic sits at offset 2, but only 12 bytes remain from there, fewer than the 32 of a
  // trailer. raw_hex still covers the whole payload, including the leading xx.
  const auto broken = json_safe(parse("xxbplist00junk"));
  std::vector<std::string> keys;
  for (auto it = broken.begin(); it != broken.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"block_type", "name", "plist_error", "raw_hex"}));
  EXPECT_EQ(broken["raw_hex"], exs::hex_text("xxbplist00junk"));
  EXPECT_FALSE(broken["plist_error"].get<std::string>().empty());
}

TEST(Exs24Plist, HostileListsFailQuickly) {
  // An array holding itself; two arrays holding each other.
  const std::string self = hand_list({std::string("\xA1\x00", 2)});
  const std::string pair = hand_list({std::string("\xA1\x01", 2), std::string("\xA1\x00", 2)});
  // 100 000 nested arrays (2-byte references).
  std::string nested = "bplist00";
  const std::size_t depth = 100000;
  std::vector<std::uint32_t> offsets;
  for (std::size_t i = 0; i < depth; ++i) {
    offsets.push_back(static_cast<std::uint32_t>(nested.size()));
    nested.push_back('\xA1');
    // Object i starts at 8 + 4 * i and refers to i + 1. The last one is held to its own index, so
    // the reference stays in range until its marker is overwritten below.
    const std::uint32_t next = static_cast<std::uint32_t>(std::min(i + 1, depth - 1));
    nested.push_back(static_cast<char>(next >> 16));
    nested.push_back(static_cast<char>(next >> 8));
    nested.push_back(static_cast<char>(next));
  }
  nested[offsets.back()] = '\x08';  // the innermost is false
  const std::size_t table = nested.size();
  for (auto off : offsets) {
    nested.push_back(static_cast<char>(off >> 16));
    nested.push_back(static_cast<char>(off >> 8));
    nested.push_back(static_cast<char>(off));
  }
  std::string trailer(32, '\0');
  // Offsets and references are three bytes wide, because index 99999 exceeds 65535 and the table
  // starts at 8 + 400000 = 400008.
  trailer[6] = 3;
  trailer[7] = 3;
  for (int i = 0; i < 8; ++i) {
    trailer[8 + i] = static_cast<char>(static_cast<std::uint64_t>(depth) >> (8 * (7 - i)));
    trailer[24 + i] = static_cast<char>(static_cast<std::uint64_t>(table) >> (8 * (7 - i)));
  }
  nested += trailer;
  // A count of 2^40 elements.
  const std::string huge_count = hand_list({std::string("\xAF\x13\x00\x00\x01\x00\x00\x00\x00\x00", 10)});
  // The whole list is 8 + 1 + 1 + 32 = 42 bytes, so a table at 5000 lies outside it.
  const std::string table_past_end = hand_list({std::string("\x09")}, 0, 0, 5000);
  const std::string many_objects = hand_list({std::string("\x09")}, 0, 1ULL << 40);
  const std::string wide_int = hand_list({std::string("\x14\x00\x00\x00\x00\x00\x00\x00\x01") + std::string(8, '\0')});
  std::string cut_trailer = to_bin(sample_tree().node);
  cut_trailer.resize(cut_trailer.size() - 5);
  std::string zero_ref = hand_list({std::string("\x09")});
  zero_ref[zero_ref.size() - 32 + 7] = 0;
  // Shared arrays that double at every level: small on disk, huge expanded.
  std::vector<std::string> doubling;
  // Array i names object i + 1 twice, so 40 levels would expand to 2^40 leaves from 202 bytes.
  for (int i = 0; i < 40; ++i) {
    doubling.push_back(std::string("\xA2") + static_cast<char>(i + 1) + static_cast<char>(i + 1));
  }
  doubling.push_back("\x09");

  for (const auto& [name, bytes] :
       std::vector<std::pair<std::string, std::string>>{{"self", self},
                                                        {"pair", pair},
                                                        {"nested", nested},
                                                        {"huge count", huge_count},
                                                        {"table past end", table_past_end},
                                                        {"object count", many_objects},
                                                        {"128-bit int", wide_int},
                                                        {"cut trailer", cut_trailer},
                                                        {"zero ref size", zero_ref},
                                                        {"doubling", hand_list(doubling)}}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(decode_error(bytes).empty()) << name;
    // Through the block reader the failure is the 4-entry fallback.
    exs24test::Header h;
    h.raw_type = 11;
    auto data = std::make_shared<const std::string>(exs24test::block(h, bytes));
    const auto value = exs::parse_plist(exs::parse_header(data, 0).first);
    EXPECT_NE(value.get("plist_error"), nullptr) << name;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Only a runaway expansion (2^40 elements, 100 000 levels) comes near
    // this bound; a loaded machine under the sanitizers stays far below it.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 10000) << name;
  }
  // The texts show which guard fired: a cycle is reported by object number, while deep nesting
  // stops at 512 levels, well above the 100 that must decode.
  EXPECT_EQ(decode_error(self), "object 0 contains itself");
  EXPECT_EQ(decode_error(nested), "containers nested deeper than 512");
}
