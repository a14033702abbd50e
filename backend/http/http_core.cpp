/*
 * Turns exceptions into HTTP answers, reads request parts and bodies, builds responses, plans byte
 * ranges, and routes requests. App::handle runs chain_, whose layers lead inward to App::route;
 * that splits the raw target once, tries routes_ in order of registration and calls the first
 * whose path and method fit. Handlers read the Request, whose path_params the router has filled,
 * and return a Response or throw; route turns HttpError and RequestValidationError into JSON
 * answers and lets other exceptions pass outward. Route tables and chain_ are changed without a
 * lock, so registration has to be finished before requests run on other threads.
 */
#include "http/http_core.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"

namespace qm::http {

// Classifies by dynamic type, from the narrowest case to the broadest, so the order of the tests
// decides the status. What matches no test ends in fault_answer as 500, or 507 when the disk is
// full.
HttpError step_failure(const std::exception& error) {
  const std::string what = error.what();
  // Named by its field: the answer has the form of a request model's.
  if (const auto* field = dynamic_cast<const qm::FieldValueError*>(&error)) {
    Json loc = Json::array({field->where()});
    for (const std::string& key : field->path()) {
      // All-digit keys become JSON numbers, so a path of "regions", "0" gives ["regions", 0] after
      // the field's place. At most 18 digits are taken, which always fit in a long long, so stoll
      // cannot overflow; longer digit strings stay text.
      const bool index = !key.empty() && key.find_first_not_of("0123456789") == std::string::npos && key.size() < 19;
      if (index) {
        loc.push_back(std::stoll(key));
      } else {
        loc.push_back(key);
      }
    }
    return HttpError(422, RequestValidationError({ValidationIssue{std::move(loc), what, "value_error"}}).detail());
  }
  // A reader's refusal of the file it was given, whichever route read it,
  // and the sound-file library's refusal of what is no audio it reads or of
  // a file the system cannot give it, by the class the error carries.
  if (qm::file_fault(error)) return HttpError(400, what);
  // The file_fault test above has already answered the errors that the file itself caused, so a
  // SoundFileError that gets here is answered as a server failure. Moving this line up would turn
  // those 400s into 500s.
  if (dynamic_cast<const qm::SoundFileError*>(&error) != nullptr) return fault_answer(what, error);
  if (dynamic_cast<const qm::ValueError*>(&error) != nullptr || dynamic_cast<const qm::TypeError*>(&error) != nullptr ||
      dynamic_cast<const std::overflow_error*>(&error) != nullptr) {
    return HttpError(422, what);
  }
  // A folder the request named lies under a file, is a file, may not be
  // written, lies on a read-only disk, its name is too long or loops, or a
  // file it named cannot be read: the name is wrong, nothing of ours failed.
  int code = 0;
  if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    // Only these two categories carry errno values on POSIX. A number from another category could
    // equal a path errno by chance, so it leaves code at 0 and the error is answered as a fault.
    if (fs_error->code().category() == std::generic_category() || fs_error->code().category() == std::system_category())
      code = fs_error->code().value();
  } else if (const auto* os_error = dynamic_cast<const qm::OSError*>(&error)) {
    code = os_error->code();
  }
  // Zero means no system code was found, so path_fault_errno is asked only about a real one.
  if (code != 0 && qm::path_fault_errno(code)) return HttpError(400, what);
  return fault_answer(what, error);
}

int fault_status(const std::exception& error) noexcept { return qm::disk_full(error) ? 507 : 500; }

HttpError fault_answer(std::string detail, const std::exception& error) {
  return HttpError(fault_status(error), std::move(detail));
}

HttpError reader_refusal(std::string detail) {
  // disk_full judges an exception, so the bare text is wrapped in one to put it through the same
  // rule as a caught error.
  const int status = qm::disk_full(qm::RuntimeError(detail)) ? 507 : 400;
  return HttpError(status, std::move(detail));
}

