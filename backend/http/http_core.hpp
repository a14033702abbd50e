#pragma once
// The backend's HTTP core: requests, answers, routing, the request-layer
// chain, Server-Sent Events, streamed request bodies and WebSockets. This is
// the only part of the backend that knows the HTTP library; route code sees
// the types below and nothing of the wire.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"

namespace qm::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Header names compare without regard to ASCII case.
bool header_name_equal(std::string_view a, std::string_view b);
// The first header of that name, or nullopt.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// An HTTP failure of a route: answered as {"detail": detail} with `status`,
// followed by its members, if any.
class HttpError : public qm::Error {
 public:
  HttpError(int status, Json detail, Headers headers = {});
  int status() const noexcept { return status_; }
  const Json& detail() const noexcept { return detail_; }
  const Headers& headers() const noexcept { return headers_; }
  // Keys answered after "detail", for a person who reads the answer (what
  // to do about it); the detail stays the text callers match. A key named
  // "detail" is ignored.
  HttpError& with(std::string key, Json value);
  // An object, empty when there are none.
  const Json& members() const noexcept { return members_; }

 private:
  int status_;
  Json detail_;
  Headers headers_;
  Json members_ = Json::object();
};

// Gathers the members of the refusals an answer lists item by item (a
// batch whose items fail one by one), so that the answer carries each member
// once instead of once per item. The first value noted of a key is kept.
class RefusalMembers {
 public:
  void note(const std::exception& error);
  void note(const Json& members);
  // `reply` with the members noted so far added after its own keys; a key
  // the reply already has keeps its value.
  Json add_to(Json reply) const;

 private:
  Json members_ = Json::object();
};

// The answer for a failure inside a route's step: a value the request model
// accepted but the step cannot use (a ValueError or TypeError, an arithmetic
// overflow: 422), a reader's refusal of a file (a qm::FileRefusal), a user's
// file that the sound-file library refuses as no audio it reads or cannot
// read (a SoundFileError of the file's class), or a path that names no
// usable file or folder (an errno of the path's: 400), each with its reason;
// anything else is a fault of ours (500). A FieldValueError answers 422 in
// the form of a request model's refusal:
// [{"loc": [where, field], "msg": ..., "type": "value_error"}].
HttpError step_failure(const std::exception& error);

// The status of a failure of ours: 507 Insufficient Storage when the disk
// ran out of room (qm::disk_full: no fault of ours nor of the request, so
// the user frees room and tries again), else 500. Every route that writes
// answers its failures through this one rule.
int fault_status(const std::exception& error) noexcept;
// HttpError(fault_status(error), detail): `detail` carries the system's
// reason (error.what()).
HttpError fault_answer(std::string detail, const std::exception& error);
// A reader's refusal known only as text (`detail`, its reason in it): 400,
// or 507 when the reason is the disk running out of room under what the
// reader unpacked.
HttpError reader_refusal(std::string detail);

// The answer for a reader that failed on a user's file it was given
// (`opening` names the format: "Failed to parse X7L file: "): a refusal of
// the file's content, a damaged or unreadable file (a run-time error or a
// JSON parse error) is the file's fault, 400 with the reader's reason; a
// logic error of the reader's own is ours, 500; a reader this build lacks
// (NotImplementedError) 501. An HttpError is answered as it is.
HttpError reader_failure(std::string_view opening, const std::exception& error);

// One failed check of request-model validation.
struct ValidationIssue {
  Json loc;  // list of keys / indexes, e.g. ["body", "regions", 0, "lokey"]
  std::string msg;
  std::string type;
};

// A request that fails its request model: answered 422 with
// {"detail": [{"loc": [...], "msg": "...", "type": "..."}, ...]}.
class RequestValidationError : public qm::ValueError {
 public:
  explicit RequestValidationError(std::vector<ValidationIssue> issues);
  const std::vector<ValidationIssue>& issues() const noexcept { return issues_; }
  Json detail() const;

 private:
  std::vector<ValidationIssue> issues_;
};

// The client went away (or a request layer made the route see it so).
class ClientDisconnected : public qm::Error {
 public:
  ClientDisconnected() : qm::Error("client disconnected") {}
  using qm::Error::Error;
};

// The body of a request, delivered chunk by chunk as it arrives; never
// buffered whole by the core.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next chunk; nullopt once the body has ended. Throws
  // ClientDisconnected when the client is gone before the end.
  virtual std::optional<std::string> next_chunk() = 0;
  // True once the whole body has been read from the connection.
  virtual bool complete() const = 0;
};

