/*
 * Builds exs24 records by hand, without a parser, and checks how they store values and how
 * json_safe renders them. Maps and property-list dictionaries are filled in an order that is not
 * sorted, so the key order of the JSON shows whether insertion order survives. Byte strings must
 * come out as lowercase hex, absent optionals as null and shared records as nested objects.
 * Several ByteViews are cut from one shared buffer, and the bytes are read again after a view is
 * replaced or a document is rendered.
 */
#include <gtest/gtest.h>

#include "formats/exs24/exs24_model.hpp"

namespace exs = qm::formats::exs24;
using qm::Json;

TEST(Exs24Model, ParameterLookupReturnsTheSignedValue) {
  exs::EXSParameters params;
  // Id 7 holds both readings of one 16-bit value: 65535 - 65536 = -1. get must hand back the
  // signed one.
  params.entries.put(7, exs::ParameterEntry{7, -1, 65535, "old", 10, "master_volume"});
  EXPECT_EQ(params.get(7), -1);
  // The fallback of 3 serves only an absent id such as 8; a stored negative value must not trigger
  // it.
  EXPECT_EQ(params.get(7, 3), -1);
  EXPECT_EQ(params.get(8), std::nullopt);
  EXPECT_EQ(params.get(8, 3), 3);
}

TEST(Exs24Model, OrderedMapsKeepInsertionOrderAndReplaceInPlace) {
  exs::OrderedMap<std::int64_t, std::string> map;
  map.put(12, "a");
  map.put(0, "b");
  map.put(12, "c");
  EXPECT_EQ(map.keys(), (std::vector<std::int64_t>{12, 0}));
  EXPECT_EQ(map.at(12), "c");
  EXPECT_TRUE(map.contains(0));
  EXPECT_EQ(map.find(5), map.end());

  // Small maps are searched in turn and larger ones indexed: look-ups,
  // replacements and order hold across the change, at every size.
  exs::OrderedMap<std::string, int> grown;
  // Each round leaves n + 1 entries. k0 is written again with -n, so it is checked apart and the
  // inner loop starts at 1.
  for (int n = 0; n < 40; ++n) {
    grown.put("k" + std::to_string(n), n);
    grown.put("k0", -n);  // replaced in place, never appended
    ASSERT_EQ(grown.size(), static_cast<std::size_t>(n + 1));
    for (int i = 1; i <= n; ++i) ASSERT_EQ(grown.at("k" + std::to_string(i)), i) << "size " << n + 1;
    ASSERT_EQ(grown.at("k0"), -n);
    ASSERT_FALSE(grown.contains("k" + std::to_string(n + 1)));
    ASSERT_EQ(grown.find("absent"), grown.end());
  }
  EXPECT_EQ(grown.keys().front(), "k0");
  EXPECT_EQ(grown.keys().back(), "k39");

  // Record defaults are fresh per record.
  exs::EXSZone one, two;
  // A default shared between records would let this write show up in two.
  one.reserved.put("key", "x");
  EXPECT_TRUE(two.reserved.empty());
  exs::EXSSample sample;
  EXPECT_EQ(sample.reserved, "");
}