// The specific tests must come before the broad runtime_error test at the end, which would
// otherwise answer 400 for any of them that derives from it. Each answer except a passed-through
// HttpError starts with `opening`.
HttpError reader_failure(std::string_view opening, const std::exception& error) {
  if (const auto* http_error = dynamic_cast<const HttpError*>(&error)) return *http_error;
  // A full disk under what the reader unpacks is no fault of the file's.
  if (qm::disk_full(error)) return HttpError(507, std::string(opening) + error.what());
  // A reader this build lacks: the honest answer of a missing feature.
  if (dynamic_cast<const qm::NotImplementedError*>(&error) != nullptr)
    return HttpError(501, std::string(opening) + error.what());
  // The text of a bad_alloc says nothing useful to a user, so it is replaced by a sentence about
  // memory, and the size of the file is blamed with 413.
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr)
    return HttpError(413, std::string(opening) + "reading it needs more memory than the backend can give it");
  if (dynamic_cast<const qm::SoundFileError*>(&error) != nullptr)
    return HttpError(qm::file_fault(error) ? 400 : 500, std::string(opening) + error.what());
  const bool file_fault = dynamic_cast<const std::runtime_error*>(&error) != nullptr ||
                          dynamic_cast<const qm::FileRefusal*>(&error) != nullptr ||
                          dynamic_cast<const Json::parse_error*>(&error) != nullptr;
  // A std::out_of_range, for instance, is a logic_error and not a runtime_error, so it gives 500,
  // while a plain std::runtime_error gives 400.
  return HttpError(file_fault ? 400 : 500, std::string(opening) + error.what());
}

namespace {

constexpr std::int64_t kMiB = 1048576;

// 1 to 19 decimal digits and nothing else.
std::optional<std::uint64_t> plain_decimal(std::string_view text) {
  // The largest 19-digit number, 9999999999999999999, is below 2^64 - 1, so the sum below cannot
  // wrap. Signs, blanks and the empty string give nullopt, never 0.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One leading slash is dropped and empty segments are kept: "/a/b" gives "a", "b"; "/a/" gives
// "a", ""; "/" and "" both give a single "". Patterns and request paths go through the same split,
// so a trailing slash counts when they are compared.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  if (!path.empty() && path.front() == '/') start = 1;
  parts.reserve(
      static_cast<std::size_t>(std::count(path.begin() + static_cast<std::ptrdiff_t>(start), path.end(), '/')) + 1);
  // The test is <= because a path ending in a slash leaves start equal to the size, and that last
  // empty segment still has to be added.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.emplace_back(path.substr(start));
      break;
    }
    parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

bool header_name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (header_name_equal(key, name)) return value;
  }
  return std::nullopt;
}

// The base class is initialized before the members, so what() is built from `detail` before it is
// moved into detail_. A string detail becomes what() as it is, without JSON quotes; other values
// are written as JSON.
HttpError::HttpError(int status, Json detail, Headers headers)
    : qm::Error(detail.is_string() ? detail.get<std::string>() : to_json_text(detail, JsonStyle::Http)),
      status_(status),
      detail_(std::move(detail)),
      headers_(std::move(headers)) {}

// A key given twice keeps the later value. Returning *this lets calls be chained on the error
// before it is thrown.
HttpError& HttpError::with(std::string key, Json value) {
  if (key != "detail") members_[std::move(key)] = std::move(value);
  return *this;
}

// Exceptions other than HttpError carry no members and are passed over, so a batch can hand in
// whatever it caught.
void RefusalMembers::note(const std::exception& error) {
  if (const auto* refusal = dynamic_cast<const HttpError*>(&error)) note(refusal->members());
}

void RefusalMembers::note(const Json& members) {
  if (!members.is_object()) return;
  for (const auto& [key, value] : members.items())
    if (!members_.contains(key)) members_[key] = value;
}

// If two items noted "hint" as "a" and then "b", the reply gains "hint": "a", and nothing at all
// if it already had a "hint".
Json RefusalMembers::add_to(Json reply) const {
  for (const auto& [key, value] : members_.items())
    if (!reply.contains(key)) reply[key] = value;
  return reply;
}

// The first issue's message is copied into what() before the vector is moved, as the base is built
// first. An empty list is allowed and gets a general message.
RequestValidationError::RequestValidationError(std::vector<ValidationIssue> issues)
    : qm::ValueError(issues.empty() ? std::string("validation error") : issues.front().msg),
      issues_(std::move(issues)) {}

