#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/packed_json.hpp"
#include "formats/medeli/medeli_squeezed_records.hpp"

namespace qm::formats::medeli {
namespace {

// A record as a bank's import leaves it, told apart by `n`.
Json bank_region(int n) {
  Json r = Json::object();
  r["sample"] = "Piano " + std::to_string(n) + ".wav";
  r["absolute_path"] = "/banks/TimGM6mb/waves/Piano " + std::to_string(n) + ".wav";
  r["name"] = "Piano " + std::to_string(n);
  r["lokey"] = n % 128;
  r["hikey"] = 127;
  r["pitch_keycenter"] = 60;
  r["lovel"] = 1;
  r["hivel"] = 127;
  r["volume"] = -3.5;
  r["pan"] = -0.0;
  r["fine_tune"] = 0.0;
  r["coarse_tune"] = -12;
  r["loop_mode"] = "loop_continuous";
  r["loop_start"] = 1024 + n;
  r["loop_end"] = 90000 + n;
  r["chokeGroup"] = nullptr;
  r["drum"] = true;
  r["medeli"] = Json{{"kit_key", 36}, {"rates", Json::array({44100, 48000})}};
  return r;
}

// What packing alone brings back: the whole numbers' kinds as a packed
// record keeps them.
Json as_packed(const Json& record) {
  std::string packed = qm::packed_json(record);
  return qm::unpacked_json(packed);
}

// Every record comes back value for value as packing brings it back,
// whether it is like the first record held or not, larger than the window
// the others are squeezed in, empty or of other scripts; a record let go
// comes back null and leaves the others whole; several threads read the
// records at once; and a bank's like records take a fraction of their
// packed size.
TEST(MedeliSqueezedRecords, RecordsComeBackAsHeldWhileTheirLikesTakeLittleRoom) {
  std::vector<Json> records;
  for (int n = 0; n < 200; ++n) records.push_back(bank_region(n));
  records.push_back(Json{{"other", Json::array({1, "two", 3.25, nullptr, false})}, {"deep", {{"a", {{"b", -7}}}}}});
  records.push_back(Json{{"long", std::string(100000, 'x') + "end"}, {"n", 1}});
  records.push_back(Json::object());
  records.push_back(
      Json{{"name", "Grosse Caisse \xC3\xA9t\xC3\xA9 \xE9\x9F\xB3"}, {"big", INT64_MIN}, {"top", UINT64_MAX}});
  records.push_back(bank_region(7));

  SqueezedRecords held(records.size() + 1);  // one place left unheld
  std::size_t packed_bytes = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    held.hold(i, records[i]);
    packed_bytes += qm::packed_json(records[i]).size();
  }
  held.stop_holding();

  const auto all_come_back = [&](const SqueezedRecords& from, std::size_t skip) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i == skip) continue;
      SCOPED_TRACE("record " + std::to_string(i));
      ASSERT_TRUE(from.holds(i));
      const Json expected = as_packed(records[i]);
      const Json back = from.record(i);
      EXPECT_EQ(back, expected);
      EXPECT_EQ(back.dump(), expected.dump());
    }
  };
  all_come_back(held, records.size());
  EXPECT_FALSE(held.holds(records.size()));
  EXPECT_TRUE(held.record(records.size()).is_null());

  // The bank's 200 like records, and the rest, in much less than packed.
  EXPECT_LT(held.held_bytes(), packed_bytes / 2);

  // Read from four threads at once, each reading every record.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int pass = 0; pass < 3; ++pass)
        for (std::size_t i = 0; i < records.size(); ++i)
          if (held.record(i) != as_packed(records[i])) ++wrong[t];
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));

  // The first record, against which the others are squeezed, let go: the
  // others still come back; moved, the list holds them still.
  held.let_go(0);
  EXPECT_FALSE(held.holds(0));
  EXPECT_TRUE(held.record(0).is_null());
  SqueezedRecords moved = std::move(held);
  all_come_back(moved, 0);
}

}  // namespace
}  // namespace qm::formats::medeli
