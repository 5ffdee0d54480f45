/*
 * Runs a blocking HTTP server and gives its handlers what they need to read and judge a request.
 * Server::listen opens the socket, serve starts accept_loop on its own thread, and run hands each
 * connection to the handler, on that thread or one of its own. Slots, guarded by mu_, record the
 * open connections so that reap and the destructor can join their threads; stop_ and the eventfd
 * bring a waiting loop to an end. A handler can pass its Connection, which buffers input, to
 * read_request, and then ask check_own_caller whether a loopback server should answer.
 */
#include "base/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <system_error>

#include "base/number.h"
#include "base/unicode.h"

namespace vs::http {

namespace {

// What a failed accept stands for.
enum class AcceptFailure : uint8_t {
  Idle,       // no connection waiting after all: wait for the next
  Gone,       // a connection failed while it waited: accept the next at once
  Exhausted,  // out of descriptors or kernel memory: pause kExhaustedBackOff
  Broken,     // the listening socket is unusable: nothing will ever be accepted
};

AcceptFailure classify_accept_failure(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
      return AcceptFailure::Idle;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::Exhausted;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT:
      return AcceptFailure::Broken;
    default:
      // ECONNABORTED, EPROTO, and the network errors Linux passes on from a
      // connection that failed while it waited in the queue.
      return AcceptFailure::Gone;
  }
}

// Long enough not to spin while resources are short, short enough that a
// waiting client hardly notices.
constexpr std::chrono::milliseconds kExhaustedBackOff{50};
// The longest the accept loop waits before it looks at the stop flag again
// (it is woken at once anyway).
constexpr int kAcceptWaitMs = 1000;
// Bounds how much unread input finish and client_gone throw away: 16 reads of at most 4096 bytes,
// 64 KiB in all.
constexpr int kDrainReads = 16;
constexpr int kDrainWaitMs = 100;
// Bytes already consumed are dropped from a connection's buffer once there
// are this many (or all of it is consumed).
constexpr size_t kCompactAt = 65'536;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_blank_end(std::string_view s) {
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    if (s.empty()) return out;
    size_t end = 0;
    while (end < s.size() && !blank(s[end])) ++end;
    out.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
}

// A chunk size: hex digits only, at most `cap`.
std::optional<uint64_t> chunk_size(std::string_view digits, uint64_t cap) {
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    // Checking n before the next digit is added stops a long run of digits early. "1a" gives 1,
    // then 1 * 16 + 10 = 26.
    if (d < 0 || n > cap) return std::nullopt;
    n = n * 16 + static_cast<uint64_t>(d);
  }
  if (n > cap) return std::nullopt;
  return n;
}

}  // namespace

// ---- Connection ----

Connection::Connection(int fd, std::chrono::milliseconds idle, const std::atomic<bool>* stop, uint64_t number)
    : fd_(fd), idle_(idle), stop_(stop), number_(number) {}

Connection::Fill Connection::fill() {
  // Erasing on every call would copy the unread rest each time, so it waits until nothing is left
  // or enough has piled up. Callers keep offsets relative to pos_, which stay right when both
  // move.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= kCompactAt)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // The idle time starts anew with each call, while deadline_ covers the whole request. With 30 s
  // idle and 5 s left of the request, this call waits 5 s.
  auto deadline = std::chrono::steady_clock::now() + idle_;
  if (deadline_ && *deadline_ < deadline) deadline = *deadline_;
  char tmp[16384];
  while (true) {
    if (stopping()) return Fill::Fail;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Fill::Fail;
    // Rounded up: a rest of 0.3 ms cut to 0 would make poll return at once and the loop spin until
    // the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fill::Fail;
    }
    if (ready == 0) continue;
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fill::Fail;
    }
    if (n == 0) return Fill::End;
    buf_.append(tmp, static_cast<size_t>(n));
    return Fill::Data;
  }
}

Connection::Got Connection::line(std::string& out, size_t cap) {
  out.clear();
  size_t scanned = 0;  // bytes after pos_ known to hold no line feed
  while (true) {
    const size_t nl = buf_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) {
      const size_t n = nl + 1 - pos_;
      if (n > cap) return Got::Fail;
      out.assign(buf_, pos_, n);
      pos_ = nl + 1;
      return Got::Line;
    }
    scanned = buf_.size() - pos_;
    if (scanned > cap) return Got::Fail;
    const Fill f = fill();
    if (f == Fill::Fail) return Got::Fail;
    if (f == Fill::End) {
      // At the end of input a last line without a line feed is still returned, and only the next
      // call reports End. next_line in read_request refuses such a line.
      if (pos_ == buf_.size()) return Got::End;
      out.assign(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      return Got::Line;
    }
  }
}

