// Our own Chrome DevTools Protocol client. It starts Chromium with
// --remote-debugging-pipe and speaks NUL-terminated JSON messages over the
// child's fds 3 (commands in) and 4 (replies and events out).
//
// Shape:
// - `Browser` and `Tab` are handles: copies share one connection and one
//   process. The process is killed when the last handle to it is released
//   (our end of the pipe closes, the process group gets SIGKILL at once,
//   without waiting for the browser's own shutdown, and is reaped), or with
//   `Browser::kill`; its helper processes end with it, before its profile
//   directory is removed; whatever it put in its temporary folder goes
//   with the profile. A browser started by the client also dies with the
//   engine process (parent-death signal), so an engine that exits without
//   shutting it down leaves no Chromium behind.
// - The connection runs two threads: a reader that parses every message
//   (nesting limit 128), answers the waiting calls, keeps the target list
//   and each tab's navigation state, and hands events to the event waits
//   whose predicates accept them; and an event thread that calls the
//   listeners and request interceptors, one event at a time in arrival
//   order. A listener may call protocol methods. No caller code (a wait's
//   predicate, a listener, an interceptor) runs under a lock of the
//   client: a predicate runs on the reader thread and must not block.
// - Each tab is attached as a flat session (Target.attachToTarget with
//   flatten), so its calls and events carry the session id.
// - Every call has a deadline. A call that gets no answer in time fails
//   with the code `TimedOut`; a call on a connection that has gone fails
//   with `Closed`. These two codes are the transport faults that callers
//   retry, and only them.
// - A call that the page itself answers (its script, its document, its
//   input: `answered_by_page`) made within a `DeadlineScope`
//   (base/deadline_scope.h) waits no longer than the scope has left. When
//   such a call gets no answer in time, and the page does not evaluate a
//   bare expression either while the browser still answers, the page's
//   main thread is busy: the call fails with `Unresponsive`, naming the
//   script that does not yield, and is not worth asking again; the page's
//   next calls get a second until it answers again.
// - When a page's renderer crashes, every call of its tab still waiting
//   fails at once (`PageCrashed`), and so does every later one until a
//   navigation or reload brings the page back.
// - A call whose answer can no longer come fails at once, not at its
//   deadline: every call of a tab's session when the session ends (its
//   target closed, destroyed or replaced, or the session detached:
//   `TabGone`), and a command sent bound to the page's document (a
//   screenshot: `AnswerBound::Document`) when the main frame commits
//   another document or the page crashes (`DocumentGone`). The client
//   learns both from the browser's events, which it reads in order with
//   the answers, so an answer that came first is kept.
//
// Errors are `CdpError` values: a code that callers branch on and the
// message people read. The protocol's own error reads "Method call error
// {code}: {message}" and keeps the browser's message apart.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "base/result.h"
#include "codec/json.h"

namespace vs::cdp {

inline constexpr std::string_view kConnectionClosed =
    "Unable to make method calls because underlying connection is closed";
inline constexpr std::string_view kEventNeverCame = "The event waited for never came";
inline constexpr std::string_view kTabGone =
    "The tab was closed or detached before the browser answered";
inline constexpr std::string_view kDocumentGone =
    "The page left its document (a navigation or a crash) before the browser answered";
inline constexpr std::string_view kPageCrashed = "the page's renderer crashed";

// A failure of the client: what went wrong by `code`, and the display text.
// A plain value.
struct CdpError {
  enum class Code {
    // The connection to the browser is gone (`kConnectionClosed`).
    Closed,
    // No answer, or no awaited event, within the deadline (`kEventNeverCame`).
    TimedOut,
    // The browser refused the call, reported a failure in its answer, or
    // answered with something the client cannot read; or the call names
    // something the protocol has not (a key without a definition).
    Protocol,
    // Page script threw ("Evaluation failed: {description}").
    Evaluation,
    // An operating-system call of the client failed.
    Io,
    // The browser could not be started: a refused argument, no executable,
    // a failed start, no first answer.
    Launch,
    // The tab's session ended before the answer came: its target was
    // closed, destroyed or replaced, or the session detached (`kTabGone`).
    TabGone,
    // A command bound to the page's document (`AnswerBound::Document`)
    // lost it before the answer came: the main frame committed another
    // document, or the page crashed (`kDocumentGone`).
    DocumentGone,
    // The page's renderer crashed: the tab's calls cannot be answered
    // until it loads a document again (`kPageCrashed`).
    PageCrashed,
    // A call the page answers got no answer in time while the browser
    // did: the page's script does not yield ("the page's script did not
    // yield within {}s ...").
    Unresponsive,
  };
  Code code = Code::Protocol;
  std::string message;
  // For a protocol error answered by the browser: the browser's own error
  // message as it sent it (without the code, without the data), e.g.
  // "Could not compute box model."; empty otherwise.
  std::string browser_message;

