#pragma once
// What the request-body reader needs of the model binder beyond its public
// face: how much room a field's value takes once bound, and the binding
// within a record budget. For the two halves of the binder only.
#include <cstddef>
#include <string_view>

#include "app/models/request_model.hpp"
#include "http/http_core.hpp"

namespace qm::app {

// Whether a field with a hook that is left out while null holds `v` once
// bound.
bool hook_keeps(const ModelCatalog& catalog, const FieldSpec& field, const Json& v);
// Whether a flag left out while false holds `v` once bound.
bool holds_true_or_null(const ModelCatalog& catalog, const FieldSpec& field, const Json& v);
// The 413 of a body whose records would take more memory than it may.
http::HttpError too_large_for_memory();
// bind_model, its records charged against `record_budget` bytes (413 past it).
Json bind_model_within(std::string_view model, Json&& raw, std::size_t record_budget);

}  // namespace qm::app