Json RequestValidationError::detail() const {
  Json list = Json::array();
  for (const auto& issue : issues_) {
    Json entry = Json::object();
    // A `loc` that was never set, or is not a list, is answered as [], so clients can always treat
    // "loc" as an array.
    entry["loc"] = issue.loc.is_array() ? issue.loc : Json::array();
    entry["msg"] = issue.msg;
    entry["type"] = issue.type;
    list.push_back(std::move(entry));
  }
  return list;
}

// A chunk size of 0 is raised to 1: with 0, next_chunk would hand out empty chunks without ever
// moving pos_.
MemoryBody::MemoryBody(std::string data, std::size_t chunk_size)
    : data_(std::move(data)), chunk_size_(std::max<std::size_t>(chunk_size, 1)) {}

std::optional<std::string> MemoryBody::next_chunk() {
  if (pos_ >= data_.size()) {
    // An empty body has no last chunk to set the flag, so complete() turns true only once a caller
    // has asked and been told that the body ended.
    handed_out_ = true;
    return std::nullopt;
  }
  // With the default size, 100000 bytes come out as 65536 and then 34464; complete() is true after
  // the second chunk and the third call returns nullopt.
  std::size_t n = std::min(chunk_size_, data_.size() - pos_);
  std::string chunk = data_.substr(pos_, n);
  pos_ += n;
  if (pos_ >= data_.size()) handed_out_ = true;
  return chunk;
}

// The view given to `piece` points into a buffer that the next read overwrites, so the callback
// must use or copy it before returning. A length of 0 reads nothing and never calls it.
void read_file_pieces(int fd, std::uint64_t offset, std::uint64_t length,
                      const std::function<void(std::string_view)>& piece) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece)), '\0');
  for (std::uint64_t done = 0; done < length;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kPiece));
    // pread takes its own offset and leaves the descriptor's position alone, so other users of the
    // same open file are not disturbed. It may return less than asked; the loop goes on from what
    // it got.
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) qm::throw_os_error(errno, "streamed file");
    // End of file before `length` has to throw, since `done` would stop growing and the loop would
    // never end.
    if (got == 0)
      throw qm::RuntimeError("the file ended after " + std::to_string(done) + " of " + std::to_string(length) +
                             " bytes");
    piece(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    done += static_cast<std::uint64_t>(got);
  }
}

