/*
 * Softens request conversion: paired zone keys are mirrored in place, and two wrappers turn a
 * field's validation error into an absent or reduced value, while other exceptions reach the
 * caller.
 */
#include "http/http_request_hooks.hpp"

#include "http/http_core.hpp"

namespace qm::app {

Json& normalize_keys(Json& zone) {
  if (!zone.is_object()) return zone;
  for (const auto& [snake, camel] : ZONE_KEY_PAIRS) {
    std::string s(snake);
    std::string c(camel);
    auto si = zone.find(s);
    // A null counts as missing: lo_key null with loKey 36 leaves both at 36, while lo_key 40 with
    // loKey 36 leaves both at 40.
    if (si != zone.end() && !si->is_null()) {
      zone[c] = *si;
      continue;
    }
    auto ci = zone.find(c);
    if (ci != zone.end() && !ci->is_null()) zone[s] = *ci;
  }
  return zone;
}

std::optional<Json> unparsed_is_absent(const Json& raw, const FieldConversion& convert) {
  try {
    return convert(raw);
  } catch (const http::RequestValidationError&) {
    return std::nullopt;
  }
}

std::optional<Json> numeric_eg_fields_only(const Json& raw, const FieldConversion& convert) {
  try {
    return convert(raw);
  } catch (const http::RequestValidationError&) {
    if (!raw.is_object()) return std::nullopt;
  }
  Json kept = Json::object();
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    // Converting each entry as its own one-key object confines a failure to that entry.
    Json single = Json::object();
    single[it.key()] = it.value();
    try {
      auto converted = convert(single);
      if (converted && converted->is_object()) {
        for (auto c = converted->begin(); c != converted->end(); ++c) kept[c.key()] = c.value();
      }
    } catch (const http::RequestValidationError&) {
    }
  }
  // An empty map that converts has already returned above.
  if (kept.empty()) return std::nullopt;
  return kept;
}

}  // namespace qm::app
