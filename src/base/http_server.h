// The engine's one small HTTP/1.1 server: it listens, accepts, reads
// requests and writes answers for the model-API proxy, the HTTP MCP
// stand-in, the capture command and the tests' fake servers. The caller's
// handler decides what is said on each connection; the server owns the
// listening socket, the connections' descriptors and every thread.
//
// - Listens on 127.0.0.1 (or, for the capture command only, on every
//   interface) at a given port or a free one.
// - The accept loop outlives transient failures: a connection that went away
//   before it was taken is skipped, and running out of descriptors, memory
//   or threads makes it pause and try again, the waiting connections kept
//   (in the kernel's queue, or held by the loop until a thread can start);
//   only a listening socket that is itself unusable ends it.
// - Every read of a connection waits at most the server's idle time for
//   more bytes, and every write as long; so a silent or stuck client holds
//   a connection for that long at most.
// - Requests are bounded: one line, all header lines and the body each have
//   a cap, and the whole request (head and body) a deadline, so a client
//   that trickles bytes cannot stretch one request without end
//   (RequestLimits).
// - With a thread per connection, the open connections may be capped
//   (ServeOptions::max_open): one beyond the cap is answered at once with
//   the caller's refusal and closed, so many idle clients cannot take a
//   thread each.
//
// Threads: one accept thread per server. It serves the connections itself,
// one at a time in the order they came, or starts one thread for each
// (ServeOptions::thread_per_connection). Every thread is joined, none
// detached. Destroying the server sets its stop flag, closes the listener,
// shuts down every open connection (so reads and writes waiting on one
// return at once) and joins every thread. A handler therefore ends promptly
// once its connection fails or `stopping()` says so; one that waits on
// something else (an upstream call) must watch `stopping()` itself, and the
// destructor waits as long as it does. Handlers must not throw.
// The server's own state (the table of open connections) sits behind one
// mutex, a leaf: no handler runs and no other lock is taken while it is
// held.
//
// Ownership: the caller owns the Server; the handler and what it refers to
// must outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace vs::http {

struct ServeOptions {
  // Every interface (0.0.0.0) instead of 127.0.0.1.
  bool all_interfaces = false;
  // 0: a free port.
  uint16_t port = 0;
  int backlog = 128;
  // Each connection on its own thread; otherwise the accept thread serves
  // them one at a time.
  bool thread_per_connection = false;
  // How long one read waits for more bytes, and one write for room.
  std::chrono::milliseconds idle{30'000};
  // Connections beyond this many are closed unanswered; 0: no limit.
  size_t max_connections = 0;
  // With a thread per connection: while this many are open, a new one is
  // sent `busy_answer` (best effort, never waited for) and closed at once;
  // 0: no cap.
  size_t max_open = 0;
  std::string busy_answer;
};

// Why a server could not start.
struct ListenError {
  enum class Kind : uint8_t {
    PortTaken,  // the given port (not 0) is in use
    Io,         // any other failure: socket, bind, listen, or no thread
  };
  Kind kind = Kind::Io;
  int os_error = 0;  // the errno behind it
};

// One accepted connection as a handler sees it: buffered reads with the
// idle limit, whole writes, and the end of an answer. Not thread-safe: one
// handler uses it.
class Connection {
 public:
  // Over a connected stream socket that the caller keeps owning (and
  // closes). `stop`, when given, is watched by every read.
  Connection(int fd, std::chrono::milliseconds idle, const std::atomic<bool>* stop = nullptr, uint64_t number = 0);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // 1-based, in the order the server accepted its connections.
  uint64_t number() const { return number_; }
  // The server is being destroyed: end the connection.
  bool stopping() const { return stop_ != nullptr && stop_->load(); }

  enum class Got : uint8_t {
    Line,  // a line with its line feed, or the last bytes before the end of input
    End,   // the end of input, nothing read
    Fail,  // a read error, the idle limit, a stop, or a line longer than the cap
  };
  // A time after which every read fails, whatever the idle limit still
  // allows; none: only the idle limit.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

  // One line up to and including its line feed.
  Got line(std::string& out, size_t cap);
  // Exactly `n` bytes; false when the input ends or fails first.
  bool exact(uint64_t n, std::string& out);

  // Writes all of `bytes` (a closed peer is an error, not a signal).
  bool write(std::string_view bytes);
  // Ends an answer: closes the sending side, then reads and drops what the
  // client still sends (at most 16 reads of 4 KiB, each waited for at most
  // 100 ms), so that it sees an orderly close rather than a reset.
  void finish();
  // Closes the sending side only.
  void close_write();
  // Ends the connection at once, both ways, with nothing more said.
  void drop();
  // Whether the client has closed its end or the connection failed; what
  // it still sends is read and dropped. Never waits.
  bool client_gone();

