/*
 * Turns integer seeds into a repeatable stream of 64-bit numbers. The seeds are cut into 32-bit
 * words and hashed into a four-word pool, which is then expanded into the start state and
 * increment of a 128-bit linear congruential generator. From there each output moves the state by
 * one step, so a place in the stream is just a count of outputs and can be jumped to. The
 * arithmetic is unsigned and meant to wrap; changing a constant or the order of the hash calls
 * changes the noise.
 */
#include "model/dither_rng.hpp"

namespace qm::model {
namespace {

constexpr std::uint32_t INIT_A = 0x43b0d7e5u;
constexpr std::uint32_t MULT_A = 0x931e8875u;
constexpr std::uint32_t INIT_B = 0x8b51f9ddu;
constexpr std::uint32_t MULT_B = 0x58f38dedu;
constexpr std::uint32_t MIX_MULT_L = 0xca01f9ddu;
constexpr std::uint32_t MIX_MULT_R = 0x4973f715u;
constexpr unsigned XSHIFT = 16;
constexpr std::size_t POOL_SIZE = 4;

// The caller's hash_const moves on with each call, so equal words at different positions hash
// differently and the order of calls matters.
std::uint32_t hashmix(std::uint32_t value, std::uint32_t& hash_const) {
  value ^= hash_const;
  hash_const *= MULT_A;
  value *= hash_const;
  value ^= value >> XSHIFT;
  return value;
}

std::uint32_t mix(std::uint32_t x, std::uint32_t y) {
  std::uint32_t result = MIX_MULT_L * x - MIX_MULT_R * y;
  result ^= result >> XSHIFT;
  return result;
}

void append_words(std::vector<std::uint32_t>& words, std::uint64_t value) {
  if (value == 0) {
    words.push_back(0);
    return;
  }
  while (value != 0) {
    words.push_back(static_cast<std::uint32_t>(value & 0xffffffffu));
    value >>= 32;
  }
}

constexpr unsigned __int128 PCG_MULT = (static_cast<unsigned __int128>(2549297995355413924ULL) << 64) |
                                       4865540595714422341ULL;

}  // namespace

SeedSequence::SeedSequence(std::span<const std::uint64_t> entropy) {
  std::vector<std::uint32_t> words;
  for (std::uint64_t v : entropy) append_words(words, v);
  mix_entropy(words);
}

SeedSequence::SeedSequence(std::uint64_t seed) {
  std::vector<std::uint32_t> words;
  append_words(words, seed);
  mix_entropy(words);
}

void SeedSequence::mix_entropy(const std::vector<std::uint32_t>& entropy) {
  std::uint32_t hash_const = INIT_A;
  // Absent words are hashed as 0, so the entropy lists (5) and (5, 0) fill the pool alike.
  for (std::size_t i = 0; i < POOL_SIZE; ++i) pool_[i] = hashmix(i < entropy.size() ? entropy[i] : 0u, hash_const);
  for (std::size_t src = 0; src < POOL_SIZE; ++src)
    for (std::size_t dst = 0; dst < POOL_SIZE; ++dst)
      if (src != dst) pool_[dst] = mix(pool_[dst], hashmix(pool_[src], hash_const));
  // Runs only for more than four words; one seed gives at most two and a pair at most four.
  for (std::size_t src = POOL_SIZE; src < entropy.size(); ++src)
    for (std::size_t dst = 0; dst < POOL_SIZE; ++dst) pool_[dst] = mix(pool_[dst], hashmix(entropy[src], hash_const));
}

// Starts again from INIT_B and leaves the pool alone, so repeated calls return the same words.
std::vector<std::uint64_t> SeedSequence::generate_state64(std::size_t count) const {
  std::uint32_t hash_const = INIT_B;
  std::vector<std::uint64_t> out(count);
  for (std::size_t i = 0; i < count * 2; ++i) {
    std::uint32_t v = pool_[i % POOL_SIZE];
    v ^= hash_const;
    hash_const *= MULT_B;
    v *= hash_const;
    v ^= v >> XSHIFT;
    // Two 32-bit words make one 64-bit word, low word first.
    if (i % 2 == 0) out[i / 2] = v;
    else out[i / 2] |= static_cast<std::uint64_t>(v) << 32;
  }
  return out;
}

Pcg64::Pcg64(const SeedSequence& seq) {
  const auto words = seq.generate_state64(4);
  const unsigned __int128 init_state = (static_cast<unsigned __int128>(words[0]) << 64) | words[1];
  const unsigned __int128 init_seq = (static_cast<unsigned __int128>(words[2]) << 64) | words[3];
  state_ = 0;
  // The low bit makes the increment odd, which the generator needs for its full period.
  inc_ = (init_seq << 1) | 1u;
  state_ = state_ * PCG_MULT + inc_;
  state_ += init_state;
  state_ = state_ * PCG_MULT + inc_;
}

Pcg64::Pcg64(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t entropy[2] = {a, b};
  *this = Pcg64(SeedSequence(std::span<const std::uint64_t>(entropy, 2)));
}

std::uint64_t Pcg64::next64() {
  state_ = state_ * PCG_MULT + inc_;
  const auto hi = static_cast<std::uint64_t>(state_ >> 64);
  const auto lo = static_cast<std::uint64_t>(state_);
  const unsigned rot = static_cast<unsigned>(state_ >> 122);
  const std::uint64_t x = hi ^ lo;
  // The mask turns a shift by 64, undefined in C++, into 0 when rot is 0.
  return (x >> rot) | (x << ((64u - rot) & 63u));
}

void Pcg64::advance(std::uint64_t delta) {
  // The generator is an LCG: k steps are one affine map, built by squaring.
  unsigned __int128 acc_mult = 1, acc_plus = 0;
  unsigned __int128 cur_mult = PCG_MULT, cur_plus = inc_;
  while (delta > 0) {
    if (delta & 1u) {
      acc_mult *= cur_mult;
      acc_plus = acc_plus * cur_mult + cur_plus;
    }
    // Must come before the squaring below: applying x -> m*x + p twice gives m*m*x + (m + 1)*p
    // with the old m. For delta 5 (binary 101) the one-step and four-step maps are combined.
    cur_plus = (cur_mult + 1) * cur_plus;
    cur_mult *= cur_mult;
    delta >>= 1;
  }
  state_ = acc_mult * state_ + acc_plus;
}

void Pcg64::fill_random(std::span<double> out) {
  for (double& v : out) v = random();
}

}  // namespace qm::model