TEST(Exs24Model, JsonFormOfRecords) {
  exs::ValidationIssue issue{"info", "TRAILING_DATA", "m", std::nullopt};
  EXPECT_EQ(json_safe(issue).dump(), R"({"severity":"info","code":"TRAILING_DATA","message":"m","block_offset":null})");

  exs::EXSParameters params;
  // 12 goes in before 0, so keys sorted as numbers or as text would fail the order check below.
  params.entries.put(12, exs::ParameterEntry{12, 1, 1, "old", 4, "unknown_0xC"});
  params.entries.put(0, exs::ParameterEntry{0, 2, 2, "new", 8, "x"});
  // The explicit length is needed because the first byte is zero and would end a plain literal.
  params.tail = std::string("\x00\xab", 2);
  const Json p = json_safe(params);
  EXPECT_EQ(p["entries"].begin().key(), "12");
  EXPECT_EQ(std::next(p["entries"].begin()).key(), "0");
  EXPECT_EQ(p["tail"], "00ab");

  exs::EXSInstrument instrument;
  instrument.name = "Piano";
  instrument.unknown_counts = {1, 2, 3, 4, 5};
  EXPECT_EQ(json_safe(instrument)["unknown_counts"], Json::array({1, 2, 3, 4, 5}));
  EXPECT_EQ(json_safe(instrument)["tail"], "");

  // A block: 16 fields in order, bytes as hex, the parsed record nested.
  auto buffer = std::make_shared<const std::string>("headPAYLOAD");
  exs::EXSBlock block;
  block.magic = "SOBT";
  // Offset 4 and length 7 select PAYLOAD out of the 11 shared bytes.
  block.payload = exs::ByteView(buffer, 4, 7);
  block.raw_bytes = exs::ByteView(buffer, 0, 11);
  block.parsed = std::make_shared<exs::EXSInstrument>(instrument);
  const Json b = json_safe(block);
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"file_offset", "big_endian", "version_major", "version_minor", "raw_type",
                                            "block_type", "payload_size", "index", "flags", "magic", "name", "raw_name",
                                            "payload", "raw_bytes", "parsed", "dirty"}));
  EXPECT_EQ(b["magic"], "534f4254");
  EXPECT_EQ(b["payload"], exs::hex_text("PAYLOAD"));
  EXPECT_EQ(b["parsed"]["name"], "Piano");
  EXPECT_EQ(b["parsed"].begin().key(), "block_index");

  // A replaced raw_bytes belongs to the block alone.
  block.raw_bytes.assign("new");
  EXPECT_EQ(block.raw_bytes.view(), "new");
  EXPECT_EQ(*buffer, "headPAYLOAD");
  EXPECT_EQ(block.payload.view(), "PAYLOAD");

  exs::EXSZone zone;
  zone.reserved.put("key", std::string(1, '\x7f'));
  const Json z = json_safe(zone);
  EXPECT_EQ(z["output"], nullptr);
  EXPECT_EQ(z["reserved"]["key"], "7f");
  // The sizes pin the number of JSON keys per record, so a key added or dropped shows up here.
  EXPECT_EQ(z.size(), 37u);
  EXPECT_EQ(json_safe(exs::EXSGroup{}).size(), 40u);
  EXPECT_EQ(json_safe(exs::EXSSample{}).size(), 17u);
}

TEST(Exs24Model, JsonFormOfPropertyListValues) {
  exs::PlistDict dict;
  dict.emplace_back("z", exs::PlistValue(std::int64_t{-3}));
  dict.emplace_back("a", exs::PlistValue(exs::PlistData{"\x01\xff"}));
  // Dates count seconds from 2001-01-01 UTC. 86400.5 is one day and half a second later and is
  // written with six decimals, while whole seconds carry no fraction; -978307200 reaches back to
  // 1970.
  dict.emplace_back("epoch", exs::PlistValue(exs::PlistDate{0.0}));
  dict.emplace_back("later", exs::PlistValue(exs::PlistDate{86400.5}));
  dict.emplace_back("before", exs::PlistValue(exs::PlistDate{-978307200.0}));
  dict.emplace_back("uid", exs::PlistValue(exs::PlistUid{7}));
  dict.emplace_back("list", exs::PlistValue(exs::PlistArray{exs::PlistValue(true), exs::PlistValue(1.5),
                                                            exs::PlistValue(std::string("t"))}));
  const Json j = json_safe(exs::PlistValue(dict));
  EXPECT_EQ(j.dump(), R"({"z":-3,"a":"01ff","epoch":"2001-01-01T00:00:00Z","later":"2001-01-02T00:00:00.500000Z",)"
                      R"("before":"1970-01-01T00:00:00Z","uid":{"CF$UID":7},"list":[true,1.5,"t"]})");
}

TEST(Exs24Model, DocumentJsonLeavesTheDocumentUnchanged) {
  exs::EXSDocument doc;
  auto bytes = std::make_shared<const std::string>(std::string("\x00\x01", 2));
  doc.source_bytes = bytes;
  doc.trailing_data = exs::ByteView(bytes, 1, 1);
  doc.instrument = std::make_shared<exs::EXSInstrument>();
  doc.instrument->name = "I";
  auto zone = std::make_shared<exs::EXSZone>();
  doc.zones.put(3, zone);
  const Json j = json_safe(doc);
  EXPECT_EQ(j["source_bytes"], "0001");
  EXPECT_EQ(j["trailing_data"], "01");
  EXPECT_EQ(j["instrument"]["name"], "I");
  EXPECT_EQ(j["zones"].begin().key(), "3");
  EXPECT_EQ(j["source_path"], nullptr);
  EXPECT_EQ(j.size(), 14u);
  // Hex exists only in the JSON: the document must still hold the raw byte, one char and not the
  // two digits.
  EXPECT_EQ(doc.trailing_data.view(), std::string("\x01", 1));
}
