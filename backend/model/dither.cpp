#include "model/dither.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <numeric>
#include <thread>

#include <openssl/evp.h>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "model/dither_tables.hpp"
#include "model/region_schema.hpp"

namespace qm::model {

static_assert(std::endian::native == std::endian::little,
              "the dither seed hashes samples in their little-endian byte order");

const std::vector<double> LIPSHITZ_E_WEIGHTED(std::begin(dither_data::LIPSHITZ_E_WEIGHTED),
                                              std::end(dither_data::LIPSHITZ_E_WEIGHTED));
const std::vector<double> LIPSHITZ_1991_5(std::begin(dither_data::LIPSHITZ_1991_5),
                                          std::end(dither_data::LIPSHITZ_1991_5));

SampleArray<double> sample_array(const AudioBuffer<double>& audio) {
  SampleArray<double> a;
  a.shape = {audio.channels(), audio.frames()};
  a.data.assign(audio.data(), audio.data() + audio.channels() * audio.frames());
  return a;
}

SampleArray<double> sample_array_1d(std::span<const double> samples) {
  SampleArray<double> a;
  a.shape = {samples.size()};
  a.data.assign(samples.begin(), samples.end());
  return a;
}

namespace {

// A key number of a region as the transposition range reads it: the first of
// `keys` holding a value decides, clipped to 0..127; `fallback` when that value
// is no finite number. An infinite key is only an unusable value here, not an
// error that should stop a conversion.
int region_key(const Json& region, std::span<const std::string_view> keys, int fallback) {
  try {
    return static_cast<int>(clip_int(first(region, keys), 0, 127, std::int64_t{fallback}));
  } catch (const OverflowError&) {
    return fallback;
  }
}

// Rounds a quotient to a whole number as an integer conversion would: ties to
// even, never -0.0, and refusing values that have no integer.
double round_whole_checked(double z) {
  if (std::isnan(z)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(z)) throw ValueError("cannot convert float infinity to integer");
  return std::nearbyint(z) + 0.0;
}

std::vector<double> draws(Pcg64& rng, std::size_t count) {
  std::vector<double> out(count);
  rng.fill_random(out);
  return out;
}

// round_whole_checked without the library call, for the feedback loop
// where each sample waits on the one before: below 2^52 adding and taking
// away 2^52 rounds to a whole number, ties to even, as nearbyint does in the
// default rounding mode, and an exact cancellation gives +0.0, so the result
// is never -0.0 (as the + 0.0 of the checked form ensures).
inline double round_whole_inline(double z) {
  constexpr double TWO_52 = 4503599627370496.0;
  if (!(std::fabs(z) < TWO_52)) return round_whole_checked(z);
  const double c = std::copysign(TWO_52, z);
  return (z + c) - c;
}

// Whether dividing by `q` is multiplying by its reciprocal exactly (a power
// of two whose reciprocal is a normal number).
bool exact_reciprocal(double q) {
  if (!std::isfinite(q) || q == 0.0) return false;
  int exponent = 0;
  const double mantissa = std::frexp(std::fabs(q), &exponent);
  return mantissa == 0.5 && std::isnormal(1.0 / q);
}

// The newest error stays in a register: only the first product of the sum
// waits on the sample before, the older errors are read from memory.
template <std::size_t N, bool Reciprocal>
void feedback_run(std::span<const double> xs, std::span<const double> ds, const double (&t)[N], double q,
                  std::vector<double>& out) {
  static_assert(N >= 2);
  double h[N];
  for (std::size_t k = 0; k < N; ++k) h[k] = 0.0;
  double newest = 0.0;
  const double inverse = 1.0 / q;
  const std::size_t n = out.size();
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0 + t[0] * newest;
    for (std::size_t k = 1; k < N; ++k) s = s + t[k] * h[k];
    const double v = xs[i] - s;
    const double z = Reciprocal ? (v + ds[i]) * inverse : (v + ds[i]) / q;
    const double y = round_whole_inline(z) * q;
    for (std::size_t k = N - 1; k > 1; --k) h[k] = h[k - 1];
    h[1] = newest;
    newest = y - v;
    out[i] = y;
  }
}

template <std::size_t N>
std::vector<double> feedback_kernel(std::span<const double> xs, std::span<const double> ds,
                                    std::span<const double> taps_in, double q) {
  double t[N];
  for (std::size_t k = 0; k < N; ++k) t[k] = taps_in[k];
  const std::size_t n = std::min(xs.size(), ds.size());
  std::vector<double> out(n);
  if (n > 0 && q == 0.0) throw ValueError("float division by zero");
  // The 16-bit step is 2^-15: its division is an exact multiplication.
  if (exact_reciprocal(q)) {
    feedback_run<N, true>(xs, ds, t, q, out);
  } else {
    feedback_run<N, false>(xs, ds, t, q, out);
  }
  return out;
}


}  // namespace

