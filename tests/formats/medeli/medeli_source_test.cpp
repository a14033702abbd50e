// The parsers read through byte sources: a file gives what its bytes in
// memory give, only the tables are asked for, and nothing that is no
// regular file is ever read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "../scratch_support.hpp"
#include "formats/medeli/kit_parser.hpp"
#include "formats/medeli/voi_parser.hpp"
#include "medeli_fixture.hpp"

namespace qm::formats::medeli {
namespace {

using scratch::ScratchDir;
using scratch::spit;
using test::Placed;

// Counts what a parse asks for.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(std::string_view data) : inner_(data) {}
  std::int64_t size() const override { return inner_.size(); }
  std::int64_t bytes_read = 0, reads = 0;

 protected:
  void fill(std::int64_t offset, std::span<char> out) const override {
    // fill is const in the interface, so counting has to cast that away. Writing through the cast
    // is defined only for objects not themselves declared const, which holds for the sources in
    // the cases below.
    auto* self = const_cast<CountingSource*>(this);
    self->bytes_read += static_cast<std::int64_t>(out.size());
    self->reads += 1;
    inner_.read_into(offset, out);
  }

 private:
  ViewSource inner_;
};

TEST(MedeliSource, AFileParsesAsItsBytesDo) {
  ScratchDir dir("medeli-source");
  test::VoiFixture voice;
  voice.zones = {test::FixtureZone{}, test::FixtureZone{}};
  voice.zones[1].name = "Right";
  const std::string voi = test::build_voi(voice);
  spit(dir / "a.voi", voi);
  EXPECT_EQ(parse_voi(FileSource(dir / "a.voi")), parse_voi(voi));

  test::KitFixture kit;
  kit.keys.push_back(test::KitKey{40, {test::FixtureZone{}}, 2});
  const std::string bytes = test::build_kit(kit);
  spit(dir / "a.kit", bytes);
  EXPECT_EQ(parse_kit(FileSource(dir / "a.kit")), parse_kit(bytes));
}

TEST(MedeliSource, ALargeVoiceIsParsedFromItsTablesAlone) {
  Placed at;
  std::string voi = test::build_voi(test::VoiFixture{}, &at);
  // 48 MiB of sample data is 48 times the bound checked below, so a parse that took in the sound
  // along with the tables could not pass.
  const std::int64_t pcm = 48LL << 20;
  voi.resize(static_cast<std::size_t>(at.pcm0 + pcm), '\x01');
  // The size the fixture wrote no longer fits the grown string, so it is overwritten. The parse
  // has to report this value without reading the samples it counts.
  test::put_u32(voi, at.base + 4 + 4, static_cast<std::uint32_t>(pcm));
  CountingSource source(voi);
  const ParsedVoice parsed = parse_voi(source);
  EXPECT_EQ(parsed.pcm_size, pcm);
  EXPECT_LT(source.bytes_read, 1 << 20);
  // The samples start at pcm0. Since bytes_read sums the requests, a table read twice counts
  // twice, and the total must still fit in the bytes before the samples.
  EXPECT_LE(source.bytes_read, at.pcm0);
}

TEST(MedeliSource, AKitIsParsedFromItsTablesAlone) {
  test::KitPlaced at;
  test::KitFixture kit;
  kit.waves[0].pcm.assign(1 << 20, 7);
  const std::string bytes = test::build_kit(kit, &at);
  CountingSource source(bytes);
  (void)parse_kit(source);
  EXPECT_LE(source.bytes_read, at.pcm0);
}

TEST(MedeliSource, WhatIsNoRegularFileIsRefusedAtOnce) {
  ScratchDir dir("medeli-fifo");
  const auto fifo = dir / "x.voi";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    // A plain blocking open of a FIFO for reading waits for a writer, and none comes here, so such
    // an open would hang the test instead of failing it.
    FileSource source(fifo);
    FAIL() << "a FIFO was opened";
  } catch (const qm::OSError& e) {
    EXPECT_EQ(std::string(e.what()), fifo.string() + ": not a regular file");
  }
  EXPECT_THROW(FileSource{dir.path()}, qm::OSError);
  EXPECT_THROW(FileSource{dir / "missing.voi"}, qm::FileNotFoundError);
}

TEST(MedeliSource, AFileThatShrinksFailsInsteadOfReadingZeros) {
  ScratchDir dir("medeli-shrink");
  spit(dir / "a.voi", std::string(1000, 'x'));
  // The source goes by the 1000 bytes present now, even after the file shrinks: 0 to 1000 stays a
  // valid range and fails only on reading, while 990 + 20 = 1010 lies outside it.
  FileSource source(dir / "a.voi");
  std::filesystem::resize_file(dir / "a.voi", 10);
  EXPECT_EQ(source.read(0, 10), std::string(10, 'x'));
  try {
    (void)source.read(0, 1000);
    FAIL() << "a short read passed";
  } catch (const qm::OSError& e) {
    EXPECT_EQ(std::string(e.what()), (dir / "a.voi").string() + ": the file ended while it was read");
  }
  EXPECT_THROW((void)source.read(990, 20), qm::RuntimeError);  // outside the source: the caller's fault
}

}  // namespace
}  // namespace qm::formats::medeli
