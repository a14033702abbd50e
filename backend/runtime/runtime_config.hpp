#pragma once
// Process-level settings of the backend: application identity, packaged-build
// test, runtime id, bearer token, ports and URLs, worker command lines,
// companion executables and the application-data folders.
//
// Everything is read from the environment, from the build itself and from
// files beside the executable; nothing is cached. Every operation that reads
// the environment takes an optional map: absent means the process environment
// at the time of the call, an empty map an environment in which nothing is set.
#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/errors.hpp"

namespace qm::runtime {

using EnvMap = std::map<std::string, std::string>;
using OptEnv = std::optional<EnvMap>;

// Unsafe runtime id, bad port, worker name not in the worker table. Messages
// show an offending value in its quoted form.
class RuntimeConfigError : public qm::ValueError {
 public:
  using qm::ValueError::ValueError;
};

// The materialised-audio store. A failed folder creation keeps the
// operating-system error as its cause.
class MaterializationError : public qm::RuntimeError {
 public:
  explicit MaterializationError(const std::string& message, std::error_code cause = {})
      : qm::RuntimeError(message), cause_(cause) {}
  std::error_code cause() const noexcept { return cause_; }

 private:
  std::error_code cause_;
};

// ---------------------------------------------------------------------------
// Workers

inline constexpr std::string_view WORKER_FLAG = "--qm-worker";
inline constexpr std::string_view RUNTIME_FLAG_PREFIX = "--qm-runtime=";

// Worker name -> module name, in table order. Names compare exactly.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> WORKER_MODULES{{
    {"plugin_host", "plugin_host_worker"},
    {"fx_editor", "fx_editor_worker"},
    {"sampling", "sampling_worker"},
    {"legato", "legato_worker"},
    {"preflight", "preflight_worker"},
    {"hardware_capture", "hardware_capture_worker"},
    {"loop_search", "loop_search_worker"},
}};

// Workers that drive their own macOS application object (editor windows);
// the entry leaves their activation policy alone.
inline constexpr std::array<std::string_view, 2> WORKERS_OWNING_NSAPP{"plugin_host", "fx_editor"};

// The module name of a worker, or nullopt when the name is not in the table.
std::optional<std::string_view> worker_module(std::string_view name);
bool owns_nsapp(std::string_view name);
// The worker names in ascending code-point order.
std::vector<std::string> sorted_worker_names();

// ---------------------------------------------------------------------------
// Where this program lives. Operations whose answer depends on the build form
// or on files beside the executable take an optional layout; absent means this
// process (`program_layout()`).

struct ProgramLayout {
  bool frozen = false;                // the packaged build
  std::filesystem::path executable;   // absolute path of the running executable
  std::filesystem::path program_dir;  // folder of package.json and development scripts
};
using OptLayout = std::optional<ProgramLayout>;

// The layout of this process: the build's form, the running executable, and
// the executable's folder as the program folder (both forms).
ProgramLayout program_layout();

// ---------------------------------------------------------------------------
// Application identity, packaged build, runtime id

inline constexpr std::string_view DEFAULT_APP_NAME = "Quillmere Pro";
inline constexpr std::string_view DEFAULT_APP_VERSION = "0.0.0";
inline constexpr std::string_view DEFAULT_RUNTIME_ID = "default";
inline constexpr std::string_view RUNTIME_ID_PATTERN = "^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$";

// QM_APP_NAME / QM_APP_VERSION (trimmed, blank = unset), else package.json's
// productName / version, else the built-in values. Never fail.
std::string app_name(const OptEnv& env = std::nullopt, const OptLayout& layout = std::nullopt);
std::string app_version(const OptEnv& env = std::nullopt, const OptLayout& layout = std::nullopt);

// True in the packaged build (the QM_FROZEN build switch); fixed for the
// process, never taken from the environment.
bool is_frozen();

