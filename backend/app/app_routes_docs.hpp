#pragma once
// The API description of a development run: "/openapi.json" built from the
// route table and the request models, and the two documentation pages
// "/docs" and "/redoc" that read it. A packaged build serves none of them.
#include "http/http_core.hpp"
#include "common/value.hpp"

namespace qm::app {

inline constexpr const char* API_TITLE = "Brannock Backend API";

// An OpenAPI 3.1 document: every route of the table with its parameters and
// body model, and every request model as a schema.
Json api_description();
void register_api_docs(http::App& app);

}  // namespace qm::app
