/*
 * Parses worker text into a Json value, packing the integer lists held under four names; one entry
 * point throws on malformed text and the other wraps it to return nullopt.
 */
#include "sampling/engine/worker_input.hpp"

#include <cstdint>
#include <limits>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/packed_integers.hpp"

namespace qm::sampling {

namespace {

const PackedIntegerListsNamed& integer_lists() {
  static const PackedIntegerListsNamed keep({"velocities", "keyswitch_hold_notes", "input_channels", "notes"},
                                            // the backend let no integer past it into a request
                                            JSON_SAFE_INTEGER);
  return keep;
}

}  // namespace

Json parse_worker_input(std::string_view text) {
  return parse_json_within(text, std::numeric_limits<std::size_t>::max(), &integer_lists());
}

std::optional<Json> try_parse_worker_input(std::string_view text) {
  try {
    return parse_worker_input(text);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

}  // namespace qm::sampling
