/*
 * Carries plug-in work from request threads to the main thread and holds the process-wide state
 * that the rack's slots share. A caller off the main thread queues a TaskRecord, sets the wake
 * flag and sleeps on the record's own condition variable; the main loop waits on the flag, pumps
 * the queue and publishes each outcome into its record. The loader state and the set of crashed
 * editor paths are separate singletons, each behind its own mutex. The two value functions at the
 * end hold no state and turn loose input into fixed JSON forms.
 */
#include "plugins/fx_rack/fx_services.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>

#include "app/backend_server.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace qm::plugins {

namespace {

// A task is shared by its waiter and the queue: a waiter that gave up leaves
// the queue as the only holder, and the pump drops the outcome with it.
struct TaskRecord {
  std::function<std::any()> func;
  std::any result;
  std::exception_ptr error;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

// The task list and the wake flag have separate mutexes, and the code here does not hold both at
// once, so there is no lock order to keep between them.
struct MainThreadQueue {
  std::mutex mutex;
  std::deque<std::shared_ptr<TaskRecord>> tasks;
  // The manual-reset wake event.
  std::mutex wake_mutex;
  std::condition_variable wake_cv;
  bool wake = false;
};

MainThreadQueue& queue() {
  static MainThreadQueue q;
  return q;
}

void set_wake() {
  auto& q = queue();
  {
    // The flag changes under the mutex the waiter checks it with; otherwise a wake could fall
    // between its check and its sleep and be lost.
    std::lock_guard lock(q.wake_mutex);
    q.wake = true;
  }
  q.wake_cv.notify_all();
}

void clear_wake() {
  auto& q = queue();
  std::lock_guard lock(q.wake_mutex);
  q.wake = false;
}

std::shared_ptr<TaskRecord> take_task() {
  auto& q = queue();
  std::lock_guard lock(q.mutex);
  if (q.tasks.empty()) return nullptr;
  auto task = std::move(q.tasks.front());
  q.tasks.pop_front();
  return task;
}

struct LoaderState {
  std::mutex mutex;
  std::shared_ptr<FxHostingLibrary> library = plughost_hosting_library();
  std::optional<bool> ok;  // absent: not tried yet
  std::optional<PluginLoadFn> load;
};

LoaderState& loader_state() {
  static LoaderState s;
  return s;
}

struct Crashers {
  std::mutex mutex;
  std::set<std::string> paths;
};

Crashers& crashers() {
  static Crashers c;
  return c;
}

// Step 4 and 5 of the value rule, on a value's text form.
Json from_text_form(const std::string& text) {
  if (text == "True") return true;
  if (text == "False") return false;
  auto number = qm::parse_real(text);
  // A number that is not finite stays text, since JSON has no form for it: "0.5" becomes 0.5,
  // while "inf" comes back as the string.
  if (!number || !std::isfinite(*number)) return text;
  return *number;
}

}  // namespace

// On Linux the first thread's kernel thread id equals the process id.
bool on_process_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

std::any run_fx_on_main_thread_any(std::function<std::any()> func, double timeout_s) {
  // Queuing from the main thread would wait for a pump that this same thread has to run.
  if (on_process_main_thread()) return func();
  auto task = std::make_shared<TaskRecord>();
  task->func = std::move(func);
  {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    q.tasks.push_back(task);
  }
  set_wake();
  std::unique_lock lock(task->mutex);
  const auto wait = std::chrono::duration<double>(timeout_s < 0 ? 0.0 : timeout_s);
  if (!task->cv.wait_for(lock, wait, [&] { return task->done; })) throw qm::RuntimeError(MAIN_THREAD_TIMEOUT_MESSAGE);
  if (task->error) std::rethrow_exception(task->error);
  return std::move(task->result);
}

int pump_fx_main_thread_tasks(int max_tasks) {
  // Cleared before the first take, so a task queued during the run sets the flag again and the
  // next wait returns at once; clearing afterwards could wipe out that signal.
  clear_wake();
  int count = 0;
  while (count < max_tasks) {
    auto task = take_task();
    if (!task) break;
    std::any result;
    std::exception_ptr error;
    try {
      // Runs with no lock held, so the task may queue others and a waiter can time out meanwhile.
      result = task->func();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(task->mutex);
      task->result = std::move(result);
      task->error = error;
      task->done = true;
    }
    task->cv.notify_all();
    ++count;
  }
  return count;
}

bool wait_for_fx_main_thread_work(double timeout_s) {
  auto& q = queue();
  std::unique_lock lock(q.wake_mutex);
  const auto wait = std::chrono::duration<double>(timeout_s < 0 ? 0.0 : timeout_s);
  return q.wake_cv.wait_for(lock, wait, [&] { return q.wake; });
}

void wake_fx_main_thread() { set_wake(); }

void install_fx_main_thread_hooks() {
  qm::app::set_main_thread_hooks({
      [](int max_tasks) { return pump_fx_main_thread_tasks(max_tasks); },
      [](double timeout_s) { return wait_for_fx_main_thread_work(timeout_s); },
      [] { wake_fx_main_thread(); },
  });
}

void set_hosting_library(std::shared_ptr<FxHostingLibrary> library) {
  auto& s = loader_state();
  std::lock_guard lock(s.mutex);
  s.library = std::move(library);
  s.ok.reset();
  s.load.reset();
}

std::optional<PluginLoadFn> hosting_library_loader() {
  auto& s = loader_state();
  std::shared_ptr<FxHostingLibrary> library;
  {
    std::lock_guard lock(s.mutex);
    if (s.ok) return *s.ok ? s.load : std::nullopt;
    library = s.library;
  }
  // Bound outside the lock: a failed attempt leaves the state untried.
  std::optional<PluginLoadFn> load = library ? library->bind() : std::nullopt;
  std::lock_guard lock(s.mutex);
  // Several callers may bind at the same time; the first one back stores its outcome, and a result
  // bound from a library replaced in the meantime is not stored.
  if (!s.ok && s.library == library) {
    s.ok = load.has_value();
    s.load = std::move(load);
  }
  return *s.ok ? s.load : std::nullopt;
}

void add_editor_crasher(const std::string& plugin_path) {
  auto& c = crashers();
  std::lock_guard lock(c.mutex);
  c.paths.insert(plugin_path);
}

bool editor_crashed_before(const std::optional<std::string>& plugin_path) {
  if (!plugin_path || plugin_path->empty()) return false;
  auto& c = crashers();
  std::lock_guard lock(c.mutex);
  return c.paths.count(*plugin_path) != 0;
}

void clear_editor_crashers() {
  auto& c = crashers();
  std::lock_guard lock(c.mutex);
  c.paths.clear();
}

Json normalize_routing(const Json& data) {
  Json all = Json::object();
  all["type"] = ROUTING_ALL;
  all["groupId"] = nullptr;
  if (!data.is_object()) return all;
  const Json type = data.contains("type") ? data["type"] : Json();
  Json group;
  // A present groupId wins even when it is null: {"type": "group", "groupId": null, "group_id":
  // "a"} gives the "all" form, while the same input without groupId gives group "a".
  if (data.contains("groupId")) group = data["groupId"];
  else if (data.contains("group_id")) group = data["group_id"];
  if (type.is_string() && type.get<std::string>() == ROUTING_GROUP && group.is_string() &&
      !group.get<std::string>().empty()) {
    Json out = Json::object();
    out["type"] = ROUTING_GROUP;
    out["groupId"] = group;
    return out;
  }
  return all;
}

Json json_safe_param_value(const ParamValue& value) {
  std::string text;
  if (!value.is_object()) {
    const Json& v = value.plain;
    // Plain text returns here untouched, so a plain "True" stays a string; the text form of an
    // object value is what gets read back as a boolean or number.
    if (v.is_null() || v.is_boolean() || v.is_number_integer() || v.is_string()) return v;
    if (v.is_number_float()) {
      const double d = v.get<double>();
      return std::isfinite(d) ? v : Json(qm::float_text(d));
    }
    text = qm::value_text(v);
  } else {
    try {
      text = value.text_form();
    } catch (...) {
      return nullptr;
    }
  }
  return from_text_form(text);
}

}  // namespace qm::plugins
