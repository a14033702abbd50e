#include "plugins/fx_rack/plugin_thread.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/errors.hpp"

namespace qm::plugins {

namespace {

struct Task {
  std::function<void()> func;
  std::exception_ptr error;
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::condition_variable cv;
};

// A render hands a block over and waits for it: the caller spins for about
// CALLER_SPIN before it sleeps, and the plug-in's thread waits as long for
// the next block before it does, so that blocks in quick succession cost no
// sleep and wake-up of either thread.
constexpr auto CALLER_SPIN = std::chrono::microseconds(50);
constexpr auto THREAD_SPIN = std::chrono::microseconds(20);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

template <class Ready>
bool spin_until(std::chrono::microseconds spin, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + spin;
  for (int i = 0;; ++i) {
    if (ready()) return true;
    relax();
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace

// A hand-over through the mailbox: it lives in the waiting caller's frame.
struct MailboxJob {
  void (*call)(void*) = nullptr;
  void* context = nullptr;
  std::exception_ptr error;
  std::atomic<bool> done{false};
};

struct PluginThread::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Task>> tasks;
  std::atomic<std::size_t> queued{0};  // a hint for the spinning thread
  // One job at a time passes here instead of the queue. The thread's
  // `sleeping` and a poster's look at it are ordered against the mailbox
  // (all sequentially consistent), so a poster that finds the thread awake
  // needs no lock: the thread sees its job before it sleeps.
  std::atomic<MailboxJob*> mailbox{nullptr};
  std::atomic<bool> sleeping{false};
  // Callers of mailbox jobs asleep on `done_cv` (after their spin).
  std::atomic<int> waiting_callers{0};
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool stop = false;
  // A task outlived its caller's time-out: the thread may never come back.
  std::atomic<bool> given_up{false};
  std::thread::id id;
};

namespace {

void run_mailbox_job(PluginThread::State& state, MailboxJob* job) {
  try {
    job->call(job->context);
  } catch (...) {
    job->error = std::current_exception();
  }
  // The caller may leave as soon as it sees `done`: the job is not touched
  // after it.
  job->done.store(true);
  if (state.waiting_callers.load() > 0) {
    { std::lock_guard lock(state.done_mutex); }
    state.done_cv.notify_all();
  }
}

void serve(const std::shared_ptr<PluginThread::State>& state) {
  for (;;) {
    std::shared_ptr<Task> task;
    (void)spin_until(THREAD_SPIN, [&] {
      return state->mailbox.load(std::memory_order_acquire) != nullptr ||
             state->queued.load(std::memory_order_acquire) > 0;
    });
    if (MailboxJob* job = state->mailbox.exchange(nullptr)) {
      run_mailbox_job(*state, job);
      continue;
    }
    {
      std::unique_lock lock(state->mutex);
      state->sleeping.store(true);
      state->cv.wait(lock, [&] { return state->stop || !state->tasks.empty() || state->mailbox.load() != nullptr; });
      state->sleeping.store(false);
      if (state->mailbox.load() != nullptr) continue;  // taken at the top
      if (state->tasks.empty()) return;                // stopped with nothing left to run
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
      state->queued.fetch_sub(1, std::memory_order_relaxed);
    }
    try {
      task->func();
    } catch (...) {
      task->error = std::current_exception();
    }
    // What the task held goes here, on this thread, before the caller wakes.
    task->func = nullptr;
    task->done.store(true, std::memory_order_release);
    { std::lock_guard lock(task->mutex); }
    task->cv.notify_all();
  }
}

void post(PluginThread::State& state, std::shared_ptr<Task> task) {
  bool wake = false;
  {
    std::lock_guard lock(state.mutex);
    state.tasks.push_back(std::move(task));
    state.queued.fetch_add(1, std::memory_order_release);
    wake = state.sleeping.load();
  }
  if (wake) state.cv.notify_one();
}

}  // namespace

PluginThread::PluginThread() : state_(std::make_shared<State>()) {
  std::thread t([s = state_] { serve(s); });
  state_->id = t.get_id();
  t.detach();  // ended through `stop`; the destructor waits for it below
}

PluginThread::~PluginThread() {
  if (!state_->given_up.load() && !on_thread()) {
    // Waits for what was handed over to have run: the plug-in's destruction
    // is the last task, and its library may be unloaded once this returns.
    auto last = std::make_shared<Task>();
    last->func = [] {};
    post(*state_, last);
    std::unique_lock lock(last->mutex);
    last->cv.wait(lock, [&] { return last->done.load(std::memory_order_acquire); });
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->cv.notify_all();
}

bool PluginThread::on_thread() const { return std::this_thread::get_id() == state_->id; }

bool PluginThread::given_up() const { return state_->given_up.load(); }

void PluginThread::run_waiting(void (*call)(void*), void* context) {
  if (state_->given_up.load()) throw qm::RuntimeError("the plug-in stopped answering");
  MailboxJob job;
  job.call = call;
  job.context = context;
  MailboxJob* empty = nullptr;
  if (!state_->mailbox.compare_exchange_strong(empty, &job)) {
    // Another caller's job waits there: this one queues.
    run_task([call, context] { call(context); }, std::nullopt, "");
    return;
  }
  if (state_->sleeping.load()) {
    { std::lock_guard lock(state_->mutex); }
    state_->cv.notify_one();
  }
  const auto finished = [&] { return job.done.load(); };
  if (!spin_until(CALLER_SPIN, finished)) {
    std::unique_lock lock(state_->done_mutex);
    state_->waiting_callers.fetch_add(1);
    state_->done_cv.wait(lock, finished);
    state_->waiting_callers.fetch_sub(1);
  }
  if (job.error) std::rethrow_exception(job.error);
}

void PluginThread::run_task(std::function<void()> func, std::optional<std::chrono::milliseconds> timeout,
                            const char* timeout_message) {
  auto task = std::make_shared<Task>();
  task->func = std::move(func);
  if (state_->given_up.load()) throw qm::RuntimeError("the plug-in stopped answering");
  post(*state_, task);
  const auto finished = [&] { return task->done.load(std::memory_order_acquire); };
  if (!spin_until(CALLER_SPIN, finished)) {
    std::unique_lock lock(task->mutex);
    if (timeout) {
      if (!task->cv.wait_for(lock, *timeout, finished)) {
        state_->given_up.store(true);
        throw qm::RuntimeError(timeout_message);
      }
    } else {
      task->cv.wait(lock, finished);
    }
  }
  if (task->error) std::rethrow_exception(task->error);
}

namespace {

class ThreadBoundParameter : public HostedParameter {
 public:
  ThreadBoundParameter(std::shared_ptr<PluginThread> thread, std::shared_ptr<HostedParameter> inner)
      : thread_(std::move(thread)), inner_(std::move(inner)) {}
  // A parameter keeps its instance alive: the last hold of it is let go on
  // the instance's thread.
  ~ThreadBoundParameter() override {
    try {
      thread_->run([this] { inner_.reset(); });
    } catch (...) {
    }
  }
  std::optional<std::vector<Json>> valid_values() const override {
    return thread_->run([this] { return inner_->valid_values(); });
  }
  std::optional<std::vector<Json>> range() const override {
    return thread_->run([this] { return inner_->range(); });
  }

 private:
  std::shared_ptr<PluginThread> thread_;
  std::shared_ptr<HostedParameter> inner_;
};

class ThreadBoundPlugin : public HostedPlugin {
 public:
  ThreadBoundPlugin(std::shared_ptr<PluginThread> thread, std::unique_ptr<HostedPlugin> inner)
      : thread_(std::move(thread)), inner_(std::move(inner)) {
    instrument_ = thread_->run([this] { return inner_->is_instrument(); });
    name_ = thread_->run([this] { return inner_->name(); });
  }
  ~ThreadBoundPlugin() override {
    try {
      thread_->run([this] { inner_.reset(); });
    } catch (...) {
      // A thread that stopped answering keeps the instance: destroying it
      // anywhere else is what the plug-in forbids.
      (void)inner_.release();
    }
  }

  bool is_instrument() const override { return instrument_; }
  std::optional<std::string> name() const override { return name_; }
  HostedParameterMap parameters() override {
    HostedParameterMap map = thread_->run([this] { return inner_->parameters(); });
    for (auto& entry : map)
      if (entry.second) entry.second = std::make_shared<ThreadBoundParameter>(thread_, std::move(entry.second));
    return map;
  }
  std::optional<ParamValue> get_parameter(const std::string& name) override {
    return thread_->run([&] { return inner_->get_parameter(name); });
  }
  void set_parameter(const std::string& name, const Json& value) override {
    thread_->run([&] { inner_->set_parameter(name, value); });
  }
  int latency_samples() override {
    return thread_->run([this] { return inner_->latency_samples(); });
  }
  std::optional<int> tail_samples(int sample_rate) override {
    return thread_->run([&] { return inner_->tail_samples(sample_rate); });
  }
  std::string raw_state() override {
    return thread_->run([this] { return inner_->raw_state(); });
  }
  void set_raw_state(std::string_view bytes) override {
    thread_->run([&] { inner_->set_raw_state(bytes); });
  }
  AudioBuffer<float> process(const AudioBuffer<float>& audio, int sample_rate, bool reset) override {
    return thread_->run([&] { return inner_->process(audio, sample_rate, reset); });
  }
  std::optional<std::size_t> render_into_channels(std::size_t channels, int sample_rate) override {
    return thread_->run([&] { return inner_->render_into_channels(channels, sample_rate); });
  }
  void render_into(const float* const* in, std::size_t in_channels, float* const* out, std::size_t out_channels,
                   std::size_t frames, int sample_rate, bool reset) override {
    thread_->run([&] { inner_->render_into(in, in_channels, out, out_channels, frames, sample_rate, reset); });
  }
  bool start_fresh(int sample_rate) override {
    return thread_->run([&] { return inner_->start_fresh(sample_rate); });
  }

 private:
  std::shared_ptr<PluginThread> thread_;
  std::unique_ptr<HostedPlugin> inner_;
  bool instrument_ = false;
  std::optional<std::string> name_;
};

}  // namespace

std::unique_ptr<HostedPlugin> load_on_thread(std::shared_ptr<PluginThread> thread, const PluginLoadFn& load,
                                             const std::string& path, std::chrono::milliseconds timeout) {
  // An instance whose load outlived the time-out is released with the task,
  // on its own thread.
  std::unique_ptr<HostedPlugin> instance =
      thread->run([load, path] { return load(path); }, timeout, PLUGIN_LOAD_TIMEOUT_MESSAGE);
  if (!instance) return nullptr;
  return std::make_unique<ThreadBoundPlugin>(std::move(thread), std::move(instance));
}

}  // namespace qm::plugins
