// qm-hwsynth: a hardware instrument for tests, as a JACK client. MIDI notes
// arriving at <name>:midi_in play sine voices on <name>:out_1 and out_2.
//
//   --name N             client name (required)
//   --level L            peak of a velocity-127 voice (0.5)
//   --release-ms MS      release falling 60 dB over MS (200; negative never decays)
//   --delay-ms D[,D...]  latency before a note sounds, cycled per note (10)
//   --silent             no note sounds
//   --silent-notes N,... these notes do not sound
//   --noise-db DB        white noise of this peak level on both outputs
//   --dc V               constant added to both outputs
//   --out2-level G       gain of out_2 against out_1 (1.0)
//   --log FILE           "<frame> <hex bytes>" per MIDI event received
//   --connect REGEX      joins the outputs to matching audio inputs, now and as they appear
//   --stall-notes N,...  100 ms into each of these note-ons (1 = the first
//                        one received) one cycle overruns by --stall-ms, so
//                        the server records an xrun mid-take
//   --stall-ms MS        how long a stalled cycle overruns (60)
//
// Prints "ready" once active, "stalled <key>" after a stalled cycle and
// "xrun <key>" each time the server reports an xrun, <key> being the note
// of the last note-on received (-1 before any); exits 0 on SIGTERM or SIGINT.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string name;
  double level = 0.5;
  double release_ms = 200.0;
  std::vector<double> delays_ms{10.0};
  bool silent = false;
  std::set<int> silent_notes;
  bool noise = false;
  double noise_db = -90.0;
  double dc = 0.0;
  double out2_level = 1.0;
  std::string log_path;
  std::string connect;
  std::set<int> stall_notes;
  double stall_ms = 60.0;
};

struct Voice {
  bool active = false;
  int note = 0;
  double amp = 0.0;
  double step = 0.0;  // phase increment in radians per frame
  double phase = 0.0;
  std::int64_t start = 0;
  std::int64_t release_at = INT64_MAX;
  std::int64_t delay = 0;
  double gain = 1.0;  // release gain
};

constexpr int MAX_VOICES = 64;
constexpr double TWO_PI = 6.283185307179586;

struct LoggedEvent {
  std::int64_t frame;
  std::uint32_t size;
  unsigned char bytes[4];
};

Options g_opt;
jack_client_t* g_client = nullptr;
jack_port_t* g_midi_in = nullptr;
jack_port_t* g_out[2] = {nullptr, nullptr};
jack_ringbuffer_t* g_log_ring = nullptr;
Voice g_voices[MAX_VOICES];
double g_rate = 48000.0;
double g_release_coef = 1.0;
std::int64_t g_attack = 96;
std::size_t g_note_count = 0;
std::int64_t g_stall_at = -1;        // the frame whose cycle overruns; -1 none
std::atomic<int> g_last_key{-1};     // the note of the last note-on
std::atomic<int> g_stalled_key{-1};  // set by a stalled cycle, printed and cleared by the main loop
std::uint32_t g_noise_state = 0x12345678u;
std::atomic<bool> g_stop{false};
std::atomic<bool> g_ports_changed{true};

std::vector<double> number_list(const std::string& text) {
  std::vector<double> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(std::stod(item));
  }
  return out;
}

void release_voice(Voice& v, std::int64_t frame) {
  if (!v.active || v.release_at != INT64_MAX) return;
  v.release_at = std::max(frame + v.delay, v.start);
}

void handle_event(const jack_midi_event_t& ev, std::int64_t frame) {
  if (ev.size < 2) return;
  const int status = ev.buffer[0] & 0xF0;
  const int d1 = ev.buffer[1] & 0x7F;
  const int d2 = ev.size >= 3 ? (ev.buffer[2] & 0x7F) : 0;
  if (status == 0x90 && d2 > 0) {
    const double delay_ms = g_opt.delays_ms[g_note_count % g_opt.delays_ms.size()];
    ++g_note_count;
    g_last_key.store(d1);
    if (g_opt.stall_notes.count(static_cast<int>(g_note_count)) > 0)
      g_stall_at = frame + static_cast<std::int64_t>(0.1 * g_rate);
    if (g_opt.silent || g_opt.silent_notes.count(d1) > 0) return;
    for (Voice& v : g_voices) {
      if (v.active) continue;
      v = Voice{};
      v.active = true;
      v.note = d1;
      v.amp = g_opt.level * d2 / 127.0;
      v.step = TWO_PI * 440.0 * std::pow(2.0, (d1 - 69) / 12.0) / g_rate;
      v.delay = static_cast<std::int64_t>(delay_ms * g_rate / 1000.0);
      v.start = frame + v.delay;
      return;
    }
  } else if (status == 0x80 || status == 0x90) {
    for (Voice& v : g_voices)
      if (v.note == d1) release_voice(v, frame);
  } else if (status == 0xB0 && d1 == 123) {
    for (Voice& v : g_voices) release_voice(v, frame);
  } else if (status == 0xB0 && d1 == 120) {
    for (Voice& v : g_voices) v.active = false;
  }
}