void StreamWriter::write_file(int fd, std::uint64_t offset, std::uint64_t length) {
  // Each piece goes out through the virtual write(), so a writer that implements only write() can
  // still send files.
  read_file_pieces(fd, offset, length, [this](std::string_view piece) { write(piece); });
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two hex digits after the sign: "%41" is 4 * 16 + 1 = 65, "A". A cut-off or
    // invalid one, such as "%4" or "%zz", is kept as it stands. Decoded bytes are not looked at
    // again, so "%2525" becomes "%25" and "%2B" stays a plus even when plus_is_space is set. The
    // result may hold any byte, NUL and slash included.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// The string is split at "&" and the first "=" before anything is decoded, so an encoded "&" or
// "=" stays inside its value. "a=1&&b&c=x=y" gives a = "1", b = "" and c = "x=y"; the empty part
// is dropped.
std::vector<std::pair<std::string, std::string>> Request::query_params() const {
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view q = query_string;
  std::size_t start = 0;
  while (start < q.size()) {
    std::size_t amp = q.find('&', start);
    std::string_view part = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        params.emplace_back(percent_decode(part, true), "");
      } else {
        params.emplace_back(percent_decode(part.substr(0, eq), true), percent_decode(part.substr(eq + 1), true));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return params;
}

// Each call parses and decodes the whole query string again; a handler that needs many parameters
// does better to call query_params once. A key without "=" is found with an empty value, which
// differs from nullopt.
std::optional<std::string> Request::query(std::string_view name) const {
  // The last value wins, as form decoders commonly do for a repeated key.
  std::optional<std::string> found;
  for (auto& [key, value] : query_params()) {
    if (key == name) found = value;
  }
  return found;
}

std::optional<std::string> Request::path_param(std::string_view name) const {
  auto it = path_params.find(std::string(name));
  if (it == path_params.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::next_body_chunk() {
  // A request without a body source reads as one whose body has already ended.
  if (!body) return std::nullopt;
  return body->next_chunk();
}

// Sets no limit on the size, unlike read_json_text. Only nullopt ends the loop; an empty chunk
// does not.
std::string Request::read_body() {
  std::string all;
  while (auto chunk = next_body_chunk()) all += *chunk;
  return all;
}

std::string size_limit_text(std::int64_t limit_bytes, std::string_view scope, std::string_view env_var,
                            std::string_view thing) {
  // Rounds down to whole units of 1048576 bytes, so a limit of 1572864 bytes is reported as 1 MB.
  std::string text = std::to_string(qm::floor_div(limit_bytes, kMiB));
  text += " MB limit";
  text += scope;
  text += ". Raise ";
  text += env_var;
  text += " if this ";
  text += thing;
  text += " is genuinely that big.";
  return text;
}

std::string json_over_limit_detail(std::string_view size_note, std::int64_t limit_bytes) {
  std::string detail = "JSON body is ";
  detail += size_note;
  detail += " MB \xE2\x80\x94 over the ";
  detail += size_limit_text(limit_bytes, " for JSON requests", "QUILLMERE_JSON_LIMIT", "request");
  return detail;
}

std::string Request::read_json_text() {
  const std::int64_t limit = json_body_limit;
  std::optional<std::uint64_t> declared;
  // A length that is not 1 to 19 plain digits counts as undeclared; the body is then held to the
  // limit only by the count of bytes read.
  if (auto header = this->header("content-length")) declared = plain_decimal(*header);
  // The sign is tested first because a negative limit cast to unsigned would become huge. With a
  // negative limit even an empty chunk is refused, while a body of exactly `limit` bytes passes.
  auto over = [&](std::uint64_t bytes) { return limit < 0 || bytes > static_cast<std::uint64_t>(limit); };
  if (declared && over(*declared)) {
    // With the default limit, a declared 70000000 bytes is reported as 66 MB over the 64 MB limit,
    // both rounded down.
    throw HttpError(413, json_over_limit_detail(std::to_string(*declared / kMiB), limit));
  }
  std::string all;
  // Comes after the check above, so a client's declared length can never reserve more than the
  // limit.
  if (declared) all.reserve(static_cast<std::size_t>(*declared));
  while (auto chunk = next_body_chunk()) {
    // Tested before the chunk is appended, so `all` never grows past the limit. This holds even
    // when a length was declared, as the body source may deliver more than that.
    if (over(all.size() + chunk->size())) {
      throw HttpError(413, json_over_limit_detail("over " + std::to_string(qm::floor_div(limit, kMiB)), limit));
    }
    all += *chunk;
  }
  return all;
}

Json Request::json_body() {
  std::string text = read_json_text();
  auto parsed = try_parse_json(text);
  if (!parsed) {
    // Uses the same error type as a failed request model, so App::route answers it with 422 and
    // the place "body".
    throw RequestValidationError({ValidationIssue{Json::array({"body"}), "JSON decode error", "json_invalid"}});
  }
  return std::move(*parsed);
}

// The blank line ends the event. A single "data:" line is enough because JSON text escapes line
// breaks inside strings.
void SseWriter::event(const Json& data) {
  std::string text = "data: ";
  text += to_json_text(data, JsonStyle::Http);
  text += "\n\n";
  out_.write(text);
}

// The leading colon makes clients ignore the line. `text` is written as given, so it must hold no
// line break: what followed one would be read as a field of its own.
void SseWriter::comment(std::string_view text) {
  std::string line = ": ";
  line += text;
  line += "\n\n";
  out_.write(line);
}

// The new header goes to the end of the list, not to the place of the one it replaces. add_header
// keeps existing ones, for names that may repeat.
void Response::set_header(std::string_view name, std::string value) {
  remove_header(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::add_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::remove_header(std::string_view name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return header_name_equal(h.first, name); }),
                headers.end());
}

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  r.body = to_json_text(value, JsonStyle::Http);
  r.headers.emplace_back("content-type", "application/json");
  return r;
}

Response Response::text(std::string text, int status) {
  Response r;
  r.status = status;
  r.body = std::move(text);
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  return r;
}

Response Response::bytes(std::string data, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.body = std::move(data);
  r.headers.emplace_back("content-type", std::move(content_type));
  return r;
}

// The quotes are part of the tag, which lets an If-Range value be compared with it as sent. A time
// of 255 and a size of 16 give "ff-10" in quotes. Two 16-digit numbers with quotes, dash and
// terminator take 36 bytes, well within the buffer.
std::string file_entity_tag(std::int64_t mtime_ns, std::uint64_t size) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(mtime_ns),
                static_cast<unsigned long long>(size));
  return buf;
}