  static CdpError closed() { return {Code::Closed, std::string(kConnectionClosed), {}}; }
  static CdpError timed_out(std::string m = std::string(kEventNeverCame)) {
    return {Code::TimedOut, std::move(m), {}};
  }
  static CdpError protocol(std::string m, std::string browser = {}) {
    return {Code::Protocol, std::move(m), std::move(browser)};
  }
  // "Evaluation failed: " and the exception's description.
  static CdpError evaluation(std::string_view description) {
    return {Code::Evaluation, "Evaluation failed: " + std::string(description), {}};
  }
  static CdpError io(std::string m) { return {Code::Io, std::move(m), {}}; }
  static CdpError launch(std::string m) { return {Code::Launch, std::move(m), {}}; }
  static CdpError tab_gone() { return {Code::TabGone, std::string(kTabGone), {}}; }
  static CdpError document_gone() { return {Code::DocumentGone, std::string(kDocumentGone), {}}; }
  static CdpError page_crashed() { return {Code::PageCrashed, std::string(kPageCrashed), {}}; }
  static CdpError unresponsive(std::string m) { return {Code::Unresponsive, std::move(m), {}}; }

  // Closed, TimedOut or Unresponsive: the connection failed, or an awaited
  // answer or event never came.
  bool is_transport() const {
    return code == Code::Closed || code == Code::TimedOut || code == Code::Unresponsive;
  }
  // Closed or TimedOut: a transport fault worth asking again. A page whose
  // script does not yield is not.
  bool is_retryable() const { return code == Code::Closed || code == Code::TimedOut; }
  bool operator==(const CdpError&) const = default;
};

template <class T>
using CdpResult = Result<T, CdpError>;

using Millis = std::chrono::milliseconds;

// How long a document that is ready (its DOMContentLoaded has fired), and
// whose own scripts and fetches have all come, must stay so before it
// counts as loaded without its load event. The load event waits for every
// image, font, stylesheet and frame of the page; one that comes from a
// server that never answers (a third-party avatar, analytics, a host out
// of reach) would hold it for good, while the document a step needs is
// there. The grace gives the page's scripts a moment to run what they
// brought (and ask for the next). Requests for such side resources count
// as in flight no longer than this (web/page_events.h).
inline constexpr Millis kLoadGrace{500};

// Protocol commands this process has sent, by method name, since it started
// (every connection counted together). Benchmarks and diagnostics read it to
// see how many round trips an operation costs. Thread-safe; counting costs
// one uncontended lock per command.
std::map<std::string, std::uint64_t> command_counts();

struct LaunchOptions {
  bool headless = true;
  // Keeps Chromium's sandbox. Without it the client passes --no-sandbox
  // and --disable-setuid-sandbox, but only when the engine runs as root:
  // other users keep the sandbox whatever this says.
  bool sandbox = false;
  // The executable; none searches /usr/bin/chromium, then chromium,
  // chromium-browser, google-chrome-stable and google-chrome in the
  // directories of `search_path`.
  std::optional<std::string> path;
  // A PATH-style list of directories (the caller's PATH); none searches only
  // /usr/bin/chromium. The client reads no environment variable itself.
  std::optional<std::string> search_path;
  // Where the fresh profile directory is made (the caller's TMPDIR); none
  // means "/tmp". The browser's own temporary files go into a folder
  // inside the profile, or here when a path that long would not leave
  // room for its socket; either way none of them outlives the profile.
  std::optional<std::string> temp_dir;
  // Extra command-line arguments, after the client's own. Arguments that
  // run programs, open a debugging endpoint, replace the profile or make
  // the browser write files to a path they name are refused
  // (`check_browser_args`).
  std::vector<std::string> args;
  uint32_t window_width = 1280;
  uint32_t window_height = 720;
  // How long the browser may take to answer its first call. A browser that
  // keeps using processor time past it (a slow start on a loaded machine)
  // is waited for a while longer; one that is idle fails at it.
  Millis startup_timeout{20000};
  // The deadline of a call that names none.
  Millis call_timeout{30000};
};

// The refusal of an argument list, naming the first refused argument; none
// when every argument is allowed.
std::optional<std::string> check_browser_args(const std::vector<std::string>& args);

// The executable `LaunchOptions::path` none would start with this
// `search_path`, if any.
std::optional<std::string> find_browser_executable(const std::optional<std::string>& search_path);

// What the answer of a sent command (`Tab::send`) depends on, beyond the
// connection: the tab's session (it fails when the session ends), or also
// the document the page shows when it is sent (it fails when the main frame
// commits another document or the page crashes). A screenshot is bound to
// the document: the browser may drop it when the page navigates, and an
// answer that comes after the document changed would show a page other
// than the one the caller looked at.
enum class AnswerBound : uint8_t { Session, Document };

// One protocol command, for the calls that send several at once.
struct Command {
  std::string method;
  json::Value params = json::Value::object();
};

// One protocol event.
struct Event {
  std::string method;
  // Empty for browser-level events.
  std::string session_id;
  json::Value params;
};

// What the client tracks of one target.
struct TargetInfo {
  std::string target_id;
  std::string type;
  std::string url;
  std::string title;
  // As the browser reports it (the default context has an id too).
  std::string browser_context_id;
  bool operator==(const TargetInfo&) const = default;
};

// A Runtime.RemoteObject.
struct RemoteObject {
  std::string type;
  std::optional<std::string> subtype;
  std::optional<std::string> class_name;
  std::optional<json::Value> value;
  std::optional<std::string> unserializable_value;
  std::optional<std::string> description;
  std::optional<std::string> object_id;
};

struct EvalOptions {
  bool await_promise = false;
  // Ask for the value itself (JSON-serialisable results) instead of a
  // handle.
  bool return_by_value = true;
  std::optional<Millis> timeout;
};

// A request paused by Fetch interception (Fetch.requestPaused).
struct PausedRequest {
  std::string request_id;
  std::string url;
  std::string method;
  std::string resource_type;
};

// How an interceptor answers a paused request: continue it unchanged or
// fulfil it. The body is sent base64-encoded; none sends no body.
struct ContinueRequest {};
struct FulfillRequest {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};
using InterceptDecision = std::variant<ContinueRequest, FulfillRequest>;
using Interceptor = std::function<InterceptDecision(const PausedRequest&)>;

class Tab;
class Browser;
struct Core;
struct TabCore;
struct WaitSlot;
struct TabFactory;

// A listener gets every event of its tab, with a handle to that tab for the
// calls it makes in answer. It runs on the event thread.
using EventListener = std::function<void(const Event&, const Tab&)>;
using ListenerId = uint64_t;

// One registered wait for an event. Events that arrive after `expect_event`
// and before `wait` are kept, so register first, then act, then wait.
class EventWait {
 public:
  EventWait() = default;
  EventWait(EventWait&&) noexcept = default;
  EventWait& operator=(EventWait&&) noexcept;
  ~EventWait();
  EventWait(const EventWait&) = delete;
  EventWait& operator=(const EventWait&) = delete;

