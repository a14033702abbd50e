/*
 * Answers the backend's process-level questions by reading the environment, the build form and
 * files beside the executable afresh on each call. Most answers pass through a few helpers:
 * env_get reads a variable, layout_or picks the program layout, port_from checks ports and the two
 * segment patterns guard text that becomes a folder name. The one piece of lasting state here is
 * the bootstrap token, kept behind a mutex; a packaged build has to read it before internal_token
 * can return anything but an empty string. Bad settings surface as exceptions when they are asked
 * for, not at startup.
 */
#include "runtime/runtime_config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <mutex>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "common/value.hpp"
#include "runtime/store_users.hpp"

namespace qm::runtime {

namespace fs = std::filesystem;

namespace {

// A missing variable and an empty one read alike.
std::string env_get(const OptEnv& env, std::string_view name) {
  // A supplied map is the whole environment: a name missing from it is unset, and the process
  // environment is not consulted.
  if (env) {
    auto it = env->find(std::string(name));
    return it == env->end() ? std::string() : it->second;
  }
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

// The result refers either to the caller's layout or to `storage`, so both must outlive it.
// Callers therefore declare `storage` in their own scope, just before the call.
const ProgramLayout& layout_or(const OptLayout& layout, ProgramLayout& storage) {
  if (layout) return *layout;
  storage = program_layout();
  return storage;
}

const qm::Regex& runtime_id_re() {
  static const qm::Regex re(RUNTIME_ID_PATTERN);
  return re;
}

const qm::Regex& segment_re() {
  static const qm::Regex re(MATERIALIZED_SEGMENT_PATTERN);
  return re;
}

// Python-style text of an argument that may be absent.
std::string quoted_or_none(std::optional<std::string_view> value) {
  return value ? qm::quoted(*value) : std::string("None");
}

// ---- identity file ----

std::optional<qm::Json> identity_record(const ProgramLayout& layout) {
  // The error_code overload turns a failed lookup into "no regular file", which keeps app_name and
  // app_version from throwing over a missing or unreachable folder.
  std::error_code ec;
  fs::path file = layout.program_dir / "package.json";
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::string bytes;
  try {
    bytes = qm::read_file(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The file is UTF-8 text without a byte-order mark; anything else is no
  // identity at all.
  if (!qm::is_valid_utf8(bytes) || bytes.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  auto parsed = qm::try_parse_json(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// Looks in the variable, then the identity file, then takes the fallback. The file is not opened
// when the variable has text, and a record without a usable value for `key` counts the same as no
// record.
std::string identity_value(const OptEnv& env, const OptLayout& layout, std::string_view variable, std::string_view key,
                           std::string_view fallback) {
  std::string override_value = qm::strip(env_get(env, variable));
  if (!override_value.empty()) return override_value;
  ProgramLayout storage;
  auto record = identity_record(layout_or(layout, storage));
  if (!record) return std::string(fallback);
  const qm::Json* value = qm::find_key(*record, key);
  // Tested before the pointer is dereferenced below. A value such as an empty string also gives
  // way to the fallback.
  if (!qm::truthy(value)) return std::string(fallback);
  // Strings are returned as they stand, without JSON quotes; other kinds, such as a number given
  // as the version, go through value_text.
  if (value->is_string()) return value->get<std::string>();
  return qm::value_text(*value);
}

// ---- ports ----

// Python's int() also reads integers that do not fit in 64 bits; such a port
// is out of range, not malformed.
std::optional<std::string> oversized_integer_text(const std::string& text) {
  // Accepts an optional sign and single underscores between digits, so "1__0" and "_1" are not
  // integers here.
  static const qm::Regex digits("^[+-]?[0-9]+(?:_[0-9]+)*$");
  if (!digits.fullmatch(text)) return std::nullopt;
  std::string out;
  bool negative = text[0] == '-';
  for (char c : text) {
    // Drops the sign, underscores and leading zeros: "+00_123" becomes "123". A zero is skipped
    // only while nothing has been kept, so the zeros in "100" survive.
    if (c >= '0' && c <= '9' && !(out.empty() && c == '0')) out.push_back(c);
  }
  if (out.empty()) out = "0";
  // "-000" leaves no digits, becomes "0" above and gets no minus sign.
  return negative && out != "0" ? "-" + out : out;
}

std::int64_t port_from(const OptEnv& env, std::string_view name, std::int64_t fallback) {
  std::string text = qm::strip(env_get(env, name));
  if (text.empty()) return fallback;
  auto value = qm::parse_int(text);
  if (!value) {
    // parse_int gives no value both for bad text and for integers too large for it.
    // "99999999999999999999" is reported as out of range, while "80a" falls through to the message
    // about not being an integer.
    if (auto big = oversized_integer_text(text)) {
      throw RuntimeConfigError(std::string(name) + " out of range: " + *big);
    }
    throw RuntimeConfigError(std::string(name) + " must be an integer, got " + qm::quoted(text));
  }
  if (*value < 1 || *value > 65535) {
    throw RuntimeConfigError(std::string(name) + " out of range: " + std::to_string(*value));
  }
  return *value;
}

// ---- bootstrap token ----

std::mutex& token_mutex() {
  // Guards token_slot; take it for every read or write of the slot. Being a function-local static,
  // it is built on first use, whatever the order in which other globals are initialised.
  static std::mutex m;
  return m;
}
// Empty until the first token read. After that it holds a string, which may itself be empty when
// the read did not succeed.
std::optional<std::string>& token_slot() {
  static std::optional<std::string> token;
  return token;
}

// What read_token_line found. `bytes` may still hold a partial line when `failed` or `too_long` is
// set, so check both before using it.
struct TokenLine {
  std::string bytes;
  bool failed = false;
  bool too_long = false;
};

// Reads one line of at most BOOTSTRAP_MAX characters (UTF-8 code points), one
// byte at a time so that nothing past the line is consumed. `next` answers a
// byte, -1 at end of input, -2 on a read error.
template <class Next>
TokenLine read_token_line(Next next) {
  TokenLine line;
  std::size_t chars = 0;
  for (;;) {
    int c = next();
    if (c == -2) {
      line.failed = true;
      return line;
    }
    if (c < 0) return line;
    auto byte = static_cast<unsigned char>(c);
    // UTF-8 continuation bytes have the form 10xxxxxx and do not begin a character. "é" is 0xC3
    // 0xA9: both bytes are stored, but only the first raises `chars`.
    bool starts_char = (byte & 0xC0) != 0x80;
    if (starts_char && chars == BOOTSTRAP_MAX) {
      // Only the line's end may follow a full-length token.
      if (byte == '\n') return line;
      if (byte == '\r') {
        // A carriage return is accepted here only as part of the line's end, which takes one more
        // byte to find out: "\r\n" and "\r" at end of input pass, anything else makes the line too
        // long.
        int after = next();
        if (after == '\n' || after < 0) return line;
      }
      line.too_long = true;
      return line;
    }
    line.bytes.push_back(static_cast<char>(byte));
    if (starts_char) ++chars;
    // The line feed has been stored by now; store_token strips it with the other surrounding white
    // space.
    if (byte == '\n') return line;
  }
}

// Stores and returns the trimmed token. A failed, overlong or invalid UTF-8 line stores an empty
// string, which also replaces a token from an earlier read.
std::string store_token(const TokenLine& line) {
  std::string token;
  if (!line.failed && !line.too_long && qm::is_valid_utf8(line.bytes)) token = qm::strip(line.bytes);
  std::lock_guard lock(token_mutex());
  token_slot() = token;
  return token;
}

[[noreturn]] void refuse_long_token() {
  throw RuntimeConfigError("the bootstrap token line is longer than " + std::to_string(BOOTSTRAP_MAX) +
                           " characters — refusing to start with a truncated token");
}

void replace_stdin_with_null_device() {
  int fd = ::open("/dev/null", O_RDONLY);
  // Without a null device, descriptor 0 is closed, so the pipe that carried the token is let go in
  // either case.
  if (fd < 0) {
    ::close(0);
    return;
  }
  // open returns the lowest free descriptor. If standard input was already closed, that is 0
  // itself, and closing it here would undo the replacement.
  if (fd != 0) {
    ::dup2(fd, 0);
    ::close(fd);
  }
  // The C stream remembers end of file and errors apart from the descriptor, so its flags are
  // reset to match the new input.
  std::clearerr(stdin);
}

// ---- runtime marker ----

bool is_marker_boundary(char32_t cp) { return cp == U'"' || cp == U'\'' || qm::is_space(cp); }

// Needs pos >= 1. Steps back over continuation bytes to the start of the character: with "é" and
// pos 2, start moves from 1 to 0 and both bytes are decoded. If nothing decodes, U+FFFD is
// returned, which is no marker boundary.
char32_t code_point_before(std::string_view text, std::size_t pos) {
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::u32string cps = qm::utf8_decode(text.substr(start, pos - start));
  return cps.empty() ? U'\uFFFD' : cps.back();
}

char32_t code_point_at(std::string_view text, std::size_t pos) {
  auto lead = static_cast<unsigned char>(text[pos]);
  // The lead byte gives the length: 0xE2 >> 4 is 0xE, so three bytes. An invalid lead counts as
  // one byte, and the min below keeps a character cut off at the end of the text from reading past
  // it. Needs pos < text.size().
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  std::u32string cps = qm::utf8_decode(text.substr(pos, std::min(len, text.size() - pos)));
  return cps.empty() ? U'\uFFFD' : cps.front();
}

// ---- folders ----

fs::path home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no limit to suggest; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 even when the user has no entry, leaving `found` null, so both are
  // tested. The literal "~" is the last resort that lets app_data_root answer without failing.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "~";
}

std::string normalized_absolute(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  // If the current folder cannot be determined, the path is normalised as given and may stay
  // relative.
  if (ec) absolute = path;
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Removes a tree without following links and without stopping at the first
// entry that cannot be removed.
void remove_tree_ignoring_errors(const fs::path& path) {
  std::error_code ec;
  // symlink_status describes a link itself, so a link to a folder is not a directory here and only
  // the link is removed below.
  auto status = fs::symlink_status(path, ec);
  if (ec) return;
  if (fs::is_directory(status)) {
    // The children are collected before any is removed, so the iterator is finished before the
    // folder changes.
    std::vector<fs::path> children;
    fs::directory_iterator it(path, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) children.push_back(it->path());
    for (const auto& child : children) remove_tree_ignoring_errors(child);
  }
  // Not recursive: a folder in which some child survived is not empty and stays, and the error is
  // dropped.
  fs::remove(path, ec);
}

// Turns an errno value into the matching exception type. The caller must save errno before making
// other calls, as sha256_file does around close.
[[noreturn]] void throw_os_error(int code, const fs::path& path) {
  std::string message = "[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": " +
                        qm::quoted(path.string());
  if (code == ENOENT) throw qm::FileNotFoundError(message, code);
  if (code == EACCES || code == EPERM) throw qm::PermissionError(message, code);
  throw qm::OSError(message, code);
}

}  // namespace

// ---------------------------------------------------------------------------
// Workers

std::optional<std::string_view> worker_module(std::string_view name) {
  // The returned view points into the constant table and stays valid for the life of the program.
  for (const auto& [worker, module] : WORKER_MODULES) {
    if (worker == name) return module;
  }
  return std::nullopt;
}

bool owns_nsapp(std::string_view name) {
  return std::find(WORKERS_OWNING_NSAPP.begin(), WORKERS_OWNING_NSAPP.end(), name) != WORKERS_OWNING_NSAPP.end();
}

std::vector<std::string> sorted_worker_names() {
  std::vector<std::string> names;
  for (const auto& entry : WORKER_MODULES) names.emplace_back(entry.first);
  std::sort(names.begin(), names.end());
  return names;
}

ProgramLayout program_layout() {
  ProgramLayout layout;
  layout.frozen = is_frozen();
  layout.executable = fs::absolute(qm::current_executable());
  layout.program_dir = layout.executable.parent_path();
  return layout;
}

// ---------------------------------------------------------------------------
// Identity, packaged build, runtime id

std::string app_name(const OptEnv& env, const OptLayout& layout) {
  return identity_value(env, layout, "QM_APP_NAME", "productName", DEFAULT_APP_NAME);
}

std::string app_version(const OptEnv& env, const OptLayout& layout) {
  return identity_value(env, layout, "QM_APP_VERSION", "version", DEFAULT_APP_VERSION);
}

bool is_frozen() {
#if defined(QM_FROZEN) && QM_FROZEN
  return true;
#else
  return false;
#endif
}

// The id becomes a folder name in fx_state_dir and part of a worker's command-line marker, so a
// separator, ".." or a blank would break one or the other. Trimming comes first: "  " gives the
// default, " dev " gives "dev", and "a b" is refused with the untrimmed text in the message.
std::string sanitize_runtime_id(std::optional<std::string_view> raw) {
  std::string text = qm::strip(raw.value_or(std::string_view()));
  if (text.empty()) return std::string(DEFAULT_RUNTIME_ID);
  bool unsafe = text == "." || text == ".." || text.find_first_of("/\\ ") != std::string::npos ||
                !runtime_id_re().fullmatch(text);
  if (unsafe) throw RuntimeConfigError("unsafe QM_RUNTIME_ID: " + quoted_or_none(raw));
  return text;
}

std::string runtime_id(const OptEnv& env) { return sanitize_runtime_id(env_get(env, "QM_RUNTIME_ID")); }

bool is_default_runtime(const OptEnv& env) { return runtime_id(env) == DEFAULT_RUNTIME_ID; }

// Validates as it goes: a bad id or port throws instead of appearing in the text. With nothing set
// it gives "runtime=default backend=8000 frontend=5173".
std::string describe(const OptEnv& env) {
  return "runtime=" + runtime_id(env) + " backend=" + std::to_string(backend_port(env)) +
         " frontend=" + std::to_string(frontend_port(env));
}

// ---------------------------------------------------------------------------
// Bearer token

std::string read_bootstrap_token() {
  TokenLine line = read_token_line([]() -> int {
    unsigned char byte = 0;
    for (;;) {
      ssize_t n = ::read(0, &byte, 1);
      if (n == 1) return byte;
      if (n == 0) return -1;
      // A read interrupted by a signal is repeated; other errors end the line as failed.
      if (errno != EINTR) return -2;
    }
  });
  // The token is stored and standard input replaced before the overlong line is refused, so both
  // have happened even for a caller that catches the exception.
  std::string token = store_token(line);
  replace_stdin_with_null_device();
  if (line.too_long) refuse_long_token();
  return token;
}

std::string read_bootstrap_token(std::istream& stream) {
  TokenLine line = read_token_line([&stream]() -> int {
    int c = stream.get();
    // get() yields bytes as 0 to 255, so they cannot be mistaken for the -1 and -2 that
    // read_token_line expects. Only a bad stream counts as a read error; plain end of input does
    // not.
    if (c != std::char_traits<char>::eof()) return c;
    return stream.bad() ? -2 : -1;
  });
  std::string token = store_token(line);
  if (line.too_long) refuse_long_token();
  return token;
}

std::string internal_token(const OptEnv& env, const OptLayout& layout) {
  // A given layout decides the build form in place of the real one. In the packaged form
  // QM_INTERNAL_TOKEN is ignored, even when no token has been read yet.
  bool frozen = layout ? layout->frozen : is_frozen();
  if (frozen) {
    std::lock_guard lock(token_mutex());
    return token_slot() ? qm::strip(*token_slot()) : std::string();
  }
  return qm::strip(env_get(env, "QM_INTERNAL_TOKEN"));
}

// ---------------------------------------------------------------------------
// Ports and URLs

std::int64_t read_port(const EnvMap& env, std::string_view name, std::int64_t fallback) {
  // Wrapping the map makes it a present environment, so an empty map yields the fallback and not
  // the process's own setting.
  return port_from(OptEnv(env), name, fallback);
}

std::int64_t backend_port(const OptEnv& env) { return port_from(env, "QM_BACKEND_PORT", DEFAULT_BACKEND_PORT); }

std::int64_t frontend_port(const OptEnv& env) { return port_from(env, "QM_FRONTEND_PORT", DEFAULT_FRONTEND_PORT); }

std::string backend_url(const OptEnv& env) { return "http://127.0.0.1:" + std::to_string(backend_port(env)); }

std::string frontend_url(const OptEnv& env) {
  std::string url = qm::strip(env_get(env, "QM_FRONTEND_URL"));
  // With a URL set, QM_FRONTEND_PORT is not read, so a bad port there does not throw.
  if (!url.empty()) return url;
  return "http://127.0.0.1:" + std::to_string(frontend_port(env));
}

// ---------------------------------------------------------------------------
// Worker command lines and companion executables

std::vector<std::string> worker_cmd(std::string_view name, const std::vector<std::string>& args,
                                    const std::optional<std::vector<std::string>>& interpreter,
                                    const OptLayout& layout) {
  auto module = worker_module(name);
  if (!module) throw RuntimeConfigError("unknown worker: " + qm::quoted(name));
  ProgramLayout storage;
  const ProgramLayout& where = layout_or(layout, storage);

  std::vector<std::string> cmd;
  // Our program is never started through an interpreter, so the packaged form
  // is built in both builds; only a script interpreter gets a script.
  if (!interpreter || !is_script_interpreter(*interpreter)) {
    if (!interpreter) {
      cmd.push_back(where.executable.string());
    } else {
      for (const auto& part : *interpreter) {
        // {"arch", "-x86_64", "-u", "/opt/w"} for "sampling" gives: arch -x86_64 /opt/w
        // --qm-worker sampling. The "-u" would mean nothing to our own program.
        if (part != INTERPRETER_SWITCH) cmd.push_back(part);
      }
    }
    cmd.emplace_back(WORKER_FLAG);
    cmd.emplace_back(name);
  } else {
    cmd = *interpreter;
    // {"python3", "-u"} for "sampling" gives: python3 -u <program folder>/sampling_worker.py. The
    // script stands for the worker, so neither the flag nor the name is added.
    cmd.push_back((where.program_dir / (std::string(*module) + std::string(WORKER_SCRIPT_SUFFIX))).string());
  }
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

bool is_script_interpreter(const std::vector<std::string>& interpreter) {
  std::string program;
  // The last element that is not a switch is taken as the program: {"arch", "-x86_64",
  // "/usr/bin/python3", "-u"} gives "/usr/bin/python3", whose last part starts with the prefix. An
  // empty or switches-only command leaves `program` empty and answers false.
  for (auto it = interpreter.rbegin(); it != interpreter.rend(); ++it) {
    if (it->rfind("-", 0) != 0) {
      program = *it;
      break;
    }
  }
  auto slash = program.rfind('/');
  std::string last = slash == std::string::npos ? program : program.substr(slash + 1);
  return qm::to_lower(last).rfind(SCRIPT_INTERPRETER_PREFIX, 0) == 0;
}

std::optional<std::string> x86_worker_binary(const OptLayout& layout) {
  ProgramLayout storage;
  const ProgramLayout& where = layout_or(layout, storage);
  if (!where.frozen) return std::nullopt;
  fs::path exe = fs::absolute(where.executable);
  // The worker lies in a folder beside the executable's own: /opt/q/backend/app leads to
  // /opt/q/<worker>/<worker>.
  fs::path candidate = exe.parent_path().parent_path() / X86_WORKER_NAME / X86_WORKER_NAME;
  std::error_code ec;
  if (fs::is_regular_file(candidate, ec)) return candidate.string();
  return std::nullopt;
}

std::string native_fx_binary(const OptEnv& env, const OptLayout& layout) {
  ProgramLayout storage;
  const ProgramLayout& where = layout_or(layout, storage);
  if (where.frozen) {
    fs::path exe_dir = fs::absolute(where.executable).parent_path();
    fs::path current = exe_dir;
    // Four rounds cover the executable's folder and three ancestors: for /a/b/c/d/app these are
    // /a/b/c/d, /a/b/c, /a/b and /a. The nearest match wins.
    for (int i = 0; i < NATIVE_FX_SEARCH_DEPTH; ++i) {
      fs::path candidate = current / NATIVE_FX_FOLDER / NATIVE_FX_NAME;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate.string();
      fs::path parent = current.parent_path();
      // The root is its own parent, so a shallow path stops here instead of testing the root
      // again.
      if (parent == current) break;
      current = parent;
    }
    return (exe_dir / ".." / NATIVE_FX_FOLDER / NATIVE_FX_NAME).string();
  }
  std::string configured = qm::strip(env_get(env, "QM_NATIVE_FX_BINARY"));
  if (!configured.empty()) return configured;
  return (where.program_dir / "native_vst3" / "bin" / NATIVE_FX_NAME).string();
}

std::uint32_t no_window_flags() {
#ifdef _WIN32
  return 0x08000000;  // CREATE_NO_WINDOW
#else
  return 0;
#endif
}

std::string worker_runtime_flag(const OptEnv& env) { return std::string(RUNTIME_FLAG_PREFIX) + runtime_id(env); }

bool carries_runtime_flag(std::optional<std::string_view> cmdline, std::optional<std::string_view> flag) {
  std::string own;
  // `own` lives as long as the function, so the view taken from it below stays valid. Without
  // `flag` the id comes from the process environment, and an unsafe one throws.
  if (!flag) own = worker_runtime_flag();
  std::string_view marker = flag ? *flag : std::string_view(own);
  std::string_view text = cmdline.value_or(std::string_view());
  // Each hit must stand alone as a word. Looking for "--qm-runtime=dev" in "--qm-runtime=dev2
  // --qm-runtime=dev", the hit at 0 fails because "2" follows it; the search resumes at 1 and the
  // hit at 18 reaches the end of the text, so the answer is true. Without the boundary test,
  // runtime "dev" would claim the workers of "dev2".
  for (std::size_t pos = text.find(marker); pos != std::string_view::npos; pos = text.find(marker, pos + 1)) {
    // A hit on a continuation byte lies inside a character and is not a place where a word can
    // begin.
    if (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) continue;
    std::size_t end = pos + marker.size();
    bool before = pos == 0 || is_marker_boundary(code_point_before(text, pos));
    bool after = end == text.size() || is_marker_boundary(code_point_at(text, end));
    if (before && after) return true;
    // An empty marker is also found at the very end of the text; the search stops there.
    if (pos >= text.size()) break;
  }
  return false;
}

EnvMap worker_env(const OptEnv& env, const OptEnv& base) {
  // Resolved before anything is copied, so an unsafe id throws first. The id comes from `env`, and
  // overrides whatever QM_RUNTIME_ID `base` holds.
  std::string id = runtime_id(env);
  EnvMap out = base ? *base : qm::environment_map();
  out["QM_RUNTIME_ID"] = id;
  // Erased last, so the withheld variables are gone whether they came from `base` or from the
  // process environment.
  for (auto name : WORKER_ENV_WITHHELD) out.erase(std::string(name));
  return out;
}

// ---------------------------------------------------------------------------
// Application-data folders, materialised audio, FX state

std::optional<std::string> user_data_root(const OptEnv& env) {
  for (std::string_view variable : {"QUILLMERE_USER_DATA", "QM_USER_DATA"}) {
    std::string value = qm::strip(env_get(env, variable));
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::string app_data_root(const OptEnv& env) {
  if (auto root = user_data_root(env)) return *root;
#ifdef __APPLE__
  return (home_folder() / "Library" / "Application Support" / APP_DATA_FOLDER_NAME).string();
#else
  // XDG: a relative XDG_DATA_HOME is invalid and ignored.
  std::string xdg = qm::strip(env_get(env, "XDG_DATA_HOME"));
  if (!xdg.empty() && xdg.front() == '/') return (fs::path(xdg) / APP_DATA_FOLDER_NAME).string();
  return (home_folder() / ".local" / "share" / APP_DATA_FOLDER_NAME).string();
#endif
}

std::string materialized_audio_root(const OptEnv& env) {
  return (fs::path(app_data_root(env)) / MATERIALIZED_AUDIO_FOLDER).string();
}

std::string materialization_identity(std::optional<std::string_view> source_sha256,
                                     std::optional<std::int64_t> materializer_version) {
  // Lower-casing makes both spellings of a digest name the same folder. The version suffix gives
  // output of another materializer version a folder of its own.
  std::string digest = qm::to_lower(qm::strip(source_sha256.value_or(std::string_view())));
  bool hex = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
             });
  if (!hex) throw MaterializationError("not a sha-256 hex digest: " + quoted_or_none(source_sha256));
  // With version 1 this is 64 + 3 = 67 characters, within the 128 that a folder segment may have.
  return digest + "-m" + std::to_string(materializer_version.value_or(MATERIALIZER_VERSION));
}

std::string get_materialized_audio_dir(std::optional<std::string_view> fmt, std::optional<std::string_view> identity,
                                       const OptEnv& env, bool create) {
  std::string tag = qm::to_upper(qm::strip(fmt.value_or(std::string_view())));
  // The pattern allows no separator and no leading dot, so neither "..", nor "a/b" can pass.
  // Together with the same test on the identity, this keeps the folder exactly two levels below
  // the root. " wav " becomes "WAV".
  if (!segment_re().fullmatch(tag)) {
    throw MaterializationError("unsafe materialization format tag: " + quoted_or_none(fmt));
  }
  std::string leaf = qm::strip(identity.value_or(std::string_view()));
  if (!segment_re().fullmatch(leaf)) {
    throw MaterializationError("unsafe materialization identity: " + quoted_or_none(identity));
  }
  const fs::path root = materialized_audio_root(env);
  fs::path folder = root / tag / leaf;
  if (create) {
    std::error_code ec;
    // This process uses the store from now on: a backend starting beside it
    // leaves the store alone. The lock comes before the folder, so that a
    // purge under way never takes the folder with it. A root that cannot be
    // made is reported by the folder's creation below.
    if (fs::create_directories(root, ec); !ec) {
      try {
        hold_store_use(root / std::string(STORE_LOCK_FILE_NAME));
      } catch (const std::exception& error) {
        // A lock that cannot be held ends the call before the folder is made. This error carries
        // its text only, while a failed folder creation below also passes on its error code.
        throw MaterializationError("cannot create private materialization directory " + folder.string() + ": " +
                                   error.what());
      }
    }
    fs::create_directories(folder, ec);
    // Covers a path that exists but is no directory, for which creation need not report an error.
    if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      throw MaterializationError(
          "cannot create private materialization directory " + folder.string() + ": " + ec.message(), ec);
    }
  }
  return normalized_absolute(folder);
}

std::int64_t purge_materialized_audio(std::optional<std::string_view> fmt, const OptEnv& env) {
  std::string tag = qm::to_upper(qm::strip(fmt.value_or(std::string_view())));
  // Unlike get_materialized_audio_dir, an unsafe tag is answered with 0, not an exception, and no
  // path is built from it.
  if (!segment_re().fullmatch(tag)) return 0;
  fs::path target = fs::path(materialized_audio_root(env)) / tag;
  std::int64_t count = 0;
  std::error_code ec;
  fs::directory_iterator it(target, ec);
  // Counts direct entries only: a tag folder with two identities of ten files each answers 2. The
  // count is taken before removal, and a listing that fails part-way returns 0 with nothing
  // removed.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) ++count;
  if (ec) return 0;
  // A tag folder that is a link is not ours to remove, nor is what it points to.
  if (fs::is_symlink(fs::symlink_status(target, ec))) return count;
  remove_tree_ignoring_errors(target);
  return count;
}

std::string sha256_file(const fs::path& path, std::int64_t chunk_size) {
  if (chunk_size < 1) throw qm::ValueError("chunk_size must be at least 1, got " + std::to_string(chunk_size));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path);
  // The digest does not depend on the chunk size; the buffer is capped so that
  // a huge chunk size cannot exhaust memory.
  constexpr std::int64_t BUFFER_CAP = 16 * 1048576;
  std::vector<char> buffer(static_cast<std::size_t>(std::min(chunk_size, BUFFER_CAP)));
  qm::Sha256 hash;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal that arrives before any data is read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int code = errno;
      ::close(fd);
      throw_os_error(code, path);
    }
    if (n == 0) break;
    // A read may return fewer bytes than the buffer holds, so just the n bytes received are
    // hashed. An empty file never gets here and yields the digest of empty input.
    hash.update(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return qm::hex_lower(hash.finish());
}

std::string fx_state_dir(const OptEnv& env) {
  std::string id = runtime_id(env);
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  // A missing or unusable temporary folder does not fail the call; only an unsafe runtime id does,
  // above. The folder is named here, not created.
  if (ec || temp.empty()) temp = "/tmp";
  return (temp / FX_STATE_FOLDER / id).string();
}

}  // namespace qm::runtime