// A body that is already in memory (tests, internal calls).
class MemoryBody : public BodySource {
 public:
  explicit MemoryBody(std::string data, std::size_t chunk_size = 65536);
  std::optional<std::string> next_chunk() override;
  bool complete() const override { return pos_ >= data_.size() && handed_out_; }

 private:
  std::string data_;
  std::size_t chunk_size_;
  std::size_t pos_ = 0;
  bool handed_out_ = false;
};

// Largest JSON request body read by default: a parsed JSON document costs
// many times its text, so JSON bodies get a limit of their own, far below
// the limit of file uploads.
inline constexpr std::int64_t DEFAULT_JSON_BODY_LIMIT = 64 * 1048576;

// The 413 detail of a JSON body over `limit_bytes`: "JSON body is <note> MB
// — over the <L> MB limit. ..." with L in whole MiB, rounded down.
std::string json_over_limit_detail(std::string_view size_note, std::int64_t limit_bytes);
// The one wording of every over-size answer (JSON bodies, uploads, staged
// files): "<limit in whole MB> MB limit<scope>. Raise <env_var> if this
// <thing> is genuinely that big."
std::string size_limit_text(std::int64_t limit_bytes, std::string_view scope, std::string_view env_var,
                            std::string_view thing);

class Request {
 public:
  std::string method;  // upper case
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path
  std::string query_string;
  Headers headers;
  std::map<std::string, std::string> path_params;
  std::shared_ptr<BodySource> body;  // request layers may replace it
  std::string remote_address;
  // Bytes a JSON body may have (read_json_text); request layers may change it.
  std::int64_t json_body_limit = DEFAULT_JSON_BODY_LIMIT;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  // Query parameters in order of appearance, percent-decoded ("+" is a blank).
  std::vector<std::pair<std::string, std::string>> query_params() const;
  std::optional<std::string> query(std::string_view name) const;
  std::optional<std::string> path_param(std::string_view name) const;

  // The next body chunk (nullopt at the end).
  std::optional<std::string> next_body_chunk();
  // The whole body. Uploads read chunk by chunk instead.
  std::string read_body();
  // The whole body of a JSON request: HttpError 413 when it is longer than
  // json_body_limit, by its declared length before any byte is read, or
  // else as soon as the bytes read pass the limit.
  std::string read_json_text();
  // The body parsed as JSON; 413 as read_json_text, RequestValidationError
  // (422) when it is not JSON.
  Json json_body();
};

// Writes the body of a streamed answer. Throws ClientDisconnected when the
// client is gone.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual void write(std::string_view data) = 0;
  // The pieces, in order, as one write of their joined text: a writer that
  // can send them as they lie (the server's) spares the copy of a large
  // text made of parts that are already written.
  virtual void write_pieces(const std::vector<std::string_view>& pieces) {
    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    std::string joined;
    joined.reserve(size);
    for (std::string_view piece : pieces) joined += piece;
    write(joined);
  }
  // Bytes [offset, offset + length) of the open regular file `fd`, as one
  // write of them: the server's writer hands them from the file to the
  // connection without reading them into memory. A file that ends sooner or
  // cannot be read throws (OSError, RuntimeError) with the answer cut short
  // rather than passed for whole; a client gone throws ClientDisconnected.
  virtual void write_file(int fd, std::uint64_t offset, std::uint64_t length);
  // True once the client has closed or reset its connection; never blocks
  // and sends nothing, so a quiet stream can notice a departed client
  // without keep-alive traffic. Writers that cannot tell answer false.
  virtual bool peer_gone() { return false; }
};

// Reads bytes [offset, offset + length) of `fd` a megabyte at a time and
// hands each piece to `piece`; a file that ends sooner throws RuntimeError,
// one that cannot be read its OSError.
void read_file_pieces(int fd, std::uint64_t offset, std::uint64_t length,
                      const std::function<void(std::string_view)>& piece);

// Server-Sent Events over a StreamWriter: "data: <json>\n\n" events and
// ": <text>\n\n" comments that keep an idle stream open.
class SseWriter {
 public:
  explicit SseWriter(StreamWriter& out) : out_(out) {}
  void event(const Json& data);
  void comment(std::string_view text = "keep-alive");

