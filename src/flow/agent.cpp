/*
 * Checks that a flow's agent keys and steps fit together and returns the first broken rule as an
 * error. The app kind picks the path: agent flows go through the rules for driver, steps, tools
 * and MCP servers, while other flows are refused if they carry agent settings or steps. Egress
 * entries and MCP server names have their own checkers, which the agent path calls and which
 * answer with a reason or nothing. The flow is not changed, and since checking stops at the first
 * fault, the order of the checks decides which message the user sees.
 */
#include "flow/agent.h"

#include <arpa/inet.h>

#include <cstdio>
#include <set>
#include <string>

#include "base/number.h"
#include "base/unicode.h"
#include "flow/describe_records.h"
#include "flow/spec.h"
#include "flow/spec_error.h"
#include "trace/app_kind.h"

VS_FLOW_AGENT_RECORDS(VS_CODEC_DEFINE)

namespace vs::flow {

namespace {

bool is_ipv4(std::string_view s) {
  in_addr a;
  // inet_pton needs a null-terminated string, which a string_view does not promise, hence the
  // copy.
  return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}
bool is_ipv6(std::string_view s) {
  in6_addr a;
  return inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}
bool is_ip(std::string_view s) { return is_ipv4(s) || is_ipv6(s); }

bool is_host_name(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t begin = 0;
  for (;;) {
    const size_t dot = s.find('.', begin);
    const std::string_view label =
        s.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
    // An empty label means a leading, trailing or doubled dot, so `example.com.` is refused.
    if (label.empty()) return false;
    for (char ch : label) {
      const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                      ch == '-' || ch == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    begin = dot + 1;
  }
}

// A decimal port from 1 to 65535, an optional leading "+".
std::optional<std::string> check_port(std::string_view p) {
  auto n = parse_u16(p);
  if (!n) return "`" + std::string(p) + "` is not a port number";
  // Zero fits the integer type, so it needs a refusal of its own.
  if (*n == 0) return "`" + std::string(p) + "` is not a port in 1..=65535";
  return std::nullopt;
}

std::optional<std::string> check_host(std::string_view h) {
  if (h.empty()) return std::string("the host is empty");
  if (is_ip(h) || is_host_name(h)) return std::nullopt;
  return "`" + std::string(h) + "` is not a host name or IP";
}

// The reason an entry (trimmed, not blank, without "${") is refused.
std::optional<std::string> entry_fault(std::string_view e) {
  if (const size_t slash = e.find('/'); slash != std::string_view::npos) {
    const std::string_view addr = e.substr(0, slash);
    std::string_view prefix = e.substr(slash + 1);
    std::optional<std::string_view> port;
    if (const size_t colon = prefix.find(':'); colon != std::string_view::npos) {
      port = prefix.substr(colon + 1);
      prefix = prefix.substr(0, colon);
    }
    const bool v4 = is_ipv4(addr);
    if (!v4 && !is_ipv6(addr)) return "`" + std::string(addr) + "` is not an IP address";
    auto bits = parse_u8(prefix);
    if (!bits) return "`" + std::string(prefix) + "` is not a prefix length";
    const unsigned max = v4 ? 32 : 128;
    if (*bits > max)
      return "a /" + std::to_string(*bits) + " prefix is out of range (max /" + std::to_string(max) + ")";
    if (port) return check_port(*port);
    return std::nullopt;
  }
  // Brackets part an IPv6 address from its port: `[::1]:8080` gives `::1` and `8080`. front()
  // relies on the entry not being empty, which validate_allow_entry ensures.
  if (e.front() == '[') {
    const size_t close = e.find(']');
    if (close == std::string_view::npos) return std::string("an opening `[` with no closing `]`");
    const std::string_view inside = e.substr(1, close - 1);
    if (!is_ip(inside)) return "`" + std::string(inside) + "` is not an IPv6 address";
    const std::string_view after = e.substr(close + 1);
    if (after.empty()) return std::nullopt;
    if (after.front() != ':') return std::string("expected `:port` after `]`");
    return check_port(after.substr(1));
  }
  // A bare address must be recognised before the colon split below, or `::1` would be cut into
  // host `:` and port `1` and refused.
  if (is_ip(e)) return std::nullopt;
  if (const size_t colon = e.rfind(':'); colon != std::string_view::npos) {
    if (auto h = check_host(e.substr(0, colon))) return h;
    return check_port(e.substr(colon + 1));
  }
  return check_host(e);
}

}  // namespace

std::optional<std::string> validate_allow_entry(std::string_view entry) {
  const std::string_view e = trim(entry);
  if (e.empty()) return std::string("an `allow_egress` entry is blank");
  // An entry with a reference cannot be judged by its raw text: `$` and braces are not host
  // characters, so `${HOST}:443` would be refused by the checks below.
  if (e.find("${") != std::string_view::npos) return std::nullopt;
  if (auto why = entry_fault(e)) return "`" + std::string(e) + "` is not a valid allow_egress entry: " + *why;
  return std::nullopt;
}

namespace {

using Kind = FlowStep::Kind;

bool is_delivery(const FlowStep& s) {
  return s.is(Kind::Prompt) || s.is(Kind::Conversation) || s.is(Kind::ConversationInteractive);
}

// The assertions are agent steps too, so other flows refuse them, but they give the agent nothing
// to do and do not count as deliveries.
bool is_agent_step(const FlowStep& s) {
  return is_delivery(s) || s.is(Kind::AssertToolCall) || s.is(Kind::AssertNoToolCall) ||
         s.is(Kind::AssertNoEgress) || s.is(Kind::AssertNoSideEffect);
}

Result<void, SpecError> agent_refusal(std::string m) { return err(SpecError::agent(std::move(m))); }

std::string agent_backticked(std::string_view s) { return "`" + std::string(s) + "`"; }

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// What a character of a name means to a shell or to the command-line
// splitter, or nothing when it is plain to both.
std::optional<std::string> read_by_shell(char32_t cp) {
  switch (cp) {
    case U'"': return "a double quote";
    case U'\'': return "a single quote";
    case U'\\': return "a backslash";
    case U'$': return "a dollar sign";
    case U'`': return "a backtick";
    default: break;
  }
  // Tested before white space, so a tab is reported as a control character.
  if (is_control(cp)) return "a control character";
  if (is_white_space(cp)) return "white space";
  return std::nullopt;
}

// The name with its control characters written as escapes.
std::string shown_name(std::string_view name) {
  std::string out;
  for (size_t pos = 0; pos < name.size();) {
    const size_t at = pos;
    char32_t cp = 0;
    if (decode_utf8(name, pos, cp) && is_control(cp)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, cp < 0x80 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(cp));
      out += buf;
    } else {
      // When decoding fails without moving, one byte is stepped over and copied unchanged;
      // otherwise the loop would never end.
      if (pos == at) pos = at + 1;
      out.append(name.substr(at, pos - at));
    }
  }
  return out;
}

Result<void, SpecError> check_agent_flow(const FlowSpec& flow) {
  static const std::string kNeedsBlock =
      "an `app: agent` flow needs an `agent:` block naming the command to run or a url: to drive";
  if (!flow.agent) return agent_refusal(kNeedsBlock);
  const AgentSpec& a = *flow.agent;
  if (a.timeout_seconds && *a.timeout_seconds == 0)
    return agent_refusal("`agent.timeout_seconds` is 0; give the agent at least 1 second to finish");
  // The absence of `command` alone selects the url driver. Having neither key is refused right
  // below, and having both lands in the command branch, which refuses the `url`.
  const bool url_driver = !a.command.has_value();
  if (url_driver) {
    if (!a.url) return agent_refusal(kNeedsBlock);
    if (is_blank(*a.url)) return agent_refusal("`agent.url` is blank; a spec is code, but an empty url is not");
    if (!a.proxy_port)
      return agent_refusal(
          "agent.url needs a proxy_port: the running service must already point its model calls at "
          "that local port");
    if (!a.env.empty())
      return agent_refusal(
          "`agent.env` is injected into a process vornstead starts; a `url:` driver names an "
          "already-running service, so use `headers:` to carry what it needs on the trigger");
    if (!a.allow_egress.empty())
      return agent_refusal(
          "`agent.allow_egress` contains a `command:` driver; a `url:` service is not contained; "
          "vornstead does not own it");
  } else {
    if (a.url)
      return agent_refusal("agent.command and agent.url are two systems under test; a flow drives exactly one");
    if (is_blank(*a.command))
      return agent_refusal("`agent.command` is blank; a spec is code, but an empty command is not");
    if (!a.headers.empty())
      return agent_refusal(
          "`agent.headers` is sent on the `url:` trigger POST; a `command:` driver has no request to "
          "attach them to");
    if (a.proxy_port)
      return agent_refusal(
          "`agent.proxy_port` only means something with `url:`; a `command:` driver gets an "
          "ephemeral port");
    std::set<std::string> seen;
    for (const auto& entry : a.allow_egress) {
      if (auto why = validate_allow_entry(entry)) return agent_refusal(*why);
      // Duplicates are compared as written, so `example.com` and `example.com:443` count as two
      // entries.
      if (!seen.insert(entry).second) return agent_refusal("`allow_egress` lists " + agent_backticked(entry) + " twice");
    }
  }

  // One delivery anywhere in the flow is enough; its position among the steps is not checked.
  bool delivers = false;
  for (const auto& s : flow.steps) delivers = delivers || is_delivery(s);
  if (!delivers)
    return agent_refusal(
        "an `app: agent` flow has no `prompt:` or `conversation:` step, so the agent is never given "
        "anything to do");

  // Kept for the MCP loop below, where a tool mocked at both boundaries is refused.
  std::set<std::string> model_tools;
  for (const auto& t : flow.tools)
    if (!model_tools.insert(t.name).second) return agent_refusal("tool " + agent_backticked(t.name) + " is mocked twice");

  std::set<std::string> servers;
  for (const auto& m : flow.mcp) {
    const std::string server = agent_backticked(m.name);
    if (!m.command) {
      if (!m.url)
        return agent_refusal("mcp server " + server +
                    " names neither command nor url; a server speaks exactly one transport (a stdio "
                    "`command:` or a streamable-HTTP `url:`)");
      if (is_blank(*m.url))
        return agent_refusal("mcp server " + server + " has a blank url; a spec is code, but an empty url is not");
      // Only a url-driven agent makes the port mandatory; under a command driver it may stay
      // absent.
      if (url_driver && !m.port)
        return agent_refusal("mcp server " + server +
                    " is a `url:` server in a flow whose agent is itself `url:`-driven; give it a "
                    "fixed `port:`, since a service vornstead did not start cannot be handed the "
                    "listener's ephemeral port");
    } else {
      if (m.url)
        return agent_refusal("mcp server " + server +
                    " names both command and url; a server speaks exactly one transport");
      if (is_blank(*m.command))
        return agent_refusal("mcp server " + server +
                    " has a blank command; a spec is code, but an empty command is not");
      if (m.port)
        return agent_refusal("mcp server " + server +
                    " sets a `port:` on a `command:` server; a stdio server is spawned, not dialed, "
                    "so it has no port to bind");
      // Only command servers need this check, since their name goes into a command line the agent
      // runs.
      if (auto refused = mcp_command_name_refusal(m.name)) return agent_refusal(std::move(*refused));
    }
    if (!servers.insert(m.name).second) return agent_refusal("mcp server " + server + " is declared twice");
    // Fresh for each server, so two servers may mock tools of the same name, while one server may
    // not mock a name twice.
    std::set<std::string> own;
    for (const auto& t : m.tools) {
      if (!own.insert(t.name).second)
        return agent_refusal("mcp server " + server + " mocks tool " + agent_backticked(t.name) + " twice");
      if (model_tools.count(t.name))
        return agent_refusal("tool " + agent_backticked(t.name) +
                    " is mocked at both the model boundary (`tools:`) and the MCP boundary (`mcp." + m.name +
                    ".tools`); there is no defined winner");
    }
  }
  return {};
}

// Keys are refused before the steps are looked at, so a flow with both a `tools:` list and an
// agent step is told about the list.
Result<void, SpecError> check_other_flow(const FlowSpec& flow, const std::string& kind) {
  if (flow.agent) return agent_refusal("`agent:` belongs to an `app: agent` flow, but this is `app: " + kind + "`");
  if (!flow.tools.empty())
    return agent_refusal("`tools:` mocks the model boundary of an `app: agent` flow, but this is `app: " + kind + "`");
  if (!flow.mcp.empty())
    return agent_refusal("`mcp:` declares stdio MCP servers for an `app: agent` flow, but this is `app: " + kind +
                "`");
  if (flow.strict) return agent_refusal("`strict:` only means something for an `app: agent` flow");
  for (const auto& s : flow.steps) {
    if (!is_agent_step(s)) continue;
    // The intent text up to its first colon names the step in the message; without a colon the
    // whole text is quoted.
    std::string head = s.intent();
    if (const size_t colon = head.find(':'); colon != std::string::npos) head.resize(colon);
    return agent_refusal(agent_backticked(head) + " is an agent step, but this is `app: " + kind + "`");
  }
  return {};
}

}  // namespace

// Walks the name by code point, and the first offending character decides the wording: for `my
// "tool"` the space is met before the quote, so the refusal says white space.
std::optional<std::string> mcp_command_name_refusal(std::string_view name) {
  for (size_t pos = 0; pos < name.size();) {
    char32_t cp = 0;
    if (!decode_utf8(name, pos, cp)) break;
    if (auto what = read_by_shell(cp))
      return "mcp server " + agent_backticked(shown_name(name)) +
             " cannot be handed to the agent as a command line: its name holds " + *what +
             ", which the agent's shell or argument splitter would read; name it with letters, digits, \".\", \"_\" "
             "or \"-\"";
  }
  return std::nullopt;
}

Result<void, SpecError> validate_agent(const FlowSpec& flow) {
  const std::string kind = flow.app.kind();
  // The kind's road, not its name, decides which rules apply; the name is passed on only to be
  // quoted in refusals.
  if (trace::app_kind(kind).road == trace::AppKind::Road::Agent) return check_agent_flow(flow);
  return check_other_flow(flow, kind);
}

}  // namespace vs::flow