std::string http_date(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The names are spelled out because strftime would take them from the locale, while an HTTP date
  // is always in English. Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An If-Range validator that still describes the file. Weak tags never
// match (the comparison is strong).
bool if_range_matches(std::string_view value, std::string_view entity_tag, std::string_view last_modified) {
  value = trim_ows(value);
  if (value.starts_with("W/")) return false;
  // A quoted value is an entity tag; anything else is taken as a date, which must equal
  // last_modified character for character. A later date does not count as a match.
  if (value.starts_with("\"")) return value == entity_tag;
  return value == last_modified;
}

}  // namespace

// The whole header is parsed before anything is decided, so a malformed one gives 400 even if
// If-Range would have led to the whole file. Then come If-Range, 416 for nothing satisfiable, and
// the cap on the number of ranges, in that order.
FileRangePlan plan_file_ranges(const std::optional<std::string>& range, const std::optional<std::string>& if_range,
                               std::uint64_t size, std::string_view entity_tag, std::string_view last_modified) {
  FileRangePlan whole;
  if (!range) return whole;
  std::string_view spec = trim_ows(*range);
  const std::size_t eq = spec.find('=');
  if (eq == std::string_view::npos) return FileRangePlan{400, {}};
  std::string unit(trim_ows(spec.substr(0, eq)));
  for (char& c : unit) c = ascii_lower(c);
  // Another unit is not ours to refuse: the whole file answers it.
  if (unit != "bytes") return unit.empty() ? FileRangePlan{400, {}} : whole;

  std::vector<ByteRange> wanted;
  // Counts every range that parsed, also those outside the file that never reach `wanted`. It
  // tells an empty list (400) from one that cannot be satisfied (416).
  std::size_t asked = 0;
  std::string_view rest = spec.substr(eq + 1);
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = trim_ows(rest.substr(0, comma));
    // Empty list elements are allowed by the list syntax; a list of
    // nothing but them is not a range set.
    if (!item.empty()) {
      ++asked;
      const std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return FileRangePlan{400, {}};
      const std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
      if (a.empty()) {
        const auto suffix = plain_decimal(b);
        if (!suffix) return FileRangePlan{400, {}};
        // A suffix asks for the last bytes: "-50" of a 1000-byte file is 950 to 999, and "-2000"
        // is cut to 0 to 999. "-0", or any suffix of an empty file, selects nothing, and the test
        // on size also keeps size - 1 from wrapping.
        if (*suffix > 0 && size > 0) wanted.push_back({size - std::min(*suffix, size), size - 1});
      } else {
        const auto first = plain_decimal(a);
        if (!first) return FileRangePlan{400, {}};
        std::optional<std::uint64_t> last;
        if (!b.empty()) {
          last = plain_decimal(b);
          if (!last || *last < *first) return FileRangePlan{400, {}};
        }
        // For 1000 bytes, "990-2000" is cut to 990 to 999 and "990-" means the same, while "1000-"
        // lies outside and is left out. Since first is below size, size is at least 1 and size - 1
        // cannot wrap.
        if (*first < size) wanted.push_back({*first, std::min(last.value_or(size - 1), size - 1)});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (asked == 0) return FileRangePlan{400, {}};
  if (if_range && !if_range_matches(*if_range, entity_tag, last_modified)) return whole;
  if (wanted.empty()) return FileRangePlan{416, {}};
  // Standing before the pairwise search below, this also bounds it: 64 ranges make at most 2016
  // comparisons.
  if (asked > MAX_BYTE_RANGES) return whole;

  bool overlap = false;
  // Two ranges overlap when each starts no later than the other ends. "0-99,100-199" only touches,
  // so it stays two ranges in the order asked.
  for (std::size_t i = 0; i < wanted.size() && !overlap; ++i)
    for (std::size_t j = i + 1; j < wanted.size() && !overlap; ++j)
      overlap = wanted[i].first <= wanted[j].last && wanted[j].first <= wanted[i].last;
  if (overlap) {
    std::sort(wanted.begin(), wanted.end(), [](const ByteRange& x, const ByteRange& y) { return x.first < y.first; });
    std::vector<ByteRange> merged{wanted.front()};
    for (std::size_t i = 1; i < wanted.size(); ++i) {
      // Once merging happens, touching ranges are joined too: 0-99, 50-149 and 150-199 become
      // 0-199. The + 1 cannot overflow, as every end was cut to size - 1. The larger end is kept
      // because a range may lie wholly inside the one before it.
      if (wanted[i].first <= merged.back().last + 1) merged.back().last = std::max(merged.back().last, wanted[i].last);
      else merged.push_back(wanted[i]);
    }
    wanted = std::move(merged);
  }
  return FileRangePlan{206, std::move(wanted)};
}

// Only the path is stored here, not the content or its length, so the file has to stay in place
// until the response is sent.
Response Response::send_file(const std::filesystem::path& path, std::string content_type, Headers extra) {
  std::error_code ec;
  // The overload with an error code returns false for a path that cannot be examined instead of
  // throwing a filesystem_error, so every unusable path ends in the one FileNotFoundError.
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw qm::FileNotFoundError("No such file: " + path.string(), ENOENT);
  }
  Response r;
  r.file = path;
  r.headers.emplace_back("content-type", std::move(content_type));
  for (auto& h : extra) r.headers.push_back(std::move(h));
  return r;
}

Response Response::streamed(std::string content_type, std::function<void(StreamWriter&)> producer, int status) {
  Response r;
  r.status = status;
  r.stream = std::move(producer);
  r.headers.emplace_back("content-type", std::move(content_type));
  return r;
}

Response Response::sse(std::function<void(SseWriter&)> producer) {
  Response r = streamed("text/event-stream; charset=utf-8", [producer = std::move(producer)](StreamWriter& out) {
    // The writer only refers to `out` and dies when the producer returns, so a producer must not
    // keep it for later use.
    SseWriter sse(out);
    producer(sse);
  });
  r.headers.emplace_back("cache-control", "no-cache");
  // Asks a reverse proxy that honours this header to pass events on at once instead of collecting
  // them.
  r.headers.emplace_back("x-accel-buffering", "no");
  return r;
}

Response error_response(const HttpError& error) {
  Json body = Json::object();
  body["detail"] = error.detail();
  // Members cannot overwrite "detail", as HttpError::with drops that key.
  for (const auto& [key, value] : error.members().items()) body[key] = value;
  Response r = Response::json(body, error.status());
  // Set after the JSON defaults and by replacement, so an error that carries its own content-type
  // wins over "application/json".
  for (const auto& h : error.headers()) r.set_header(h.first, h.second);
  return r;
}

// ---------------------------------------------------------------------------
// Routing

struct App::Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;
  Handler handler;
  RouteOptions options;
};

