#include "api/export/frame/export_sources.hpp"

#include <cmath>
#include <system_error>

#include "app/storage/allowed_roots.hpp"
#include "http/http_core.hpp"
#include "app/storage/workspace.hpp"
#include "common/text.hpp"
#include "model/audio_io.hpp"
#include "model/audio_convert.hpp"

namespace qm::api {

bool path_within(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(folder, ec);
  if (ec || base.empty()) return false;
  const fs::path rel = path.lexically_relative(base);
  return !rel.empty() && *rel.begin() != "..";
}

namespace {

bool readable_place(const fs::path& real, const fs::path& build_dir) {
  const std::string text = real.string();
  return app::inside_allowed_root(text) || app::in_private_audio_store(text) ||
         (!build_dir.empty() && path_within(real, build_dir));
}

}  // namespace

fs::path checked_export_source(const fs::path& path, const fs::path& build_dir) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (!ec && fs::is_regular_file(real, ec) && !ec && readable_place(real, build_dir)) return real;
  throw app::outside_allowed_roots();
}

std::optional<fs::path> find_region_source(const Json& region, std::initializer_list<std::string_view> keys,
                                           const std::optional<fs::path>& base_dir, const fs::path& build_dir) {
  for (std::string_view key : keys) {
    const Json* value = qm::find_key(region, key);
    if (value == nullptr || !qm::truthy(*value) || !value->is_string()) continue;
    fs::path candidate(value->get<std::string>());
    if (candidate.is_relative()) {
      if (!base_dir || base_dir->empty()) continue;
      candidate = *base_dir / candidate;
    }
    // Resolved once: the links followed lead to the same file the value
    // names, so whether it is a regular file is asked of the resolved path,
    // and that path is the one whose place is checked. Exports call this for
    // every region, so each saved lookup counts.
    std::error_code ec;
    const fs::path real = fs::canonical(candidate, ec);
    if (ec || !fs::is_regular_file(real, ec) || ec) continue;
    if (!readable_place(real, build_dir)) throw app::outside_allowed_roots();
    return candidate;
  }
  return std::nullopt;
}

void require_sound_source(const fs::path& source) {
  const model::SoundFileInfo info = model::sound_file_info(source);
  refuse_nonfinite_samples(source, info);
}

void refuse_nonfinite_samples(const fs::path& source, const model::SoundFileInfo& info) {
  // Only floating-point storage holds samples that are no number; such a
  // sample copied or converted into an instrument would be stored as one
  // of the writer's making (silence, full scale), or kept for the sampler
  // to choke on.
  if (!model::is_float_subtype(info.subtype)) return;
  const auto [audio, rate] = model::load_audio_as_channel_first(source);
  (void)rate;
  std::int64_t nonfinite = 0;
  const double* d = audio.data();
  for (std::size_t i = 0, n = audio.channels() * audio.frames(); i < n; ++i) nonfinite += std::isfinite(d[i]) ? 0 : 1;
  if (nonfinite > 0)
    throw http::HttpError(422, quoted(source.filename().string()) + " holds " + std::to_string(nonfinite) +
                                   " sample(s) that are not numbers (NaN or infinity)");
}

}  // namespace qm::api
