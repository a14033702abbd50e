#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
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
// The whole file in memory and the SHA-256 of exactly those bytes, read once:
// a second thread hashes what is already read while the rest comes in, so
// the hash costs little more than the read. Throws FileNotFoundError /
// OSError.
std::string read_file_with_sha256(const std::filesystem::path& path, Sha256Digest& digest);

// SHA-1 of the bytes as 40 lower-case hex digits. Only for short stable
// names that must match digests other tools compute; never for security.
std::string sha1_hex(std::string_view bytes);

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

// Constant-time comparison of two texts (token checks).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace qm
