/*
 * Turns engine results into single-line JSON replies and stereo float buffers into WAV files. A
 * Reply collects its fields in a string stream, and send passes the finished text to write_line,
 * which writes it under one process-wide mutex so that replies from different threads do not mix.
 * The sink behind it is made on first use, so init_reply_sink has to run before anything else may
 * print. The WAV writer shares none of that state: it builds the whole file in memory, then hands
 * it to the atomic file writer.
 */
#include "engine/protocol.hpp"

#include "common/clip_meter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <locale>
#include <mutex>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "engine/realtime_engine.hpp"
#include "engine/stereo_file.hpp"

namespace qm::protocol {
namespace {

struct ReplySink {
  std::mutex mutex;
  int fd = 1;
  ReplySink() {
    // Text still buffered for standard output must leave before descriptor 1 is redirected, or it
    // would come out on standard error.
    std::fflush(stdout);
    // Asks for a descriptor of 3 or higher, clear of the standard three, and closed on exec so
    // that a started program does not inherit it. If the call fails, fd stays 1 and replies use
    // standard output directly.
    const int dup = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (dup >= 0) {
      fd = dup;
      ::dup2(2, 1);
    }
  }
};

ReplySink& sink() {
  static ReplySink* s = new ReplySink();  // never destroyed: threads may still reply at exit
  return *s;
}

// Continues after partial writes and retries when a signal interrupts. On another error the
// remaining text is dropped without a report to the caller.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Emits the lowest byte first whatever the host's byte order, as RIFF files need: 18 becomes 12 00
// 00 00 in hexadecimal.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

void init_reply_sink() { (void)sink(); }

void write_line(std::string_view text) {
  ReplySink& s = sink();
  // The leading newline ends any unfinished line before the reply. Framing happens before the
  // lock, so other threads wait only for the write itself.
  std::string framed;
  framed.reserve(text.size() + 1);
  framed.push_back('\n');
  framed.append(text);
  std::lock_guard lock(s.mutex);
  write_all(s.fd, framed.data(), framed.size());
}

Reply::Reply(std::string_view type) {
  // The classic locale keeps digit grouping and decimal commas out of the numbers, either of which
  // would break the JSON.
  out_.imbue(std::locale::classic());
  out_ << "{\"type\":\"" << type << '"';
}
void Reply::key(std::string_view k) { out_ << ",\"" << k << "\":"; }
Reply& Reply::str(std::string_view k, std::string_view value) {
  key(k);
  out_ << '"' << json_escape(value) << '"';
  return *this;
}
Reply& Reply::raw_str(std::string_view k, std::string_view value) {
  key(k);
  out_ << '"' << value << '"';
  return *this;
}
Reply& Reply::u64(std::string_view k, std::uint64_t value) {
  key(k);
  out_ << value;
  return *this;
}
Reply& Reply::i32(std::string_view k, std::int64_t value) {
  key(k);
  out_ << value;
  return *this;
}
Reply& Reply::boolean(std::string_view k, bool value) {
  key(k);
  out_ << (value ? "true" : "false");
  return *this;
}
Reply& Reply::real(std::string_view k, double value) {
  key(k);
  // Every reply stays valid JSON.
  if (std::isfinite(value)) out_ << value;
  else out_ << "null";
  return *this;
}
Reply& Reply::json(std::string_view k, std::string_view fragment) {
  key(k);
  out_ << fragment;
  return *this;
}
Reply& Reply::append(std::string_view text) {
  out_ << text;
  return *this;
}
// The closing brace goes onto a copy, so fields can still be added after text() or send().
std::string Reply::text() const { return out_.str() + "}\n"; }
void Reply::send() const { write_line(text()); }

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall below 0x20. The
    // unsigned value lets it pass unchanged, while control characters without a case here become
    // '?'.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(c < 0x20 ? '?' : ch);
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(ALPHABET[(v >> 6) & 63]);
    out.push_back(ALPHABET[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes remain. The missing ones count as zero bits and '=' fills the group to four
  // characters: the single byte "M" gives "TQ==".
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(rest == 2 ? ALPHABET[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Decoding ends at the first '=' or at the end of the text, and fewer than eight leftover bits are
// dropped. On false, bytes keeps what was decoded before the bad character. Line breaks and blanks
// count as bad characters.
bool base64_decode(std::string_view text, std::string& bytes) {
  bytes.clear();
  std::uint32_t bits = 0;
  int pending = 0;
  for (char ch : text) {
    if (ch == '=') break;
    // strchr also finds the terminating zero of ALPHABET, so a zero byte has to be ruled out
    // first.
    const char* pos = ch == '\0' ? nullptr : std::strchr(ALPHABET, ch);
    if (pos == nullptr) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(pos - ALPHABET);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      bytes.push_back(static_cast<char>((bits >> pending) & 0xff));
    }
  }
  return true;
}

bool write_float_wav(const std::string& path, const std::vector<float>& samples, std::string& error, double rate) {
  if (!std::isfinite(rate) || rate < 8000.0 || rate > 384000.0 || samples.size() % 2 != 0) {
    error = "Invalid WAV write request.";
    return false;
  }
  // A sample that is no number is never written as one of our making.
  ClipMeter meter;
  meter.add(samples.data(), samples.size());
  if (meter.nonfinite > 0) {
    error = audio::nonfinite_refusal_text(meter.nonfinite);
    return false;
  }
  const std::uint64_t data_bytes = static_cast<std::uint64_t>(samples.size()) * 4u;
  // This limit is 64 below 2^32. It leaves room for the 58 header bytes, so the RIFF size d + 50
  // still fits in 32 bits.
  if (data_bytes >= 4294967232ull) {
    error = "Render is too long for a WAV file.";
    return false;
  }
  const auto d = static_cast<std::uint32_t>(data_bytes);
  const auto r = static_cast<std::uint32_t>(std::lround(rate));
  std::string file;
  file.reserve(58 + d);
  file += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 58 header bytes plus d, less 8.
  put_u32(file, d + 50);
  file += "WAVEfmt ";
  put_u32(file, 18);
  // Format 3 is IEEE float. With two channels of 4 bytes a frame takes 8 bytes, so 48000 Hz gives
  // 384000 bytes per second, and the fact chunk below counts d / 8 frames.
  put_u16(file, 3);
  put_u16(file, 2);
  put_u32(file, r);
  put_u32(file, r * 8);
  put_u16(file, 8);
  put_u16(file, 32);
  put_u16(file, 0);
  file += "fact";
  put_u32(file, 4);
  put_u32(file, d / 8);
  file += "data";
  put_u32(file, d);
  for (const float v : samples) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put_u32(file, bits);
  }
  // The shared atomic writer: a locked temporary beside the target, renamed
  // over it only when complete, so a failed write neither destroys an
  // existing file nor leaves a partial one, and a killed one leaves a
  // temporary that the next write into the folder sweeps.
  audio::sweep_abandoned_writes(path);
  // Set once the writer calls back with an open descriptor, which separates a file that could not
  // be created from one that failed later.
  bool started = false;
  try {
    atomic_write_fd(path, [&](int fd) {
      started = true;
      std::string_view rest(file);
      while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure too; otherwise this loop could spin without
        // progress.
        if (n <= 0) throw OSError("short write", errno);
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    });
  } catch (const std::exception&) {
    error = started ? "WAV write failed." : "Cannot create output WAV.";
    return false;
  }
  return true;
}

std::string slots_json(const rt::RealtimeEngine& engine) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << '[';
  const auto infos = engine.slot_infos();
  for (std::size_t i = 0; i < infos.size(); ++i) {
    const auto& s = infos[i];
    if (i > 0) out << ',';
    out << "{\"index\":" << i << ",\"loaded\":" << (s.loaded ? "true" : "false")
        << ",\"bypass\":" << (s.bypass ? "true" : "false") << ",\"latencyFrames\":" << s.latency_frames
        << ",\"skipped\":" << (s.skipped ? "true" : "false") << ",\"group\":" << s.group << ",\"instanceId\":\""
        << json_escape(s.instance_id) << "\"}";
  }
  out << ']';
  return out.str();
}

// The result starts with a comma because it continues an object that already has a field, as
// Reply::append allows. An engine at 48000 Hz facing a 44100 Hz device gives
// ,"reason":"device-rate-changed","deviceRate":44100,"sampleRate":48000. Other reasons carry no
// rates.
std::string output_refusal_suffix(const rt::RealtimeEngine& engine, bool failed) {
  if (!failed) return {};
  const auto refusal = engine.output_refusal();
  if (refusal == rt::RealtimeEngine::OutputRefusal::None) return {};
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << ",\"reason\":\"" << rt::output_refusal_code(refusal) << '"';
  if (refusal == rt::RealtimeEngine::OutputRefusal::DeviceRateChanged)
    out << ",\"deviceRate\":" << static_cast<std::uint32_t>(engine.refused_device_rate())
        << ",\"sampleRate\":" << static_cast<std::uint32_t>(std::lround(engine.sample_rate()));
  return out.str();
}

}  // namespace qm::protocol
