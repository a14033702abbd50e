#include "common/hash.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"

namespace qm {

namespace {

// libcrypto keeps state per thread (its error queue) and frees it when the
// thread ends, through a handler its exit-time clean-up takes away: a thread
// that ends after exit() ran that clean-up (a pool joined by a static
// destructor, a worker still busy at exit) leaves its state behind, which a
// leak check then reports as ours. Told before any other use that it has no
// exit-time clean-up, the library frees each thread's state whenever the
// thread ends, and what is left at exit stays reachable from its globals.
[[maybe_unused]] const bool g_crypto_without_exit_cleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

constexpr std::size_t kFileChunk = 1 << 20;

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(as_ctx(ctx_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(as_ctx(ctx_));
    throw RuntimeError("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(ctx_)); }

void Sha256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  if (EVP_DigestUpdate(as_ctx(ctx_), data, size) != 1) throw RuntimeError("SHA-256 update failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(as_ctx(ctx_), out.data(), &len) != 1 || len != out.size())
    throw RuntimeError("SHA-256 finish failed");
  // Ready for another message, so a finished hasher is never in a state
  // where update() fails.
  EVP_DigestInit_ex(as_ctx(ctx_), EVP_sha256(), nullptr);
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

Sha256Digest sha256_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path);
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* p) { ::close(*p); });
  Sha256 h;
  std::vector<char> buf(kFileChunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
  }
  return h.finish();
}

struct FollowingHasher::State {
  explicit State(Sha256& hash) : h(hash) {}
  void stop() {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_one();
    thread.join();
  }
  void run() {
    try {
      for (;;) {
        const char* from = nullptr;
        std::size_t upto = 0;
        {
          std::unique_lock lock(mutex);
          cv.wait(lock, [&] { return ready > hashed || done; });
          if (ready == hashed) return;
          from = data;
          upto = ready;
        }
        h.update(from + hashed, upto - hashed);
        std::lock_guard lock(mutex);
        hashed = upto;
      }
    } catch (...) {
      error = std::current_exception();
    }
  }

  Sha256& h;
  std::mutex mutex;
  std::condition_variable cv;
  const char* data = nullptr;
  std::size_t ready = 0, hashed = 0;
  bool done = false;
  std::exception_ptr error;
  std::thread thread;
};

FollowingHasher::FollowingHasher(Sha256& h) : state_(std::make_unique<State>(h)) {
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

FollowingHasher::~FollowingHasher() { state_->stop(); }

void FollowingHasher::ready(const char* data, std::size_t upto) {
  {
    std::lock_guard lock(state_->mutex);
    state_->data = data;
    state_->ready = upto;
  }
  state_->cv.notify_one();
}

std::size_t FollowingHasher::finish() {
  state_->stop();
  if (state_->error) std::rethrow_exception(state_->error);
  return state_->hashed;
}

struct HashingFileRead::State {
  // Not cleared first: the read fills it, and clearing hundreds of
  // megabytes costs more than reading them.
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  Sha256 h;
  std::optional<FollowingHasher> hasher;
  std::optional<Sha256Digest> digest;
};

HashingFileRead::HashingFileRead(const std::filesystem::path& path) : state_(std::make_unique<State>()) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path);
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* p) { ::close(*p); });
  struct stat st {};
  const std::size_t expected =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  State& s = *state_;
  s.data = std::make_unique_for_overwrite<char[]>(expected);
  // Only the size the file had at the start is read while the hasher
  // follows (the buffer stays put); what a growing file adds comes after,
  // hashed here once the hasher is done.
  std::size_t have = 0;
  s.hasher.emplace(s.h);
  while (have < expected) {
    const ssize_t n = ::read(fd, s.data.get() + have, std::min(kFileChunk * 8, expected - have));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    s.hasher->ready(s.data.get(), have);
  }
  s.size = have;  // a file that shrank leaves its unread end out
  std::vector<char> buf(kFileChunk);
  std::string tail;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    if (n == 0) break;
    tail.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (!tail.empty()) {
    // The file grew: the hasher is done with the buffer that is replaced.
    s.hasher->finish();
    s.hasher.reset();
    s.h.update(tail);
    auto joined = std::make_unique_for_overwrite<char[]>(have + tail.size());
    std::memcpy(joined.get(), s.data.get(), have);
    std::memcpy(joined.get() + have, tail.data(), tail.size());
    s.data = std::move(joined);
    s.size = have + tail.size();
    s.digest = s.h.finish();
  }
}

HashingFileRead::~HashingFileRead() = default;

std::string_view HashingFileRead::data() const { return {state_->data.get(), state_->size}; }

Sha256Digest HashingFileRead::digest() {
  State& s = *state_;
  if (!s.digest) {
    s.hasher->finish();
    s.hasher.reset();
    s.digest = s.h.finish();
  }
  return *s.digest;
}

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xF]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

std::string sha256_file_hex(const std::filesystem::path& path) { return hex_lower(sha256_file(path)); }

std::string sha1_hex(std::string_view bytes) {
  std::uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha1(), nullptr) != 1 || len != 20)
    throw RuntimeError("SHA-1 is not available");
  return hex_lower(out, len);
}

Uuid uuid5(const Uuid& name_space, std::string_view name) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, name_space.data(), name_space.size()) == 1 &&
                  EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 && EVP_DigestFinal_ex(ctx, out, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 20) throw RuntimeError("SHA-1 is not available");
  Uuid uuid{};
  std::copy(out, out + 16, uuid.begin());
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x50);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  return uuid;
}

std::string uuid_text(const Uuid& uuid) {
  const std::string hex = hex_lower(uuid.data(), uuid.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length is not secret (as with hmac.compare_digest); the contents are.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qm