  // The first matching event; `TimedOut` when none came within the limit,
  // `Closed` when the connection went first.
  CdpResult<Event> wait(Millis limit);

 private:
  friend class Tab;
  friend class Browser;
  std::shared_ptr<Core> core_;
  std::shared_ptr<WaitSlot> slot_;
};

// A command sent on a tab and not yet answered (`Tab::send`). The caller
// goes on with other calls; `wait` hands over the answer, waiting for it
// until the deadline set when the command was sent, or its failure as soon
// as the answer can no longer come (`TabGone`, `DocumentGone`). A handle
// answers once:
// a second `wait` fails (`Protocol`). A handle dropped without waiting
// forgets the command; its answer is discarded when it comes. Move-only;
// one thread at a time.
class PendingCall {
 public:
  struct State;
  PendingCall();
  PendingCall(PendingCall&&) noexcept;
  PendingCall& operator=(PendingCall&&) noexcept;
  ~PendingCall();
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  CdpResult<json::Value> wait();

 private:
  friend class Tab;
  std::shared_ptr<State> state_;
};

// While one lives on a thread, that thread's commands only read the page:
// they go out without waiting for a fence (`Tab::send_fenced`). Scopes
// nest.
class ReadingScope {
 public:
  ReadingScope();
  ~ReadingScope();
  ReadingScope(const ReadingScope&) = delete;
  ReadingScope& operator=(const ReadingScope&) = delete;
};

// Ends every browser this process started and has not shut down (SIGKILL
// to each one's process group), waits (bounded) until none of their
// processes runs and removes their profile directories. For the thread
// that ends the process on a signal: handles still held are left unusable.
void end_all_browsers_now();

// Sends SIGKILL to the process group of every browser this process started
// and has not shut down, a browser still starting included, and returns at
// once; reaping and the profiles are left to their owners or to
// `end_all_browsers_now`. A start under way then fails at once instead of
// waiting out its time.
void kill_all_browsers_now();

class Browser {
 public:
  // Starts Chromium and connects to it. Errors (`Launch`): the refused
  // argument, a missing executable, a failed start ("Chromium exited during
  // startup ..." with the last lines it wrote), or no answer within the
  // startup limit.
  static CdpResult<Browser> launch(const LaunchOptions& options);

