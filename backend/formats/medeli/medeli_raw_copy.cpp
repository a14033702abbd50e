/*
 * Puts encoded zones together again from the hexadecimal text, loop and wave numbers kept in a
 * region's metadata, while the samples come from the channels the caller passes in. Two kinds of
 * refusal are kept apart: metadata that cannot be read throws through Damaged, and metadata that
 * reads well but no longer fits the region or its audio gives nullopt. One unusable zone drops the
 * whole result, so a caller gets all the zones or none.
 */
#include "formats/medeli/medeli_raw_copy.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "formats/medeli/medeli_format.hpp"

namespace qm::formats::medeli {

namespace {

// Holds the region's name so that the helpers need to pass only the faulty field. The call never
// returns, which is why they go on to use a pointer or value straight after testing it.
class Damaged {
 public:
  explicit Damaged(const qm::Json& region) {
    const qm::Json* name = qm::find_key(region, "name");
    name_ = qm::value_text(name == nullptr ? qm::Json(nullptr) : *name);
  }
  [[noreturn]] void operator()(std::string_view what) const {
    throw VoiExportError(name_ + ": the kept Medeli zone data is damaged (" + std::string(what) + ")");
  }

 private:
  std::string name_;
};

// A character that is no hex digit gives -1, since 0 is the value of a real digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte, high half first: "4f" gives 4 * 16 + 15 = 79. An odd length is refused
// before digits are paired. Empty text passes here as an empty string and is turned down by the
// size checks in raw_zones.
std::string unhex(const qm::Json& zone, std::string_view key, const Damaged& damaged) {
  const qm::Json* v = qm::find_key(zone, key);
  if (v == nullptr || !v->is_string()) damaged(key);
  const auto& text = v->get_ref<const std::string&>();
  if (text.size() % 2 != 0) damaged(key);
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) damaged(key);
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// A missing field and a value strict_int rejects both end in the same damage error.
std::int64_t int_field(const qm::Json* v, std::string_view what, const Damaged& damaged) {
  if (v == nullptr) damaged(what);
  try {
    return qm::strict_int(*v);
  } catch (const qm::Error&) {
    damaged(what);
  }
}

// An empty loop (end equal to start) is accepted; a negative start or an end before the start is
// damage.
std::pair<std::int64_t, std::int64_t> stored_loop(const qm::Json& meta, const Damaged& damaged) {
  const qm::Json* loop = qm::find_key(meta, "loop");
  if (loop == nullptr || !loop->is_array() || loop->size() != 2) damaged("loop");
  const std::int64_t start = int_field(&(*loop)[0], "loop", damaged), end = int_field(&(*loop)[1], "loop", damaged);
  if (start < 0 || end < start) damaged("loop");
  return {start, end};
}

}  // namespace

std::optional<std::vector<EncodedZone>> raw_zones(const qm::Json& region,
                                                  const std::vector<std::vector<std::int16_t>>& channels,
                                                  const qm::Json& meta, const FingerprintFn& fingerprint_of,
                                                  std::string_view fingerprint_key) {
  const Damaged damaged(region);
  const qm::Json* zones = qm::find_key(meta, "zones");
  // Missing or falsy zones count as an empty list, so they normally end at the channel count check
  // as nullopt; any other value that is no array is damage.
  const qm::Json stored = zones != nullptr && qm::truthy(*zones) ? *zones : qm::Json::array();
  if (!stored.is_array()) damaged("zones");
  if (stored.size() != channels.size()) return std::nullopt;
  const qm::Json* kept = qm::find_key(meta, fingerprint_key);
  // Checked before the loop and the zones are read, so a changed region gives nullopt even where
  // those are damaged.
  if (!unchanged(region, kept == nullptr ? qm::Json(nullptr) : *kept, fingerprint_of)) return std::nullopt;
  const auto loop = stored_loop(meta, damaged);
  const qm::Json* source = qm::find_key(meta, "source");
  const std::string source_text = qm::value_text(source == nullptr ? qm::Json(nullptr) : *source);

  std::vector<EncodedZone> out;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const qm::Json& zone = stored[i];
    const qm::Json* channel_value = qm::find_key(zone, "channel");
    // A zone without a channel number takes its position in the list.
    const std::int64_t channel = channel_value == nullptr ? static_cast<std::int64_t>(i)
                                                          : int_field(channel_value, "channel", damaged);
    if (channel < 0 || channel >= static_cast<std::int64_t>(channels.size())) damaged("channel");
    const std::int64_t extent = int_field(qm::find_key(zone, "extent"), "extent", damaged);
    if (extent < 0) damaged("extent");
    const auto& frames = channels[static_cast<std::size_t>(channel)];
    // The reader keeps a one-shot without the short silent tail its loop
    // holds: that tail (a few frames, no more) is written back as the
    // silence it was.
    const auto kept = static_cast<std::int64_t>(frames.size());
    const bool silent_tail = loop.first == kept && extent - kept <= 2 * ONE_SHOT_LOOP_FRAMES;
    // The loop has to end inside the wave, and frames beyond the channel are accepted only as that
    // silent tail.
    if (extent < loop.second || (extent > kept && !silent_tail)) return std::nullopt;
    EncodedZone z;
    z.record = unhex(zone, "record", damaged);
    z.entry = unhex(zone, "entry", damaged);
    z.block = unhex(zone, "block", damaged);
    // Bytes our own reader would refuse are not written back: the region is
    // encoded from its audio instead.
    if (z.record.size() != static_cast<std::size_t>(RECORD_SIZE) || z.entry.size() < 4 ||
        z.block.size() < static_cast<std::size_t>(BLOCK_SIZE))
      return std::nullopt;
    const std::int64_t wave = int_field(qm::find_key(zone, "wave"), "wave", damaged);
    const qm::Json* rate = qm::find_key(zone, "rate");
    // With an extent of 1004 and 1000 frames kept, 1000 are copied and the resize adds 4 zeros;
    // with an extent of 900 the copy stops at 900.
    z.wave.assign(frames.begin(), frames.begin() + std::min(extent, kept));
    z.wave.resize(static_cast<std::size_t>(extent), 0);
    z.loop = loop;
    z.order = wave;
    // A missing or zero rate falls back to the format's SAMPLE_RATE.
    z.rate = rate != nullptr && qm::truthy(*rate) ? int_field(rate, "rate", damaged) : SAMPLE_RATE;
    // Zones that name the same wave of the same source get equal ids.
    z.wave_id = qm::Json::array({"voi", source_text, wave});
    out.push_back(std::move(z));
  }
  return out;
}

}  // namespace qm::formats::medeli