float noise_sample() {
  g_noise_state = g_noise_state * 1664525u + 1013904223u;
  const double u = static_cast<double>(g_noise_state >> 8) / static_cast<double>(1u << 24);  // [0, 1)
  return static_cast<float>((2.0 * u - 1.0) * std::pow(10.0, g_opt.noise_db / 20.0));
}

int process(jack_nframes_t nframes, void*) {
  const auto t0 = static_cast<std::int64_t>(jack_last_frame_time(g_client));
  void* midi = jack_port_get_buffer(g_midi_in, nframes);
  auto* out1 = static_cast<float*>(jack_port_get_buffer(g_out[0], nframes));
  auto* out2 = static_cast<float*>(jack_port_get_buffer(g_out[1], nframes));
  const jack_nframes_t count = jack_midi_get_event_count(midi);
  jack_nframes_t next = 0;
  jack_midi_event_t ev{};
  bool have = count > 0 && jack_midi_event_get(&ev, midi, 0) == 0;
  for (jack_nframes_t i = 0; i < nframes; ++i) {
    const std::int64_t frame = t0 + i;
    while (have && ev.time <= i) {
      if (g_log_ring != nullptr && jack_ringbuffer_write_space(g_log_ring) >= sizeof(LoggedEvent)) {
        LoggedEvent le{frame, static_cast<std::uint32_t>(std::min<std::size_t>(ev.size, 4)), {0, 0, 0, 0}};
        std::memcpy(le.bytes, ev.buffer, le.size);
        jack_ringbuffer_write(g_log_ring, reinterpret_cast<const char*>(&le), sizeof le);
      }
      handle_event(ev, frame);
      ++next;
      have = next < count && jack_midi_event_get(&ev, midi, next) == 0;
    }
    double sum = 0.0;
    for (Voice& v : g_voices) {
      if (!v.active || frame < v.start) continue;
      const double attack = std::min(1.0, static_cast<double>(frame - v.start) / static_cast<double>(g_attack));
      if (frame >= v.release_at && g_opt.release_ms >= 0) {
        v.gain *= g_release_coef;
        if (v.gain < 0.001) {
          v.active = false;
          continue;
        }
      }
      sum += v.amp * attack * v.gain * std::sin(v.phase);
      v.phase = std::fmod(v.phase + v.step, TWO_PI);
    }
    const float n = g_opt.noise ? noise_sample() : 0.0f;
    out1[i] = static_cast<float>(sum + g_opt.dc) + n;
    out2[i] = static_cast<float>(sum * g_opt.out2_level + g_opt.dc) + n;
  }
  if (g_stall_at >= 0 && t0 + static_cast<std::int64_t>(nframes) > g_stall_at) {
    g_stall_at = -1;
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(g_opt.stall_ms * 1000.0)));
    g_stalled_key.store(g_last_key.load());
  }
  return 0;
}

// Called on the client's notification thread, never the process one.
int on_xrun(void*) {
  std::printf("xrun %d\n", g_last_key.load());
  std::fflush(stdout);
  return 0;
}

void on_port_registration(jack_port_id_t, int registered, void*) {
  if (registered) g_ports_changed.store(true);
}

