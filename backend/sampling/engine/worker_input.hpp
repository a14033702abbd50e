#pragma once
// The text the backend hands a sampling worker (a run's request, a plan, a
// command of the live worker), read as the backend read the request: its
// long lists of integers (velocities, keyswitch hold notes, input channels,
// held notes) are held packed, a byte or so an item, instead of a JSON value
// each, so that a list the request carried costs the worker no more than it
// cost the backend. Their readers read them through integer_list_size /
// integer_list_at (common/packed_integers.hpp); the JSON writer writes them
// back as the lists they stand for.
#include <optional>
#include <string_view>

#include "common/value.hpp"

namespace qm::sampling {

// ValueError on malformed text, as parse_json.
Json parse_worker_input(std::string_view text);
// nullopt on malformed text, as try_parse_json.
std::optional<Json> try_parse_worker_input(std::string_view text);

}  // namespace qm::sampling