  // A protocol method without a session.
  CdpResult<json::Value> call(std::string_view method, json::Value params = json::Value::object(),
                              std::optional<Millis> timeout = std::nullopt) const;

  // The first page target of the default context, attached; waits for it
  // up to the startup limit.
  CdpResult<Tab> wait_for_initial_tab() const;
  // The target id of that page, without attaching to it (no session, no
  // call to the page); waits for it up to the startup limit.
  CdpResult<std::string> wait_for_initial_page() const;
  // Opens a tab at `url` (Target.createTarget), in a browser context when
  // one is named, and attaches to it.
  CdpResult<Tab> new_tab(std::string_view url,
                         const std::optional<std::string>& context_id = std::nullopt) const;
  CdpResult<std::string> create_browser_context() const;
  CdpResult<void> dispose_browser_context(const std::string& context_id) const;
  // Closes the page target `target_id` (when given) and disposes the
  // browser context `context_id`, without waiting for the browser's
  // answers: both commands go out in one write, in this order, and the
  // browser carries them out before any command sent after them. For what
  // a released driver leaves behind, where no answer would change what
  // happens next. Errors: the connection is closed, or the write did not
  // finish within the call limit.
  CdpResult<void> close_context_unanswered(const std::optional<std::string>& target_id,
                                           const std::string& context_id) const;