bool Connection::exact(uint64_t n, std::string& out) {
  out.clear();
  // Subtracting on this side keeps pos_ + n from overflowing for a huge n. With n at 0 nothing is
  // read, so a request without a body does not wait for the client.
  while (buf_.size() - pos_ < n)
    if (fill() != Fill::Data) return false;
  out.assign(buf_, pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return true;
}

bool Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process. A peer that stops reading makes send fail after the send time-out set in
    // accept_loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Ends the answer, then reads what the client still sends: closing a socket with unread input
// makes the kernel send a reset, which can destroy an answer the client has not read yet. With 16
// rounds of at most 100 ms waiting, a client that keeps sending is held for about 1.6 s at most.
void Connection::finish() {
  ::shutdown(fd_, SHUT_WR);
  char tmp[4096];
  for (int i = 0; i < kDrainReads; ++i) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kDrainWaitMs) <= 0) return;
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

void Connection::close_write() { ::shutdown(fd_, SHUT_WR); }

void Connection::drop() { ::shutdown(fd_, SHUT_RDWR); }

// Reads without waiting and throws the bytes away, so call it only once nothing more of the
// request is needed. End of input counts as gone, and so does a client that closed just its
// sending side.
bool Connection::client_gone() {
  char tmp[4096];
  for (int i = 0; i < kDrainReads; ++i) {
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
  return false;
}

// ---- Server ----

Result<std::unique_ptr<Server>, ListenError> Server::listen(const ServeOptions& options) {
  // errno is passed by value, because close may change it before the error is built. Address in
  // use counts as PortTaken only for a port the caller asked for, not for port 0.
  auto failed = [&](int fd, int e) {
    if (fd >= 0) ::close(fd);
    const bool taken = options.port != 0 && e == EADDRINUSE;
    return err(ListenError{taken ? ListenError::Kind::PortTaken : ListenError::Kind::Io, e});
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(-1, errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(options.port);
  sa.sin_addr.s_addr = htonl(options.all_interfaces ? INADDR_ANY : INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, options.backlog) != 0)
    return failed(fd, errno);
  // Asks for the bound address because port 0 lets the kernel choose; port_ then holds the real
  // number. The listener is non-blocking because a connection may vanish between poll and accept4,
  // and a blocking accept would then hang the loop.
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
    return failed(fd, errno);
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return failed(fd, errno);
  std::unique_ptr<Server> server(new Server());
  server->options_ = options;
  server->listener_ = fd;
  server->wake_fd_ = wake_fd;
  server->port_ = ntohs(sa.sin_port);
  return server;
}

Result<void, ListenError> Server::serve(Handler handler) {
  handler_ = std::move(handler);
  // Set before the thread exists, so that the false accept_loop stores at its end cannot be
  // overwritten; handler_ is also in place by then. Call this once per server: assigning to a
  // running std::thread ends the process.
  serving_.store(true);
  try {
    accept_thread_ = std::thread([this] { accept_loop(); });
  } catch (const std::system_error& e) {
    serving_.store(false);
    return err(ListenError{ListenError::Kind::Io, e.code().value()});
  }
  return {};
}

Result<std::unique_ptr<Server>, ListenError> Server::start(const ServeOptions& options, Handler handler) {
  auto server = VS_TRY(listen(options));
  VS_TRY_VOID(server->serve(std::move(handler)));
  return server;
}

// The order matters. stop_ is set first, then each wait is broken: the eventfd wakes the accept
// loop and shutdown wakes connection threads. Once the accept thread is joined no slot can be
// added, so the list can be taken out and its threads joined.
Server::~Server() {
  stop_.store(true);
  if (wake_fd_ >= 0) wake();
  {
    MutexLock lock(mu_);
    for (Slot& s : slots_)
      if (s.fd >= 0) ::shutdown(s.fd, SHUT_RDWR);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listener_ >= 0) ::close(listener_);
  std::list<Slot> rest;
  {
    MutexLock lock(mu_);
    // Joining happens without mu_, because run needs it to finish. Swapping moves no list nodes,
    // so the Slot references the threads hold stay valid.
    rest.swap(slots_);
  }
  for (Slot& s : rest)
    if (s.thread.joinable()) s.thread.join();
  // Closed last, since connection threads call wake after run.
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Server::wake() {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

Server::Slot* Server::enter(int fd) {
  MutexLock lock(mu_);
  // Checked under the lock the destructor shuts connections down under: a
  // connection entered after that would never be woken.
  if (stop_.load()) {
    ::close(fd);
    return nullptr;
  }
  Slot& slot = slots_.emplace_back();
  slot.fd = fd;
  return &slot;
}

void Server::run(Slot& slot, uint64_t number) {
  int fd;
  {
    MutexLock lock(mu_);
    fd = slot.fd;
  }
  {
    Connection conn(fd, options_.idle, &stop_, number);
    handler_(conn);
  }
  MutexLock lock(mu_);
  ::close(slot.fd);
  // Closing and setting -1 happen under one lock, so the destructor never shuts down a number the
  // system has given to another file. The thread may still be running when done is set; reap joins
  // it.
  slot.fd = -1;
  slot.done = true;
}

void Server::reap() {
  std::list<Slot> finished;
  {
    MutexLock lock(mu_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      // splice moves the node into finished, so the successor must be taken first.
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), slots_, it);
      it = next;
    }
  }
  for (Slot& s : finished)
    if (s.thread.joinable()) s.thread.join();
}

size_t Server::open_count() {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const Slot& s : slots_)
    if (!s.done) ++n;
  return n;
}

void Server::accept_loop() {
  int held = -1;  // accepted, waiting for its thread
  uint64_t held_number = 0;
  while (!stop_.load()) {
    reap();
    int fd = held;
    uint64_t number = held_number;
    held = -1;
    if (fd < 0) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, kAcceptWaitMs);
      if (ready < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(kExhaustedBackOff);
        continue;
      }
      if (fds[1].revents != 0) {
        uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
      if (fds[0].revents == 0) continue;
      fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const AcceptFailure failure = classify_accept_failure(errno);
        if (failure == AcceptFailure::Broken) break;
        if (failure == AcceptFailure::Exhausted) std::this_thread::sleep_for(kExhaustedBackOff);
        continue;
      }
      if (options_.max_connections != 0 && accepted_ >= options_.max_connections) {
        ::close(fd);
        continue;
      }
      if (options_.thread_per_connection && options_.max_open != 0 && open_count() >= options_.max_open) {
        // Refused at once: the answer is sent only if the socket takes it
        // without waiting.
        if (!options_.busy_answer.empty())
          (void)!::send(fd, options_.busy_answer.data(), options_.busy_answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        continue;
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(options_.idle.count() / 1000);
      tv.tv_usec = static_cast<suseconds_t>((options_.idle.count() % 1000) * 1000);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      number = ++accepted_;
    }
    Slot* slot = enter(fd);
    if (slot == nullptr) break;
    if (!options_.thread_per_connection) {
      run(*slot, number);
      continue;
    }
    try {
      std::thread thread([this, slot, number] {
        run(*slot, number);
        wake();  // the accept loop joins this thread
      });
      MutexLock lock(mu_);
      slot->thread = std::move(thread);
    } catch (const std::exception&) {  // no thread, or no memory for its state
      {
        MutexLock lock(mu_);
        // The slot goes but the descriptor stays open, now owned by held, and the loop tries again
        // after a pause. Comparing addresses finds the slot that enter returned.
        slots_.remove_if([slot](const Slot& s) { return &s == slot; });
      }
      held = fd;
      held_number = number;
      std::this_thread::sleep_for(kExhaustedBackOff);
    }
  }
  if (held >= 0) ::close(held);
  serving_.store(false);
}

// ---- Requests ----

const std::string* ServerRequest::last(std::string_view name) const {
  // Searches from the back, so the last of several fields with one name wins.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (ascii_iequal(it->first, name)) return &it->second;
  return nullptr;
}

namespace {

// A connection's whole-request deadline, lifted again when the request has
// been read (or failed), so the handler's own reads are not cut by it.
class DeadlineScope {
 public:
  DeadlineScope(Connection& in, std::chrono::milliseconds total) : in_(in) {
    if (total.count() > 0) in_.set_deadline(std::chrono::steady_clock::now() + total);
  }
  ~DeadlineScope() { in_.set_deadline(std::nullopt); }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  Connection& in_;
};

}  // namespace

// Returns none for every kind of failure: a malformed line, a limit passed, a time-out or a closed
// connection. Bytes read beyond the request stay buffered in the connection.
std::optional<ServerRequest> read_request(Connection& in, const RequestLimits& limits) {
  const DeadlineScope whole(in, limits.total);
  std::string line;
  // A whole line (with its line feed) of valid UTF-8 within the cap.
  auto next_line = [&](size_t cap) {
    return in.line(line, cap) == Connection::Got::Line && line.back() == '\n' && is_valid_utf8(line);
  };
  if (!next_line(limits.line)) return std::nullopt;
  ServerRequest req;
  {
    const auto parts = words(line);
    if (parts.size() < 2) return std::nullopt;
    req.method = std::string(parts[0]);
    req.target = std::string(parts[1]);
    req.version = parts.size() > 2 ? std::string(parts[2]) : std::string("HTTP/1.1");
  }
  req.head = line;
  std::optional<uint64_t> length;
  size_t head = 0;
  while (true) {
    if (!next_line(limits.line)) return std::nullopt;
    head += line.size();
    if (head > limits.head) return std::nullopt;
    const std::string_view text = trim_blank_end(line);
    if (text.empty()) break;
    req.head += line;
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, colon);
    const std::string_view value = trim_blank(text.substr(colon + 1));
    if (ascii_iequal(name, "content-length")) {
      length = parse_u64(value);
      if (!length) return std::nullopt;
    }
    req.headers.emplace_back(std::string(name), std::string(value));
  }
  if (req.head.ends_with('\n')) req.head.pop_back();
  if (req.head.ends_with('\r')) req.head.pop_back();

  const std::string* coding = req.last("transfer-encoding");
  if (limits.chunked && coding != nullptr && ascii_iequal(trim_blank(*coding), "chunked")) {
    req.chunked = true;
    std::string data;
    while (true) {
      if (!next_line(1024)) return std::nullopt;
      std::string_view size = line;
      size = trim_blank(size.substr(0, size.find(';')));
      // Text after ";" is dropped: "1a;x=1" gives 26. The sum check keeps the whole body, not just
      // each chunk, within the limit.
      const auto n = chunk_size(size, limits.body);
      if (!n || req.body.size() + *n > limits.body) return std::nullopt;
      if (*n == 0) break;
      // Reads the two bytes of the line end after the data as well, 28 for a chunk of 26, but
      // appends only the 26.
      if (!in.exact(*n + 2, data)) return std::nullopt;
      req.body.append(data, 0, static_cast<size_t>(*n));
    }
    // Trailer fields up to the empty line.
    do {
      if (!next_line(limits.line)) return std::nullopt;
    } while (!trim_blank_end(line).empty());
    return req;
  }
  const uint64_t n = length.value_or(0);
  if (n > limits.body) return std::nullopt;
  if (!in.exact(n, req.body)) return std::nullopt;
  return req;
}