 private:
  StreamWriter& out_;
};

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;
  // A streamed body (chunked): runs after the head has been sent.
  std::function<void(StreamWriter&)> stream;
  // A file body, sent with its length.
  std::optional<std::filesystem::path> file;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  // Replaces every header of that name.
  void set_header(std::string_view name, std::string value);
  void add_header(std::string name, std::string value);
  void remove_header(std::string_view name);

  // Compact JSON through the shared JSON writer (HTTP style); a non-finite
  // number throws ValueError, so such an answer becomes a server error.
  static Response json(const Json& value, int status = 200);
  static Response text(std::string text, int status = 200);
  static Response bytes(std::string data, std::string content_type, int status = 200);
  // FileNotFoundError when the path is no regular file.
  static Response send_file(const std::filesystem::path& path, std::string content_type, Headers extra = {});
  static Response streamed(std::string content_type, std::function<void(StreamWriter&)> producer, int status = 200);
  // "text/event-stream" with no caching; the producer sends events as it
  // makes them.
  static Response sse(std::function<void(SseWriter&)> producer);
};

// ---------------------------------------------------------------------------
// Byte ranges of file answers (RFC 9110). The server applies them to every
// file answer from the request's Range and If-Range headers.

// One range of bytes, both ends included.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length() const { return last - first + 1; }
  bool operator==(const ByteRange&) const = default;
};

// What a file answer sends: 200 with the whole file (`ranges` empty), 206
// with one range or several as "multipart/byteranges", 416 when no range
// lies within the file, 400 for a Range header that does not parse.
struct FileRangePlan {
  int status = 200;
  std::vector<ByteRange> ranges;
};

// More ranges than this in one request are not worth a multipart answer:
// the whole file goes instead, as RFC 9110 allows.
inline constexpr std::size_t MAX_BYTE_RANGES = 64;

// The validators of a file answer: a strong entity tag made of the
// modification time (nanoseconds) and size, and the modification time as an
// HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string file_entity_tag(std::int64_t mtime_ns, std::uint64_t size);
std::string http_date(std::int64_t unix_seconds);

// Decides the answer to `range` (the Range header, if any) for a file of
// `size` bytes. An If-Range that names neither `entity_tag` (strong
// comparison) nor exactly `last_modified` yields the whole file. Ranges go
// out in the order asked, unless two of them overlap: then they are merged
// in ascending order, so a small header can never make the answer carry the
// same bytes many times.
FileRangePlan plan_file_ranges(const std::optional<std::string>& range, const std::optional<std::string>& if_range,
                               std::uint64_t size, std::string_view entity_tag, std::string_view last_modified);

using Handler = std::function<Response(Request&)>;
// A request layer: returns its own answer or what `next` yields.
using Middleware = std::function<Response(Request&, const Handler& next)>;

struct WsMessage {
  bool text = true;
  std::string data;
};

// A wake-up that one thread raises and another waits for along with its
// connection. Raising never blocks, allocates or locks, so a real-time audio
// callback may raise it.
class WakeSignal {
 public:
  WakeSignal();  // OSError when the system cannot make one
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  void raise() noexcept;
  // Lowers the signal; true when it was raised.
  bool clear() noexcept;
  int native_handle() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

enum class WsReady { Message, Woken, Timeout };

// One WebSocket connection as its route sees it. The route decides between
// accept (optionally with a subprotocol) and refuse before anything else.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  virtual const Request& request() const = 0;
  virtual void accept(std::optional<std::string> subprotocol = std::nullopt) = 0;
  // Refusal before acceptance: the upgrade is answered with HTTP 403.
  virtual void refuse() = 0;
  virtual bool accepted() const = 0;
  virtual bool refused() const = 0;
  // Waits at most `timeout_s` for the next message; nullopt on time-out.
  // Throws ClientDisconnected when the peer closed or went away.
  virtual std::optional<WsMessage> receive(double timeout_s) = 0;
  // Waits at most `timeout_s` until a message can be received or `wake` is
  // raised, without taking either (Woken when both are ready).
  virtual WsReady wait(const WakeSignal& wake, double timeout_s) = 0;
  virtual void send_text(std::string_view text) = 0;
  virtual void send_binary(const void* data, std::size_t size) = 0;
  // Sends a close frame with `code` and closes the connection (bounded wait
  // for the peer's answer). Does nothing once closed.
  virtual void close(int code) = 0;
};

using WsHandler = std::function<void(WebSocket&)>;
// A check that WebSocket handshakes pass before their route: nullopt lets
// the handshake on, an answer refuses it.
using WsGuard = std::function<std::optional<Response>(const Request&)>;

struct RouteOptions {
  std::string name;  // handler name, for logs and descriptions
};

// The application: routes, request layers and WebSocket routes.
class App {
 public:
  App();

