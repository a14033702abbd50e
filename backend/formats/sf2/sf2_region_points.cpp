#include "formats/sf2/sf2_region_points.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "formats/sf2/sf2_bytes.hpp"
#include "formats/sf2/sf2_pcm.hpp"
#include "common/ordered_parallel.hpp"
#include "formats/sf2/sf2_rules.hpp"
#include "formats/sf2/sf2_writer_state.hpp"
#include "model/audio_convert.hpp"
#include "model/audio_io.hpp"
#include "model/cut_fade.hpp"
#include "model/dither.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::sf2::detail {

std::atomic<bool> plain_sample_reading{false};

std::filesystem::path audio_file(const std::string& named, const SameAudio* same_audio) {
  if (same_audio != nullptr)
    if (const auto source = same_audio->find(named); source != same_audio->end()) return source->second;
  return named;
}

std::filesystem::path region_audio_file(const Json& region, const SameAudio* same_audio) {
  const Json* value = find_key(region, "absolute_path");
  if (value == nullptr) throw KeyError("'absolute_path'");
  return audio_file(model::text_form(*value), same_audio);
}

// The frames of its file a region plays (a file without frames keeps none);
// its loop points are rebased to count from the span's first frame when the
// span is not the whole file.
std::pair<std::int64_t, std::int64_t> cut_span_and_rebase_loop(Json& region, std::int64_t source_frames,
                                                               const Sf2Guards* whole_guards) {
  auto [start, end] = model::sf2_region_audio_bounds(region, source_frames);
  end = std::min(end, source_frames);
  if (whole_guards == nullptr && (start != 0 || end != source_frames)) {
    const Json& ls = model::entry(region, "loop_start");
    const Json& le = model::entry(region, "loop_end");
    if (!ls.is_null() && !le.is_null()) {
      region["loop_start"] = model::sf2_int(ls, 0) - start;
      region["loop_end"] = model::sf2_int(le, 0) - start;
    }
  }
  // The offsets are the writer's alone: a record that came with keys of
  // these names does not choose where its zone plays.
  if (region.is_object()) {
    region.erase(SF2_ZONE_START_OFFSET);
    region.erase(SF2_ZONE_END_OFFSET);
    const std::int64_t guards = whole_guards != nullptr && *whole_guards ? std::ssize(**whole_guards) : 0;
    if (whole_guards != nullptr) {
      // A zone into a shared sample ends where its region says, as the
      // zone it was read from did: the sample is the file's, whatever the
      // region plays of it.
      // (The end keys read as the exported span reads them after a cut.)
      std::int64_t zone_end = source_frames;
      for (const char* key : {"sampleEnd", "sample_end", "trimEnd", "end"}) {
        const Json* value = find_key(region, key);
        if (value == nullptr || value->is_null()) continue;
        zone_end = model::sf2_int(*value, 0);
        break;
      }
      zone_end = std::max(start + 1, std::min(source_frames, zone_end));
      if (start != 0 || zone_end != source_frames || guards != 0) {
        region[SF2_ZONE_START_OFFSET] = start;
        region[SF2_ZONE_END_OFFSET] = zone_end - source_frames - guards;
      }
    }
  }
  // Played whole, the file is the region's span, and its loop counts from
  // the file's first frame as the region's does.
  if (whole_guards != nullptr) return {0, source_frames};
  return {start, end};
}

std::shared_ptr<const Sf2WholeSources> whole_sources_of(const std::vector<const Json*>& regions,
                                                        const SameAudio* same_audio, RepeatClaims& headers) {
  auto whole = std::make_shared<Sf2WholeSources>(
      sf2_whole_sources(regions, [&](const Json& region) -> std::optional<Sf2SourceShape> {
        const std::filesystem::path file = region_audio_file(region, same_audio);
        const model::SoundFileInfo info = headers.info(file);
        if (info.channels <= 0) return std::nullopt;
        return Sf2SourceShape{file.string(), info.frames, sf2_points_shared_by_format(info.format_code)};
      }));
  return whole;
}