// ---- Integer quantisation -------------------------------------------------

std::optional<int> subtype_bits(std::optional<std::string_view> subtype) {
  std::string name;
  if (subtype) {
    name.assign(*subtype);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  for (const auto& [key, bits] : SUBTYPE_BITS)
    if (key == name) return bits;
  return std::nullopt;
}

bool is_dither_mode(std::string_view mode) {
  return std::find(DITHER_MODES.begin(), DITHER_MODES.end(), mode) != DITHER_MODES.end();
}

std::vector<double> tpdf_dither(std::size_t count, double quantum, Pcg64& rng) {
  const auto a = draws(rng, count);
  const auto b = draws(rng, count);
  std::vector<double> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = (a[i] - b[i]) * quantum;
  return out;
}

std::vector<double> shaped_quantize(std::span<const double> values, double quantum, Pcg64& rng,
                                    std::span<const double> coefficients) {
  const auto dither = tpdf_dither(values.size(), quantum, rng);
  return error_feedback(values, dither, coefficients, quantum);
}

namespace {

void scale_round_clip(std::vector<double>& values, double full_scale) {
  for (double& v : values) {
    v = std::nearbyint(v * full_scale);
    v = std::min(std::max(v, -full_scale), full_scale - 1.0);
  }
}

// TPDF or plain quantisation over the whole row-major array.
std::vector<double> quantize_flat(std::span<const double> audio, double full_scale, bool dither,
                                  std::uint64_t seed) {
  std::vector<double> values(audio.begin(), audio.end());
  // A non-finite sample must never reach an integer store: NaN is silence,
  // infinities are full scale (the clip below takes them there).
  for (double& v : values)
    if (std::isnan(v)) v = 0.0;
  if (dither) {
    Pcg64 rng(seed);
    const auto noise = tpdf_dither(values.size(), 1.0 / full_scale, rng);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = values[i] + noise[i];
  }
  scale_round_clip(values, full_scale);
  return values;
}

}  // namespace

std::vector<double> quantize_to_int(std::span<const double> audio, int bits, bool dither,
                                    std::uint64_t seed, std::string_view dither_mode) {
  const double full_scale = std::ldexp(1.0, bits - 1);
  const double quantum = 1.0 / full_scale;
  if (dither && dither_mode == "shaped") {
    Pcg64 rng(seed);
    auto shaped = shaped_quantize(audio, quantum, rng, LIPSHITZ_E_WEIGHTED);
    scale_round_clip(shaped, full_scale);
    return shaped;
  }
  return quantize_flat(audio, full_scale, dither, seed);
}

AudioBuffer<double> quantize_to_int(const AudioBuffer<double>& audio, int bits, bool dither,
                                    std::uint64_t seed, std::string_view dither_mode) {
  const double full_scale = std::ldexp(1.0, bits - 1);
  const double quantum = 1.0 / full_scale;
  AudioBuffer<double> out(audio.channels(), audio.frames());
  if (dither && dither_mode == "shaped") {
    if (audio.channels() == 0) throw ValueError("need at least one array to stack");
    Pcg64 rng(seed);
    for (std::size_t c = 0; c < audio.channels(); ++c) {
      auto row = shaped_quantize(audio.channel(c), quantum, rng, LIPSHITZ_E_WEIGHTED);
      scale_round_clip(row, full_scale);
      std::copy(row.begin(), row.end(), out.channel(c).begin());
    }
    return out;
  }
  const std::span<const double> flat(audio.data(), audio.channels() * audio.frames());
  const auto values = quantize_flat(flat, full_scale, dither, seed);
  std::copy(values.begin(), values.end(), out.data());
  return out;
}

// ---- Dither policy ---------------------------------------------------------

std::optional<std::string_view> dither_code_name(char code) {
  switch (code) {
    case 'T': return "tpdf";
    case 'H': return "hptpdf";
    case 'b': return "sB0";
    case 'B': return "sB1";
    case '1': return "sA1";
    case '2': return "sA2";
    case '3': return "sA3";
    case '4': return "sA4";
    case '5': return "sA5";
    case 'L': return "lip5";
    case 'W': return "wan9";
    default: return std::nullopt;
  }
}

const std::string_view* dither_table_row(std::int64_t rate, int down) {
  if (down < 0 || down > DITHER_MAX_DOWN) return nullptr;
  if (rate == 44100) return &dither_data::TABLE_44100[static_cast<std::size_t>(down)];
  if (rate == 48000) return &dither_data::TABLE_48000[static_cast<std::size_t>(down)];
  return nullptr;
}

std::int64_t semitones(const Json& value) {
  double x = 0.0;
  if (truthy(value)) {
    if (!value.is_number() && !value.is_boolean() && !value.is_string())
      throw TypeError("float() argument must be a string or a real number, not " +
                      std::string(value.type_name()));
    x = strict_real(value);
  }
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
  const double up = std::ceil(round_to(x, 6));
  if (up <= 0.0) return 0;
  if (up >= 9.0e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(up);
}

std::string select_dither(const Json& sample_rate, const Json& down, const Json& up) {
  const std::int64_t rate = strict_int(sample_rate);
  if (rate != 44100 && rate != 48000) return "tpdf";
  const auto row = std::min<std::int64_t>(semitones(down), DITHER_MAX_DOWN);
  const auto col = std::min<std::int64_t>(semitones(up), DITHER_MAX_UP);
  const std::string_view* cells = dither_table_row(rate, static_cast<int>(row));
  return std::string(*dither_code_name((*cells)[static_cast<std::size_t>(col)]));
}

std::pair<int, int> wave_transposition(const Json& regions, bool one_shot) {
  std::vector<const Json*> list;
  if (regions.is_object()) {
    list.push_back(&regions);
  } else if (regions.is_array()) {
    for (const Json& r : regions) list.push_back(&r);
  } else {
    throw TypeError("wave_transposition: regions must be a region record or a list of them");
  }
  std::int64_t down = 0;
  std::int64_t up = 0;
  for (const Json* region : list) {
    const double tune = tune_semitones(*region);
    double low = 0.0;
    double high = 0.0;
    if (one_shot) {
      low = -tune;
      high = tune;
    } else {
      const int root = region_key(*region, PITCH_KEYCENTER_KEYS, 60);
      int lokey = region_key(*region, LOKEY_KEYS, root);
      int hikey = region_key(*region, HIKEY_KEYS, root);
      if (lokey > hikey) std::swap(lokey, hikey);
      low = static_cast<double>(root - lokey) - tune + PITCH_BEND_MARGIN_SEMITONES;
      high = static_cast<double>(hikey - root) + tune + PITCH_BEND_MARGIN_SEMITONES;
    }
    down = std::max(down, semitones(Json(std::max(0.0, low))));
    up = std::max(up, semitones(Json(std::max(0.0, high))));
  }
  return {static_cast<int>(std::min<std::int64_t>(down, DITHER_MAX_DOWN)),
          static_cast<int>(std::min<std::int64_t>(up, DITHER_MAX_UP))};
}

std::uint64_t dither_seed(std::span<const double> samples, double sample_rate) {
  if (std::isnan(sample_rate)) throw ValueError("cannot convert float NaN to integer");
  const double rate = std::trunc(sample_rate);
  if (!(rate >= 0.0 && rate <= 4294967295.0))
    throw ValueError("dither_seed: sample rate out of range for a 32-bit field: " + float_text(sample_rate));
  const auto rate32 = static_cast<std::uint32_t>(rate);
  unsigned char packed[4] = {static_cast<unsigned char>(rate32 & 0xff),
                             static_cast<unsigned char>((rate32 >> 8) & 0xff),
                             static_cast<unsigned char>((rate32 >> 16) & 0xff),
                             static_cast<unsigned char>((rate32 >> 24) & 0xff)};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw RuntimeError("dither_seed: cannot create a digest context");
  const bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, samples.data(), samples.size() * sizeof(double)) == 1 &&
                  EVP_DigestUpdate(ctx, packed, sizeof packed) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest, &size) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || size < 8) throw RuntimeError("dither_seed: SHA-256 failed");
  std::uint64_t seed = 0;
  for (int i = 7; i >= 0; --i) seed = (seed << 8) | digest[i];
  return seed;
}