namespace {

// Whether `authority` ("host:port") names the loopback server on `port`.
bool own_authority(std::string_view authority, uint16_t port) {
  const std::string p = std::to_string(port);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    // The exact length is checked first, which keeps the index below in range. For port 8080,
    // "localhost:8080" needs 9 + 1 + 4 = 14 characters; a host without the port is refused.
    if (authority.size() != host.size() + 1 + p.size()) continue;
    if (ascii_iequal(authority.substr(0, host.size()), host) && authority[host.size()] == ':' &&
        authority.substr(host.size() + 1) == p)
      return true;
  }
  return false;
}

// The authority of an absolute target ("http://host:port/path"), none for
// any other form ("/path", "*").
std::optional<std::string_view> target_authority(std::string_view target) {
  const size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || target.substr(0, scheme).find('/') != std::string_view::npos)
    return std::nullopt;
  std::string_view rest = target.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool declared_json(std::string_view content_type) {
  std::string media = ascii_lower(trim_blank(content_type.substr(0, content_type.find(';'))));
  if (media == "application/json") return true;
  // 12 is the length of "application/": types such as "application/problem+json" pass, and a
  // second slash is refused.
  return media.starts_with("application/") && media.ends_with("+json") && media.find('/', 12) == std::string::npos;
}

}  // namespace