  // The open page targets, in the order the browser announced them.
  std::vector<TargetInfo> tabs() const;
  bool has_target(const std::string& target_id) const;

  // The process id of the browser the client started.
  std::optional<pid_t> pid() const;
  // The fresh profile directory the browser runs in.
  std::string user_data_dir() const;
  // Ends the process and its helper processes now (SIGKILL); every handle
  // then sees a closed connection.
  void kill() const;
  bool connected() const;

  // Browser-level events (those without a session).
  ListenerId add_event_listener(std::function<void(const Event&)> listener) const;
  void remove_event_listener(ListenerId id) const;
  EventWait expect_event(std::string method,
                         std::function<bool(const Event&)> match = nullptr) const;

  Millis call_timeout() const;

 private:
  friend class Tab;
  explicit Browser(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

class Tab {
 public:
  const std::string& target_id() const;
  const std::string& session_id() const;
  // Empty for the default context.
  const std::string& context_id() const;
  Browser browser() const;

  // A protocol method on this tab's session.
  CdpResult<json::Value> call(std::string_view method, json::Value params = json::Value::object(),
                              std::optional<Millis> timeout = std::nullopt) const;
  // Several methods on this tab's session, pipelined: all are written at
  // once, in this order, without waiting for one answer before sending the
  // next, and their answers are awaited together under one deadline (the
  // given one, else the call limit). The browser handles a session's
  // commands in the order it reads them, so use this where no command
  // needs an earlier one's answer, and never after a command whose answer
  // waits for the page (an awaited promise) when a later one relies on
  // that wait. One result per command, in sending order; when the batch
  // cannot be written every result is that failure.
  std::vector<CdpResult<json::Value>> call_each(std::vector<Command> commands,
                                                std::optional<Millis> timeout = std::nullopt) const;
  // One method on this tab's session, sent now and answered later: for a
  // command whose answer takes the browser long (a screenshot) while the
  // caller reads the page meanwhile. The browser handles the session's
  // commands in the order it reads them, and the answer reflects the page
  // as it was when the browser handled the command, so commands sent in
  // the meantime must not change what it answers. `bound` says what else
  // ends the wait for the answer.
  PendingCall send(std::string_view method, json::Value params = json::Value::object(),
                   std::optional<Millis> timeout = std::nullopt,
                   AnswerBound bound = AnswerBound::Session) const;
  // `send`, and the command fences the tab: until its answer has come (or
  // its failure), every other command the same thread sends on this tab
  // (or the tab's closing, detaching, activation and window change) first
  // waits for that answer, which the handle then hands over, except within
  // a `ReadingScope`. A command waits for the fence no longer than its own
  // deadline: when that passes first it fails (`TimedOut`) unsent and the
  // fence stays. Other threads (listeners) are not held. For a screenshot,
  // which must not show what the caller does next; the caller's reads go
  // on meanwhile.
  PendingCall send_fenced(std::string_view method, json::Value params = json::Value::object(),
                          std::optional<Millis> timeout = std::nullopt,
                          AnswerBound bound = AnswerBound::Session) const;
  // `call_each`, failing with the first failed answer in sending order.
  CdpResult<std::vector<json::Value>> call_all(std::vector<Command> commands,
                                               std::optional<Millis> timeout = std::nullopt) const;

  // The address of the main frame's current document (as the target list
  // has it before the first navigation event).
  std::string url() const;
  // How often the page has left its document (the main frame committed
  // another, or the page crashed) since the tab was attached, as far as
  // the client has read the browser's events; the largest number once the
  // tab's session has ended. Answers and events come in the order the
  // browser sent them, so when two readings are equal, every answer read in
  // between came from the document shown at the first.
  uint64_t documents_left() const;
  bool is_open() const;

  // What keeps the page from answering, as far as the client knows: its
  // renderer crashed (`PageCrashed`, until a navigation or reload brings
  // it back), or the last call the page was to answer got none while the
  // browser did (`Unresponsive`) and no call has been answered since.
  std::optional<CdpError> page_fault() const;
  // Why a call this page was to answer got no answer within `waited`: the
  // crash; `Unresponsive` when the page does not evaluate a bare expression
  // within a second either while the browser answers its own call
  // (Target.getTargetInfo) within one, then kept for `page_fault`; else a
  // plain time-out (the call waited for something else, such as a promise,
  // or the browser itself is silent), or `Closed`, or `TabGone` when the
  // browser no longer knows the tab.
  CdpError unanswered(Millis waited) const;

  // Page.navigate; a navigation the browser refuses (an unreachable host)
  // fails (`Protocol`) with the browser's error text, e.g.
  // "net::ERR_CONNECTION_REFUSED".
  // An address that turns into a download succeeds and leaves the current
  // document in place. The browser answers once the server has answered:
  // `limit` (default: the call limit) bounds that wait, and a server that
  // never answers fails it (`TimedOut`).
  CdpResult<void> navigate(std::string_view url, std::optional<Millis> limit = std::nullopt) const;
  // Page.reload without bypassing the cache.
  CdpResult<void> reload() const;
  // Waits until the navigation or reload started last has loaded its
  // document (the main frame's load event), or, with none started, until
  // the current document has. A navigation within the document counts as
  // loaded at once. Default limit: 30 s. With `ready_counts`, a document
  // committed after the navigation was asked for also counts as loaded
  // once it has been ready (DOMContentLoaded) for kLoadGrace, at a moment
  // `ready_counts` answers true: it is asked about every 50 ms, on the
  // calling thread with no lock of this client held, and says whether
  // nothing the page needs is loading (the web driver's NetworkActivity).
  CdpResult<void> wait_until_navigated(std::optional<Millis> limit = std::nullopt,
                                       const std::function<bool()>& ready_counts = {}) const;

  // Runtime.evaluate in the main frame. An exception thrown by the
  // expression fails (`Evaluation`) with "Evaluation failed:
  // {description}".
  CdpResult<RemoteObject> evaluate(std::string_view expression, EvalOptions options = {}) const;

  CdpResult<std::string> add_script_to_evaluate_on_new_document(std::string_view source) const;
  CdpResult<void> remove_script_to_evaluate_on_new_document(std::string_view id) const;

  // Target.closeTarget (no unload handlers run).
  CdpResult<void> close() const;
  // Ends this handle's session (Target.detachFromTarget); the tab stays
  // open and its listeners and interceptor are dropped.
  CdpResult<void> detach() const;
  CdpResult<void> activate() const;
  CdpResult<void> bring_to_front() const;
  CdpResult<void> maximize_window() const;

  // Fetch.enable with no patterns: every request of the tab pauses. Until
  // an interceptor is installed, paused requests continue unchanged.
  CdpResult<void> enable_fetch() const;
  // The interceptor is called on the event thread for every paused request
  // of this tab; the client sends Fetch.fulfillRequest or
  // Fetch.continueRequest as it decides. A throwing interceptor continues
  // the request.
  void set_request_interceptor(Interceptor interceptor) const;

  ListenerId add_event_listener(EventListener listener) const;
  void remove_event_listener(ListenerId id) const;
  EventWait expect_event(std::string method,
                         std::function<bool(const Event&)> match = nullptr) const;

 private:
  friend class Browser;
  friend struct TabFactory;
  explicit Tab(std::shared_ptr<TabCore> core) : core_(std::move(core)) {}
  std::shared_ptr<TabCore> core_;
};

// Whether the page itself answers `method` (a script evaluation, its
// document, its input, its accessibility tree: the domains its renderer's
// main thread serves), rather than the browser.
bool answered_by_page(std::string_view method);

// Standard base64 (base/base64.h): pictures and request bodies travel so.
using ::vs::base64_decode;
using ::vs::base64_encode;

}  // namespace vs::cdp
