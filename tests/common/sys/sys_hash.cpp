/*
 * Checks the hash, hex, constant-time compare and name-based UUID helpers against fixed answers,
 * and the incremental and file-reading SHA-256 paths against the one-shot results. A generated
 * pattern of just over 3 MiB links the tests: the incremental hash and the file hash must both
 * reach the same pinned digest. File tests write their input under the temp directory with
 * atomic_write and remove it themselves, so a test that stops early leaves files behind.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"

namespace fs = std::filesystem;

namespace {

// 3 MiB + 123 bytes: more than one read chunk and a partial last chunk.
std::string three_mib_pattern() {
  std::string b(3 * 1024 * 1024 + 123, '\0');
  // The first term repeats every 256 bytes; the shifted index changes every 512, so neighbouring
  // 512-byte blocks differ. For i = 512 the product's low byte is 0 and the shift gives 1, so the
  // byte is 1, where byte 0 is 0. Any change here invalidates the pinned digest.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(((i * 131) ^ (i >> 9)) & 0xff);
  return b;
}
// `sha256sum` of the bytes above.
constexpr const char* kThreeMibDigest = "41e428e0b59016de696dc4b7b3e5fafc14bc44be0b5e5acb98f28612a932acb9";

// The process id keeps test programs running at the same time apart. Within one process the same
// name gives the same path, so names must differ between files that exist together.
fs::path scratch(const std::string& name) {
  return fs::temp_directory_path() / ("qm-hash-" + std::to_string(::getpid()) + "-" + name);
}

}  // namespace

TEST(Sha256, KnownVectors) {
  // The 56-byte input leaves no room in its 64-byte block for the padding and length, so it needs
  // a second block.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, hex] : cases) {
    // On failure only the length is added as a label.
    EXPECT_EQ(qm::sha256_hex(input), hex) << input.size();
    EXPECT_EQ(qm::hex_lower(qm::sha256(input)), hex);
  }
}

TEST(Sha256, IncrementalMatchesOneShotAndRestartsAfterFinish) {
  const std::string data = three_mib_pattern();
  qm::Sha256 h;
  std::size_t pos = 0, step = 1;
  // Piece sizes run 1, 4, 13, 40, 121 and so on, so the pieces end at offsets 1, 5, 18, 58, 179,
  // mostly off the 64-byte block edges. The fourteenth piece is cut from 2391484 to the 1950116
  // bytes that remain.
  while (pos < data.size()) {
    std::size_t n = std::min(step, data.size() - pos);
    h.update(data.data() + pos, n);
    pos += n;
    step = step * 3 + 1;
  }
  // An empty update must leave the digest unchanged.
  h.update("", 0);
  EXPECT_EQ(qm::hex_lower(h.finish()), kThreeMibDigest);
  // No reset call comes between: finish() itself must leave the object ready for a new message, or
  // the large input would leak into this digest.
  h.update(std::string_view("abc"));
  EXPECT_EQ(qm::hex_lower(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256File, StreamsLargeAndEmptyFiles) {
  fs::path big = scratch("big");
  fs::path empty = scratch("empty");
  qm::atomic_write(big, three_mib_pattern());
  qm::atomic_write(empty, "");
  EXPECT_EQ(qm::sha256_file_hex(big), kThreeMibDigest);
  EXPECT_EQ(qm::sha256_file_hex(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  fs::remove(big);
  fs::remove(empty);
  // Relies on the removal above: the path that hashed correctly a moment ago is now the missing
  // file.
  EXPECT_THROW(qm::sha256_file(big), qm::FileNotFoundError);
  EXPECT_THROW(qm::sha256_file(fs::temp_directory_path()), qm::OSError);
}

TEST(Sha256File, HashingReadGivesTheBytesAndTheirDigest) {
  // Several read chunks and a partial last one, hashed while they come in.
  std::string large;
  // Seven copies of 3145851 bytes plus one digit each make 22020964 bytes. The digits differ, so
  // the copies are not interchangeable.
  for (int i = 0; i < 7; ++i) large += three_mib_pattern() + std::to_string(i);
  const std::vector<std::pair<std::string, std::string>> cases = {{"large", large}, {"small", "abc"}, {"empty", ""}};
  for (const auto& [name, bytes] : cases) {
    const fs::path path = scratch(name);
    qm::atomic_write(path, bytes);
    {
      // Here the digest is asked for before the data; the second read below uses the opposite
      // order.
      qm::HashingFileRead read(path);
      EXPECT_EQ(qm::hex_lower(read.digest()), qm::sha256_hex(bytes)) << name;
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data.
      EXPECT_TRUE(read.data() == bytes) << name;
    }
    // The bytes are there while the hash may still be computed; the file
    // removed meanwhile changes neither.
    qm::HashingFileRead read(path);
    EXPECT_TRUE(read.data() == bytes) << name;
    fs::remove(path);
    EXPECT_EQ(qm::hex_lower(read.digest()), qm::sha256_hex(bytes)) << name;
    EXPECT_TRUE(read.data() == bytes) << name;
  }
  // Construction alone must throw; neither data() nor digest() is called.
  EXPECT_THROW(qm::HashingFileRead{scratch("missing")}, qm::FileNotFoundError);
  EXPECT_THROW(qm::HashingFileRead{fs::temp_directory_path()}, qm::OSError);
}

TEST(Sha1Hex, KnownVectors) {
  EXPECT_EQ(qm::sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(qm::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(qm::sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(HexLower, Bytes) {
  // 0x00 and 0x0f show that each byte keeps its leading zero, giving two digits per byte.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(qm::hex_lower(bytes, 4), "000fa0ff");
  EXPECT_EQ(qm::hex_lower(bytes, 0), "");
}

TEST(ConstantTimeEqual, Table) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The explicit length 3 keeps the bytes after the NUL. Built from the bare literal, both strings
  // would be "a" and the unequal pair would compare equal.
  const std::vector<Case> cases = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokem", false},
      {"token", "token2", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(qm::constant_time_equal(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

TEST(Uuid5, KnownVectors) {
  // The namespace bytes stand in the order of the UUID's text form, since they are hashed ahead of
  // the name. In the results the third group starts with the version digit 5.
  const qm::Uuid dns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(qm::uuid_text(qm::uuid5(dns, "python.org")), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(qm::uuid_text(qm::uuid5(qm::UUID_NAMESPACE_URL, "")), "1b4db7eb-4057-5ddf-91e0-36dec72071f5");
  EXPECT_EQ(qm::uuid_text(qm::uuid5(qm::UUID_NAMESPACE_URL, "quillmere://ppf/stable-ids/v1")),
            "309e0af2-2b81-5eb0-942b-63a8b4abf4af");
}
