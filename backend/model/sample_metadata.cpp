/*
 * Joins the WAV and AIFF metadata code behind one JSON record: a read picks the format by the
 * file's first bytes, a write by the container name the caller gives. What the full read returns
 * can be handed to the write for a new file, which spreads its keys over the options of the
 * format's own writer. The small value helpers are used by the format code too.
 */
#include "model/sample_metadata.hpp"

#include <cmath>
#include <optional>

#include "common/numeric.hpp"
#include "model/sample_metadata_internal.hpp"

namespace qm::model {

// ---------------------------------------------------------------------------
// Value conversions

// A whole number taken the way the metadata arguments are: integers, floats
// cut toward zero, texts spelling a whole number.
std::int64_t whole_number(const Json& v) {
  // NaN and infinity are turned away before strict_int, so both surface as a ValueError with a
  // text of their own.
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
  }
  return strict_int(v);
}

bool is_text(const Json& v, std::string_view s) { return v.is_string() && v.get_ref<const std::string&>() == s; }

Json empty_record() {
  Json r = Json::object();
  r["pitch_keycenter"] = nullptr;
  r["fine_tune"] = nullptr;
  r["loop_mode"] = "loop_off";
  r["loop_start"] = nullptr;
  r["loop_end"] = nullptr;
  return r;
}

namespace {

std::optional<Json> read_record(const fs::path& filepath, bool full) {
  std::string magic;
  {
    int fd = ::open(filepath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[4];
    std::size_t got = 0;
    bool failed = false;
    // A read may give fewer bytes than asked, and an interrupted one is repeated. A file shorter
    // than four bytes keeps what it gave and goes to the WAV reader.
    while (got < 4) {
      ssize_t r = ::read(fd, buf + got, 4 - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    if (failed) return std::nullopt;
    magic.assign(buf, got);
  }
  if (magic == "FORM") return read_aiff_record(filepath, full);
  return read_wav_sampler_metadata(filepath);
}

}  // namespace

std::optional<Json> read_sampler_metadata(const fs::path& filepath) { return read_record(filepath, false); }

std::optional<Json> read_sampler_record(const fs::path& filepath) { return read_record(filepath, true); }

bool write_sampler_record(const fs::path& filepath, std::string_view format, const Json& record) {
  // A missing key, or a record that is no object, becomes null, which the options take as absent.
  const auto field = [&](const char* key) { return record.is_object() ? record.value(key, Json()) : Json(); };
  // The record's fine tune is what the writers take as tune: the stored
  // pitch comes back as it was.
  if (format == "WAV" || format == "WAVEX") {
    WavSamplerOptions options;
    options.loop_start = field("loop_start");
    options.loop_end = field("loop_end");
    options.loop_mode = field("loop_mode");
    options.tune_cents = field("fine_tune");
    options.more_loops = field("more_loops");
    return add_wav_sampler_metadata(filepath, field("pitch_keycenter"), options);
  }
  if (format == "AIFF") {
    AiffSamplerOptions options;
    options.loop_start = field("loop_start");
    options.loop_end = field("loop_end");
    options.loop_mode = field("loop_mode");
    options.tune_cents = field("fine_tune");
    options.markers = field("markers");
    options.inst = field("aiff_inst");
    const Json more = field("more_loops");
    // The AIFF options have room for one further loop, so the second and later entries are not
    // carried.
    if (more.is_array() && !more.empty()) options.release_loop = more.front();
    return embed_aiff_sampler_metadata(filepath, field("pitch_keycenter"), options);
  }
  return false;
}

}  // namespace qm::model
