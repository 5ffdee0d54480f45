// The loopback HTTP server: reading requests (the forms every server of the
// engine accepts and refuses, the whole-request deadline), which requests
// are a loopback server's own caller's, connections numbered and capped
// (in all, and open at once), and the end of a server: a handler waiting on a silent client is woken and its
// thread joined at once, one at a time or one thread per connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "support/threads.h"

namespace vs::http {
namespace {

using namespace std::chrono_literals;

// What read_request makes of `bytes` sent on a connection whose client then
// closes its sending side. Every request read before the end is returned.
std::vector<ServerRequest> read_all(const std::string& bytes, const RequestLimits& limits) {
  // fds[0] is the end the server code reads, fds[1] the client's.
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Sending has its own thread because send blocks once the socket buffer is full; with sending
  // and reading on one thread, a long input could wait for itself.
  std::thread writer([&] {
    size_t off = 0;
    while (off < bytes.size()) {
      // send may take only part of the bytes, so off moves on by what it took. MSG_NOSIGNAL turns
      // a SIGPIPE into an error return, which ends the loop.
      const ssize_t n = ::send(fds[1], bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  Connection conn(fds[0], 2s);
  // read_request gives an empty result both at the end of the input and on a refused request, and
  // the loop stops at either. A refusal therefore shows as a shorter list, not as an error.
  std::vector<ServerRequest> out;
  while (auto req = read_request(conn, limits)) out.push_back(std::move(*req));
  // The thread uses bytes and fds by reference, so it is joined before the sockets are closed and
  // the locals go away.
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return out;
}

// Returns the first request and drops what follows it. In the "length" case below, the body is
// "abc" and whatever becomes of the leftover "def" does not count.
std::optional<ServerRequest> read_one(const std::string& bytes, const RequestLimits& limits = {}) {
  auto all = read_all(bytes, limits);
  if (all.empty()) return std::nullopt;
  return all.front();
}

TEST(ServerRequests, FormsReadAndRefused) {
  // Small enough for short inputs to cross. The "head over the cap" case has lines of 14, 19, 19
  // and 17 characters, all under 40, but 77 bytes with their line ends, over 60, so only the head
  // limit can refuse it.
  RequestLimits small;
  small.line = 40;
  small.head = 60;
  small.body = 10;
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> body;  // none: refused
    // A reference, so small and plain must be declared before the table and outlive it.
    const RequestLimits& limits;
  };
  const RequestLimits plain;
  // An empty body and no body differ here: "" means the request was read and has nothing in its
  // body, nullopt that it was refused. The 64-bit case uses 2^64, one more than the largest value
  // that fits. The cap is inclusive: with a limit of 10, a length of 10 is read and 11 is refused.
  const Case cases[] = {
      {"length", "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef", "abc", plain},
      {"no length, no body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "", plain},
      {"the last length counts", "POST / HTTP/1.1\r\ncontent-length: 5\r\nCONTENT-LENGTH: 2\r\n\r\nabcde", "ab", plain},
      {"a plus sign and blanks", "POST / HTTP/1.1\r\ncontent-length:  +2 \r\n\r\nab", "ab", plain},
      {"a name with a blank is another field", "POST / HTTP/1.1\r\ncontent-length : 2\r\n\r\nab", "", plain},
      {"bare line feeds", "POST / HTTP/1.1\ncontent-length: 1\n\nx", "x", plain},
      {"a line of blanks ends the head", "POST / HTTP/1.1\r\ncontent-length: 1\r\n \t\r\nx", "x", plain},
      {"negative length", "POST / HTTP/1.1\r\ncontent-length: -1\r\n\r\n", std::nullopt, plain},
      {"empty length", "POST / HTTP/1.1\r\ncontent-length:\r\n\r\n", std::nullopt, plain},
      {"length past 64 bits", "POST / HTTP/1.1\r\ncontent-length: 18446744073709551616\r\n\r\n", std::nullopt, plain},
      {"length over the cap", "POST / HTTP/1.1\r\ncontent-length: 11\r\n\r\n01234567890", std::nullopt, small},
      {"length at the cap", "POST / HTTP/1.1\r\ncontent-length: 10\r\n\r\n0123456789", "0123456789", small},
      {"body cut short", "POST / HTTP/1.1\r\ncontent-length: 10\r\n\r\nabc", std::nullopt, plain},
      {"one word", "JUSTONE\r\n\r\n", std::nullopt, plain},
      {"head without its end", "GET / HTTP/1.1\r\nHost: h\r\n", std::nullopt, plain},
      {"head ending without a line feed", "GET / HTTP/1.1\r\nHost: h\r\n\r", std::nullopt, plain},
      {"nothing", "", std::nullopt, plain},
      {"invalid UTF-8 in a field", "GET / HTTP/1.1\r\nX: \xff\r\n\r\n", std::nullopt, plain},
      {"invalid UTF-8 in the body is the body's", "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n\xff", "\xff", plain},
      {"a line over the cap", "GET / HTTP/1.1\r\nX: " + std::string(40, 'a') + "\r\n\r\n", std::nullopt, small},
      {"the head over the cap", "GET / HTTP/1.1\r\nA: 1234567890123456\r\nB: 1234567890123456\r\nC: 12345678901234\r\n\r\n",
       std::nullopt, small},
  };
  for (const Case& c : cases) {
    auto req = read_one(c.bytes, c.limits);
    // An ASSERT, so that a request read against expectation stops here, before *c.body is taken
    // from an empty optional.
    ASSERT_EQ(req.has_value(), c.body.has_value()) << c.name;
    if (req) {
      EXPECT_EQ(req->body, *c.body) << c.name;
    }
  }
}

TEST(ServerRequests, LineHeadAndFields) {
  // One input for several rules: runs of blanks separate the words of the first line, a fourth
  // word is ignored, blanks around a value are cut, a line without a colon gives no field, and
  // "X-Two:a: b" is split at its first colon only.
  auto req = read_one("POST  /p?q=1   HTTP/1.0 extra\r\nHost: h \r\nno colon\r\nX-Two:a: b\r\n\r\n");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->target, "/p?q=1");
  EXPECT_EQ(req->version, "HTTP/1.0");
  // The head is kept as it was sent, with double blanks and the colon-less line, but without the
  // line end and empty line that close it.
  EXPECT_EQ(req->head, "POST  /p?q=1   HTTP/1.0 extra\r\nHost: h \r\nno colon\r\nX-Two:a: b");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(req->headers, (Fields{{"Host", "h"}, {"X-Two", "a: b"}}));
  // The field is looked up without regard to case, and a missing one gives a null pointer.
  ASSERT_NE(req->last("x-two"), nullptr);
  EXPECT_EQ(*req->last("x-two"), "a: b");
  EXPECT_EQ(req->last("no colon"), nullptr);

  // With no third word the version is taken to be HTTP/1.1.
  auto bare = read_one("GET /only-two\r\n\r\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->version, "HTTP/1.1");
}

TEST(ServerRequests, ChunkedBodiesAndRequestsInARow) {
  // Chunk sizes are 3 and 2, so the body is "abc" + "de". The extension after the semicolon is no
  // part of it, nor is the trailer after the closing 0 chunk.
  const std::string chunked =
      "POST /c HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: t\r\n\r\n";
  RequestLimits limits;
  limits.chunked = true;
  // The request sent right behind shows that reading the chunks stops exactly after the trailer's
  // empty line: a byte too few or too many would spoil "GET".
  auto all = read_all(chunked + "GET /next HTTP/1.1\r\n\r\n", limits);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].chunked);
  EXPECT_EQ(all[0].body, "abcde");
  EXPECT_EQ(all[1].target, "/next");

  // Without chunked reading the body is left unread (and then read as the
  // next request, which it is not).
  auto plain = read_all(chunked, {});
  // The leftover starts with "3;ext=1", a single word, and a request line needs at least two, so
  // no second request comes out.
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_FALSE(plain[0].chunked);
  EXPECT_EQ(plain[0].body, "");

  // The cap holds for the joined body, not for each chunk: 3 bytes fit in 4, 3 + 2 do not.
  limits.body = 4;
  EXPECT_TRUE(read_all(chunked, limits).empty());
  RequestLimits chunks;
  chunks.chunked = true;
  // "zz" is no hexadecimal size, so the request is refused.
  EXPECT_TRUE(read_all("POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n", chunks).empty());
}

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Bounds each receive to 5 seconds, so a server that neither answers nor closes makes a test
  // fail instead of hang.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string read_to_end(int fd) {
  std::string got;
  char buf[1024];
  // Ends when the peer closes, on an error, and on the receive timeout alike, and returns what
  // came until then.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// A client that keeps sending, one header line every 50 ms, still gets no
// more than the whole-request time; the idle limit alone would never end it.
TEST(ServerRequests, TheWholeRequestHasOneDeadline) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    (void)::send(fds[1], "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    // Sends for at most 100 × 50 ms = 5 s, with each gap far below the 2 s idle limit set on the
    // connection. The stop flag ends it earlier.
    for (int i = 0; i < 100 && !stop.load(); ++i) {
      if (::send(fds[1], "x-a: b\r\n", 8, MSG_NOSIGNAL) != 8) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  Connection conn(fds[0], 2s);
  RequestLimits limits;
  limits.total = 500ms;
  const auto start = std::chrono::steady_clock::now();
  // The head never gets its empty line, so an empty result here can come from the deadline.
  EXPECT_FALSE(read_request(conn, limits));
  const auto took = std::chrono::steady_clock::now() - start;
  // Set before the join, which then waits for about one 50 ms pause and not for the rest of the 5
  // s.
  stop.store(true);
  writer.join();
  // The lower bound shows that the request was not refused early for another reason, with 50 ms of
  // slack below the 500 ms limit. The upper one stays under the idle limit.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 2s);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(OwnCaller, HostOriginAndDeclaredJson) {
  // Builds the request directly, without read_request, so names keep their case and values their
  // blanks: the check itself has to cope with " application/json ; charset=utf-8".
  auto request = [](std::string method, std::string target, std::vector<std::pair<std::string, std::string>> fields) {
    ServerRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(fields);
    return r;
  };
  using F = std::vector<std::pair<std::string, std::string>>;
  const F json{{"Content-Type", "application/json"}};
  // Takes its first list by value, so appending leaves the caller's list and the shared json
  // untouched.
  auto with = [&](F a, const F& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    ServerRequest req;
    // Empty when the request is accepted.
    std::optional<CallerRefusal> want;
  };
  // The server's port is 4000. Near misses guard against loose comparison: ports 400 and 40000
  // against matching a prefix, "localhost.evil.example" against matching the start of a name,
  // "json5" and "json+x" against looking for "json" anywhere. An Origin field is refused whatever
  // it holds, even the server's own address. The body type matters for POST but not for GET or
  // DELETE, and an absolute target has its host checked as well as the Host field.
  const Case cases[] = {
      {request("POST", "/v1/messages", with({{"Host", "127.0.0.1:4000"}}, json)), std::nullopt},
      {request("POST", "/v1/messages", with({{"host", "localhost:4000"}}, json)), std::nullopt},
      {request("POST", "/v1/messages", with({{"host", "[::1]:4000"}}, json)), std::nullopt},
      {request("POST", "/v1/messages", with({{"host", "LOCALHOST:4000"}}, json)), std::nullopt},
      {request("POST", "/x", {{"host", "127.0.0.1:4000"}, {"content-type", " application/json ; charset=utf-8"}}),
       std::nullopt},
      {request("POST", "/x", {{"host", "127.0.0.1:4000"}, {"content-type", "application/problem+json"}}),
       std::nullopt},
      {request("GET", "/mcp", {{"host", "127.0.0.1:4000"}}), std::nullopt},
      {request("DELETE", "/mcp", {{"host", "127.0.0.1:4000"}, {"content-type", "text/plain"}}), std::nullopt},
      {request("POST", "http://127.0.0.1:4000/v1/messages", with({{"host", "127.0.0.1:4000"}}, json)),
       std::nullopt},
      // Foreign hosts: a rebound name, another port, no port, none, two.
      {request("POST", "/v1/messages", with({{"host", "evil.example:4000"}}, json)), CallerRefusal::ForeignHost},
      {request("POST", "/v1/messages", with({{"host", "127.0.0.1:40000"}}, json)), CallerRefusal::ForeignHost},
      {request("POST", "/v1/messages", with({{"host", "127.0.0.1:400"}}, json)), CallerRefusal::ForeignHost},
      {request("POST", "/v1/messages", with({{"host", "127.0.0.1"}}, json)), CallerRefusal::ForeignHost},
      {request("POST", "/v1/messages", with({{"host", "127.0.0.2:4000"}}, json)), CallerRefusal::ForeignHost},
      {request("POST", "/v1/messages", with({{"host", "localhost.evil.example:4000"}}, json)),
       CallerRefusal::ForeignHost},
      {request("POST", "/v1/messages", json), CallerRefusal::ForeignHost},
      {request("POST", "/v1/messages", with({{"host", "127.0.0.1:4000"}, {"Host", "evil.example"}}, json)),
       CallerRefusal::ForeignHost},
      {request("GET", "http://evil.example:4000/mcp", {{"host", "127.0.0.1:4000"}}), CallerRefusal::ForeignHost},
      // A page's request.
      {request("POST", "/v1/messages", with({{"host", "127.0.0.1:4000"}, {"Origin", "null"}}, json)),
       CallerRefusal::Origin},
      {request("GET", "/mcp", {{"host", "127.0.0.1:4000"}, {"origin", "http://127.0.0.1:4000"}}),
       CallerRefusal::Origin},
      // A POST whose body is not declared JSON: the forms a no-cors POST may use, and none.
      {request("POST", "/v1/messages", {{"host", "127.0.0.1:4000"}, {"content-type", "text/plain"}}),
       CallerRefusal::NotJson},
      {request("POST", "/v1/messages",
               {{"host", "127.0.0.1:4000"}, {"content-type", "application/x-www-form-urlencoded"}}),
       CallerRefusal::NotJson},
      {request("POST", "/v1/messages", {{"host", "127.0.0.1:4000"}, {"content-type", "multipart/form-data; b=x"}}),
       CallerRefusal::NotJson},
      {request("POST", "/v1/messages", {{"host", "127.0.0.1:4000"}, {"content-type", "application/json5"}}),
       CallerRefusal::NotJson},
      {request("POST", "/v1/messages", {{"host", "127.0.0.1:4000"}, {"content-type", "text/json+x"}}),
       CallerRefusal::NotJson},
      {request("POST", "/v1/messages", {{"host", "127.0.0.1:4000"}}), CallerRefusal::NotJson},
  };
  for (const Case& c : cases) {
    // The cases have no names, so a failure prints the request line and its fields.
    std::string shown = c.req.method + " " + c.req.target;
    for (const auto& [k, v] : c.req.headers) shown += " | " + k + ": " + v;
    EXPECT_EQ(check_own_caller(c.req, 4000), c.want) << shown;
  }
}

// A max_connections of 0 sets no limit: the destruction test passes it and has three clients
// served. The 30 s idle limit is longer than the clients' 5 s receive timeout, so it does not end
// a connection before the client gives up.
ServeOptions options(bool threads, size_t max_connections = 0, std::chrono::milliseconds idle = 30s) {
  ServeOptions o;
  o.thread_per_connection = threads;
  o.max_connections = max_connections;
  o.idle = idle;
  return o;
}

// Answers each connection with its number once the client has sent a line.
Server::Handler numbering() {
  return [](Connection& conn) {
    std::string line;
    // A client that closes or stays silent without completing a line gets no number, only the end
    // of the connection.
    if (conn.line(line, 100) == Connection::Got::Line) (void)conn.write(std::to_string(conn.number()));
    conn.finish();
  };
}

// Past the cap of open connections a new one is answered at once with the
// busy answer and gets no thread; once one closes there is room again.
TEST(LoopbackServer, RefusesConnectionsPastItsOpenCapAtOnce) {
  // Taken before the server starts, so the difference later counts only the threads it added.
  const size_t before = test::thread_count();
  ServeOptions o;
  o.thread_per_connection = true;
  o.max_open = 2;
  o.busy_answer = "busy";
  auto server = Server::start(o, numbering());
  ASSERT_TRUE(server.ok());
  const int first = connect_to((*server)->port());
  const int second = connect_to((*server)->port());
  // connect returns once the kernel has queued the connection, which may be before the server
  // accepts it. Three more threads, the server's own and one for each client, mean that both
  // places are taken. The wait is at most 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && test::thread_count() < before + 3; ++i) std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  const int third = connect_to((*server)->port());
  EXPECT_EQ(read_to_end(third), "busy");
  // Both open clients are still silent, so a quick answer shows that the refusal waits for
  // neither.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ::close(third);
  (void)::send(first, "hi\n", 3, MSG_NOSIGNAL);
  EXPECT_EQ(read_to_end(first), "1");
  ::close(first);
  // The client can see its connection end before the server has given the place free, so "busy" is
  // still a valid answer for a moment. It tries up to 100 times, 10 ms apart.
  std::string got = "busy";
  for (int i = 0; i < 100 && got == "busy"; ++i) {
    const int fd = connect_to((*server)->port());
    (void)::send(fd, "hi\n", 3, MSG_NOSIGNAL);
    got = read_to_end(fd);
    ::close(fd);
    if (got == "busy") std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(got, "busy");
  ::close(second);
}

TEST(LoopbackServer, NumbersConnectionsAndClosesThosePastItsLimit) {
  for (const bool threads : {false, true}) {
    auto server = Server::start(options(threads, 2), numbering());
    ASSERT_TRUE(server.ok());
    // Each client is closed before the next connects, so the limit of 2 counts connections over
    // the server's life, not those open together. The third still connects, but is closed without
    // an answer.
    for (const std::string want : {"1", "2", ""}) {
      const int fd = connect_to((*server)->port());
      (void)::send(fd, "hi\n", 3, MSG_NOSIGNAL);
      EXPECT_EQ(read_to_end(fd), want) << "threads " << threads;
      ::close(fd);
    }
  }
}

TEST(LoopbackServer, PortTakenAndAServerNotYetServing) {
  auto first = Server::listen({});
  ASSERT_TRUE(first.ok());
  ServeOptions same;
  // port() gives the port in use, so the second server asks for exactly the one already taken.
  same.port = (*first)->port();
  auto second = Server::listen(same);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, ListenError::Kind::PortTaken);
  EXPECT_FALSE((*first)->serving());
  // A connection waits in the kernel's queue until serving starts.
  const int fd = connect_to((*first)->port());
  (void)::send(fd, "x\n", 2, MSG_NOSIGNAL);
  // The waiting client sent its line before there was a handler, and is still served as number 1.
  ASSERT_TRUE((*first)->serve(numbering()).ok());
  EXPECT_EQ(read_to_end(fd), "1");
  ::close(fd);
}

// Handlers wait on silent clients with a long idle limit; destroying the
// server wakes them at once, closes their connections and joins their
// threads.
TEST(LoopbackServer, DestructionWakesAndJoinsEveryConnection) {
  for (const bool threads : {false, true}) {
    const size_t before = test::thread_count();
    // Atomic because handlers on other threads change them. Both are declared before the server,
    // so when an ASSERT leaves the test early the server, and with it the handlers that refer to
    // them, goes first.
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    auto server = Server::start(options(threads, 0, 60s), [&](Connection& conn) {
      ++started;
      std::string line;
      (void)conn.line(line, 100);
      ++ended;
    });
    ASSERT_TRUE(server.ok());
    // Without a thread per connection a silent client holds up the next, whose handler would not
    // start, so there only one is used.
    const int clients = threads ? 3 : 1;
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) fds.push_back(connect_to((*server)->port()));
    // Waits until every handler has started; otherwise the server could be destroyed with nothing
    // to wake.
    for (int i = 0; i < 500 && started.load() < clients; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(started.load(), clients) << "threads " << threads;

    const auto start = std::chrono::steady_clock::now();
    // The arrow reaches the pointer held in the result, so this destroys the server, while
    // (*server)-> reaches the server itself.
    server->reset();
    // Far below the 60 s idle limit, so the handlers were woken and did not time out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "threads " << threads;
    EXPECT_EQ(ended.load(), clients) << "threads " << threads;
    // Back at the starting count: the threads have ended by the time the destructor returns.
    EXPECT_EQ(test::thread_count(), before) << "threads " << threads;
    for (int fd : fds) {
      EXPECT_EQ(read_to_end(fd), "") << "threads " << threads;  // closed, not left open
      ::close(fd);
    }
  }
}

}  // namespace
}  // namespace vs::http
