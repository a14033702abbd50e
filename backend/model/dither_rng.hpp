#pragma once
// The dither noise generator: PCG64 (128-bit state, XSL-RR 64-bit output)
// initialised through the SeedSequence procedure, reproducing NumPy's
// published streams bit for bit so that dithered files never change between
// releases or platforms.
#include <cstdint>
#include <span>
#include <vector>

namespace qm::model {

// The SeedSequence entropy pool (pool size 4, no spawn key). The entropy is a
// list of non-negative integers; each is split into 32-bit words, low word
// first (zero gives one word).
class SeedSequence {
 public:
  explicit SeedSequence(std::span<const std::uint64_t> entropy);
  explicit SeedSequence(std::uint64_t seed);
  // `count` 64-bit words of generator state.
  std::vector<std::uint64_t> generate_state64(std::size_t count) const;

 private:
  void mix_entropy(const std::vector<std::uint32_t>& entropy);
  std::uint32_t pool_[4] = {0, 0, 0, 0};
};

class Pcg64 {
 public:
  explicit Pcg64(const SeedSequence& seq);
  explicit Pcg64(std::uint64_t seed) : Pcg64(SeedSequence(seed)) {}
  // Seeded from the entropy list (a, b): one independent stream per pair.
  Pcg64(std::uint64_t a, std::uint64_t b);

  std::uint64_t next64();
  // Skips the next `delta` outputs in O(log delta) steps: a generator
  // advanced by k gives what the original gives after k calls. A block of a
  // long stream can so start where the stream would be.
  void advance(std::uint64_t delta);
  // Uniform double in [0, 1) from the upper 53 bits of one output.
  double random() { return static_cast<double>(next64() >> 11) * (1.0 / 9007199254740992.0); }
  // Fills `out` with consecutive uniform doubles.
  void fill_random(std::span<double> out);

 private:
  unsigned __int128 state_ = 0;
  unsigned __int128 inc_ = 0;
};

}  // namespace qm::model
