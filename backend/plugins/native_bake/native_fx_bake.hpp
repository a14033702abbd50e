#pragma once
// The native FX bake: one source file rendered through a chain of up to
// eight effect slots in `quillmere-realtime-fx` processes kept in a pool per
// chain; finished renders are kept in a cache keyed by everything that
// changes the result.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"

namespace qm::plugins {

inline constexpr std::string_view BAKED_DIR_PREFIX = "qm-native-bake-";

// One effect slot of a bake chain.
struct ChainSlot {
  int slot = 0;
  std::string plugin_path;               // the reference as sent, class marker included
  std::optional<std::string> state_b64;  // absent for none and for ""
  bool bypass = false;
  bool operator==(const ChainSlot&) const = default;
};

struct BakeRequest {
  std::string source_path;
  double tail_seconds = 0.0;
  std::vector<ChainSlot> chain;
  double input_gain_db = 0.0;
  std::optional<double> tempo;
  bool operator==(const BakeRequest&) const = default;
};

std::size_t hash_chain(const std::vector<ChainSlot>& chain);

// A refused bake request; the message names the field.
class BakeRequestError : public ValueError {
 public:
  using ValueError::ValueError;
};

inline constexpr std::string_view PLUGIN_OUTSIDE_SEARCH_PATHS = "plugin_path is outside the plug-in search paths";
// Beside that refusal, for a user of the API who has no settings screen.
inline constexpr std::string_view PLUGIN_SEARCH_PATHS_HINT =
    "Add the plug-in's folder to the search paths with POST /api/settings/plugin-paths (in the app: Settings > VST "
    "Manager > Plug-in Search Paths) and bake again.";

// The bundle path inside a plug-in reference ("<bundle>|class=<32 hex>"), or
// nullopt when the class id is malformed.
std::optional<std::string> plugin_bundle_path(std::string_view plugin_ref);
// The folders bake plug-ins may come from, as real paths: the scanner's
// search folders, else the list in `config_path` (default: the
// "plugin_search_paths.json" shipped beside the program).
std::vector<std::string> plugin_search_roots(const std::optional<std::string>& config_path = std::nullopt);
// A decoded request body as a BakeRequest, or BakeRequestError with the
// first problem. `plugin_roots`, when given (even empty), is used unchanged.
BakeRequest validate_request(const Json& payload,
                             const std::optional<std::vector<std::string>>& plugin_roots = std::nullopt);

// Whether `path` lies directly in a bake output folder. Never throws.
bool is_baked_output(std::string_view path);

// What a bake's 24-bit file clipped: the samples beyond full scale and the
// largest magnitude before the clip (both 0 when nothing clipped), and the
// samples that held full scale as DC.
struct BakeClip {
  std::int64_t clipped = 0;
  double peak = 0.0;
  std::int64_t held_full_scale = 0;
  bool operator==(const BakeClip&) const = default;
};

struct BakeOptions {
  std::optional<std::string> binary = std::nullopt;   // the engine; default native_fx_binary()
  std::optional<std::string> out_dir = std::nullopt;  // set: a one-off render into it, no pool, no cache
};

// Renders `request` and answers the path of the result: without out_dir a
// new file "<stem>.wav" alone in a new "qm-native-bake-" folder the caller
// owns. Engine and preparation failures are RuntimeError with their fixed
// messages; file-system failures OSError. `clip`, when given, gets what the
// file clipped (a result the cache served keeps what its render clipped).
std::string bake(const BakeRequest& request, const BakeOptions& options = {}, BakeClip* clip = nullptr);

// Stops every idle pooled engine and the idle timer (also run at exit).
void shutdown_pool();

}  // namespace qm::plugins
