// The routes of native sampling sessions: open (render plan and folder),
// close, mix one layered item, finalize the mix, listen to a mixed render,
// and the run that replays the renders through the sampling engine as a
// pre-rendered instrument, stoppable between notes.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "app/app_routes.hpp"
#include "app/app_state.hpp"
#include "app/storage/workspace.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_guard.hpp"
#include "sampling/native/native_instrument.hpp"
#include "sampling/native/native_mix.hpp"
#include "sampling/native/native_render_plan.hpp"
#include "sampling/batch/sampling_batch.hpp"
#include "api/sampling/sampling_routes.hpp"

namespace qm::sampling {

namespace {

// Also bounds how long a vanished client goes unnoticed: the relay looks for the peer once per
// pass, and a pass with no events lasts about this long.
constexpr double KEEPALIVE_EVERY_S = 1.0;
// How long a run's clean-up waits for its engine thread before the
// session's renders are removed under it.
constexpr double ENGINE_STOP_WAIT_S = 10.0;
constexpr const char* NATIVE_RENDER_PATH = "native instrument live instance";

[[noreturn]] void bad_request(const std::string& text) { throw http::HttpError(400, text); }

// Turns a session's refusal into a 400 with the same text. Other exceptions pass through
// unchanged, and the result keeps the type the callable returns.
template <class F>
auto session_call(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const SamplingSessionError& e) {
    bad_request(e.what());
  }
}

// Missing and null give the fallback, but a present 0 comes back as 0. Callers that treat 0 as
// unset test for it themselves, as the rate and channel choices do.
std::int64_t int_or(const Json& payload, std::string_view key, std::int64_t fallback) {
  const Json* v = find_key(payload, key);
  if (v == nullptr || v->is_null()) return fallback;
  return strict_int(*v);
}

// The view points into the payload's own string, so it must be used before that field is changed
// or the payload goes away.
std::optional<std::string_view> text_field(const Json& payload, std::string_view key) {
  const Json* v = find_key(payload, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

// ---------------------------------------------------------------------------
// The plain routes

Json open_native_session(const Json& payload) {
  // The plan the session hands out is rendered by the user before its run
  // checks it: the same check answers here, before a session exists.
  require_playable_plan(payload);
  const Json* channels_raw = find_key(payload, "channels");
  // The mode is compared after trimming and lowering, so " Mono " gives one channel even with
  // render_channels at 2. Any other mode, or none, takes render_channels, where missing, null and
  // 0 mean 2.
  const std::string channels_text =
      to_lower(strip(channels_raw == nullptr ? std::string("None") : value_text(*channels_raw)));
  std::int64_t channels = 1;
  if (channels_text != "mono") {
    channels = int_or(payload, "render_channels", 2);
    if (channels == 0) channels = 2;
  }
  std::int64_t rate = int_or(payload, "render_sample_rate", 0);
  if (rate == 0) rate = int_or(payload, "sample_rate", 0);
  // Checked before the session is opened, so this refusal leaves nothing to close.
  const std::int64_t bus = int_or(payload, "ambience_bus", 0);
  if (bus < 0 || bus > 127) bad_request("Invalid ambience output bus.");

  auto session = open_session(rate, channels, bus);
  Json plan;
  try {
    // render_download refuses a session opened without this flag.
    session->preview = truthy(find_key(payload, "preview"));
    plan = build_render_plan(*session, payload);
  } catch (const SamplingSessionError& e) {
    // bad_request throws, so the session has to be closed first.
    close_session(session->session_id);
    bad_request(e.what());
  } catch (const qm::ValueError& e) {
    // A value the plan cannot use (a step size below 1): the request's, 422.
    close_session(session->session_id);
    throw http::step_failure(e);
  } catch (...) {
    // Nobody could ever use or close the session: its folder goes now.
    close_session(session->session_id);
    throw;
  }
  if (plan.empty()) {
    close_session(session->session_id);
    bad_request("The sampling plan is empty.");
  }
  const Json* bit_depth = find_key(payload, "bit_depth");
  // The two rates can differ: sample_rate is what the session renders at, requested_sample_rate
  // what the payload asked for, or 0 if it named none. The run converts from the first to the
  // second.
  return Json{{"session_id", session->session_id},
              {"render_dir", session->render_dir},
              {"sample_rate", session->sample_rate},
              {"channels", session->channels},
              {"bit_depth", bit_depth == nullptr ? std::string("None") : value_text(*bit_depth)},
              {"requested_sample_rate", int_or(payload, "sample_rate", 0)},
              {"ambience_bus", session->ambience_bus},
              {"plan", std::move(plan)}};
}

Json session_id_of(const Json& payload) {
  const Json* v = find_key(payload, "session_id");
  return v == nullptr ? Json(nullptr) : *v;
}

http::Response render_download(const Json& params) {
  // The preview flag is tested before the index is looked at, so an ordinary session answers 403
  // whatever index was sent.
  auto session = session_call([&] { return resolve_session(session_id_of(params)); });
  if (!session->preview) throw http::HttpError(403, "Only a preview session can be listened to.");
  const Json* index = find_key(params, "index");
  const std::string path =
      session_call([&] { return mixed_render_path(*session, index == nullptr ? Json(nullptr) : *index); });
  return http::Response::send_file(path, "audio/wav");
}

// ---------------------------------------------------------------------------
// The run

bool starts_note(const std::vector<MidiMessage>& messages) {
  // In MIDI a note-on with velocity 0 is a note-off, so it does not count. A batch holding such a
  // message and a note-on at velocity 1 does start a note.
  for (const auto& m : messages) {
    if (m.type == MidiMessage::Type::NoteOn && m.velocity > 0) return true;
  }
  return false;
}

// The instrument the engine plays: a cancel refuses the next note-on, never
// a note already sounding.
class StoppableNativeTarget : public RenderTarget, public AmbienceSource {
 public:
  using Inner = std::function<RenderResult(const std::vector<MidiMessage>&, const RenderOptions&)>;
  // The instrument is held by reference and must outlive this wrapper. The note test decides which
  // batches a set cancel refuses; batches without a starting note still reach the instrument.
  StoppableNativeTarget(PreRenderedInstrument& inner, std::shared_ptr<app::Event> cancel)
      : inner_(inner),
        stoppable_([&inner](const std::vector<MidiMessage>& m, const RenderOptions& o) { return inner.render(m, o); },
                   std::move(cancel), starts_note) {}
  RenderResult render(const std::vector<MidiMessage>& messages, const RenderOptions& options) override {
    return stoppable_(messages, options);
  }
  // Goes past the stop check, so ambience can still be collected after a cancel.
  std::optional<AudioBuffer<float>> take_ambience() override { return inner_.take_ambience(); }
  // Gives the wrapped instrument's address, so the wrapper does not pass for a different
  // instrument.
  const void* identity() const override { return &inner_; }
  bool plays_any_note() const override { return inner_.plays_any_note(); }
  int refused() const { return stoppable_.refused(); }

 private:
  PreRenderedInstrument& inner_;
  app::StoppableNativeInstrument<Inner, std::vector<MidiMessage>> stoppable_;
};

// Expects plain keys of three values: [60, 100, 1] becomes note 60, velocity 100, round_robin 1.
// Legato keys carry an "L" in front and would shift the fields, so prepare_run takes them out of
// silent_keys beforehand.
Json key_records(const Json& keys) {
  Json out = Json::array();
  for (const Json& k : keys) out.push_back(Json{{"note", k[0]}, {"velocity", k[1]}, {"round_robin", k[2]}});
  return out;
}

// What the engine thread leaves for the stream; read only after the end mark.
struct RunRecord {
  std::mutex mutex;
  std::optional<Json> complete;
  std::optional<std::string> error;
};

// Everything one run's engine thread uses: kept alive by the thread itself,
// so a stream that gave up waiting never pulls it away.
struct NativeRun {
  std::shared_ptr<SamplingSession> session;
  Json worker_payload;
  std::unique_ptr<PreRenderedInstrument> instrument;
  // Refers to the instrument above, so it is declared after it: members are destroyed in reverse
  // order and the wrapper goes first.
  std::unique_ptr<StoppableNativeTarget> stoppable;
  app::EventQueue events;
  RunRecord done;
  app::Event finished;
};

// Runs on its own thread and reports through the run alone: progress goes into the queue, the
// completion or error into the record.
void run_engine(const std::shared_ptr<NativeRun>& run) {
  ::pthread_setname_np(::pthread_self(), "native-run");
  try {
    BatchInstrument batch;
    batch.target = run->stoppable.get();
    // The renders are replayed from the session, so there is no plug-in state to read or restore.
    batch.read_raw_state = [] { return std::string(); };
    batch.write_raw_state = [](std::string_view) {};
    BatchOptions options;
    options.reloaded = false;
    // The instrument lives in this process only: a shard process would load
    // the payload's plug-in instead of the renders.
    options.services.parallel_sustain = [](const ParallelSustainCall&) { return std::nullopt; };
    const EmitFn emit = [run](const Json& message) {
      const Json* type = find_key(message, "type");
      // The completion is held back from the queue, because final_event may still add to it, mark
      // it as cancelled or replace it with an error.
      if (message.is_object() && type != nullptr && *type == "complete") {
        std::lock_guard lock(run->done.mutex);
        run->done.complete = message;
        return;
      }
      run->events.put(message);
    };
    render_sampling_batch(batch, run->worker_payload, 0, false, emit, std::move(options));
    // A stopped run leaves plan entries unplayed, so these checks would report the stop as a
    // failure. They apply only when no note was refused, and what they throw becomes the run's
    // error below.
    if (run->stoppable->refused() == 0) {
      assert_run_complete(*run->instrument);
      std::optional<Json> complete;
      {
        std::lock_guard lock(run->done.mutex);
        complete = run->done.complete;
      }
      refuse_native_failed_jobs(complete ? &*complete : nullptr);
    }
  } catch (const std::exception& e) {
    // Once a note has been refused, an exception is put down to the stop and not recorded;
    // final_event then reports a partial result.
    if (run->stoppable->refused() == 0) {
      std::lock_guard lock(run->done.mutex);
      run->done.error = e.what();
    }
  }
  // Must follow the writes to the record: the stream reads it as soon as it takes this mark.
  run->events.put(nullptr);  // the end mark
  // Set as the last step, so a clean-up that sees it can join the thread almost at once.
  run->finished.set();
}

// Steps before the engine starts: the session, the payload the engine gets,
// the manifest check, the silent takes left out, the instrument.
struct Prepared {
  Json stack_mix;
  Json silent_keys = Json::array();
  Json silent_ambience = Json::array();
  std::int64_t ambience_bus = 0;
};

// Fills the run and returns what final_event needs later. The session is stored first, so
// RunCleanup can close it if a later step throws.
Prepared prepare_run(NativeRun& run, const Json& payload, http::StreamWriter& out) {
  Prepared p;
  run.session = resolve_session(session_id_of(payload));
  SamplingSession& session = *run.session;
  // The engine gets an edited copy; the request's payload stays as it came.
  Json wp = payload.is_object() ? payload : Json::object();
  wp["output_dir"] = app::get_project_workspace_path(text_field(wp, "output_dir"), text_field(wp, "project_name"));
  std::int64_t requested = int_or(wp, "sample_rate", 0);
  // With no rate asked for, the session's own is used and nothing is converted. A 48000 Hz session
  // asked for 44100 logs the difference and builds the instrument for 44100.
  if (requested == 0) requested = session.sample_rate;
  wp["sample_rate"] = requested;
  if (requested != session.sample_rate) {
    send_log(out, "The native host rendered at " + std::to_string(session.sample_rate) +
                      " Hz, its audio device rate; converting to the requested " + std::to_string(requested) + " Hz.");
  }
  // Only a positive cap replaces the payload's max_tail_seconds; otherwise the value sent, if any,
  // stands.
  const double cap = effective_max_tail(wp, session.ambience_bus);
  if (cap > 0.0) wp["max_tail_seconds"] = cap;
  // Assigned unconditionally, so values a client sent under these keys do not reach the engine.
  wp["render_path"] = NATIVE_RENDER_PATH;
  wp["plugin_reloaded_before_render"] = false;
  wp["plugin_reset_before_render"] = false;
  wp["using_initial_state"] = false;
  wp["current_gui_edited_instance_used"] = true;

  // The mix is finalized before the manifest is checked and the instrument built, so both work on
  // the session as the mix left it.
  p.stack_mix = finalize_mix(session);
  const Json expected = expected_plan_keys(wp);
  const Json* manifest = find_key(payload, "manifest");
  // Checked against the rate and channel count the session rendered with, not the requested rate,
  // which comes in when the instrument is built.
  Json items = validate_manifest(session, manifest == nullptr ? Json::array() : *manifest, session.sample_rate,
                                 session.channels, &expected, &p.silent_keys, &p.silent_ambience);
  p.ambience_bus = session.ambience_bus;
  if (p.ambience_bus > 0) wp["parallel_render"] = false;

  std::set<std::array<std::int64_t, 3>> silent_pairs;
  Json plain_silent = Json::array();
  // Silent takes come in two shapes. ["L", 60, 64, 100] is a legato pair and goes into the set as
  // 60, 64, 100; [60, 100, 1] is a plain key and stays in silent_keys.
  for (const Json& key : p.silent_keys) {
    if (!key.empty() && key[0].is_string() && key[0] == "L") {
      silent_pairs.insert({key[1].get<std::int64_t>(), key[2].get<std::int64_t>(), key[3].get<std::int64_t>()});
    } else {
      plain_silent.push_back(key);
    }
  }
  p.silent_keys = std::move(plain_silent);
  if (!silent_pairs.empty()) {
    Json pairs = Json::array();
    for (const auto& t : silent_pairs) pairs.push_back(Json::array({t[0], t[1], t[2]}));
    // A silent pair is dropped on both sides, here for the engine and below for the instrument.
    // With only one side changed, the engine could ask for a missing take, or the instrument would
    // hold one that is never played.
    wp["skip_legato_pairs"] = std::move(pairs);
    Json kept = Json::array();
    for (Json& item : items) {
      const Json* kind = find_key(item, "kind");
      if (kind != nullptr && *kind == "legato") {
        // The first element is the "L" mark, so the comparison uses the three values after it, as
        // the set does.
        const Json k = legato_key(item);
        if (silent_pairs.count({k[1].get<std::int64_t>(), k[2].get<std::int64_t>(), k[3].get<std::int64_t>()})) {
          continue;
        }
      }
      kept.push_back(std::move(item));
    }
    items = std::move(kept);
  }
  if (!p.silent_keys.empty()) wp["skip_job_keys"] = p.silent_keys;
  run.instrument = std::make_unique<PreRenderedInstrument>(run.session, items, requested, session.channels);
  // Moved only after the last edit; wp must not be used past this point.
  run.worker_payload = std::move(wp);
  return p;
}

// A recorded error wins, then a stop, then the normal completion. With none of these it returns
// null, and the stream sends no closing event.
Json final_event(NativeRun& run, const Prepared& p) {
  std::optional<Json> complete;
  std::optional<std::string> error;
  {
    std::lock_guard lock(run.done.mutex);
    complete = run.done.complete;
    error = run.done.error;
  }
  if (error && !error->empty()) return Json{{"type", "error"}, {"error", *error}};
  // A cancel that arrives after the last note-on refuses nothing, so such a run is reported as
  // complete, not cancelled.
  if (run.stoppable->refused() > 0) {
    // A run stopped before the engine reported a completion still gets one, with empty lists.
    Json c = complete ? *complete
                      : Json{{"type", "complete"},
                             {"success", true},
                             {"regions", Json::array()},
                             {"samples", Json::array()},
                             {"layers", Json::array()}};
    Json kept = Json::array();
    const Json* failed = find_key(c, "failed_jobs");
    if (failed != nullptr && failed->is_array()) {
      for (const Json& job : *failed) {
        const Json* e = find_key(job, "error");
        const std::string text = (e == nullptr || e->is_null()) ? "" : value_text(*e);
        const std::string_view stop = app::NATIVE_SAMPLING_CANCELLED;
        // Jobs that failed only because of the stop are left out. The match is on the end of the
        // text, so wording put in front of it does not matter. Of five failed jobs, three ending
        // this way leave two real failures.
        if (text.size() >= stop.size() && text.compare(text.size() - stop.size(), stop.size(), stop) == 0) continue;
        kept.push_back(job);
      }
    }
    c["failed_jobs"] = std::move(kept);
    c["cancelled"] = true;
    c["partial"] = true;
    return c;
  }
  if (!complete) return nullptr;
  Json c = *complete;
  if (!p.stack_mix.empty()) c["stack_mix"] = p.stack_mix;
  if (!p.silent_keys.empty()) c["skipped_silent"] = key_records(p.silent_keys);
  // With an ambience bus in use the silent list is sent even when empty, unlike skipped_silent,
  // which appears only when something was skipped.
  if (p.ambience_bus > 0) {
    c["ambience_bus"] = p.ambience_bus;
    c["ambience_silent"] = key_records(p.silent_ambience);
  }
  return c;
}

// Sets the cancel signal, forgets it, and closes the session once the engine
// thread no longer reads its renders.
class RunCleanup {
 public:
  RunCleanup(std::shared_ptr<NativeRun> run, std::shared_ptr<app::Event> cancel)
      : run_(std::move(run)), cancel_(std::move(cancel)) {}
  void engine_started(std::thread thread) { thread_ = std::move(thread); }
  // The signal is set first, so an engine still running refuses its next note-on and the wait
  // below can be short. After a normal end the engine has already finished and the signal changes
  // nothing.
  ~RunCleanup() {
    cancel_->set();
    app::native_sampling_cancels().remove(cancel_);
    // The engine never started, so nothing reads the renders. The session is null when it could
    // not even be resolved.
    if (!thread_.joinable()) {
      if (run_->session) close_session(run_->session->session_id);
      return;
    }
    if (run_->finished.wait(ENGINE_STOP_WAIT_S)) {
      thread_.join();
      if (run_->session) close_session(run_->session->session_id);
      return;
    }
    log_line("NATIVE SAMPLING",
             "the engine thread of a stopped run is still rendering; its session closes when it ends", LogStream::Err);
    // Hands the thread and a share of the run to a helper, so the request need not wait any
    // longer. The join comes before the close because the engine may still read the renders.
    // Moving the handle out also matters: destroying a joinable std::thread ends the process.
    std::thread([thread = std::move(thread_), run = run_]() mutable {
      thread.join();
      qm::run_guarded("closing a stopped run's session", [&] {
        if (run->session) close_session(run->session->session_id);
      });
    }).detach();
  }

 private:
  std::shared_ptr<NativeRun> run_;
  std::shared_ptr<app::Event> cancel_;
  std::thread thread_;
};

void stream_native_run(const Json& payload, const std::shared_ptr<app::Event>& cancel, http::StreamWriter& out) {
  auto run = std::make_shared<NativeRun>();
  // Declared outside the try block, so its destructor runs after the handlers: an error event goes
  // out before the wait for the engine begins.
  RunCleanup cleanup(run, cancel);
  try {
    const Prepared prepared = prepare_run(*run, payload, out);
    // Must exist before the thread starts, since run_engine uses it at once.
    run->stoppable = std::make_unique<StoppableNativeTarget>(*run->instrument, cancel);
    // The lambda copies the shared pointer, which gives the thread its own share of the run.
    cleanup.engine_started(std::thread([run] { run_engine(run); }));
    // Returns only at the end mark, so the record is complete when final_event reads it. If the
    // client leaves, it throws and the clean-up cancels the engine.
    relay_native_events(run->events, out, KEEPALIVE_EVERY_S);
    const Json last = final_event(*run, prepared);
    if (!last.is_null()) send_event(out, last);
  } catch (const http::ClientDisconnected&) {
    // Nobody is left to receive an error event, so nothing is written.
    throw;
  } catch (const SamplingSessionError& e) {
    send_error(out, e.what());
  } catch (const std::exception& e) {
    send_error(out, std::string("Native sampling failed: ") + e.what());
  }
}

}  // namespace

// Returns quietly when there is no completion or no failed job. Otherwise it throws one message
// naming at most six jobs: with eight failures it lists six and adds "(and 2 more)". The reason
// shown is the first job's.
void refuse_native_failed_jobs(const Json* complete) {
  const Json* failed = complete == nullptr ? nullptr : find_key(*complete, "failed_jobs");
  if (failed == nullptr || !failed->is_array() || failed->empty()) return;
  std::string detail;
  for (std::size_t i = 0; i < failed->size() && i < 6; ++i) {
    const Json& job = (*failed)[i];
    const Json* label = find_key(job, "label");
    // A job is shown by its label, or by its note when the label is missing or empty.
    const Json* shown = truthy(label) ? label : find_key(job, "note");
    std::string text = shown == nullptr ? std::string("None") : value_text(*shown);
    const Json* velocity = find_key(job, "velocity");
    if (velocity != nullptr && !velocity->is_null()) text += " velocity " + value_text(*velocity);
    detail += (i ? ", " : "") + text;
  }
  const std::string more = failed->size() > 6 ? " (and " + std::to_string(failed->size() - 6) + " more)" : "";
  const Json* reason = find_key((*failed)[0], "error");
  const std::string reason_text = (reason == nullptr || reason->is_null()) ? "" : value_text(*reason);
  const std::string suffix = reason_text.empty() ? "" : " (" + reason_text + ")";
  throw SamplingSessionError("Sampling failed for " + std::to_string(failed->size()) + " note(s): " + detail + more +
                             suffix + "; refusing to publish a partial package.");
}

void relay_native_events(app::EventQueue& events, http::StreamWriter& out, double keepalive_s) {
  while (true) {
    if (out.peer_gone()) throw http::ClientDisconnected();
    // No value means the wait timed out, whereas a JSON null is the engine's end mark; the two
    // must stay distinct.
    std::optional<Json> next = events.get(keepalive_s);
    if (!next) {
      // A line starting with a colon is a comment in an event stream: clients ignore it, but it
      // keeps an idle connection in use.
      out.write(": keepalive\n\n");
      continue;
    }
    if (next->is_null()) return;
    send_event(out, *next);
  }
}

void install_native_sampling_routes() {
  app::bind_json_route_handler("open_native_sampling_session",
                               [](const Json& payload, http::Request&) { return open_native_session(payload); });
  app::bind_json_route_handler("close_native_sampling_session", [](const Json& payload, http::Request&) {
    const Json id = session_id_of(payload);
    close_session(id.is_null() ? Json("") : id);
    return Json{{"status", "ok"}};
  });
  app::bind_json_route_handler("mix_native_sampling_item", [](const Json& payload, http::Request&) {
    return session_call([&] {
      auto session = resolve_session(session_id_of(payload));
      const Json* index = find_key(payload, "index");
      // A missing index is passed on as -1 and left to mix_item to judge; a session error it
      // throws becomes a 400.
      return mix_item(*session, index == nullptr ? Json(-1) : *index);
    });
  });
  app::bind_json_route_handler("finalize_native_sampling_session", [](const Json& payload, http::Request&) {
    // A run finalizes the mix again in prepare_run, so finalize_mix can be called twice for one
    // session.
    return session_call([&] { return finalize_mix(*resolve_session(session_id_of(payload))); });
  });
  app::bind_route_handler("native_sampling_session_render",
                          [](const Json& params, http::Request&) { return render_download(params); });
  app::bind_route_handler("run_native_sampling", [](const Json& payload, http::Request&) {
    // Both checks come before the stream opens, so a refusal is an ordinary HTTP error. Later
    // failures can only be sent as events.
    require_plain_project_name(payload);
    require_playable_plan(payload);
    auto cancel = std::make_shared<app::Event>();
    // Registered before streaming begins, so a stop that arrives in between is not lost.
    app::native_sampling_cancels().add(cancel);
    return http::Response::streamed("text/event-stream", [payload, cancel](http::StreamWriter& out) {
      try {
        stream_native_run(payload, cancel, out);
      } catch (...) {
        // RunCleanup normally removes the signal already; this covers a failure before it was
        // built.
        app::native_sampling_cancels().remove(cancel);
        throw;
      }
      app::native_sampling_cancels().remove(cancel);
    });
  });
}

}  // namespace qm::sampling
