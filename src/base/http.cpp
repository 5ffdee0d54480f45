/*
 * Sends HTTP requests through libcurl, one easy handle per hop, and follows redirects itself so
 * that credentials, method and body can be changed between hops. send and send_streaming both
 * enter send_hops, which checks the headers, fixes the deadline, then alternates perform and
 * redirect_target until a response is not a redirect to follow. During a transfer libcurl calls
 * on_header, on_body and on_progress, which share one Sink that records the response and why a
 * transfer was cut short. A ConnectionPool lends its libcurl share handle to perform, guarded by
 * the pool's mutexes.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/end_signal.h"
#include "base/env.h"
#include "base/unicode.h"

namespace vs::http {

// The share handle may be null when libcurl could not create it; perform then sends without
// sharing. There is one mutex per kind of shared data, indexed by curl_lock_data.
struct ConnectionPool::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

struct PoolAccess {
  static ConnectionPool::Impl* impl(ConnectionPool* p) { return p == nullptr ? nullptr : p->impl_; }
};

namespace {

using Clock = std::chrono::steady_clock;

// Runs from the pool's constructor and from each send, whichever comes first; call_once makes
// threads that arrive together wait until libcurl is set up.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// An environment variable, an empty value counting as unset.
std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (auto v = env_nonempty(n)) return v;
  return std::nullopt;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, CurlDeleter>;
using Url = std::unique_ptr<CURLU, CurlDeleter>;
using Slist = std::unique_ptr<curl_slist, CurlDeleter>;

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// A parsed absolute http(s) URL and its origin.
struct ParsedUrl {
  Url handle;
  std::string origin;  // "scheme://host:port", lower case
};

Err<Error> fault(Error::Code code, std::string message) { return err(Error{code, std::move(message)}); }
Err<Error> out_of_memory() { return fault(Error::Code::Transport, "out of memory"); }

Result<ParsedUrl, Error> parse_url(const std::string& text) {
  Url u(curl_url());
  if (!u) return out_of_memory();
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc == CURLUE_BAD_SCHEME && text.find("://") == std::string::npos)
    return fault(Error::Code::Invalid, "invalid URL: no scheme (http:// or https://)");
  if (rc != CURLUE_OK) return fault(Error::Code::Invalid, std::string("invalid URL: ") + curl_url_strerror(rc));
  std::string scheme = lower(url_part(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https")
    return fault(Error::Code::Invalid, "unsupported URL scheme '" + scheme + "' (only http and https)");
  std::string host = lower(url_part(u.get(), CURLUPART_HOST));
  std::string port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return ParsedUrl{std::move(u), scheme + "://" + host + ":" + port};
}

std::string curl_error_text(CURLcode code, const char* errbuf) {
  std::string text = curl_easy_strerror(code);
  if (errbuf != nullptr && errbuf[0] != '\0') {
    std::string detail = std::string(trim_ows(errbuf));
    if (!detail.empty() && detail != text) text += ": " + detail;
  }
  return text;
}

bool is_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where the body of one hop goes: into the response up to the cap, or, for
// a streamed call, to the caller's callback.
struct Sink {
  Response* response;
  size_t cap;
  const ChunkFn* stream = nullptr;
  const StopFn* stop = nullptr;
  // Redirects are followed (and their bodies not handed on).
  bool follows_redirects = false;
  bool over_cap = false;
  // The callback (or the stop check) ended the transfer.
  bool stopped = false;
  // The signal ending the process ended the transfer.
  int ended_by = 0;

  // The body of a redirect that will be followed is not the caller's.
  bool redirect_body() const {
    // Works in mid-transfer because on_header has already stored this hop's status and Location
    // when the body starts. A redirect without a Location is not followed, so its body does go to
    // the caller.
    return follows_redirects && is_redirect(response->status) && !response->header_values("location").empty();
  }
};

// The status number of a status line "HTTP/x yyy ...", 0 when unreadable.
uint16_t status_of(std::string_view line) {
  // For "HTTP/1.1 404 Not Found" the space is at 8 and the three digits after it add up as 4, 40,
  // 404. The line needs at least sp + 4 characters to hold them.
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  uint16_t status = 0;
  for (char c : line.substr(sp + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = static_cast<uint16_t>(status * 10 + (c - '0'));
  }
  return status;
}

// libcurl's write callback: any return value other than len makes it stop with CURLE_WRITE_ERROR.
// perform reads the Sink flags to tell a wanted stop from a failure.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->stream != nullptr) {
    if (sink->redirect_body()) return len;
    if ((*sink->stop && (*sink->stop)()) || !(*sink->stream)(*sink->response, std::string_view(data, len))) {
      sink->stopped = true;
      return 0;  // ends the transfer
    }
    return len;
  }
  if (sink->over_cap) return 0;
  // A body of exactly cap bytes is kept: with a cap of 10 and 8 bytes stored, a piece of 2 is
  // appended and a piece of 3 ends the transfer.
  if (sink->response->body.size() + len > sink->cap) {
    sink->over_cap = true;
    return 0;  // stop the transfer: the rest is not wanted
  }
  sink->response->body.append(data, len);
  return len;
}

// Called by libcurl about once a second while a transfer waits: the end of
// the process ends the transfer (the program is being interrupted and
// writes what it has), and a streamed call's stop check may.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  // Tested before the stop check, so an ending process is reported as a fault even when a streamed
  // call would stop at the same moment.
  if (const int sig = end_signal()) {
    sink->ended_by = sig;
    return 1;  // ends the transfer
  }
  if (sink->stop != nullptr && *sink->stop && (*sink->stop)()) {
    sink->stopped = true;
    return 1;  // ends the transfer
  }
  return 0;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response head (an interim 1xx or the final one): only the last
    // one's fields count.
    sink->response->headers.clear();
    // Stored now rather than after the transfer, because redirect_body and the chunk callback look
    // at the status while the body arrives.
    sink->response->status = status_of(line);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  sink->response->headers.push_back(
      {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return len;
}

bool always_sensitive(std::string_view name) {
  return ascii_iequal(name, "authorization") || ascii_iequal(name, "cookie") ||
         ascii_iequal(name, "proxy-authorization");
}

// These describe a body; send_hops removes them when a redirect turns the request into a GET
// without one.
bool body_header(std::string_view name) {
  return ascii_iequal(name, "content-type") || ascii_iequal(name, "content-length") ||
         ascii_iequal(name, "content-encoding") || ascii_iequal(name, "transfer-encoding");
}

struct Hop {
  std::string method;
  std::optional<std::string> body;
  std::vector<Header> headers;
};

// One request without following redirects. A body longer than the cap is
// dropped and marked in the response; a streamed body goes to the callback.
Result<Response, Error> perform(const Hop& hop, ParsedUrl& url, const Request& req,
                                std::optional<Clock::time_point> deadline, ConnectionPool::Impl* pool,
                                const ChunkFn* stream, const StopFn* stop) {
  // Declared before the handle, so they outlive it.
  Response response;
  Sink sink{&response, req.body_cap, stream, stop, req.max_redirects > 0};
  char errbuf[CURL_ERROR_SIZE] = {0};

  Easy easy(curl_easy_init());
  if (!easy) return fault(Error::Code::Transport, "cannot create an HTTP client");
  CURL* h = easy.get();

  curl_easy_setopt(h, CURLOPT_CURLU, url.handle.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Without this libcurl may use signals for time-outs in name lookups, which does not work in a
  // program with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps a proxy's answer to CONNECT out of on_header, which would otherwise take its status and
  // fields for a response of the server.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  if (pool != nullptr && pool->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, pool->share);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  std::string url_text = url_part(url.handle.get(), CURLUPART_URL);
  ProxyChoice proxy = proxy_from_env(url_text);
  // Both options are set even when empty: left unset, libcurl would look up the proxy variables
  // itself.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());

  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    // To libcurl a limit of 0 means none, so a spent deadline must end here. The cast rounds down,
    // so less than 1 ms left counts as spent too.
    if (left.count() <= 0) return fault(Error::Code::TimedOut, "timed out");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  if (req.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));

  // Method and body.
  if (hop.method == "HEAD") {
    // NOBODY also keeps libcurl from waiting for a body that a HEAD response announces but never
    // carries. A body in hop is not sent.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.body) {
    if (hop.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      // POSTFIELDS below makes libcurl treat the request as a POST; CUSTOMREQUEST changes only the
      // method name it sends, for example PUT.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    // The explicit size lets the body hold zero bytes and be empty. libcurl does not copy
    // POSTFIELDS, so hop.body must stay unchanged until curl_easy_perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
  } else if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  // Headers. "Name:" would remove a header in libcurl, so an empty value is
  // written "Name;". libcurl's own form content type and its 100-continue
  // wait are switched off unless the caller set those headers.
  Slist list;
  // list is the only owner of the nodes. On failure curl_slist_append leaves the old list intact,
  // and it is freed when list goes out of scope.
  auto add = [&](const std::string& line) -> bool {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) return false;
    if (head != list.get()) list.reset(head);  // only the first append makes a new head
    return true;
  };
  bool has_content_type = false, has_expect = false;
  for (const Header& hd : hop.headers) {
    if (ascii_iequal(hd.name, "content-type")) has_content_type = true;
    if (ascii_iequal(hd.name, "expect")) has_expect = true;
    if (!add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value))
      return out_of_memory();
  }
  if (hop.body && !has_content_type && !add("Content-Type:")) return out_of_memory();
  if (!has_expect && !add("Expect:")) return out_of_memory();
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  CURLcode rc = curl_easy_perform(h);
  // Checked before rc: the abort would otherwise be reported with libcurl's general text instead
  // of the signal's name.
  if (sink.ended_by != 0) return fault(Error::Code::Transport, interrupted_text(sink.ended_by));
  // A transfer cut by our own callback is a success even though rc is an error. The flag must
  // match the error code, so a real fault such as a time-out is still reported.
  const bool ended_here =
      ((rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK) && sink.stopped) ||
      (rc == CURLE_WRITE_ERROR && sink.over_cap);
  if (rc != CURLE_OK && !ended_here) {
    const Error::Code code = rc == CURLE_OPERATION_TIMEDOUT ? Error::Code::TimedOut : Error::Code::Transport;
    return fault(code, curl_error_text(rc, errbuf));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<uint16_t>(status);
  if (sink.over_cap) {
    response.body.clear();
    response.body_over_cap = true;
  }
  response.final_url = std::move(url_text);
  return response;
}

// The absolute URL a redirect response points to, if any.
std::optional<std::string> redirect_target(const Response& r, const ParsedUrl& base) {
  // Only the first Location counts. With a base path of /a/b, a Location of "c" leads to /a/c. One
  // that libcurl cannot resolve is returned as it stands and is then judged by parse_url in
  // send_hops.
  auto loc = r.header_values("location");
  if (loc.empty()) return std::nullopt;
  Url u(curl_url_dup(base.handle.get()));
  if (!u) return std::nullopt;
  // Setting a URL on a handle that holds one resolves it as a relative
  // reference against the old one.
  if (curl_url_set(u.get(), CURLUPART_URL, loc.front().c_str(), 0) != CURLUE_OK) return loc.front();
  return url_part(u.get(), CURLUPART_URL);
}

// The access kind is ignored: shared access takes the same exclusive lock. user is the Impl set as
// CURLSHOPT_USERDATA.
void pool_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ConnectionPool::Impl*>(user)->locks[data].lock();
}

void pool_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<ConnectionPool::Impl*>(user)->locks[data].unlock();
}

}  // namespace

ConnectionPool::ConnectionPool() : impl_(new Impl) {
  global_init();
  impl_->share = curl_share_init();
  if (impl_->share != nullptr) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, pool_lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, pool_unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

ConnectionPool::~ConnectionPool() {
  // Must come before the delete, because closing the share calls pool_lock and pool_unlock with
  // impl_.
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
  delete impl_;
}

std::optional<std::string> url_host(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    // For "[::1]:80" the closing bracket is at 4, and 3 characters from 1 give "::1". Without a
    // closing bracket the whole rest is taken.
    return lower(rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1));
  }
  return lower(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(std::string_view host_text) {
  std::string host = lower(host_text);
  // ".localhost" is 10 characters long, so the size test asks for at least one character before
  // it.
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::vector<std::string> Response::header_values(std::string_view name) const {
  std::vector<std::string> out;
  if (!valid_header_name(name)) return out;
  for (const Header& h : headers)
    if (ascii_iequal(h.name, name)) out.push_back(h.value);
  return out;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              kSpecials.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

ProxyChoice proxy_from_env(std::string_view url) {
  ProxyChoice out;
  size_t sep = url.find("://");
  std::string scheme = lower(sep == std::string_view::npos ? std::string_view() : url.substr(0, sep));
  std::optional<std::string> proxy;
  if (scheme == "https") proxy = first_env({"HTTPS_PROXY", "https_proxy"});
  else if (scheme == "http") proxy = first_env({"HTTP_PROXY", "http_proxy"});
  if (!proxy) proxy = first_env({"ALL_PROXY", "all_proxy"});
  if (proxy) out.proxy = *proxy;
  if (auto np = first_env({"NO_PROXY", "no_proxy"})) out.no_proxy = *np;
  return out;
}

namespace {

Result<Response, Error> send_hops(const Request& request, ConnectionPool* pool, const ChunkFn* stream,
                                  const StopFn* stop) {
  global_init();

  for (const Header& h : request.headers) {
    if (!valid_header_name(h.name)) return fault(Error::Code::Invalid, "invalid HTTP header name " + debug_quote(h.name));
    // The value may be a secret: name the header, never the value.
    if (!valid_header_value(h.value))
      return fault(Error::Code::Invalid, "invalid value for HTTP header '" + h.name + "'");
  }

  std::optional<Clock::time_point> deadline;
  // One point in time for the whole call: each hop gets what the earlier ones left. With 10 s in
  // total and 4 s spent on the first hop, the second has 6 s.
  if (request.total_timeout.count() > 0) deadline = Clock::now() + request.total_timeout;

  ParsedUrl url = VS_TRY(parse_url(request.url));
  Hop hop{request.method, request.body, request.headers};
  for (int redirects = 0;; ++redirects) {
    Response response = VS_TRY(perform(hop, url, request, deadline, PoolAccess::impl(pool), stream, stop));
    if (!is_redirect(response.status) || request.max_redirects <= 0) return response;
    auto target = redirect_target(response, url);
    if (!target) return response;
    // redirects counts those already followed. With max_redirects at 2, the third redirect arrives
    // with redirects at 2 and fails, after three requests.
    if (redirects >= request.max_redirects)
      return fault(Error::Code::TooManyRedirects,
                   "too many redirects (more than " + std::to_string(request.max_redirects) + ")");

    ParsedUrl next = VS_TRY(parse_url(*target));
    // Compared with the previous hop, not the first. Headers dropped here are gone from hop for
    // good, so a later redirect back to the first origin does not bring them back.
    if (next.origin != url.origin) {
      // Credentials never follow a redirect to another origin.
      std::erase_if(hop.headers, [&](const Header& h) {
        if (always_sensitive(h.name)) return true;
        for (const std::string& s : request.sensitive_headers)
          if (ascii_iequal(s, h.name)) return true;
        return false;
      });
    }
    // A GET that has no body is already in the wanted form; a GET with a body loses it here.
    if ((response.status == 301 || response.status == 302 || response.status == 303) &&
        hop.method != "HEAD" && (hop.method != "GET" || hop.body)) {
      hop.method = "GET";
      hop.body.reset();
      std::erase_if(hop.headers, [](const Header& h) { return body_header(h.name); });
    }
    url = std::move(next);
  }
}

}  // namespace

Result<Response, Error> send(const Request& request, ConnectionPool* pool) {
  return send_hops(request, pool, nullptr, nullptr);
}

Result<Response, Error> send_streaming(const Request& request, const ChunkFn& on_chunk, const StopFn& stop,
                                       ConnectionPool* pool) {
  if (request.total_timeout.count() <= 0)
    return fault(Error::Code::Invalid, "a streamed request needs a time limit");
  return send_hops(request, pool, &on_chunk, &stop);
}

}  // namespace vs::http
