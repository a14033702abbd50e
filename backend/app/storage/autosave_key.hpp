#pragma once
// The file-system key of an editing session, shared by autosave and the
// unsaved-session discard: ASCII letters, digits, "_" and "-" only.
#include <string>

#include "common/value.hpp"

namespace qm::app {

inline constexpr std::string_view DEFAULT_SESSION_KEY = "session_default";
inline constexpr std::size_t SESSION_KEY_MAX_LENGTH = 80;

// The text of `session_id` (null counts as empty), trimmed, every other
// character turned into "_", cut to 80 characters; "session_default" when
// empty. Never fails.
std::string autosave_safe_session(const Json& session_id);

}  // namespace qm::app
