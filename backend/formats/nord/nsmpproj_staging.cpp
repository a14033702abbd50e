/*
 * Decides whether a region's sample is cut or copied, makes the cut, and brings the region's
 * record into line with the resulting file. trim_span yields the span that write_trimmed takes;
 * without a span the file is to be copied whole, and describe_copy can complete its record. Loops
 * are tested at two strengths: forward_loop_request asks only whether a loop was requested, while
 * is_forward_loop also lets the model judge the points.
 */
#include "formats/nord/nsmpproj_staging.hpp"

#include <exception>

#include "model/audio_convert.hpp"
#include "model/cut_fade.hpp"
#include "model/region_schema.hpp"
#include "model/span_writer.hpp"

namespace qm::formats::nord {

namespace {

// The request test of staging: the exact mode text and both points given.
// Letter case and blanks count; "Loop_Forward" asks for nothing.
bool forward_loop_request(const Json& region) {
  const Json* mode = find_key(region, "loop_mode");
  if (mode == nullptr || !mode->is_string() || mode->get_ref<const std::string&>() != "loop_forward") return false;
  const Json* start = find_key(region, "loop_start");
  const Json* end = find_key(region, "loop_end");
  return start != nullptr && !start->is_null() && end != nullptr && !end->is_null();
}

bool any_trim_field(const Json& region) {
  for (auto key : model::TRIM_START_KEYS)
    if (const Json* v = find_key(region, key); v != nullptr && !v->is_null()) return true;
  for (auto key : model::TRIM_END_KEYS)
    if (const Json* v = find_key(region, key); v != nullptr && !v->is_null()) return true;
  return false;
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> trim_span(const std::string& source, const Json& region) {
  // Tested first, so a region without trim fields costs no look at the file.
  if (!any_trim_field(region)) return std::nullopt;
  std::int64_t frames = 0;
  try {
    frames = model::sound_file_info(source).frames;
  } catch (const std::exception&) {
    // An unreadable source is copied as it is, without a word.
    return std::nullopt;
  }
  const auto span = model::export_span(region, frames, forward_loop_request(region));
  if (span.first == 0 && span.second == frames) return std::nullopt;
  return span;
}

Json write_trimmed(const std::string& source, const std::string& target, const Json& region,
                   std::pair<std::int64_t, std::int64_t> span, AtomicBatch* batch) {
  const model::SoundFileInfo info = model::sound_file_info(source);
  const auto [start, end] = span;
  // Loop points are read before anything is written, so a point that is no
  // number leaves no cut behind for the copy that replaces it.
  Json staged = region;
  // Both points move back by the cut's start and become doubles: with a span from 1000, a loop
  // 1500 to 5000 becomes 500.0 to 4000.0. The reads at the end of this function rely on that type.
  for (const char* key : {"loop_start", "loop_end"}) {
    if (const Json* v = find_key(region, key); v != nullptr && !v->is_null())
      staged[key] = strict_real(*v) - static_cast<double>(start);
  }
  const bool request = forward_loop_request(region);
  const auto fades = model::span_fades(&region, info.sample_rate, start, end, info.frames, request);
  staged["frames"] = model::write_span(source, target, start, end, info.format, info.subtype, fades, batch);
  if (request) {
    const double ls = staged["loop_start"].get<double>();
    const double le = staged["loop_end"].get<double>();
    // The staged length is the loop end, here replacing the count write_span returned; a loop with
    // no length is switched off instead and keeps that count.
    if (le > ls) staged["frames"] = le;
    else staged["loop_mode"] = "loop_off";
  }
  return staged;
}

bool is_forward_loop(const Json& region) {
  const Json* mode = find_key(region, "loop_mode");
  if (mode == nullptr || !mode->is_string() || mode->get_ref<const std::string&>() != "loop_forward") return false;
  const Json* start = find_key(region, "loop_start");
  const Json* end = find_key(region, "loop_end");
  try {
    return model::canonical_loop_mode("loop_forward", start ? *start : Json(nullptr), end ? *end : Json(nullptr)) ==
           "loop_forward";
  } catch (const std::exception&) {
    return false;  // an infinite loop point is no loop
  }
}

Json describe_copy(const std::string& path, Json region) {
  model::SoundFileInfo info;
  try {
    info = model::sound_file_info(path);
  } catch (const std::exception&) {
    return region;
  }
  Json out = std::move(region);
  out["sample_rate"] = static_cast<std::int64_t>(info.sample_rate);
  // A looping record gets no frame count, so nsmpproj_zone then takes its end from loop_end. A
  // count under either name is kept as given.
  if (!truthy(find_key(out, "frames")) && !truthy(find_key(out, "total_frames")) && !is_forward_loop(out))
    out["frames"] = info.frames;
  return out;
}

}  // namespace qm::formats::nord
