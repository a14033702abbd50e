#pragma once
// The service's reply writing: one sink for every thread, the reply text
// conventions (no blanks, classic number forms), its own escaping and base64,
// the 32-bit float WAV writer and the fragments several replies share.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qm::rt {
class RealtimeEngine;
}

namespace qm::protocol {

// Writes "\n" + text under the sink's mutex and flushes. The first call moves
// standard output to a private descriptor and points descriptor 1 at standard
// error, so text a plug-in prints never lands inside the protocol.
void write_line(std::string_view text);
// Makes the private descriptor now (start-up), before any plug-in code runs.
void init_reply_sink();

// One reply, built field by field: {"type":"...", ...}\n.
class Reply {
 public:
  explicit Reply(std::string_view type);
  Reply& str(std::string_view key, std::string_view value);      // escaped
  Reply& raw_str(std::string_view key, std::string_view value);  // base64, ids: no escaping needed
  Reply& u64(std::string_view key, std::uint64_t value);
  Reply& i32(std::string_view key, std::int64_t value);
  Reply& boolean(std::string_view key, bool value);
  // Default stream form (six significant digits); non-finite values as null.
  Reply& real(std::string_view key, double value);
  Reply& json(std::string_view key, std::string_view fragment);  // already JSON
  Reply& append(std::string_view text);                          // raw text before the closing brace
  std::string text() const;
  void send() const;

 private:
  void key(std::string_view k);
  std::ostringstream out_;
};

std::string json_escape(std::string_view text);
std::string base64_encode(std::string_view bytes);
bool base64_decode(std::string_view text, std::string& bytes);
bool write_float_wav(const std::string& path, const std::vector<float>& samples, std::string& error, double rate);

std::string slots_json(const rt::RealtimeEngine& engine);
std::string output_refusal_suffix(const rt::RealtimeEngine& engine, bool failed);

}  // namespace qm::protocol
