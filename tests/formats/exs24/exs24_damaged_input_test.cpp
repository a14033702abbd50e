/*
 * Feeds randomly damaged bytes to the EXS24 parser and the binary property list decoder. Each test
 * starts from a sound seed, proves that it reads, and then mutates copies of it with a fixed
 * random seed so that a failure can be repeated. Only the expected error types are caught, so any
 * other exception fails the test. Input that is still accepted must also survive conversion to
 * JSON.
 */
#include <gtest/gtest.h>

#include <plist/plist.h>

#include <cstdlib>
#include <random>

#include "common/errors.hpp"
#include "exs24_builder.hpp"
#include "formats/exs24/exs24.hpp"
#include "formats/exs24/exs24_plist.hpp"

namespace exs = qm::formats::exs24;

namespace {

// One block of each type from 0 to 4. The first two are big-endian and the rest little-endian, so
// mutations reach both read paths within one document.
std::string seed_document() {
  exs24test::Header h;
  std::string data = exs24test::block(h, exs24test::instrument_payload(true, {}));
  h.raw_type = 2;
  data += exs24test::block(h, exs24test::group_payload(true, {}));
  h.raw_type = 1;
  // From here the header is little-endian, so every payload call below has to pass false as well.
  h.big_endian = false;
  data += exs24test::block(h, exs24test::zone_payload(false, {}));
  h.raw_type = 3;
  exs24test::Sample s;
  s.path = "Macintosh HD:Samples";
  s.file_name = "C3.aif";
  data += exs24test::block(h, exs24test::sample_payload(false, s));
  h.raw_type = 4;
  exs24test::Parameters p;
  p.old_pairs = {{7, 100}, {15, 0xFFFF}};
  p.new_pairs = std::vector<std::pair<std::uint16_t, std::uint16_t>>{{173, 6}, {174, 0xFFFD}};
  data += exs24test::block(h, exs24test::parameters_payload(false, p));
  return data;
}

// The bytes come from libplist, not from this project's code, which makes them an independent
// sample. The items belong to root once added, so freeing root releases them; the output buffer is
// separate and needs its own free.
std::string libplist_list() {
  plist_t root = plist_new_dict();
  plist_t array = plist_new_array();
  for (int i = 0; i < 20; ++i) plist_array_append_item(array, plist_new_uint(static_cast<std::uint64_t>(i * 1000)));
  plist_dict_set_item(root, "values", array);
  plist_dict_set_item(root, "name", plist_new_string("Layout \xC3\xA9"));
  plist_dict_set_item(root, "data", plist_new_data("abcdef", 6));
  char* out = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &out, &length);
  // The length is required, as a binary property list contains zero bytes.
  std::string bytes(out, length);
  std::free(out);
  plist_free(root);
  return bytes;
}

std::string mutate(std::string data, std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:  // flip bytes
      // The limit is drawn again on each pass, so there are 1 to 8 flips with short runs more
      // likely. The XOR value is 1 to 255 and never 0, so each flip changes its byte.
      for (int k = 0; k < 1 + static_cast<int>(rng() % 8) && !data.empty(); ++k) {
        data[rng() % data.size()] ^= static_cast<char>(1 + rng() % 255);
      }
      break;
    case 1:  // cut
      data.resize(rng() % (data.size() + 1));
      break;
    case 2:  // insert
      data.insert(rng() % (data.size() + 1), std::string(1 + rng() % 16, static_cast<char>(rng())));
      break;
    default:  // overwrite a 32-bit field with an extreme value
      if (data.size() >= 4) {
        // Offsets run from 0 to size - 4, so four bytes always fit; the size check above keeps the
        // subtraction from reaching zero or wrapping.
        const std::size_t at = rng() % (data.size() - 3);
        const char* extremes[] = {"\xFF\xFF\xFF\xFF", "\x00\x00\x00\x00", "\x7F\xFF\xFF\xFF", "\x80\x00\x00\x00"};
        // The explicit length 4 is needed because some of the patterns contain zero bytes.
        data.replace(at, 4, extremes[rng() % 4], 4);
      }
  }
  return data;
}

}  // namespace

// Damaged instruments never crash the reader: each is either refused with a
// format error or read into a document that writes back byte for byte.
TEST(Exs24DamagedInput, MutatedDocumentsAreRefusedOrPreserved) {
  const std::string seed = seed_document();
  // A strict read of the untouched seed comes first; otherwise the loop could pass merely because
  // everything was refused.
  ASSERT_EQ(exs::parse_exs24_bytes(seed, {std::nullopt, true}).blocks.size(), 5u);
  std::mt19937_64 rng(4242);
  int read = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string data = seed;
    for (int round = 1 + static_cast<int>(rng() % 3); round > 0; --round) data = mutate(std::move(data), rng);
    for (bool strict : {false, true}) {
      try {
        const auto doc = exs::parse_exs24_bytes(data, {std::nullopt, strict});
        // The iteration number identifies the failing mutation, since the generator yields the
        // same sequence on each run.
        ASSERT_EQ(exs::serialize_preserving(doc), data) << i;
        (void)exs::json_safe(doc).dump();
        const auto summary = exs::document_summary(doc);
        ASSERT_EQ(summary.size(), 12u);
        // Only lenient reads are counted, so a document is not counted twice; the final check then
        // shows that some damaged input was really read.
        read += strict ? 0 : 1;
      } catch (const exs::EXS24FormatError&) {
      }
    }
  }
  EXPECT_GT(read, 0);
}

TEST(Exs24DamagedInput, MutatedPropertyListsDecodeOrFailCleanly) {
  const std::string seed = libplist_list();
  ASSERT_NO_THROW(exs::decode_bplist(seed));
  std::mt19937_64 rng(77);
  for (int i = 0; i < 20000; ++i) {
    const std::string data = mutate(seed, rng);
    try {
      const auto value = exs::decode_bplist(data);
      (void)exs::json_safe(value).dump();
    } catch (const qm::ValueError&) {
    }
  }
}