  // `pattern` is a path with "{name}" segments and optionally a last
  // "{name:path}" segment that takes the rest of the path. Two methods may
  // share a path. A second route with the same method and pattern is refused.
  void add_route(std::string method, std::string pattern, Handler handler, RouteOptions options = {});
  void add_websocket(std::string pattern, WsHandler handler);
  // The last layer added runs outermost.
  void add_middleware(Middleware layer);
  void add_websocket_guard(WsGuard guard);
  void add_startup_hook(std::function<void()> hook);

  // Runs the request through every layer and the route table.
  Response handle(Request& request) const;
  // The route table alone: path match, HttpError and 422 answers.
  Response route(Request& request) const;

  // The WebSocket route for a path (fills request.path_params), or nullptr.
  const WsHandler* find_websocket(Request& request) const;
  std::optional<Response> check_websocket(const Request& request) const;
  void run_startup_hooks() const;

  // "METHOD pattern" of every route, in registration order.
  std::vector<std::string> describe_routes() const;

 private:
  struct Route;
  struct WsRoute;
  std::vector<std::shared_ptr<Route>> routes_;
  std::vector<std::shared_ptr<WsRoute>> ws_routes_;
  std::vector<Middleware> layers_;
  std::vector<WsGuard> ws_guards_;
  std::vector<std::function<void()>> startup_hooks_;
  Handler chain_;
  void rebuild_chain();
};

// The JSON answer of an HttpError.
Response error_response(const HttpError& error);

// The name of an exception's type without namespaces ("ValueError").
using qm::error_type_name;

// Percent-decoding ("+" is kept unless `plus_is_space`).
std::string percent_decode(std::string_view text, bool plus_is_space = false);

struct ServerOptions {
  // The whole head of a request must arrive within this time: from the
  // accept for the first request of a connection, from its first byte for
  // the next ones.
  double header_timeout_s = 10.0;
  // Longest wait for the next request on an idle keep-alive connection.
  double idle_timeout_s = 5.0;
  // Longest wait for any single read or write while a request is served.
  double io_timeout_s = 60.0;
  // Requests served at once; a request whose head arrives when all are
  // taken is answered 503 at once.
  std::size_t max_connections = 512;
  // Request threads kept once started (0: two, enough for one client's
  // requests one after another). When a request finds them all busy (long
  // streams, exports and WebSockets hold theirs) the pool grows up to
  // max_connections; a thread past this number ends once the pool has not
  // needed it for `spare_thread_idle_s`, so a burst of clients leaves no
  // crowd of idle threads behind (starting a thread costs far less than a
  // request).
  std::size_t pool_threads = 0;
  double spare_thread_idle_s = 10.0;
  // A request body must be in whole within this time plus the per-MiB time
  // for each MiB it declares (a chunked body: for each MiB received so far),
  // however often single reads succeed: a client sending a byte at a time
  // never holds its slot for long.
  double body_deadline_floor_s = 30.0;
  double body_deadline_per_mib_s = 1.0;
  // Of max_connections, the share (in quarters) that requests still waiting
  // for their body may take; the rest stays for requests that are complete,
  // so that slow bodies never starve them.
  std::size_t body_slot_quarters = 3;
  // Connections open at once, idle ones and those still sending their head
  // included (they cost no thread). Past it the oldest of those is dropped
  // to make room; with none to drop the new connection is answered 503. The
  // process's descriptor limit lowers it.
  std::size_t max_open_connections = 4096;
  std::size_t header_limit = 64 * 1024;
  // Longest wait of one WebSocket send: a client that stopped reading lets
  // the socket's buffers fill, and past this its stream is closed (the
  // route sees ClientDisconnected) instead of holding the route's thread.
  double ws_send_timeout_s = 5.0;
};

// The HTTP server: a loopback listener whose event loop runs on the thread
// that calls run(). Connections wait for their next request on that loop;
// each request, once its head is in, is served on a thread of the server's
// pool, where handlers may block.
class Server {
 public:
  Server(std::shared_ptr<const App> app, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens synchronously; OSError with the system's message when
  // the address cannot be bound (port taken). Port 0 picks a free port.
  void listen(const std::string& host, std::uint16_t port);
  std::uint16_t port() const;
  // Serves until stop(); returns then. Runs the application's start-up hooks
  // first.
  void run();
  void stop();
  // Requests being served now.
  std::size_t active_connections() const;
  // Connections open now, waiting ones included.
  std::size_t open_connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qm::http
