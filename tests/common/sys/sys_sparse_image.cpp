// A file image that holds only what was read: structure read for good,
// payloads read on their first load and given back on their last release,
// however many users share them.
#include <gtest/gtest.h>

#include <filesystem>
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

// A part read into a buffer of its own is the file's bytes at its place,
// also for a part that ends where a file that shrank no longer goes, and
// leaves the image as it was; without an image the part is its own bytes.
TEST(SparseImage, APartReadIntoABufferIsTheFilesBytesAndLeavesTheImage) {
  qm::test::TempDir dir("sparse_image_parts");
  const std::string bytes = pattern(3 * 4096 + 17);
  const auto path = dir.path() / "file.bin";
  std::ofstream(path, std::ios::binary) << bytes;
  qm::SparseFileImage image(path);
  const std::string_view all = image.data();
  std::string buffer;
  EXPECT_EQ(qm::read_part(&image, all.substr(4000, 5000), buffer), bytes.substr(4000, 5000));
  EXPECT_EQ(all.substr(4000, 5000), std::string(5000, '\0')) << "the image took nothing";
  EXPECT_EQ(qm::read_part(&image, all.substr(9000), buffer), bytes.substr(9000));
  std::filesystem::resize_file(path, 10000);
  EXPECT_EQ(qm::read_part(&image, all.substr(9000, 2000), buffer), bytes.substr(9000, 1000) + std::string(1000, '\0'));
  const std::string other = "not in any image";
  EXPECT_EQ(qm::read_part(nullptr, other, buffer).data(), other.data());
}

TEST(SparseImage, RefusesWhatIsNoRegularFile) {
  qm::test::TempDir dir("sparse_image_refusals");
  EXPECT_THROW(qm::SparseFileImage(dir.path() / "missing"), qm::FileNotFoundError);
  EXPECT_THROW(qm::SparseFileImage{dir.path()}, qm::OSError);
}
