// Values the region model admits that a format may not hold as they are:
// every writer of the table writes them, fitted to its format, or refuses
// them with a 4xx naming the reason. A writer that fails the way a fault
// does (a server error, an exception of its own after it wrote) fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "../../app/storage/storage_support.hpp"
#include "http/http_core.hpp"
#include "roads_writers.hpp"

namespace qm::formats::roads {
namespace {

struct Admitted {
  const char* what;
  Json regions;
  // The keys the regions read back must still cover.
  std::set<std::int64_t> keys;
};

// What each writer made of an instrument: nothing when it wrote it and read
// it back, else why the case fails.
std::string written_or_refused(const Writer& writer, const Admitted& c, const fs::path& out) {
  Back back;
  try {
    back = writer.round_trip(c.regions, out);
  } catch (const http::HttpError& e) {
    if (e.status() >= 400 && e.status() < 500) return {};
    return "answered " + std::to_string(e.status()) + ": " + e.what();
  } catch (const std::exception& e) {
    return std::string("failed: ") + e.what();
  }
  std::set<std::int64_t> missing = c.keys;
  for (const Json& r : back.regions) {
    const std::int64_t lo = int_field(r, {"lokey"}, -1), hi = int_field(r, {"hikey"}, -1);
    for (std::int64_t k = lo; k <= hi && k >= 0; ++k) missing.erase(k);
  }
  if (!missing.empty())
    return "key " + std::to_string(*missing.begin()) + " no longer plays: read back " + back.regions.dump() +
           "\nwarnings " + back.warnings.dump();
  return {};
}

void every_writer_writes(const std::vector<Admitted>& cases, const fs::path& dir) {
  test::StorageSandbox sandbox;
  sandbox.roots().register_root(fs::path(dir / "").parent_path().string());
  for (const Writer& writer : writers()) {
    for (const Admitted& c : cases) {
      SCOPED_TRACE(std::string(writer.name) + " / " + c.what);
      std::string folder = std::string(writer.name) + " " + c.what;
      std::replace(folder.begin(), folder.end(), '/', '+');
      const fs::path out = dir / folder;
      fs::create_directories(out);
      const std::string fault = written_or_refused(writer, c, out);
      EXPECT_EQ(fault, "");
    }
  }
}

// One sample played on two keys at one pitch: the writers that share a
// sample's wave between regions meet two regions of one wave whose roots
// differ, and a region over both keys.
TEST(RoadsAdmitted, ASampleOnTwoKeysAtKeyTrackingZeroIsWrittenByEveryWriter) {
  ScratchDir dir("admitted-keytrack");
  const std::string a = tone_in(dir / "src", 300), b = tone_in(dir / "src", 330);
  const std::vector<Admitted> cases = {
      {"two one-key regions",
       Json::array({region(a, {{"lokey", 60}, {"hikey", 60}, {"pitch_keycenter", 60}, {"pitch_keytrack", 0}}),
                    region(a, {{"lokey", 62}, {"hikey", 62}, {"pitch_keycenter", 60}, {"pitch_keytrack", 0}})}),
       {60, 62}},
      {"a region over two keys",
       Json::array({region(b, {{"lokey", 60}, {"hikey", 61}, {"pitch_keycenter", 60}, {"pitch_keytrack", 0}})}),
       {60, 61}},
  };
  every_writer_writes(cases, dir.path());
}

// Roots past either end of the MIDI keys: the model carries a bank's own
// root, and each writer fits it to what its format holds before it writes.
TEST(RoadsAdmitted, ARootBelowZeroOrAbove127IsWrittenByEveryWriter) {
  ScratchDir dir("admitted-root");
  const std::vector<Admitted> cases = [&] {
    std::vector<Admitted> out;
    for (const std::int64_t root : {-1, -171, 128, 200}) {
      const std::string path = tone_in(dir / "src", 200.0 + static_cast<double>(root + 200));
      out.push_back({root < 0 ? (root == -1 ? "root -1" : "root -171") : (root == 128 ? "root 128" : "root 200"),
                     Json::array({region(path, {{"lokey", 40}, {"hikey", 60}, {"pitch_keycenter", root}})}),
                     {40, 60}});
    }
    return out;
  }();
  every_writer_writes(cases, dir.path());
}

}  // namespace
}  // namespace qm::formats::roads