namespace {

// The span, loop, fades and guard points of a region over a source of
// `source_frames` frames at `rate`. The region's loop points are counted from
// the span's first frame when the span is not the whole file: `region` is
// the normalised record, rebased in place.
// `whole_guards`: the region plays its file whole at offsets. Its points are
// then the whole file's, followed by the file's guard points, and its loop
// is its own, counted from the file's first frame, where its zone may start
// after the loop's start as the source's did; no cut is faded.
SpanRecipe span_recipe(const Json& caller_region, Json& region, std::int64_t source_frames, double rate,
                       const Sf2Guards* whole_guards = nullptr) {
  SpanRecipe r;
  r.source_frames = source_frames;
  r.rate = static_cast<std::int64_t>(rate);
  const auto [start, end] = cut_span_and_rebase_loop(region, source_frames, whole_guards);
  r.start = start;
  r.end = end;
  const std::int64_t frame_count = r.frames();
  r.loop.active = model::sf2_loop_active(region, frame_count);
  if (r.loop.active) {
    r.loop.start = std::max<std::int64_t>(0, std::min(std::max<std::int64_t>(0, frame_count - 2),
                                                      strict_int(model::entry(region, "loop_start"))));
    r.loop.end = std::max(r.loop.start + 1, std::min(frame_count, strict_int(model::entry(region, "loop_end"))));
  }
  if (whole_guards != nullptr) {
    // The file's guard points, which the region's loop needs or can do
    // without (sf2_whole_sources).
    r.guards = *whole_guards;
    return r;
  }
  std::tie(r.fade_in, r.fade_out) =
      model::span_fades(&caller_region, rate, start, end, source_frames, r.loop.active, Json(start + r.loop.start));
  r.guards = model::sf2_loop_guard_indexes(r.loop.active, r.loop.start, r.loop.end, frame_count);
  return r;
}

// The same recipe from the file's header, leaving the region as it was: what
// a region is expected to need before its audio is read.
SpanRecipe header_recipe(const Json& caller_region, Json& region, std::int64_t source_frames, double rate,
                         const Sf2Guards* whole_guards) {
  const Json loop_start = model::entry(region, "loop_start");
  const Json loop_end = model::entry(region, "loop_end");
  const Json* start_offset = find_key(region, SF2_ZONE_START_OFFSET);
  const Json* end_offset = find_key(region, SF2_ZONE_END_OFFSET);
  const std::optional<Json> offsets[2] = {start_offset ? std::optional<Json>(*start_offset) : std::nullopt,
                                          end_offset ? std::optional<Json>(*end_offset) : std::nullopt};
  SpanRecipe r = span_recipe(caller_region, region, source_frames, rate, whole_guards);
  if (region.contains("loop_start")) region["loop_start"] = loop_start;
  if (region.contains("loop_end")) region["loop_end"] = loop_end;
  if (region.is_object()) {
    for (int k = 0; k < 2; ++k) {
      const char* key = k == 0 ? SF2_ZONE_START_OFFSET : SF2_ZONE_END_OFFSET;
      if (offsets[k]) region[key] = *offsets[k];
      else region.erase(key);
    }
  }
  return r;
}

// The points a recipe gives its sample: its frames and guard points.
std::int64_t sample_points(const SpanRecipe& r) { return r.frames() + (r.guards ? std::ssize(*r.guards) : 0); }

std::string recipe_key(const std::filesystem::path& path, std::int64_t channels, const SpanRecipe& r) {
  // The loop decides the points only through the fades and guards (see
  // SpanRecipe).
  std::string key = path.string();
  for (const std::int64_t v : {channels, r.source_frames, r.start, r.end, r.rate, r.fade_in, r.fade_out})
    key += '\n' + std::to_string(v);
  if (r.guards)
    for (const std::int64_t g : *r.guards) key += ',' + std::to_string(g);
  return key;
}

}  // namespace

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(errno, "SF2 bank");
    if (n == 0) throw_os_error(EIO, "SF2 bank");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

namespace {

std::uint64_t pcm_digest(std::string_view bytes, std::string_view low) {
  std::uint64_t h = 0x243F6A8885A308D3ull ^ bytes.size();
  auto mix = [&](std::string_view data) {
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, data.data() + i, 8);
      h = (h ^ w) * 0x9E3779B97F4A7C15ull;
      h ^= h >> 29;
    }
    for (; i < data.size(); ++i) h = (h ^ static_cast<unsigned char>(data[i])) * 0x100000001B3ull;
  };
  mix(bytes);
  mix(low);
  return h;
}