std::uint64_t dither_seed(const AudioBuffer<double>& audio, double sample_rate) {
  return dither_seed(std::span<const double>(audio.data(), audio.channels() * audio.frames()), sample_rate);
}

// ---- Error-feedback kernels -------------------------------------------------

std::vector<double> feedback_generic(std::span<const double> xs, std::span<const double> ds,
                                     std::span<const double> taps, double q) {
  const std::size_t k_count = taps.size();
  std::vector<double> history(k_count, 0.0);
  const std::size_t n = std::min(xs.size(), ds.size());
  std::vector<double> out;
  out.reserve(n);
  if (n > 0 && q == 0.0) throw ValueError("float division by zero");
  for (std::size_t i = 0; i < n; ++i) {
    double feedback = 0.0;
    for (std::size_t k = 0; k < k_count; ++k) feedback = feedback + taps[k] * history[k];
    const double v = xs[i] - feedback;
    const double y = round_whole_checked((v + ds[i]) / q) * q;
    if (k_count > 0) {
      history.insert(history.begin(), y - v);
      history.pop_back();
    }
    out.push_back(y);
  }
  return out;
}

std::vector<double> feedback_fixed(std::size_t size, std::span<const double> xs,
                                   std::span<const double> ds, std::span<const double> taps, double q) {
  if (taps.size() != size)
    throw ValueError("feedback kernel of " + std::to_string(size) + " taps given " +
                     std::to_string(taps.size()) + " taps");
  switch (size) {
    case 12: return feedback_kernel<12>(xs, ds, taps, q);
    case 16: return feedback_kernel<16>(xs, ds, taps, q);
    case 20: return feedback_kernel<20>(xs, ds, taps, q);
    case 28: return feedback_kernel<28>(xs, ds, taps, q);
    default: throw ValueError("no fixed-size feedback kernel of " + std::to_string(size) + " taps");
  }
}