// Trimmed `raw`; "default" when empty. RuntimeConfigError "unsafe
// QM_RUNTIME_ID: <quoted raw>" for ".", "..", path separators, blanks or text
// outside RUNTIME_ID_PATTERN.
std::string sanitize_runtime_id(std::optional<std::string_view> raw);
std::string runtime_id(const OptEnv& env = std::nullopt);
bool is_default_runtime(const OptEnv& env = std::nullopt);
// "runtime=<id> backend=<port> frontend=<port>".
std::string describe(const OptEnv& env = std::nullopt);

// ---------------------------------------------------------------------------
// Bearer token

inline constexpr std::size_t BOOTSTRAP_MAX = 4096;

// Reads the bootstrap token line (at most BOOTSTRAP_MAX characters, trimmed)
// from standard input, stores it, then puts the null device in place of
// standard input. End of input, a read error or undecodable input give an
// empty token. A line longer than BOOTSTRAP_MAX characters is refused with
// RuntimeConfigError (standard input is replaced and the stored token is
// empty): a cut token would start a backend that refuses every request.
std::string read_bootstrap_token();
// The same from a caller's stream; the stream stays open, standard input is
// not touched.
std::string read_bootstrap_token(std::istream& stream);

// Packaged build: the stored bootstrap token ("" before it was read).
// Development run: QM_INTERNAL_TOKEN, trimmed. Never fails.
std::string internal_token(const OptEnv& env = std::nullopt, const OptLayout& layout = std::nullopt);

// ---------------------------------------------------------------------------
// Ports and URLs

inline constexpr std::int64_t DEFAULT_BACKEND_PORT = 8000;
inline constexpr std::int64_t DEFAULT_FRONTEND_PORT = 5173;

// One port variable: blank or missing gives `fallback`; otherwise a decimal
// integer from 1 to 65535 (sign, leading zeros and single underscores
// between digits accepted). RuntimeConfigError "<name> must be an integer,
// got <quoted>" / "<name> out of range: <value>".
std::int64_t read_port(const EnvMap& env, std::string_view name, std::int64_t fallback);
std::int64_t backend_port(const OptEnv& env = std::nullopt);
std::int64_t frontend_port(const OptEnv& env = std::nullopt);
// "http://127.0.0.1:<port>".
std::string backend_url(const OptEnv& env = std::nullopt);
// QM_FRONTEND_URL trimmed and verbatim when set, else the built URL.
std::string frontend_url(const OptEnv& env = std::nullopt);

// ---------------------------------------------------------------------------
// Worker command lines and companion executables

inline constexpr std::string_view INTERPRETER_SWITCH = "-u";
// Development-tree worker scripts and the interpreter that runs them: an
// interpreter command whose program name begins with the prefix (any case)
// runs a script instead of our executable.
inline constexpr std::string_view SCRIPT_INTERPRETER_PREFIX = "python";
inline constexpr std::string_view WORKER_SCRIPT_SUFFIX = ".py";
inline constexpr std::string_view X86_WORKER_NAME = "quillmere-x86-worker";
inline constexpr std::string_view NATIVE_FX_NAME = "quillmere-realtime-fx";
inline constexpr std::string_view NATIVE_FX_FOLDER = "native-fx";
inline constexpr int NATIVE_FX_SEARCH_DEPTH = 4;

// The command line of a worker: the executable, "--qm-worker", `name`, then
// `args`. With an `interpreter` that is not a script interpreter (the x86_64
// translation command), its elements less every "-u" take the executable's
// place. With a script interpreter: its elements as given, the worker's
// script in the program folder, then `args`. RuntimeConfigError "unknown
// worker: <quoted name>" for a name not in the worker table, checked first.
std::vector<std::string> worker_cmd(std::string_view name, const std::vector<std::string>& args = {},
                                    const std::optional<std::vector<std::string>>& interpreter = std::nullopt,
                                    const OptLayout& layout = std::nullopt);
bool is_script_interpreter(const std::vector<std::string>& interpreter);