 private:
  enum class Fill : uint8_t { Data, End, Fail };
  Fill fill();

  int fd_;
  std::chrono::milliseconds idle_;
  const std::atomic<bool>* stop_;
  uint64_t number_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string buf_;
  size_t pos_ = 0;
};

class Server {
 public:
  using Handler = std::function<void(Connection&)>;

  // Binds and listens; nothing is accepted before `serve` (connections wait
  // in the kernel's queue meanwhile).
  static Result<std::unique_ptr<Server>, ListenError> listen(const ServeOptions& options);
  // Starts the accept thread. Io with the thread's error when it cannot
  // start; the listener then stays open, unserved. Called once.
  Result<void, ListenError> serve(Handler handler);
  // listen, then serve.
  static Result<std::unique_ptr<Server>, ListenError> start(const ServeOptions& options, Handler handler);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port bound.
  uint16_t port() const { return port_; }
  // False once the accept loop has ended (the listener became unusable).
  bool serving() const { return serving_.load(); }

 private:
  struct Slot {
    int fd = -1;  // closed and -1 once its handler is done
    bool done = false;
    std::thread thread;
  };

  Server() = default;
  void accept_loop();
  // Takes a new connection's slot; false (and `fd` closed) once stopping.
  Slot* enter(int fd) EXCLUDES(mu_);
  void run(Slot& slot, uint64_t number) EXCLUDES(mu_);
  void reap() EXCLUDES(mu_);
  // Connections whose handler has not ended.
  size_t open_count() EXCLUDES(mu_);
  void wake();

  ServeOptions options_;
  Handler handler_;
  int listener_ = -1;
  int wake_fd_ = -1;  // an eventfd: stop, or a connection thread ended
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> serving_{false};
  uint64_t accepted_ = 0;  // the accept thread's own
  Mutex mu_;
  std::list<Slot> slots_ GUARDED_BY(mu_);
  std::thread accept_thread_;
};

// Caps of one request.
struct RequestLimits {
  // The longest request line or header line, line feed included.
  size_t line = 65'536;
  // All header lines together (after the request line).
  size_t head = 1'048'576;
  uint64_t body = 33'554'432;
  // Read a "transfer-encoding: chunked" body (chunks joined); otherwise
  // only a content-length is read and such a body is left unread.
  bool chunked = false;
  // The whole request, from its first byte to the last of its body; 0: only
  // the connection's idle limit for each read.
  std::chrono::milliseconds total{30'000};
};

struct ServerRequest {
  std::string method;
  // As sent: "/path?q" or, through a proxy, an absolute URL.
  std::string target;
  // "HTTP/1.1" when the request line has no third word.
  std::string version;
  // The request line and header lines as received, without the empty line
  // that ends them and without the line break before it.
  std::string head;
  // Name as sent (the text before the first ":"), value with surrounding
  // ASCII blanks trimmed, in order. Lines without ":" are left out.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  // The value of the last field called `name` (ASCII case-insensitive): a
  // later field overrides an earlier one.
  const std::string* last(std::string_view name) const;
};

// Reads one request: the request line (at least two words separated by
// ASCII blanks: method and target, and an optional version), header lines
// up to an empty line (each line ends with "\n", with or without "\r"; a
// line that is blank but for spaces or tabs counts as empty), and the body
// by the last content-length ("+" allowed, digits only) or, with
// `limits.chunked`, in chunks. None when the connection ends or fails
// first, when a line is not valid UTF-8 or over its cap, when a length
// is malformed or over the body cap, or when `limits.total` runs out.
std::optional<ServerRequest> read_request(Connection& in, const RequestLimits& limits);

// Why a loopback server that serves only its own caller (a program the run
// started, pointed at it by address) refuses a request. A web page in any
// browser can reach a loopback port too, by a no-cors POST or by a host
// name rebound to 127.0.0.1; these are the marks such a request carries
// and the caller's own clients never do.
enum class CallerRefusal : uint8_t {
  ForeignHost,  // its Host (or an absolute target's authority) is not this server
  Origin,       // it carries an Origin header: a browser sent it for a page
  NotJson,      // a POST whose body is not declared JSON
};
// None when `req` may be served by the loopback server on `port`: exactly
// one Host field naming 127.0.0.1:port, localhost:port or [::1]:port (ASCII
// case aside), the same for the authority of an absolute target, no Origin
// field, and, for a POST, a content-type of application/json or
// application/<something>+json (parameters allowed).
std::optional<CallerRefusal> check_own_caller(const ServerRequest& req, uint16_t port);
// The text a refusal is answered with; names no value the request sent.
std::string caller_refusal_text(CallerRefusal refusal, uint16_t port);

}  // namespace vs::http
