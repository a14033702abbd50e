#pragma once
// A numbered copy of one sample file beside it, named after an operation
// word (a copy taken before an edit).
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::api {

struct DuplicateRequest {
  std::string sample_path;
  std::optional<std::string> operation;

  static DuplicateRequest from_json(const Json& payload);
};

// Runs of anything but ASCII letters, digits, "_" and "-" become one "_",
// "_" is stripped from both ends; "copy" when nothing is left.
std::string clean_operation_word(std::optional<std::string_view> operation);

// {"status": "success", "path"}: `<stem>_<word>__NN<ext>` holding the source's
// bytes, permission bits and access and modification times. Path refusals and
// a non-audio source (400 "Only audio files can be duplicated.") are
// HttpErrors; a failed copy removes its target and passes its error on.
Json duplicate_sample_file(const DuplicateRequest& request);

}  // namespace qm::api