// Whether `block` holds these very points (and low bytes): compared with
// `held`, its points while they still wait for the file, else read back.
bool block_holds(const WriteState& state, const WriteState::PcmBlock& block, std::string_view bytes,
                 std::string_view low, const std::vector<std::int16_t>* held) {
  if (block.points * 2 != bytes.size()) return false;
  if (state.sm24 && state.sm24->compare(static_cast<std::size_t>(block.start), block.points, low) != 0) return false;
  if (held != nullptr)
    return held->size() * 2 == bytes.size() && std::memcmp(held->data(), bytes.data(), bytes.size()) == 0;
  // Read back a piece at a time into one small buffer, which stays in the
  // cache: a whole block's copy cost a zeroed allocation of its size and a
  // second pass over it (a whole bank compares tens of megabytes so).
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  const auto piece = std::make_unique_for_overwrite<char[]>(std::min(kPiece, bytes.size()));
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t want = std::min(kPiece, bytes.size() - done);
    const ssize_t n =
        ::pread(state.bank_fd, piece.get(), want,
                static_cast<off_t>(state.pcm_file_offset + block.start * 2 + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(errno, "SF2 bank");
    if (n == 0) return false;
    if (std::memcmp(piece.get(), bytes.data() + done, static_cast<std::size_t>(n)) != 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The points' digest as place_points takes it (of the file's little-endian
// words), made where the points are made.
std::optional<std::uint64_t> points_digest(const std::vector<std::int16_t>& points, const std::string& low) {
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  return pcm_digest(std::string_view(reinterpret_cast<const char*>(points.data()), points.size() * 2), low);
}

PlacedBlock place_points(WriteState& state, std::vector<std::int16_t> points, const std::string& low,
                         std::optional<std::uint64_t> known_digest, PcmWriter* writer) {
  // The file stores little-endian words.
  if constexpr (std::endian::native != std::endian::little) {
    for (std::int16_t& word : points) {
      const auto v = static_cast<std::uint16_t>(word);
      word = static_cast<std::int16_t>(static_cast<std::uint16_t>((v >> 8) | (v << 8)));
    }
  }
  const std::string_view bytes(reinterpret_cast<const char*>(points.data()), points.size() * 2);
  const std::uint64_t digest = known_digest ? *known_digest : pcm_digest(bytes, low);
  std::vector<WriteState::PcmBlock>& same_digest = state.pcm_blocks[digest];
  // An earlier block is compared with its points while they wait for the
  // writer, else read back from the file: nothing waits for the writer (a
  // whole bank's repeated blocks each waited for the blocks queued before).
  const auto shared = std::find_if(same_digest.begin(), same_digest.end(), [&](const WriteState::PcmBlock& b) {
    if (b.points * 2 != bytes.size()) return false;
    const PcmWriter::Points held = writer != nullptr ? writer->pending(state.pcm_file_offset + b.start * 2) : nullptr;
    return block_holds(state, b, bytes, low, held.get());
  });
  if (shared != same_digest.end()) {
    ++state.shared_sample_blocks;
    return {shared->start, points.size()};
  }
  const std::int64_t start = state.current_offset;
  const std::size_t count = points.size();
  same_digest.push_back({start, count});
  if (state.sm24) state.sm24->append(low);
  state.current_offset += static_cast<std::int64_t>(count);
  if (writer != nullptr) {
    writer->write(state.pcm_file_offset + start * 2, std::move(points));
  } else {
    write_all(state.bank_fd, bytes.data(), bytes.size());
  }
  state.pcm_words += static_cast<std::int64_t>(count);
  return {start, count};
}

// One sample header for points placed at `block`.
void append_header(WriteState& state, PlacedBlock block, const std::string& name, const SpanRecipe& recipe,
                   const Json& region, std::int64_t link, std::int64_t type) {
  SampleHeader h;
  h.name = name;
  h.start = block.start;
  h.end = block.start + static_cast<std::int64_t>(block.points) - static_cast<std::int64_t>(SF2_SAMPLE_PADDING);
  if (recipe.loop.active) {
    h.start_loop = block.start + recipe.loop.start;
    h.end_loop = block.start + recipe.loop.end;
  } else {
    // An empty loop at the sample's own start: loop points of 0 lie outside
    // every sample but the first, and players "sanitize" them with a warning.
    h.start_loop = h.end_loop = h.start;
  }
  h.rate = recipe.rate;
  h.root = model::sf2_int(model::entry(region, "pitch_keycenter"), 60);
  h.link = link;
  h.type = type;
  state.sample_headers.push_back(std::move(h));
}

// A 16-bit source's points, taken as stored: the same words as its float
// reading reduced to 16 bits (every point lies on the grid), or upper 16 bits
// and zero low bytes in a 24-bit bank. A mono file's words are taken where
// they were read (`pcm` is then left empty) when its span fills most of that
// room: a copy beside them held each long sample twice on every helper.
std::vector<std::int16_t> stored_points(std::vector<std::int16_t>& pcm, std::size_t channels, std::size_t channel,
                                        const SpanRecipe& recipe, PointBuffers* buffers) {
  const auto frames = static_cast<std::size_t>(recipe.frames());
  const std::size_t room = frames + (recipe.guards ? recipe.guards->size() : 0) + SF2_SAMPLE_PADDING;
  const auto start = static_cast<std::size_t>(recipe.start);
  std::vector<std::int16_t> words;
  if (channels == 1 && start + frames <= pcm.size() && room * 4 >= pcm.capacity() * 3) {
    words = std::move(pcm);
    pcm.clear();
    if (start > 0) std::memmove(words.data(), words.data() + start, frames * sizeof(std::int16_t));
    words.resize(frames);
    words.reserve(room);
  } else {
    if (buffers != nullptr) words = buffers->take(room);
    words.reserve(room);
    const std::int16_t* at = pcm.data() + start * channels + channel;
    // Sized once and filled in place: a point pushed at a time cost a whole
    // bank's write more than reading its files.
    words.resize(frames);
    if (channels == 1) {
      std::copy_n(at, frames, words.begin());
    } else {
      std::int16_t* out = words.data();
      for (std::size_t f = 0; f < frames; ++f) out[f] = at[f * channels];
    }
  }
  if (recipe.guards) {
    for (const std::int64_t i : *recipe.guards) {
      if (i < 0 || static_cast<std::size_t>(i) >= frames)
        throw ValueError("loop guard index " + std::to_string(i) + " lies outside the sample");
      words.push_back(words[static_cast<std::size_t>(i)]);
    }
  }
  words.insert(words.end(), SF2_SAMPLE_PADDING, 0);
  return words;
}

bool on_16_bit_grid(std::span<const double> channel) {
  return std::all_of(channel.begin(), channel.end(), [](double v) {
    const double e = std::clamp(v, -1.0, 1.0) * 32768.0;
    return static_cast<double>(static_cast<std::int32_t>(e)) == e;
  });
}

void check_has_audio(const Json& caller_region, std::size_t channels, std::int64_t frames) {
  if (channels == 0) throw ValueError("the sample file has no channels");
  // A header with no audio after it (a file cut short) makes no sample a
  // bank can hold: the file's fault, not a bank that fails its check.
  if (frames == 0)
    throw SoundFileError("the sample file " + model::text_form(model::entry(caller_region, "absolute_path")) +
                             " holds no audio",
                         SoundFault::Content);
}

// Reads the region's file and makes its points. A 16-bit file without cut
// fades gives its stored words; any other is read as floats, cut, faded and
// reduced.
// `buffers`, when given, lends the buffers it reads and encodes into;
// `read_room`: the points the whole file's read holds room for, as its
// header gives them (0: not known).
void make_points(const Json& caller_region, PreparedRegion& p, bool sm24, const SameAudio* same_audio,
                 const Sf2WholeSources* whole_sources, PointBuffers* buffers = nullptr, std::size_t read_room = 0) {
  const std::filesystem::path path = region_audio_file(p.region, same_audio);
  const Sf2Guards* whole = whole_sources != nullptr ? whole_sources->guards_of(caller_region, path.string()) : nullptr;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw FileNotFoundError("Sample file missing: " + path.string(), ENOENT);
  AudioBuffer<double> audio;
  double rate = 0;
  std::vector<std::int16_t> pcm;
  if (buffers != nullptr && read_room > 0) pcm = buffers->take(read_room);
  struct HandBack {
    PointBuffers* buffers;
    std::vector<std::int16_t>& pcm;
    ~HandBack() {
      if (buffers != nullptr) buffers->give(std::move(pcm));
    }
  } hand_back{buffers, pcm};
  if (const auto stored = plain_sample_reading ? std::nullopt : model::load_pcm16_interleaved(path, pcm)) {
    const std::size_t channels = stored->channels;
    rate = stored->sample_rate;
    const auto source_frames = static_cast<std::int64_t>(channels == 0 ? 0 : pcm.size() / channels);
    p.recipe = span_recipe(caller_region, p.region, source_frames, rate, whole);
    check_has_audio(caller_region, channels, p.recipe.frames());
    p.stereo = channels >= 2;
    if (p.recipe.fade_in <= 0 && p.recipe.fade_out <= 0) {
      for (std::size_t c = 0; c < (p.stereo ? 2u : 1u); ++c) {
        p.points[c] = stored_points(pcm, channels, c, p.recipe, buffers);
        if (sm24) p.sm24[c].assign(p.points[c].size(), '\0');
      }
      p.region_independent = true;
      return;
    }
    audio = AudioBuffer<double>(channels, static_cast<std::size_t>(p.recipe.frames()));
    for (std::size_t c = 0; c < channels; ++c) {
      const std::int16_t* at = pcm.data() + static_cast<std::size_t>(p.recipe.start) * channels + c;
      auto out = audio.channel(c);
      for (std::size_t f = 0; f < audio.frames(); ++f) out[f] = static_cast<double>(at[f * channels]) / 32768.0;
    }
  } else {
    auto [file_audio, file_rate] = model::load_audio_as_channel_first(path);
    rate = file_rate;
    const auto source_frames = static_cast<std::int64_t>(file_audio.frames());
    p.recipe = span_recipe(caller_region, p.region, source_frames, rate, whole);
    if (p.recipe.start != 0 || p.recipe.end != source_frames) {
      AudioBuffer<double> kept(file_audio.channels(), static_cast<std::size_t>(p.recipe.frames()));
      for (std::size_t c = 0; c < file_audio.channels(); ++c)
        std::copy_n(file_audio.channel(c).begin() + p.recipe.start, kept.frames(), kept.channel(c).begin());
      file_audio = std::move(kept);
    }
    audio = std::move(file_audio);
    check_has_audio(caller_region, audio.channels(), static_cast<std::int64_t>(audio.frames()));
  }
  if (p.recipe.fade_in > 0 || p.recipe.fade_out > 0) {
    for (std::size_t c = 0; c < audio.channels(); ++c) {
      auto faded = model::fade_span(model::sample_array_1d(audio.channel(c)), p.recipe.fade_in, p.recipe.fade_out);
      std::copy(faded.data.begin(), faded.data.end(), audio.channel(c).begin());
    }
  }
  // A file of more channels gives its first two, a stereo pair, as the
  // import linked it.
  p.stereo = audio.channels() >= 2;
  p.region_independent = sm24;
  if (!sm24) {
    p.region_independent = true;
    for (std::size_t c = 0; c < (p.stereo ? 2u : 1u); ++c)
      p.region_independent = p.region_independent && on_16_bit_grid(audio.channel(c));
  }
  for (std::size_t c = 0; c < (p.stereo ? 2u : 1u); ++c)
    p.points[c] = sf2_pcm(audio.channel(c), p.recipe.guards, SF2_SAMPLE_PADDING, &p.region,
                          static_cast<double>(p.recipe.rate), sm24 ? &p.sm24[c] : nullptr, &p.clipped);
}

}  // namespace

// A zone's record as the tables read it: the normalised region without its
// null members, which every reader takes as absent. The loop points stay
// even when null: the normaliser has read them, and a missing key would let
// a reader take "loopStart" in their place (a caller's record that holds
// neither name reads alike without them); so does "seq_length" for
// "seq_len". A whole bank's records held as the writer's 48 keys each came
// to 20 MB.
namespace {
bool zone_record_keeps(const std::string& key, const Json& value) {
  return !value.is_null() || key == "loop_start" || key == "loop_end" || key == "seq_length";
}

// A loop point the normaliser found null, which a record may leave out when
// it holds the point under no other name either: every reader then finds it
// null, under either name.
bool null_loop_point_left_out(const Json& record, const std::string& key, const Json& value) {
  if (!value.is_null()) return false;
  const char* other = key == "loop_start" ? "loopStart" : key == "loop_end" ? "loopEnd" : nullptr;
  return other != nullptr && find_key(record, key) == nullptr && find_key(record, other) == nullptr;
}

// Whether zone_record(normalised) would hold `record`'s members, in order,
// each value compared by `same`, without making it (a null loop point left
// out of `record` as above counting as held).
template <typename Same>
bool holds_zone_record(const Json& normalised, const Json& record, Same same) {
  if (!normalised.is_object() || !record.is_object()) return false;
  auto at = record.begin();
  for (auto it = normalised.begin(); it != normalised.end(); ++it) {
    if (!zone_record_keeps(it.key(), it.value())) continue;
    if (at == record.end() || at.key() != it.key() || !same(at.value(), it.value())) {
      if (null_loop_point_left_out(record, it.key(), it.value())) continue;
      return false;
    }
    ++at;
  }
  return at == record.end();
}

// Whether zone_record(normalised) would equal `record`.
bool is_zone_record_of(const Json& normalised, const Json& record) {
  return holds_zone_record(normalised, record, [](const Json& a, const Json& b) { return a == b; });
}

}  // namespace

std::shared_ptr<const Json> zone_record(const Json& normalised) {
  auto record = std::make_shared<Json>(sf2_members_where(normalised, zone_record_keeps));
  record->get_ref<Json::object_t&>().shrink_to_fit();
  return record;
}

std::shared_ptr<const Json> zone_record(Json&& normalised) {
  // A record that holds nothing the zone leaves out (a writer record holds
  // no nulls) is the zone's record itself: a whole bank's records were
  // copied once more here.
  if (normalised.is_object()) {
    bool whole = true;
    for (auto it = normalised.begin(); whole && it != normalised.end(); ++it)
      whole = zone_record_keeps(it.key(), it.value());
    if (whole) {
      auto record = std::make_shared<Json>(std::move(normalised));
      record->get_ref<Json::object_t&>().shrink_to_fit();
      return record;
    }
  }
  return zone_record(static_cast<const Json&>(normalised));
}

namespace {

// The same value down to its kinds: an integer and a float of one value
// compare equal as values, but a record's readers may tell them apart.
bool same_value(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same_value(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

std::shared_ptr<const Json> caller_zone_record(const Json& normalised, const Json& caller_region) {
  if (!holds_zone_record(normalised, caller_region, same_value)) return nullptr;
  // Not owned: the record is the caller's, which outlives the zones.
  return std::shared_ptr<const Json>(std::shared_ptr<const Json>(), &caller_region);
}

std::shared_ptr<const Json> zone_record_of(Json&& normalised, const Json& caller_region) {
  if (auto own = caller_zone_record(normalised, caller_region)) return own;
  return zone_record(std::move(normalised));
}

namespace {

void note_name_stem(PreparedRegion& p, std::int64_t channels) {
  try {
    // From the record the names are read from: a null member is absent there.
    const std::shared_ptr<const Json> record = p.record ? p.record : zone_record(p.region);
    p.name_stem = model::sf2_region_sample_name_stem(*record);
    p.name_bases = model::sf2_region_name_bases(*p.name_stem, channels);
    p.bases_channels = channels;
    p.preset_index = model::sf2_region_preset_index(*record);
  } catch (const std::exception&) {
    p.name_stem.reset();
    p.name_bases.reset();
  }
}

// The zone record made on the helper, once the region stands as the bank
// holds it (the plan's, when equal: most of a whole bank's records are, and
// made again only to be compared they cost the helpers as much as reading
// the samples); its normalised region is then dropped there too.
void note_record(PreparedRegion& p, const std::shared_ptr<const Json>* planned, const Json& caller_region) {
  try {
    if (planned != nullptr && *planned != nullptr && is_zone_record_of(p.region, **planned)) {
      p.record = *planned;
      p.region = Json();
      return;
    }
    p.record = zone_record_of(std::move(p.region), caller_region);
    p.region = Json();
  } catch (const std::exception&) {
    p.record.reset();
  }
}

}  // namespace

PreparedRegion prepare_region(const Json& caller_region, bool sm24, RepeatClaims* claims, std::size_t index,
                              const SameAudio* same_audio, const PlannedRecords* records,
                              const Sf2WholeSources* whole_sources, PointBuffers* buffers) {
  const auto planned = [&] { return records != nullptr ? records->record(index) : nullptr; };
  PreparedRegion p;
  p.region = model::sf2_normalize_region(caller_region);
  std::size_t read_room = 0;
  if (claims != nullptr && !plain_sample_reading) {
    try {
      // A copy's points are known by the file it copies, and read there.
      const std::filesystem::path audio = region_audio_file(p.region, same_audio);
      const model::SoundFileInfo info = claims->info(audio);
      read_room = model::interleaved_read_room(info.frames, info.channels);
      const Sf2Guards* whole = whole_sources != nullptr ? whole_sources->guards_of(caller_region, audio.string())
                                                        : nullptr;
      const SpanRecipe expected = header_recipe(caller_region, p.region, info.frames, info.sample_rate, whole);
      p.known_as = recipe_key(audio, std::min(info.channels, 2), expected);
      p.header_points = sample_points(expected);
      if (claims->repeats_earlier(p.known_as, index)) {
        p.repeat = true;
        // The recipe as the adding thread works it out when the first region
        // read as many frames as the header gives, at its whole rate.
        try {
          p.recipe = span_recipe(caller_region, p.region, info.frames,
                                 static_cast<double>(static_cast<std::int64_t>(info.sample_rate)), whole);
          p.header_recipe_applied = true;
          note_record(p, planned(), caller_region);
        } catch (const std::exception&) {
          p.header_recipe_applied = false;
          p.region = model::sf2_normalize_region(caller_region);
        }
        // The names take nothing from the span: read from the record made.
        note_name_stem(p, info.channels >= 2 ? 2 : 1);
        return p;
      }
    } catch (const std::exception&) {
      // Reading the audio says what is wrong with the region, in its words.
      p.known_as.clear();
    }
  }
  make_points(caller_region, p, sm24, same_audio, whole_sources, buffers, read_room);
  for (std::size_t c = 0; c < (p.stereo ? 2u : 1u); ++c) p.digests[c] = points_digest(p.points[c], p.sm24[c]);
  note_record(p, planned(), caller_region);
  note_name_stem(p, p.stereo ? 2 : 1);
  return p;
}

namespace {

// The points a repeat region takes from the first region of its file and
// recipe, when that region's points depend on nothing else and the repeat's
// recipe, worked out on the frames the file really gave, is the same; else
// the repeat reads its file itself.
void resolve_repeat(const WriteState& state, const KnownPointsMap& known_points, const Json& caller_region,
                    PreparedRegion& prepared, std::optional<std::array<PlacedBlock, 2>>& blocks) {
  const auto known = known_points.find(prepared.known_as);
  if (known != known_points.end() && known->second.region_independent) {
    const KnownPoints& k = known->second;
    const bool header_fits = prepared.header_recipe_applied &&
                             prepared.recipe.source_frames == k.recipe.source_frames &&
                             prepared.recipe.rate == k.recipe.rate;
    if (!header_fits && prepared.header_recipe_applied) {
      // Worked out on other frames: from the region as normalised again.
      prepared.region = model::sf2_normalize_region(caller_region);
      prepared.record.reset();
    }
    SpanRecipe recipe =
        header_fits
            ? prepared.recipe
            : span_recipe(caller_region, prepared.region, k.recipe.source_frames, static_cast<double>(k.recipe.rate),
                          state.whole_sources == nullptr
                              ? nullptr
                              : state.whole_sources->guards_of(
                                    caller_region,
                                    region_audio_file(caller_region, state.options.same_audio.get()).string()));
    if (recipe == k.recipe) {
      prepared.recipe = std::move(recipe);
      prepared.stereo = k.stereo;
      blocks = k.blocks;
      return;
    }
  }
  const std::string known_as = prepared.known_as;
  prepared = PreparedRegion();
  prepared.region = model::sf2_normalize_region(caller_region);
  prepared.known_as = known_as;
  make_points(caller_region, prepared, state.sm24.has_value(), state.options.same_audio.get(),
              state.whole_sources.get());
}

}  // namespace

// Made on the thread that adds the regions, in their order: made by the
// helpers that prepare them, the records of a whole bank lay scattered
// among the freed audio buffers of every helper's allocator arena, which
// then could give none of that memory back while the bank was written.
void add_region(WriteState& state, KnownPointsMap& known_points, const Json& caller_region, PreparedRegion& prepared,
                PcmWriter* writer) {
  std::optional<std::array<PlacedBlock, 2>> reused;
  const std::int64_t header_points = prepared.header_points;
  if (prepared.repeat) resolve_repeat(state, known_points, caller_region, prepared, reused);
  // A file rewritten since its header was read (by another program, or
  // another request) gives a sample of another length than the bank was
  // planned and is checked with: its export fails as the file's, in words
  // that say so, rather than as a bank that fails its check.
  if (header_points >= 0 && sample_points(prepared.recipe) != header_points)
    throw SoundFileError("the sample file " + model::text_form(model::entry(caller_region, "absolute_path")) +
                             " changed while it was exported: its header gave " + std::to_string(header_points) +
                             " points, its audio " + std::to_string(sample_points(prepared.recipe)),
                         SoundFault::Content);
  const std::shared_ptr<const Json> record =
      prepared.record ? std::move(prepared.record) : zone_record_of(std::move(prepared.region), caller_region);
  prepared.region = Json();
  const Json& region = *record;
  const SpanRecipe& recipe = prepared.recipe;
  const std::size_t channels = prepared.stereo ? 2 : 1;
  std::array<PlacedBlock, 2> blocks{};
  auto place = [&](std::size_t c) {
    if (reused) {
      ++state.shared_sample_blocks;
      return (*reused)[c];
    }
    return blocks[c] =
               place_points(state, std::move(prepared.points[c]), prepared.sm24[c], prepared.digests[c], writer);
  };

  // Counted where the points enter the bank: a region sharing an earlier
  // block clipped nothing more.
  if (!reused && prepared.clipped > 0) {
    state.clipped_points += prepared.clipped;
    ++state.clipped_regions;
  }
  const bool from_stem = prepared.name_stem.has_value();
  auto name_bases = prepared.name_bases && prepared.bases_channels == static_cast<std::int64_t>(channels)
                        ? std::move(*prepared.name_bases)
                    : prepared.name_stem
                        ? model::sf2_region_name_bases(*prepared.name_stem, static_cast<std::int64_t>(channels))
                        : model::sf2_region_name_bases(region, static_cast<std::int64_t>(channels));
  state.unnamed_samples.push_back({state.sample_headers.size(), std::move(name_bases),
                                   from_stem ? prepared.preset_index : model::sf2_region_preset_index(region)});
  static const std::string unnamed;
  const std::size_t first = state.sample_headers.size();
  if (!prepared.stereo) {
    append_header(state, place(0), unnamed, recipe, region, 0, 1);
    state.zones.push_back({record, first, 0, std::nullopt, recipe.loop.active, {}});
  } else {
    const bool split = state.options.split_stereo_to_mono;
    append_header(state, place(0), unnamed, recipe, region, split ? 0 : static_cast<std::int64_t>(first) + 1,
                  split ? 1 : 4);
    append_header(state, place(1), unnamed, recipe, region, split ? 0 : static_cast<std::int64_t>(first),
                  split ? 1 : 2);
    const std::int64_t pan = state.options.hard_pan_split ? 500 : 0;
    state.zones.push_back({record, first, -pan, ZoneSide('L'), recipe.loop.active, {}});
    state.zones.push_back({record, first + 1, pan, ZoneSide('R'), recipe.loop.active, {}});
  }
  if (!reused && !prepared.known_as.empty() && !known_points.count(prepared.known_as))
    known_points.emplace(prepared.known_as, KnownPoints{recipe, prepared.stereo, prepared.region_independent, blocks});
}

SampleNamer::SampleNamer(WriteState& state, std::size_t regions) : state_(state) {
  // One entry per region added: the entries never move while they are named.
  state_.unnamed_samples.reserve(regions);
  entries_ = state_.unnamed_samples.data();
  try {
    thread_.emplace([this] { run(); });
  } catch (const std::system_error&) {
    thread_.reset();  // named at finish()
  }
}

SampleNamer::~SampleNamer() {
  stopping_ = true;
  if (thread_ && thread_->joinable()) thread_->join();
}

void SampleNamer::name(std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    WriteState::UnnamedSamples& samples = entries_[i];
    const auto names = model::sf2_expected_region_names(samples.bases, state_.used_sample_names);
    for (const model::Sf2ExpectedName& n : names) {
      names_ += n.field;
      name_ends_.push_back(static_cast<std::uint32_t>(names_.size()));
    }
    model::sf2_note_solo_sample_names(state_.solo_sample_names, state_.solo_used_sample_names, samples.preset_index,
                                      samples.bases, names);
    samples.bases = {};
  }
}

void SampleNamer::run() {
  std::size_t done = 0;
  try {
    for (;;) {
      // Everything was published before the end was said.
      const bool last = finished_.load(std::memory_order_acquire);
      const std::size_t ready = published_.load(std::memory_order_acquire);
      if (done < ready) {
        name(done, ready);
        done = ready;
        continue;
      }
      if (last || stopping_) return;
      // Polled, not woken: a wake-up per region cost the adding thread more
      // than the names. The names trail the regions by a fraction of a
      // millisecond.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  } catch (...) {
    error_ = std::current_exception();
  }
}

void SampleNamer::finish() {
  added();
  if (thread_) {
    finished_.store(true, std::memory_order_release);
    thread_->join();
    thread_.reset();
    if (error_) std::rethrow_exception(error_);
  } else {
    name(0, state_.unnamed_samples.size());
  }
  if (name_ends_.size() != state_.sample_headers.size())
    throw RuntimeError("SF2 sample names do not match the headers");
  for (std::size_t h = 0, start = 0; h < name_ends_.size(); start = name_ends_[h++])
    state_.sample_headers[h].name.assign(names_, start, name_ends_[h] - start);
  std::string().swap(names_);
  std::vector<std::uint32_t>().swap(name_ends_);
  state_.unnamed_samples = {};
  // Every name is given: the names in use, in the bank and in each export
  // instrument (a whole bank's names twice over), are read no more.
  model::UsedNames().swap(state_.used_sample_names);
  std::map<std::int64_t, model::UsedNames>().swap(state_.solo_used_sample_names);
}

// Decoding, the dither seed's digest and the 16-bit reduction dominate a
// bank's writing and are independent per region.
unsigned preparation_threads() { return qm::helper_threads(); }

// Whether any region's file holds more than 16 bits, each file asked once;
// the headers read stay with `headers` for the regions' preparation (each
// file's header read once more there cost a whole bank a pass of its own).
std::size_t zones_of(const std::vector<const Json*>& regions, const SameAudio* same_audio, RepeatClaims& headers) {
  constexpr std::size_t kPerTask = 256;
  const std::size_t count = regions.size();
  std::size_t zones = 0;
  qm::ordered_parallel_chunked(
      (count + kPerTask - 1) / kPerTask, 1, preparation_threads(),
      [&](std::size_t task) {
        std::size_t made = 0;
        const Json* last = nullptr;
        bool last_stereo = false;
        for (std::size_t i = task * kPerTask; i < std::min(count, (task + 1) * kPerTask); ++i) {
          const Json& region = *regions[i];
          // A record's path as normalised is the path it was given; a
          // region whose file is not known takes a zone here.
          const Json* value = region.is_object() ? find_key(region, "absolute_path") : nullptr;
          if (value != nullptr && (last == nullptr || *value != *last)) {
            last = value;
            try {
              last_stereo = headers.info(audio_file(model::text_form(*value), same_audio)).channels >= 2;
            } catch (const std::exception&) {
              last_stereo = false;
            }
          }
          made += value != nullptr && last_stereo ? 2 : 1;
        }
        return made;
      },
      [&](std::size_t, std::size_t made) { zones += made; });
  return zones;
}

bool any_hi_res_source(const std::vector<const Json*>& regions, const SameAudio* same_audio, RepeatClaims& headers) {
  // Asked region by region on the helpers: the headers are kept by path, so
  // a file is still opened once, and a whole bank's paths were read on the
  // calling thread alone. A region repeats the path of the one before it
  // more often than not: that one is not asked again.
  std::atomic<bool> found{false};
  auto hi_res = [&](const std::filesystem::path& path) {
    try {
      return model::sf2_format_is_hi_res(headers.info(path).format_code);
    } catch (const std::exception&) {
      // A header the reader refuses, as the file alone says.
      return model::sf2_source_is_hi_res(path);
    }
  };
  constexpr std::size_t kPerTask = 256;
  const std::size_t count = regions.size();
  auto ask = [&](std::size_t task) {
    const Json* last = nullptr;
    for (std::size_t i = task * kPerTask; i < std::min(count, (task + 1) * kPerTask) && !found; ++i) {
      const Json& region = *regions[i];
      // A record's path as normalised is the path it was given.
      const Json* value = region.is_object() ? find_key(region, "absolute_path") : nullptr;
      if (value == nullptr) continue;  // its path cannot be read: no part in the decision
      if (last != nullptr && *value == *last) continue;
      last = value;
      if (hi_res(audio_file(model::text_form(*value), same_audio))) found = true;
    }
    return true;
  };
  qm::ordered_parallel_chunked((count + kPerTask - 1) / kPerTask, 1, preparation_threads(), ask,
                               [](std::size_t, bool) {});
  return found;
}

}  // namespace qm::formats::sf2::detail