std::optional<CallerRefusal> check_own_caller(const ServerRequest& req, uint16_t port) {
  const std::string* host = nullptr;
  for (const auto& [name, value] : req.headers) {
    // Browsers add Origin to requests a page's script sends to another site, and its presence
    // alone is enough to refuse; the value is not read.
    if (ascii_iequal(name, "origin")) return CallerRefusal::Origin;
    if (!ascii_iequal(name, "host")) continue;
    if (host != nullptr) return CallerRefusal::ForeignHost;  // two Host fields: which one is meant?
    host = &value;
  }
  // A page can reach the loopback address through its own host name, but its requests then carry
  // that name in Host.
  if (host == nullptr || !own_authority(*host, port)) return CallerRefusal::ForeignHost;
  if (auto authority = target_authority(req.target); authority && !own_authority(*authority, port))
    return CallerRefusal::ForeignHost;
  // Plain web forms cannot send a JSON content type, so this turns away a form post that carries
  // no Origin.
  if (req.method == "POST") {
    const std::string* type = req.last("content-type");
    if (type == nullptr || !declared_json(*type)) return CallerRefusal::NotJson;
  }
  return std::nullopt;
}

std::string caller_refusal_text(CallerRefusal refusal, uint16_t port) {
  const std::string p = std::to_string(port);
  switch (refusal) {
    case CallerRefusal::ForeignHost:
      return "refused: this loopback server answers only requests addressed to it (Host 127.0.0.1:" + p +
             ", localhost:" + p + " or [::1]:" + p + ")";
    case CallerRefusal::Origin:
      return "refused: this loopback server does not answer requests a web page sends (they carry an Origin "
             "header)";
    case CallerRefusal::NotJson:
      return "refused: the body of a POST must be declared JSON (content-type: application/json)";
  }
  return "refused";
}

}  // namespace vs::http