std::vector<double> error_feedback(std::span<const double> values, std::span<const double> dither,
                                   std::span<const double> taps, double quantum) {
  for (std::size_t size : FEEDBACK_LOOP_SIZES) {
    if (taps.size() <= size) {
      std::vector<double> padded(taps.begin(), taps.end());
      padded.resize(size, 0.0);
      return feedback_fixed(size, values, dither, padded, quantum);
    }
  }
  return feedback_generic(values, dither, taps, quantum);
}

// ---- Reduction to 16 bits ----------------------------------------------------

const std::vector<double>* dither_taps(std::int64_t rate, std::string_view name) {
  struct Entry {
    std::int64_t rate;
    std::string_view name;
    std::vector<double> taps;
  };
  static const std::vector<Entry> table = [] {
    auto v = [](const auto& arr) { return std::vector<double>(std::begin(arr), std::end(arr)); };
    using namespace dither_data;
    std::vector<Entry> t = {
        {44100, "sB0", v(TAPS_44100_sB0)}, {44100, "sB1", v(TAPS_44100_sB1)},
        {44100, "sA1", v(TAPS_44100_sA1)}, {44100, "sA2", v(TAPS_44100_sA2)},
        {44100, "sA3", v(TAPS_44100_sA3)}, {44100, "sA4", v(TAPS_44100_sA4)},
        {44100, "sA5", v(TAPS_44100_sA5)}, {44100, "lip5", v(dither_data::LIPSHITZ_1991_5)},
        {44100, "wan9", v(dither_data::LIPSHITZ_E_WEIGHTED)},
        {48000, "sB0", v(TAPS_48000_sB0)}, {48000, "sB1", v(TAPS_48000_sB1)},
        {48000, "sA1", v(TAPS_48000_sA1)}, {48000, "sA2", v(TAPS_48000_sA2)},
        {48000, "sA3", v(TAPS_48000_sA3)}, {48000, "sA4", v(TAPS_48000_sA4)},
        {48000, "sA5", v(TAPS_48000_sA5)}, {48000, "lip5", v(dither_data::LIPSHITZ_1991_5)},
        {48000, "wan9", v(dither_data::LIPSHITZ_E_WEIGHTED)},
    };
    return t;
  }();
  for (const Entry& e : table)
    if (e.rate == rate && e.name == name) return &e.taps;
  return nullptr;
}

