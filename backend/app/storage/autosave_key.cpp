/*
 * Turns a session id into a file-system key, one output byte for each code point up to the length
 * limit.
 */
#include "app/storage/autosave_key.hpp"

#include "common/text.hpp"

namespace qm::app {

std::string autosave_safe_session(const Json& session_id) {
  std::string text = session_id.is_null() ? std::string() : strip(value_text(session_id));
  std::string out;
  for (char32_t cp : utf8_decode(text)) {
    if (out.size() >= SESSION_KEY_MAX_LENGTH) break;
    bool keep = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_' ||
                cp == '-';
    // "é 1" becomes "__1": a two-byte character still gives one underscore.
    out.push_back(keep ? static_cast<char>(cp) : '_');
  }
  return out.empty() ? std::string(DEFAULT_SESSION_KEY) : out;
}

}  // namespace qm::app
