// The answers a request thread writes: a plain text, a body in one piece, a
// streamed body in chunks, and a file body with its validators and byte
// ranges.
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "http/http_server_internal.hpp"
#include "common/files.hpp"
#include "common/background_release.hpp"
#include "common/sigpipe_hold.hpp"
#include "common/unique_fd.hpp"

namespace qm::http {

namespace {

// A file answer this long goes out while memory returns wait.
constexpr std::uint64_t kQuietSendBytes = std::uint64_t{16} << 20;

// Sends what it can of the bytes with sendfile; returns how many went
// before the system refused that file (none refused: `length`). The
// descriptor is made non-blocking meanwhile, so that each wait for room
// is bounded as the socket's own writes are; and SIGPIPE, which sendfile
// raises for a client gone (it takes no MSG_NOSIGNAL), is held off this
// thread and taken back, so that it never reaches a process that did not
// ignore it.
std::uint64_t send_from_file(TimedSocket& stream, int fd, std::uint64_t offset, std::uint64_t length) {
  const int sock = stream.native_handle();
  const int flags = ::fcntl(sock, F_GETFL);
  if (flags < 0) return 0;
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return 0;
  const SigpipeHold hold;
  struct Restore {
    int sock, flags;
    ~Restore() {
      if ((flags & O_NONBLOCK) == 0) ::fcntl(sock, F_SETFL, flags);
    }
  } restore{sock, flags};

  std::uint64_t sent = 0;
  while (sent < length) {
    auto at = static_cast<off_t>(offset + sent);
    // At most a gigabyte a call: the system sends no more than 2 GiB less
    // a page at once.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, std::uint64_t{1} << 30));
    const ssize_t n = ::sendfile(sock, fd, &at, want);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0)
      throw qm::RuntimeError("the file ended after " + std::to_string(sent) + " of " + std::to_string(length) +
                             " bytes");
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (!wait_fd(sock, POLLOUT, stream.timeout_s())) throw ClientDisconnected("timed out");
      continue;
    }
    // A file of a kind sendfile does not take: the caller reads it.
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) return sent;
    // The file could not be read.
    if (err == EIO || err == EOVERFLOW || err == ESPIPE || err == EBADF || err == EFAULT || err == ENOMEM)
      qm::throw_os_error(err, "streamed file");
    throw ClientDisconnected(std::system_category().message(err));
  }
  return sent;
}

// Sends bytes [offset, offset + length) of `fd` to the client: from the page
// cache to the connection (sendfile), neither read into memory nor copied on
// their way out; a file the system cannot send from is read and written. A
// client gone is ClientDisconnected; a file that ends early or cannot be read
// throws as read_file_pieces does.
void send_file_range(TimedSocket& stream, int fd, std::uint64_t offset, std::uint64_t length) {
  // Memory given back beside the send of a whole bank made it take up to
  // twice as long.
  std::optional<qm::MemoryReturnsWait> quiet;
  if (length >= kQuietSendBytes) quiet.emplace();
  const std::uint64_t sent = send_from_file(stream, fd, offset, length);
  if (sent == length) return;
  read_file_pieces(fd, offset + sent, length - sent, [&stream](std::string_view piece) {
    error_code ec;
    net::write(stream, net::const_buffer(piece.data(), piece.size()), ec);
    if (ec) throw ClientDisconnected(ec.message());
  });
}