namespace {

// dithered_lsb writing into `out` (one value per sample); `out` doubles as
// the noise buffer so a long channel needs no further full-length arrays.
void dithered_lsb_into(std::span<const double> values, std::string_view name, std::int64_t sample_rate, Pcg64& rng,
                       std::span<double> out) {
  const std::size_t n = values.size();
  if (name == "hptpdf") {
    double prev = rng.random();
    for (std::size_t i = 0; i < n; ++i) {
      const double next = rng.random();
      out[i] = (next - prev) * Q16;
      prev = next;
    }
  } else {
    rng.fill_random(out.first(n));
    for (std::size_t i = 0; i < n; ++i) out[i] = (out[i] - rng.random()) * Q16;
  }
  if (name == "tpdf" || name == "hptpdf") {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::nearbyint((out[i] + values[i]) * FULL16);
    return;
  }
  const std::vector<double>* taps = dither_taps(sample_rate, name);
  if (taps == nullptr)
    throw KeyError("no noise-shaping filter " + quoted(name) + " at " + std::to_string(sample_rate) + " Hz");
  const auto y = error_feedback(values, out.first(n), *taps, Q16);
  for (std::size_t i = 0; i < n; ++i) out[i] = y[i] * FULL16;
}

}  // namespace

std::vector<double> dithered_lsb(std::span<const double> values, std::string_view name,
                                 std::int64_t sample_rate, Pcg64& rng) {
  std::vector<double> out(values.size());
  dithered_lsb_into(values, name, sample_rate, rng, out);
  return out;
}