struct App::WsRoute {
  std::string pattern;
  std::vector<std::string> segments;
  WsHandler handler;
};

namespace {

// The braces must enclose the whole segment: "{id}" is a parameter, "v{id}" is literal text.
bool is_param(const std::string& seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

// A parameter segment's name and whether it takes the rest of the path
// ("{name:path}": what follows its first colon is "path").
struct ParamSegment {
  std::string_view name;
  bool rest = false;
};
ParamSegment param_segment(const std::string& seg) {
  // Valid only for a segment that is_param accepts, as a shorter one would make size - 2 wrap. The
  // name returned is a view into `seg`, which must outlive it. Only the suffix "path" has a
  // meaning: "{id:int}" is a parameter named "id:int".
  const std::string_view inner = std::string_view(seg).substr(1, seg.size() - 2);
  const std::size_t colon = inner.find(':');
  if (colon != std::string_view::npos && inner.substr(colon + 1) == "path") return {inner.substr(0, colon), true};
  return {inner, false};
}

// Matches `path` against pattern segments; fills `params` on success.
// `parts`: the raw path's segments, split once for every route tried. The
// path is matched first and the parameters decoded only for the route that
// takes it: most of the routes tried fail, and they cost no allocation.
bool match_segments(const std::vector<std::string>& pattern, const std::vector<std::string>& parts,
                    std::map<std::string, std::string>& params) {
  std::size_t i = 0;
  bool takes_rest = false;
  for (; i < pattern.size(); ++i) {
    const std::string& seg = pattern[i];
    if (is_param(seg)) {
      if (param_segment(seg).rest) {
        // The rest of the path, "" when nothing but one empty segment is left.
        if (i >= parts.size() || (i + 1 == parts.size() && parts[i].empty())) return false;
        // A rest parameter matches only as the last segment; a pattern with anything after it
        // never matches.
        if (i + 1 != pattern.size()) return false;
        takes_rest = true;
        break;
      }
      // A plain parameter needs at least one character, so "/items/" does not match "/items/{id}".
      if (i >= parts.size() || parts[i].empty()) return false;
    } else {
      if (i >= parts.size()) return false;
      // Only an escaped segment needs decoding to be compared.
      const std::string& part = parts[i];
      // Decoding happens within one segment, so "a%2Fb" equals the literal "a/b" but never the two
      // segments "a" and "b".
      if (part.find('%') == std::string::npos ? part != seg : percent_decode(part) != seg) return false;
    }
  }
  // Without a rest parameter every part must have been used up; otherwise "/a" would also take
  // "/a/b".
  if (!takes_rest && i != parts.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (!is_param(pattern[k])) continue;
    const ParamSegment param = param_segment(pattern[k]);
    if (!param.rest) {
      found[std::string(param.name)] = percent_decode(parts[k]);
      continue;
    }
    // The raw parts are joined again before decoding: for "/files/{name:path}", the target
    // "/files/a/b%2Fc" gives name = "a/b/c".
    std::string rest;
    for (std::size_t m = k; m < parts.size(); ++m) {
      if (m > k) rest += '/';
      rest += parts[m];
    }
    found[std::string(param.name)] = percent_decode(rest);
  }
  // Replaced only here, so a failed match leaves the caller's map as it was.
  params = std::move(found);
  return true;
}

}  // namespace

App::App() { rebuild_chain(); }

void App::add_route(std::string method, std::string pattern, Handler handler, RouteOptions options) {
  // route compares methods exactly, so they are stored in upper case like Request::method. The
  // cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& r : routes_) {
    // Compares the text of the patterns, not what they match: "/a/{x}" and "/a/{y}" can both be
    // registered for GET, and the earlier one then answers.
    if (r->method == method && r->pattern == pattern) {
      throw qm::ValueError("route already registered: " + method + " " + pattern);
    }
  }
  auto route = std::make_shared<Route>();
  route->method = std::move(method);
  // Has to come before the next line, which moves `pattern` away.
  route->segments = split_path(pattern);
  route->pattern = std::move(pattern);
  route->handler = std::move(handler);
  route->options = std::move(options);
  routes_.push_back(std::move(route));
}