class ChunkWriter : public StreamWriter {
 public:
  ChunkWriter(TimedSocket& stream, bool chunked) : stream_(stream), chunked_(chunked) {}
  void write(std::string_view data) override {
    if (data.empty()) return;  // an empty chunk would end the body
    error_code ec;
    if (chunked_) {
      net::write(stream_, bhttp::make_chunk(net::const_buffer(data.data(), data.size())), ec);
    } else {
      net::write(stream_, net::const_buffer(data.data(), data.size()), ec);
    }
    if (ec) throw ClientDisconnected(ec.message());
  }
  void write_pieces(const std::vector<std::string_view>& pieces) override {
    std::vector<net::const_buffer> buffers;
    buffers.reserve(pieces.size());
    std::size_t size = 0;
    for (std::string_view piece : pieces) {
      if (piece.empty()) continue;
      buffers.emplace_back(piece.data(), piece.size());
      size += piece.size();
    }
    if (size == 0) return;  // an empty chunk would end the body
    error_code ec;
    if (chunked_) {
      net::write(stream_, bhttp::make_chunk(buffers), ec);
    } else {
      net::write(stream_, buffers, ec);
    }
    if (ec) throw ClientDisconnected(ec.message());
  }
  // The file's bytes go in one chunk (see send_file_range).
  void write_file(int fd, std::uint64_t offset, std::uint64_t length) override {
    if (length == 0) return;  // an empty chunk would end the body
    error_code ec;
    char size_line[24];
    if (chunked_) {
      const int n = std::snprintf(size_line, sizeof size_line, "%llx\r\n", static_cast<unsigned long long>(length));
      net::write(stream_, net::const_buffer(size_line, static_cast<std::size_t>(n)), ec);
      if (ec) throw ClientDisconnected(ec.message());
    }
    send_file_range(stream_, fd, offset, length);
    if (chunked_) {
      net::write(stream_, net::const_buffer("\r\n", 2), ec);
      if (ec) throw ClientDisconnected(ec.message());
    }
  }
  bool peer_gone() override {
    const int fd = stream_.native_handle();
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
    // Readable: either the next request of a kept-alive connection (data)
    // or the orderly close (nothing to read).
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

 private:
  TimedSocket& stream_;
  bool chunked_;
};

bool is_framing_header(std::string_view name) {
  return header_name_equal(name, "content-length") || header_name_equal(name, "transfer-encoding") ||
         header_name_equal(name, "connection");
}

template <class Message>
void copy_headers(Message& m, const Response& res) {
  for (const auto& [name, value] : res.headers) {
    if (is_framing_header(name)) continue;
    m.insert(name, value);
  }
}

// Statuses whose answer carries no body and no length (beast refuses to
// frame one with a body).
bool is_bodiless_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// A header value without the blanks around it, as beast stores one.
std::string_view trim_blanks(std::string_view value) {
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::string plain_answer_head(int status, unsigned version, const Headers& headers, std::size_t body_size,
                              bool keep_alive) {
  const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::size_t size = 64 + reason.size();
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  head += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(status);
  head += ' ';
  head += reason;
  head += "\r\n";
  for (const auto& [name, value] : headers) {
    if (is_framing_header(name)) continue;
    head += name;
    head += ": ";
    head += trim_blanks(value);
    head += "\r\n";
  }
  // What beast's keep_alive() writes: 1.1 keeps the connection unless told
  // otherwise, 1.0 closes it unless told otherwise.
  if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
  if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
  head += "Content-Length: ";
  head += std::to_string(body_size);
  head += "\r\n\r\n";
  return head;
}

void Server::Impl::write_simple(TimedSocket& stream, int status, std::string_view text) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  res.keep_alive(false);
  res.prepare_payload();
  error_code ec;
  bhttp::write(stream, res, ec);
}

bool Server::Impl::write_response(TimedSocket& stream, const RequestParser& parser, Response& res, bool keep_alive) {
  unsigned version = parser.get().version();
  auto status = static_cast<bhttp::status>(res.status);
  error_code ec;
  if (res.stream) {
    bool chunked = version >= 11;
    if (!chunked) keep_alive = false;
    bhttp::response<bhttp::empty_body> head{status, version};
    copy_headers(head, res);
    head.keep_alive(keep_alive);
    if (chunked) head.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{head};
    bhttp::write_header(stream, sr, ec);
    if (ec) return false;
    ChunkWriter writer(stream, chunked);
    try {
      res.stream(writer);
    } catch (const ClientDisconnected&) {
      return false;
    } catch (const std::exception& e) {
      // The head is out: the answer cannot be replaced, the connection ends.
      log_failure(std::string("streamed answer failed: ") + error_type_name(e) + ": " + e.what());
      return false;
    }
    if (chunked) net::write(stream, bhttp::make_chunk_last(), ec);
    return !ec && keep_alive;
  }
  if (res.file) return write_file_response(stream, parser, res, keep_alive);
  if (!is_bodiless_status(res.status)) {
    // The head as beast's serializer writes it, made in one piece and sent
    // with the body in one call: a message of beast's fields costs an
    // allocation per header and a walk through its buffer views per write,
    // which for a small answer is most of what the write costs.
    const std::string head = plain_answer_head(res.status, version, res.headers, res.body.size(), keep_alive);
    const std::array<net::const_buffer, 2> pieces{net::const_buffer(head.data(), head.size()),
                                                  net::const_buffer(res.body.data(), res.body.size())};
    net::write(stream, pieces, ec);
    return !ec && keep_alive;
  }
  bhttp::response<bhttp::string_body> m{status, version};
  copy_headers(m, res);
  m.body() = std::move(res.body);
  m.keep_alive(keep_alive);
  m.prepare_payload();
  bhttp::write(stream, m, ec);
  return !ec && keep_alive;
}

namespace {

// Sends bytes [first, first + length) of `fd` to the client. A file cut
// short while it is sent cannot keep its announced length, nor a client gone
// take the rest: false, and the connection ends instead of carrying a wrong
// body.
bool send_file_bytes(TimedSocket& stream, int fd, std::uint64_t first, std::uint64_t length) {
  try {
    send_file_range(stream, fd, first, length);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string multipart_boundary() {
  static std::atomic<std::uint64_t> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "qm-byteranges-%llx-%llx", static_cast<unsigned long long>(now),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  return buf;
}

}  // namespace

bool Server::Impl::write_file_response(TimedSocket& stream, const RequestParser& parser, Response& res,
                                       bool keep_alive) {
  const auto& request = parser.get();
  const unsigned version = request.version();
  const int fd = ::open(res.file->c_str(), O_RDONLY | O_CLOEXEC);
  UniqueFd closer(fd);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    write_simple(stream, 500, "Internal Server Error");
    return false;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  const std::string etag = file_entity_tag(mtime_ns, size);
  const std::string last_modified = http_date(static_cast<std::int64_t>(st.st_mtim.tv_sec));

  auto header_of = [&request](bhttp::field f) -> std::optional<std::string> {
    auto it = request.find(f);
    if (it == request.end()) return std::nullopt;
    return std::string(it->value());
  };
  FileRangePlan plan;
  // Ranges apply to a plain GET answer only; an answer with its own status
  // goes whole.
  if (request.method() == bhttp::verb::get && res.status == 200)
    plan =
        plan_file_ranges(header_of(bhttp::field::range), header_of(bhttp::field::if_range), size, etag, last_modified);

  const std::string content_type = res.header("content-type").value_or("application/octet-stream");
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(plan.status == 200 ? res.status : plan.status),
                                          version};
  copy_headers(head, res);
  head.set(bhttp::field::accept_ranges, "bytes");
  head.set(bhttp::field::last_modified, last_modified);
  head.set(bhttp::field::etag, etag);
  head.keep_alive(keep_alive);

  if (plan.status == 400 || plan.status == 416) {
    const std::string body = plan.status == 400 ? "Malformed Range header." : "Range Not Satisfiable";
    head.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    if (plan.status == 416) head.set(bhttp::field::content_range, "bytes */" + std::to_string(size));
    head.content_length(body.size());
    error_code ec;
    bhttp::response_serializer<bhttp::empty_body> sr{head};
    bhttp::write_header(stream, sr, ec);
    if (!ec) net::write(stream, net::buffer(body), ec);
    return !ec && keep_alive;
  }

  error_code ec;
  if (plan.status == 206 && plan.ranges.size() == 1) {
    const ByteRange r = plan.ranges.front();
    head.set(bhttp::field::content_range,
             "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size));
    head.content_length(r.length());
    bhttp::response_serializer<bhttp::empty_body> sr{head};
    bhttp::write_header(stream, sr, ec);
    if (ec || !send_file_bytes(stream, fd, r.first, r.length())) return false;
    return keep_alive;
  }
  if (plan.status == 206) {
    const std::string boundary = multipart_boundary();
    std::vector<std::string> part_heads;
    std::uint64_t total = 0;
    for (const ByteRange& r : plan.ranges) {
      part_heads.push_back("\r\n--" + boundary + "\r\nContent-Type: " + content_type + "\r\nContent-Range: bytes " +
                           std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size) +
                           "\r\n\r\n");
      total += part_heads.back().size() + r.length();
    }
    const std::string closing = "\r\n--" + boundary + "--\r\n";
    total += closing.size();
    head.set(bhttp::field::content_type, "multipart/byteranges; boundary=" + boundary);
    head.content_length(total);
    bhttp::response_serializer<bhttp::empty_body> sr{head};
    bhttp::write_header(stream, sr, ec);
    if (ec) return false;
    for (std::size_t i = 0; i < plan.ranges.size(); ++i) {
      net::write(stream, net::buffer(part_heads[i]), ec);
      if (ec || !send_file_bytes(stream, fd, plan.ranges[i].first, plan.ranges[i].length())) return false;
    }
    net::write(stream, net::buffer(closing), ec);
    return !ec && keep_alive;
  }
  head.content_length(size);
  bhttp::response_serializer<bhttp::empty_body> sr{head};
  bhttp::write_header(stream, sr, ec);
  if (ec || !send_file_bytes(stream, fd, 0, size)) return false;
  return keep_alive;
}

}  // namespace qm::http