namespace {

std::size_t count_clipped(const std::vector<double>& grid) {
  return static_cast<std::size_t>(std::count_if(grid.begin(), grid.end(), [](double v) {
    return v < -FULL16 || v > FULL16 - 1.0;
  }));
}

// Channels are independent runs with their own generators, so long ones are
// dithered in parallel; the result does not depend on it.
std::vector<double> dither_channels(std::span<const double> data, std::size_t rows, std::size_t frames,
                                    std::string_view name, std::int64_t rate, std::uint64_t seed) {
  std::vector<double> grid(rows * frames);
  auto run = [&](std::size_t c) {
    Pcg64 rng(seed, static_cast<std::uint64_t>(c));
    dithered_lsb_into(data.subspan(c * frames, frames), name, rate, rng,
                      std::span<double>(grid.data() + c * frames, frames));
  };
  constexpr std::size_t PARALLEL_FRAMES = 1 << 16;
  if (rows < 2 || frames < PARALLEL_FRAMES) {
    for (std::size_t c = 0; c < rows; ++c) run(c);
    return grid;
  }
  std::vector<std::exception_ptr> errors(rows);
  std::vector<std::thread> workers;
  for (std::size_t c = 0; c < rows; ++c)
    workers.emplace_back([&, c] {
      try {
        run(c);
      } catch (...) {
        errors[c] = std::current_exception();
      }
    });
  for (auto& w : workers) w.join();
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  return grid;
}

Int16Result reduce_core(const std::vector<std::size_t>& shape, std::span<const double> data, double sample_rate,
                        const Json& down, const Json& up, std::optional<std::uint64_t> seed) {
  if (shape.size() != 1 && shape.size() != 2)
    throw ValueError("reduce_to_int16: expected 1-D or (channels, frames) audio, got shape " + shape_text(shape));
  for (double v : data)
    if (!std::isfinite(v)) throw ValueError("reduce_to_int16: the audio contains NaN or Inf");
  if (!std::isfinite(sample_rate)) throw ValueError("reduce_to_int16: the sample rate is not finite");
  const double rate_real = std::trunc(sample_rate);
  if (std::fabs(rate_real) > 9.0e18) throw ValueError("reduce_to_int16: the sample rate is out of range");
  const auto rate = static_cast<std::int64_t>(rate_real);
  const std::int64_t down_n = semitones(down);
  const std::int64_t up_n = semitones(up);
  std::string name = select_dither(Json(rate), Json(down_n), Json(up_n));
  const std::uint64_t used_seed = seed ? *seed : dither_seed(data, static_cast<double>(rate));

  const std::size_t rows = shape.size() == 1 ? 1 : shape[0];
  const std::size_t frames = shape.size() == 1 ? shape[0] : shape[1];
  // Scaling by 2^15 is exact, so x * 32768 is recomputed where needed.
  const bool on_grid = std::all_of(data.begin(), data.end(), [](double v) {
    const double e = v * FULL16;
    return e == std::nearbyint(e);
  });

  std::vector<double> grid;
  if (on_grid) {
    grid.resize(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) grid[i] = data[i] * FULL16;
  } else {
    grid = dither_channels(data, rows, frames, name, rate, used_seed);
  }
  std::size_t clipped = count_clipped(grid);
  if (clipped > 0 && !on_grid && name != "tpdf") {
    auto fallback = dither_channels(data, rows, frames, "tpdf", rate, used_seed);
    const std::size_t fallback_clipped = count_clipped(fallback);
    if (fallback_clipped < clipped) {
      grid = std::move(fallback);
      clipped = fallback_clipped;
      name = "tpdf";
    }
  }
  double max_dev = 0.0;
  Int16Result result;
  result.shape = shape;
  result.data.resize(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const double g = std::min(std::max(grid[i], -FULL16), FULL16 - 1.0);
    max_dev = std::max(max_dev, std::fabs(g - data[i] * FULL16));
    result.data[i] = static_cast<std::int16_t>(g);
  }
  std::size_t taps = 0;
  if (!on_grid)
    if (const auto* t = dither_taps(rate, name)) taps = t->size();
  result.report = Json::object();
  result.report["dither"] = on_grid ? Json(nullptr) : Json(name);
  result.report["policy"] = DITHER_POLICY_VERSION;
  result.report["down"] = down_n;
  result.report["up"] = up_n;
  result.report["seed"] = used_seed;
  result.report["sample_rate"] = rate;
  result.report["taps"] = taps;
  result.report["on_grid"] = on_grid;
  result.report["max_dev_lsb"] = max_dev;
  result.report["clipped"] = clipped;
  return result;
}

}  // namespace

Int16Result reduce_to_int16(const SampleArray<double>& audio, double sample_rate, const Json& down, const Json& up,
                            std::optional<std::uint64_t> seed) {
  if (audio.data.size() != std::accumulate(audio.shape.begin(), audio.shape.end(), std::size_t{1}, std::multiplies<>()))
    throw ValueError("reduce_to_int16: the sample count does not match the shape " + shape_text(audio.shape));
  return reduce_core(audio.shape, audio.data, sample_rate, down, up, seed);
}

AudioBuffer<std::int16_t> Int16Result::to_buffer() const {
  const std::size_t rows = shape.size() == 2 ? shape[0] : 1;
  const std::size_t frames = shape.size() == 2 ? shape[1] : (shape.empty() ? 0 : shape[0]);
  AudioBuffer<std::int16_t> out(rows, frames);
  std::copy(data.begin(), data.end(), out.data());
  return out;
}

Int16Result reduce_to_int16(const AudioBuffer<double>& audio, double sample_rate, const Json& down,
                            const Json& up, std::optional<std::uint64_t> seed) {
  return reduce_core({audio.channels(), audio.frames()},
                     std::span<const double>(audio.data(), audio.channels() * audio.frames()), sample_rate, down, up,
                     seed);
}

}  // namespace qm::model