// Packaged build: <exe folder>/../quillmere-x86-worker/quillmere-x86-worker
// when a regular file is there; otherwise (and always in a development run)
// nullopt.
std::optional<std::string> x86_worker_binary(const OptLayout& layout = std::nullopt);
// The real-time engine. Packaged: native-fx/quillmere-realtime-fx in the
// executable's folder or one of its three ancestors, else the untested
// "<exe folder>/../native-fx/quillmere-realtime-fx". Development:
// QM_NATIVE_FX_BINARY trimmed, else <program folder>/native_vst3/bin/...
std::string native_fx_binary(const OptEnv& env = std::nullopt, const OptLayout& layout = std::nullopt);
// Process-creation flags of child processes: 0 except on Windows.
std::uint32_t no_window_flags();

// "--qm-runtime=<runtime id>".
std::string worker_runtime_flag(const OptEnv& env = std::nullopt);
// Whether `cmdline` carries the marker (`flag`, or this process's own marker)
// as a whole word: bounded by the text's ends, white space or quotes.
bool carries_runtime_flag(std::optional<std::string_view> cmdline, std::optional<std::string_view> flag = std::nullopt);
// A worker environment: a copy of `base` (the process environment when
// absent) with QM_RUNTIME_ID set from `env`. The bearer token and the
// no-auth switch never reach a worker: workers run third-party plug-in code.
EnvMap worker_env(const OptEnv& env = std::nullopt, const OptEnv& base = std::nullopt);
// Variables that worker_env leaves out.
inline constexpr std::array<std::string_view, 2> WORKER_ENV_WITHHELD{"QM_INTERNAL_TOKEN", "QM_DEV_NO_AUTH"};

// ---------------------------------------------------------------------------
// Application-data folders, materialised audio, FX state

inline constexpr std::string_view APP_DATA_FOLDER_NAME = "Quillmere2";
inline constexpr std::string_view MATERIALIZED_AUDIO_FOLDER = "materialized-audio";
inline constexpr std::int64_t MATERIALIZER_VERSION = 1;
inline constexpr std::string_view MATERIALIZED_SEGMENT_PATTERN = "^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$";
inline constexpr std::string_view FX_STATE_FOLDER = "quillmere_fx_state";
inline constexpr std::size_t SHA256_CHUNK_SIZE = 1048576;

// QUILLMERE_USER_DATA, else QM_USER_DATA (trimmed, verbatim otherwise), else nullopt.
std::optional<std::string> user_data_root(const OptEnv& env = std::nullopt);
// user_data_root, else the platform default: on Linux $XDG_DATA_HOME/Quillmere2
// (an absolute XDG_DATA_HOME only), else ~/.local/share/Quillmere2; on macOS
// ~/Library/Application Support/Quillmere2. Creates nothing, never fails.
std::string app_data_root(const OptEnv& env = std::nullopt);
std::string materialized_audio_root(const OptEnv& env = std::nullopt);

// "<sha256 lower-case>-m<version>". MaterializationError "not a sha-256 hex
// digest: <quoted>" (None for an absent argument).
std::string materialization_identity(std::optional<std::string_view> source_sha256,
                                     std::optional<std::int64_t> materializer_version = std::nullopt);
// <store root>/<TAG>/<identity>, absolute and normalised; created (with its
// parents) when `create` (this process then uses the store: store_users.hpp).
// MaterializationError: unsafe tag (tested first), unsafe identity, bad folder.
std::string get_materialized_audio_dir(std::optional<std::string_view> fmt, std::optional<std::string_view> identity,
                                       const OptEnv& env = std::nullopt, bool create = true);
// Removes the tag folder with everything in it (symbolic links are not
// followed; a tag folder that is a link stays) and answers how many entries
// it held; 0 for an unsafe tag or an unlistable folder. Never fails; see also empty_store_if_unused.
std::int64_t purge_materialized_audio(std::optional<std::string_view> fmt, const OptEnv& env = std::nullopt);

// The file's SHA-256 as 64 lower-case hex digits, read `chunk_size` bytes at
// a time. qm::FileNotFoundError / PermissionError / OSError when the file
// cannot be opened or read; ValueError for a chunk size below 1.
std::string sha256_file(const std::filesystem::path& path, std::int64_t chunk_size = SHA256_CHUNK_SIZE);

// <system temporary folder>/quillmere_fx_state/<runtime id>.
std::string fx_state_dir(const OptEnv& env = std::nullopt);

}  // namespace qm::runtime
