#include "app/app_entry.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <typeinfo>

#include "app/backend_server.hpp"
#include "runtime/runtime_config.hpp"
#include "common/log.hpp"
#include "common/project_version.hpp"
#include "common/text.hpp"
#include "platform/macos/mac_background.hpp"

namespace qm::app {

namespace {

// Foreign text (a worker name from the command line) may hold bytes that are
// not UTF-8; our output stays UTF-8 with "?" in their place.
void write_error_line(std::string_view line) { qm::log_raw(qm::utf8_sanitize(line), qm::LogStream::Err); }

const char* const USAGE_TEXT = "Usage: quillmere-backend [--help | --version]\n"
                               "\n"
                               "Serves the HTTP API on 127.0.0.1 until SIGTERM, SIGINT or SIGHUP. scripts/run.sh\n"
                               "builds it and starts it with a bearer token of its own.\n"
                               "\n"
                               "Environment:\n"
                               "  QM_INTERNAL_TOKEN            the bearer token every request must carry\n"
                               "  QM_DEV_NO_AUTH=1             serve without a token (development only)\n"
                               "  QM_BACKEND_PORT              the port to listen on (default 8000)\n"
                               "  QM_FRONTEND_PORT, QM_FRONTEND_URL  the front-end allowed to call the API\n"
                               "  QM_RUNTIME_ID                the name of this run's runtime folders\n"
                               "  QUILLMERE_USER_DATA, QM_USER_DATA  the application-data folder\n"
                               "  QM_DOCUMENTS_ROOT            the documents folder the file routes start in\n"
                               "  QM_LOG_FILE                  write the log to this file (rotated at 10 MB)\n"
                               "  QM_LOG_LEVEL                 \"info\" (default) or \"debug\"\n"
                               "  QUILLMERE_UPLOAD_LIMIT, QUILLMERE_JSON_LIMIT  body limits in bytes\n"
                               "  QUILLMERE_STANDBY_POOL_SIZE  plug-in workers kept ready (0 to 8)\n"
                               "  QUILLMERE_SKIP_PREWARM=1     start no standby workers";

// --help and --version, alone on the line, answer on stdout and start
// nothing.
std::optional<int> answer_info_flag(const std::vector<std::string>& args) {
  switch (qm::info_flag(args)) {
    case qm::InfoFlag::Help: qm::log_raw(USAGE_TEXT, qm::LogStream::Out); return 0;
    case qm::InfoFlag::Version:
      qm::log_raw("quillmere-backend " + std::string(qm::project_version()), qm::LogStream::Out);
      return 0;
    case qm::InfoFlag::None: break;
  }
  return std::nullopt;
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

int entry_main(int argc, char** argv, const WorkerEntries& entries, const EntryServices& services) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  if (!args.empty() && args[0] == runtime::WORKER_FLAG) {
    if (args.size() < 2) {
      write_error_line("--qm-worker needs a worker name");
      return 2;
    }
    const std::string& name = args[1];
    // A worker logs at the level its backend was started with.
    if (const char* level = std::getenv("QM_LOG_LEVEL"); level != nullptr && qm::to_lower(qm::strip(level)) == "debug")
      qm::set_log_detail(true);
    // Before the name is looked up: an unknown worker is hidden too.
    if (!runtime::owns_nsapp(name)) services.hide_from_dock(qm::macos::ACCESSORY);
    return run_worker(name, std::vector<std::string>(args.begin() + 2, args.end()), entries);
  }

  if (auto status = answer_info_flag(args)) return *status;
  // The server takes no arguments: a mistyped flag must not start a server
  // the user believes was told something.
  if (!args.empty()) {
    // The word named is the one that is no question: with "--version
    // --bogus" it is "--bogus".
    std::string unknown = args[0];
    for (const std::string& arg : args) {
      if (arg != "--help" && arg != "-h" && arg != "--version") {
        unknown = arg;
        break;
      }
    }
    write_error_line("quillmere-backend: unknown argument " + qm::quoted(unknown) + "\n" + USAGE_TEXT);
    return 2;
  }
  services.hide_from_dock(qm::macos::ACCESSORY);
  // The server takes the token once while it starts, so the packaged build
  // reads the token line first; a development run leaves stdin alone.
  if (services.is_frozen()) services.read_bootstrap_token();
  return services.server_main();
}

}  // namespace

EntryServices default_entry_services() {
  EntryServices services;
  services.hide_from_dock = [](long policy) { return qm::macos::hide_from_dock(policy); };
  services.is_frozen = [] { return runtime::is_frozen(); };
  services.read_bootstrap_token = [] { return runtime::read_bootstrap_token(); };
  services.server_main = [] { return backend_main(); };
  return services;
}

int app_main(int argc, char** argv, const WorkerEntries& entries) {
  return app_main(argc, argv, entries, default_entry_services());
}

int app_main(int argc, char** argv, const WorkerEntries& entries, const EntryServices& services) {
  try {
    return entry_main(argc, argv, entries, services);
  } catch (const std::exception& error) {
    write_error_line(type_name(typeid(error)) + ": " + error.what());
  } catch (...) {
    write_error_line("unknown failure escaped the program entry");
  }
  return 1;
}

int run_worker(std::string_view name, const std::vector<std::string>& args, const WorkerEntries& entries) {
  auto module = runtime::worker_module(name);
  if (!module) {
    std::string line = "unknown worker " + qm::quoted(name) + "; expected one of: ";
    auto names = runtime::sorted_worker_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) line += ", ";
      line += names[i];
    }
    write_error_line(line);
    return 2;
  }
  auto entry = entries.find(std::string(name));
  if (entry == entries.end() || !entry->second) {
    write_error_line("quillmere-backend: the " + std::string(name) + " worker is not built yet");
    return 1;
  }
  std::vector<std::string> worker_argv;
  worker_argv.emplace_back(*module);
  worker_argv.insert(worker_argv.end(), args.begin(), args.end());
  return entry->second(worker_argv);
}

}  // namespace qm::app
