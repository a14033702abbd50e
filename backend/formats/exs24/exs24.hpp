#pragma once
// The EXS24 reader's public surface: BlockType, EnableByType, the error
// family, the records, document_summary, is_exs24, parse_exs24,
// parse_exs24_bytes, save_preserving and serialize_preserving.
#include "formats/exs24/exs24_constants.hpp"
#include "formats/exs24/exs24_errors.hpp"
#include "formats/exs24/exs24_model.hpp"
#include "formats/exs24/exs24_parser.hpp"
#include "formats/exs24/exs24_serializer.hpp"
