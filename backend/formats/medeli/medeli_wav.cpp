/*
 * Prepares a sound for storage as a WAV file. wav_title reduces a name to a usable file title,
 * interleave joins the channels, and write_wav stores the joined block and then adds root and loop
 * to the finished file. The functions share no state. write_wav takes the frame layout that
 * interleave returns, so its channel count must be the number of vectors that were joined.
 */
#include "formats/medeli/medeli_wav.hpp"

#include <sndfile.h>

#include <algorithm>
#include <array>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "model/sample_metadata.hpp"

namespace qm::formats::medeli {

bool is_windows_device(std::string_view upper_name) {
  static const std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
  if (std::find(plain.begin(), plain.end(), upper_name) != plain.end()) return true;
  // The length test keeps "COM" and "COM10" out, and the digit test keeps "COM0" out.
  return upper_name.size() == 4 && (upper_name.substr(0, 3) == "COM" || upper_name.substr(0, 3) == "LPT") &&
         upper_name[3] >= '1' && upper_name[3] <= '9';
}

namespace {

bool reserved(char32_t c) {
  return c <= 0x1F || c == U'<' || c == U'>' || c == U':' || c == U'"' || c == U'/' || c == U'\\' || c == U'|' ||
         c == U'?' || c == U'*';
}

// Removes full stops at both ends; text made of nothing else gives an empty string.
std::string strip_dots(const std::string& text) {
  const auto first = text.find_first_not_of('.');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of('.') - first + 1);
}

}  // namespace

std::string wav_title(const qm::Json& name, std::string_view fallback) {
  const std::string raw = name.is_null()     ? std::string()
                          : name.is_string() ? name.get<std::string>()
                                             : qm::value_text(name);
  // Decoding first means whole characters are compared, not the single bytes of a UTF-8 sequence.
  std::u32string mapped;
  for (char32_t c : qm::utf8_decode(raw)) mapped += reserved(c) ? U'_' : c;
  // A run of two or more full stops becomes one "_".
  std::u32string out;
  for (std::size_t i = 0; i < mapped.size();) {
    if (mapped[i] != U'.') {
      out += mapped[i++];
      continue;
    }
    std::size_t j = i;
    while (j < mapped.size() && mapped[j] == U'.') ++j;
    // "a..b" becomes "a_b", while "a.b" keeps its full stop.
    out += j - i >= 2 ? U'_' : U'.';
    i = j;
  }
  // The second strip is needed because removing outer full stops can bare new spaces: ". kick ."
  // becomes " kick " and then "kick".
  std::string text = qm::strip(strip_dots(qm::strip(qm::utf8_encode(out))));
  // The part before the first full stop decides, so "con.kick" has the base "CON" and becomes
  // "_con.kick".
  const std::string base = qm::to_upper(qm::strip(text.substr(0, text.find('.'))));
  if (is_windows_device(base)) text = "_" + text;
  return text.empty() ? std::string(fallback) : text;
}

std::vector<std::int16_t> interleave(const std::vector<std::vector<std::int16_t>>& channels) {
  if (channels.empty()) throw qm::ValueError("interleave: no channels");
  std::size_t frames = 0;
  for (const auto& c : channels) frames = std::max(frames, c.size());
  const std::size_t n = channels.size();
  // The zero fill is the padding: channels {1, 2} and {5} give 1, 5, 2, 0.
  std::vector<std::int16_t> out(frames * n, 0);
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t f = 0; f < channels[c].size(); ++f) out[f * n + c] = channels[c][f];
  return out;
}

void write_wav(const std::filesystem::path& path, std::span<const std::int16_t> frame_major, int channels,
               int sample_rate, int root, std::optional<std::pair<std::int64_t, std::int64_t>> loop) {
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
  if (sf == nullptr) throw qm::OSError(path.string() + ": " + sf_strerror(nullptr));
  // `channels` is a divisor here and must not be 0.
  const auto frames = static_cast<sf_count_t>(frame_major.size() / static_cast<std::size_t>(channels));
  const sf_count_t written = frames > 0 ? sf_writef_short(sf, frame_major.data(), frames) : 0;
  // The error text is read before sf_close, which frees the handle. The close runs after a failed
  // write too, and a write error is reported ahead of a close error.
  const std::string error = written == frames ? std::string() : std::string(sf_strerror(sf));
  if (sf_close(sf) != 0 && error.empty()) throw qm::OSError(path.string() + ": the WAV file could not be closed");
  if (!error.empty()) throw qm::OSError(path.string() + ": " + error);
  // The metadata step works on the path, so it has to come after the close has completed the file.
  qm::model::WavSamplerOptions options;
  if (loop) {
    options.loop_start = loop->first;
    options.loop_end = loop->second;
    options.loop_mode = "loop_forward";
  }
  qm::model::add_wav_sampler_metadata(path, root, options);
}

}  // namespace qm::formats::medeli
