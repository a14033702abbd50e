// A file image that holds only what was read: structure read for good,
// payloads read on their first load and given back on their last release,
// however many users share them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/errors.hpp"
#include "common/sparse_image.hpp"
#include "../temp_dir.hpp"

namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

}  // namespace

TEST(SparseImage, PayloadsAreThereExactlyWhileSomeoneHoldsThem) {
  qm::test::TempDir dir("sparse_image");
  const std::string bytes = pattern(5 * 4096 + 123);
  const auto path = dir.path() / "file.bin";
  std::ofstream(path, std::ios::binary) << bytes;

  qm::SparseFileImage image(path);
  ASSERT_EQ(image.size(), bytes.size());
  const std::string_view all = image.data();
  EXPECT_EQ(all.substr(0, 100), std::string(100, '\0')) << "nothing is read until asked";
  image.read(0, 100);
  EXPECT_EQ(all.substr(0, 100), bytes.substr(0, 100));

  // A payload over several whole pages, shared by two users.
  const std::string_view payload = all.substr(100, 4 * 4096);
  image.load(payload);
  image.load(payload);
  EXPECT_EQ(payload, bytes.substr(100, 4 * 4096));
  image.release(payload);
  EXPECT_EQ(payload, bytes.substr(100, 4 * 4096)) << "still held by its other user";
  image.release(payload);
  // Its whole pages are given back; the structure before it and the bytes
  // sharing its first and last pages stay.
  EXPECT_EQ(all.substr(4096, 3 * 4096), std::string(3 * 4096, '\0'));
  EXPECT_EQ(all.substr(0, 100), bytes.substr(0, 100));
  EXPECT_EQ(all.substr(100, 4096 - 100), bytes.substr(100, 4096 - 100));
  // Loaded again, it is whole again; a release never loaded is no harm.
  {
    const qm::LoadedPart again(&image, payload);
    EXPECT_EQ(payload, bytes.substr(100, 4 * 4096));
  }
  image.release(all.substr(0, 50));
  EXPECT_EQ(all.substr(0, 100), bytes.substr(0, 100));
}

TEST(SparseImage, RefusesWhatIsNoRegularFile) {
  qm::test::TempDir dir("sparse_image_refusals");
  EXPECT_THROW(qm::SparseFileImage(dir.path() / "missing"), qm::FileNotFoundError);
  EXPECT_THROW(qm::SparseFileImage{dir.path()}, qm::OSError);
}