void App::add_websocket(std::string pattern, WsHandler handler) {
  auto route = std::make_shared<WsRoute>();
  route->segments = split_path(pattern);
  route->pattern = std::move(pattern);
  route->handler = std::move(handler);
  ws_routes_.push_back(std::move(route));
}

void App::add_middleware(Middleware layer) {
  layers_.push_back(std::move(layer));
  rebuild_chain();
}

void App::add_websocket_guard(WsGuard guard) { ws_guards_.push_back(std::move(guard)); }

void App::add_startup_hook(std::function<void()> hook) { startup_hooks_.push_back(std::move(hook)); }

// Wraps from the inside out: with layers A and B added in that order, a request passes B, then A,
// then route. The whole chain is built anew because each link holds its own copy of the layer and
// of the next handler. The innermost link captures `this`, so the chain belongs to this object at
// its present address.
void App::rebuild_chain() {
  Handler inner = [this](Request& r) { return route(r); };
  for (const auto& layer : layers_) {
    inner = [layer, next = std::move(inner)](Request& r) { return layer(r, next); };
  }
  chain_ = std::move(inner);
}

Response App::handle(Request& request) const { return chain_(request); }

namespace {

// Runs inside an exception handler and is noexcept, so anything thrown while the line is built
// must be swallowed here; letting it out would end the process.
void log_route_failure(const Request& request, const HttpError& error) noexcept {
  try {
    const Json& detail = error.detail();
    const std::string text = detail.is_string() ? detail.get<std::string>() : to_json_text(detail, JsonStyle::Http);
    // The path as sent, without the query, which may carry what the client
    // typed; the detail may hold any bytes.
    const std::string path(request.target.substr(0, request.target.find('?')));
    qm::log_line(
        "HTTP",
        qm::utf8_sanitize(request.method + " " + path + " answered " + std::to_string(error.status()) + ": " + text),
        qm::LogStream::Err);
  } catch (...) {
    // Without room for the line the answer still goes out.
  }
}

}  // namespace