void connect_matching() {
  const char** inputs = jack_get_ports(g_client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
  if (inputs == nullptr) return;
  regex_t pattern;
  if (regcomp(&pattern, g_opt.connect.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    jack_free(inputs);
    return;
  }
  std::map<std::string, std::vector<std::string>> by_client;
  for (const char** p = inputs; *p != nullptr; ++p) {
    const std::string port = *p;
    if (regexec(&pattern, port.c_str(), 0, nullptr, 0) != 0) continue;
    by_client[port.substr(0, port.find(':'))].push_back(port);
  }
  jack_free(inputs);
  regfree(&pattern);
  for (auto& [client, ports] : by_client) {
    std::sort(ports.begin(), ports.end());
    for (std::size_t k = 0; k < 2 && k < ports.size(); ++k)
      jack_connect(g_client, jack_port_name(g_out[k]), ports[k].c_str());
  }
}

void drain_log(FILE* log) {
  LoggedEvent le{};
  while (jack_ringbuffer_read_space(g_log_ring) >= sizeof le) {
    jack_ringbuffer_read(g_log_ring, reinterpret_cast<char*>(&le), sizeof le);
    std::fprintf(log, "%lld", static_cast<long long>(le.frame));
    for (std::uint32_t b = 0; b < le.size; ++b) std::fprintf(log, " %02X", le.bytes[b]);
    std::fputc('\n', log);
  }
  std::fflush(log);
}

// A stop that the JACK calls then hold up (a server going down with the
// test run that started us) still ends the process, by the alarm's default
// action, so a killed run leaves no instrument behind.
void on_signal(int) {
  g_stop.store(true);
  ::alarm(2);
}

int usage(const char* why) {
  std::fprintf(stderr, "qm-hwsynth: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--name") g_opt.name = value();
      else if (arg == "--level") g_opt.level = std::stod(value());
      else if (arg == "--release-ms") g_opt.release_ms = std::stod(value());
      else if (arg == "--delay-ms") g_opt.delays_ms = number_list(value());
      else if (arg == "--silent") g_opt.silent = true;
      else if (arg == "--silent-notes") {
        for (double n : number_list(value())) g_opt.silent_notes.insert(static_cast<int>(n));
      } else if (arg == "--noise-db") {
        g_opt.noise = true;
        g_opt.noise_db = std::stod(value());
      } else if (arg == "--dc") g_opt.dc = std::stod(value());
      else if (arg == "--out2-level") g_opt.out2_level = std::stod(value());
      else if (arg == "--log") g_opt.log_path = value();
      else if (arg == "--connect") g_opt.connect = value();
      else if (arg == "--stall-notes") {
        for (double n : number_list(value())) g_opt.stall_notes.insert(static_cast<int>(n));
      } else if (arg == "--stall-ms") g_opt.stall_ms = std::stod(value());
      else return usage(("unknown option " + arg).c_str());
    } catch (const std::exception& e) {
      return usage(e.what());
    }
  }
  if (g_opt.name.empty()) return usage("--name is required");
  if (g_opt.delays_ms.empty()) g_opt.delays_ms = {0.0};

  // A test that crashes must not leave its instrument behind.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::signal(SIGPIPE, SIG_IGN);

  FILE* log = nullptr;
  if (!g_opt.log_path.empty()) {
    log = std::fopen(g_opt.log_path.c_str(), "w");
    if (log == nullptr) return usage("cannot open the log file");
    g_log_ring = jack_ringbuffer_create(1 << 16);
  }
  jack_status_t status{};
  g_client =
      jack_client_open(g_opt.name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
  if (g_client == nullptr) return usage("cannot open the JACK client (is the server running, is the name free?)");
  g_rate = jack_get_sample_rate(g_client);
  g_attack = std::max<std::int64_t>(1, static_cast<std::int64_t>(0.002 * g_rate));
  if (g_opt.release_ms > 0) g_release_coef = std::pow(10.0, -3.0 / (g_opt.release_ms * g_rate / 1000.0));
  else if (g_opt.release_ms == 0) g_release_coef = 0.0;
  g_midi_in = jack_port_register(g_client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  g_out[0] = jack_port_register(g_client, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  g_out[1] = jack_port_register(g_client, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  if (g_midi_in == nullptr || g_out[0] == nullptr || g_out[1] == nullptr) return usage("cannot register the ports");
  jack_set_process_callback(g_client, process, nullptr);
  jack_set_xrun_callback(g_client, on_xrun, nullptr);
  if (!g_opt.connect.empty()) jack_set_port_registration_callback(g_client, on_port_registration, nullptr);
  if (jack_activate(g_client) != 0) return usage("cannot activate the JACK client");
  if (!g_opt.connect.empty()) {
    g_ports_changed.store(false);
    connect_matching();
  }
  std::printf("ready\n");
  std::fflush(stdout);

  while (!g_stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!g_opt.connect.empty() && g_ports_changed.exchange(false)) connect_matching();
    if (log != nullptr) drain_log(log);
    if (const int key = g_stalled_key.exchange(-1); key >= 0) {
      std::printf("stalled %d\n", key);
      std::fflush(stdout);
    }
  }
  jack_deactivate(g_client);
  if (log != nullptr) {
    drain_log(log);
    std::fclose(log);
  }
  jack_client_close(g_client);
  if (g_log_ring != nullptr) jack_ringbuffer_free(g_log_ring);
  return 0;
}
