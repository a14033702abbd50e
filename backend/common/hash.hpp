#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qm {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// Streams the file in 1 MiB chunks. Throws FileNotFoundError / OSError.
Sha256Digest sha256_file(const std::filesystem::path& path);
std::string hex_lower(const std::uint8_t* data, std::size_t size);
inline std::string hex_lower(const Sha256Digest& d) { return hex_lower(d.data(), d.size()); }
std::string sha256_hex(std::string_view bytes);
std::string sha256_file_hex(const std::filesystem::path& path);
// The whole file in memory, its SHA-256 computed on a thread of its own
// that goes on after the read: the bytes can be worked on while the digest
// is still being computed. The bytes never move or change. Destroying the
// read waits for the hashing. Throws FileNotFoundError / OSError.
class HashingFileRead {
 public:
  explicit HashingFileRead(const std::filesystem::path& path);
  ~HashingFileRead();
  HashingFileRead(const HashingFileRead&) = delete;
  HashingFileRead& operator=(const HashingFileRead&) = delete;

  std::string_view data() const;
  // Waits for the hashing; rethrows its error.
  Sha256Digest digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-1 of the bytes as 40 lower-case hex digits. Only for short stable
// names that must match digests other tools compute; never for security.
std::string sha1_hex(std::string_view bytes);

// A UUID as its 16 bytes in network order.
using Uuid = std::array<std::uint8_t, 16>;
// The name-based UUID version 5 (SHA-1) of `name` in `name_space`.
Uuid uuid5(const Uuid& name_space, std::string_view name);
// The 36-character lower-case text form (8-4-4-4-12, no braces).
std::string uuid_text(const Uuid& uuid);
// The standard URL namespace 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
inline constexpr Uuid UUID_NAMESPACE_URL = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                            0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// Incremental hashing.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  Sha256Digest finish();

 private:
  void* ctx_;
};

// Hashes a buffer's leading bytes into `h` on a thread of its own as a
// reader announces them, so the digest is nearly done when the read is.
// Announced bytes must stay where they are until hashed (a buffer that moved
// is announced with its new place). Destroying the hasher waits for it.
class FollowingHasher {
 public:
  explicit FollowingHasher(Sha256& h);
  ~FollowingHasher();
  FollowingHasher(const FollowingHasher&) = delete;
  FollowingHasher& operator=(const FollowingHasher&) = delete;

  void ready(const char* data, std::size_t upto);
  // Waits until everything announced is hashed and rethrows the hasher's
  // error; returns how many leading bytes went into `h`.
  std::size_t finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Constant-time comparison of two texts (token checks).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace qm