Response App::route(Request& request) const {
  // Tells 405 from 404: set once any route's path fits, whatever its method.
  bool path_matched = false;
  std::vector<std::string> allowed;
  // Match on the raw path so that an encoded slash stays inside its segment.
  const std::string_view target = request.target;
  const std::vector<std::string> parts = split_path(target.substr(0, target.find('?')));
  for (const auto& r : routes_) {
    std::map<std::string, std::string> params;
    if (!match_segments(r->segments, parts, params)) continue;
    path_matched = true;
    if (r->method != request.method) {
      allowed.push_back(r->method);
      // The search goes on because the same path may be registered again under another method;
      // `allowed` gathers the methods passed over for the Allow header.
      continue;
    }
    request.path_params = std::move(params);
    try {
      return r->handler(request);
    } catch (const HttpError& e) {
      // A failure of ours that its route answered itself is logged as an
      // unhandled one is: the answer alone leaves nothing to look back at.
      // A 503 says memory or a worker was not there for it now.
      if (e.status() >= 500 && e.status() != 503) log_route_failure(request, e);
      return error_response(e);
    } catch (const RequestValidationError& e) {
      Json body = Json::object();
      body["detail"] = e.detail();
      return Response::json(body, 422);
    }
  }
  if (path_matched) {
    Json body = {{"detail", "Method Not Allowed"}};
    Response r = Response::json(body, 405);
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    r.set_header("allow", allow);
    return r;
  }
  return Response::json(Json{{"detail", "Not Found"}}, 404);
}

const WsHandler* App::find_websocket(Request& request) const {
  const std::vector<std::string> parts = split_path(request.target.substr(0, request.target.find('?')));
  for (const auto& r : ws_routes_) {
    std::map<std::string, std::string> params;
    if (match_segments(r->segments, parts, params)) {
      request.path_params = std::move(params);
      // The pointer leads into the route object, which the vector holds by shared_ptr, so adding
      // more routes later does not move it. Where several patterns fit, the one registered first
      // is used.
      return &r->handler;
    }
  }
  return nullptr;
}

// Guards run in the order they were added, and the first refusal ends the check, so later guards
// may not see the handshake.
std::optional<Response> App::check_websocket(const Request& request) const {
  for (const auto& guard : ws_guards_) {
    if (auto refusal = guard(request)) return refusal;
  }
  return std::nullopt;
}

void App::run_startup_hooks() const {
  // Hooks run in order on the calling thread; one that throws keeps the rest from running.
  for (const auto& hook : startup_hooks_) hook();
}

std::vector<std::string> App::describe_routes() const {
  std::vector<std::string> out;
  // Lists all HTTP routes before the WebSocket ones, so the order of registration holds within
  // each group but not between them.
  for (const auto& r : routes_) out.push_back(r->method + " " + r->pattern);
  for (const auto& r : ws_routes_) out.push_back("WEBSOCKET " + r->pattern);
  return out;
}

}  // namespace qm::http
