// The agent records (`agent:`, `tools:`, `mcp:`), the check of one
// `allow_egress` entry, and the agent rules that tie the records and the
// agent steps to a flow's app kind.
#include "flow/agent.h"

#include <gtest/gtest.h>

#include <string>

#include "flow/spec.h"
#include "support/record_roads.h"

namespace {

using namespace vs::flow;

using vs::test::from_text;

// A result that starts with `= ` is the record written back as compact JSON, and one that starts
// with `! ` is the message of a refused read. One string therefore covers both outcomes, and a row
// fails if a text is accepted where a refusal was expected.
TEST(AgentRecordsYaml, ReadAndWrite) {
  struct Case {
    std::string yaml, out;
  };
  // Null keys vanish on writing, but `proxy_port: 0` stays, because 0 is a given value and not an
  // absent one. `env` is written in key order, so B then A comes back as A then B. The port row
  // uses 65536, one past the u16 maximum of 65535. Its column 14 is where the number starts, while
  // the unknown `cmd` is reported at its key, column 2.
  const std::vector<Case> agent = {
      {"{}", "= {}"},
      {"", "= {}"},
      {"{command: ~, url: ~, proxy_port: ~}", "= {}"},
      {"{command: ./agent, env: {B: '2', A: '1'}, allow_egress: [10.0.0.0/8]}",
       "= {\"command\":\"./agent\",\"env\":{\"A\":\"1\",\"B\":\"2\"},\"allow_egress\":[\"10.0.0.0/8\"]}"},
      {"{url: 'http://127.0.0.1:9000/run', proxy_port: 0, headers: {X-Key: '${K}'}}",
       "= {\"url\":\"http://127.0.0.1:9000/run\",\"proxy_port\":0,\"headers\":{\"X-Key\":\"${K}\"}}"},
      {"{proxy_port: 65536}",
       "! proxy_port: invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {"{cmd: x}",
       "! unknown field `cmd`, expected one of `command`, `url`, `proxy_port`, `env`, `headers`, "
       "`allow_egress`, `timeout_seconds` at line 1 column 2"},
      {"{command: ./agent, timeout_seconds: 45}", "= {\"command\":\"./agent\",\"timeout_seconds\":45}"},
      {"[x]", "! invalid type: sequence, expected struct AgentSpec at line 1 column 1"},
  };
  // Every row shares this one assertion, so the streamed YAML is what tells which row failed.
  for (const auto& c : agent) EXPECT_EQ(from_text<AgentSpec>(c.yaml), c.out) << c.yaml;

  // An absent `result` is written as an explicit null, unlike the agent's absent fields, which are
  // left out. A mapping inside `result` comes back with sorted keys: `rows, ok` turns into `ok,
  // rows`. A missing field is reported at the start of the mapping, column 1, and an unknown one
  // at its own key, here column 11.
  const std::vector<Case> tool = {
      {"{name: lookup}", "= {\"name\":\"lookup\",\"result\":null}"},
      {"{name: lookup, result: {rows: [1, 2.5, x], ok: true}}",
       "= {\"name\":\"lookup\",\"result\":{\"ok\":true,\"rows\":[1,2.5,\"x\"]}}"},
      {"{name: lookup, result: 'plain text'}", "= {\"name\":\"lookup\",\"result\":\"plain text\"}"},
      {"{result: 1}", "! missing field `name` at line 1 column 1"},
      {"{name: a, args: 1}", "! unknown field `args`, expected `name` or `result` at line 1 column 11"},
      {"lookup", "! invalid type: string \"lookup\", expected struct ToolMock at line 1 column 1"},
  };
  for (const auto& c : tool) EXPECT_EQ(from_text<ToolMock>(c.yaml), c.out) << c.yaml;

  // Reading accepts a server with neither `command` nor `url`; that rule is applied to a whole
  // flow, so its rows are in the AgentFlows test. The nested tool goes through the same record as
  // above and so gains its `"result":null` here too.
  const std::vector<Case> mcp = {
      {"{name: files}", "= {\"name\":\"files\"}"},
      {"{name: files, url: 'http://h/mcp', port: 0, tools: [{name: read}]}",
       "= "
       "{\"name\":\"files\",\"url\":\"http://h/"
       "mcp\",\"port\":0,\"tools\":[{\"name\":\"read\",\"result\":null}]}"},
      {"{name: files, port: 70000}",
       "! port: invalid value: integer `70000`, expected u16 at line 1 column 21"},
      {"{name: f, transport: stdio}",
       "! unknown field `transport`, expected one of `name`, `command`, `url`, `port`, `tools` at line 1 "
       "column 11"},
  };
  for (const auto& c : mcp) EXPECT_EQ(from_text<McpServerSpec>(c.yaml), c.out) << c.yaml;
}

// The validator is called directly, so the faults come without the `invalid agent flow: ` prefix
// that they carry when a whole flow is parsed.
TEST(AllowEntry, Forms) {
  struct Case {
    std::string entry;
    // Holds nullopt for an entry that must pass, otherwise the complete message.
    std::optional<std::string> fault;
  };
  // Builds a refused row. The message quotes the entry in front of the reason, so the rows below
  // give only the reason. The two blank entries cannot use it, as their message quotes nothing.
  const auto bad = [](std::string e, std::string why) {
    return Case{e, "`" + e + "` is not a valid allow_egress entry: " + why};
  };
  // Outer white space is ignored, a plus sign before a port or prefix length is accepted, and an
  // entry with a `${...}` reference passes whatever follows it: `not-checked` is no port number.
  // With a `/`, the part in front must be an IP address, so `10.0.0` is refused there. The prefix
  // rows go one past the end, 33 for IPv4 and 129 for IPv6. The 254 letters are legal characters,
  // so that host is refused for its length; a DNS name may have at most 253.
  const std::vector<Case> cases = {
      {"10.0.0.0/8", std::nullopt},
      {"10.1.2.3:443", std::nullopt},
      {"  api.example.com  ", std::nullopt},
      {"api.example.com:+443", std::nullopt},
      {"fd00::/8", std::nullopt},
      {"10.0.0.0/+8:8080", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]:8443", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"::1", std::nullopt},
      {"localhost", std::nullopt},
      {"my_host-1.internal", std::nullopt},
      {"${EGRESS_HOST}:not-checked", std::nullopt},
      {"   ", std::string("an `allow_egress` entry is blank")},
      {"", std::string("an `allow_egress` entry is blank")},
      bad(":443", "the host is empty"),
      bad("exa mple.com", "`exa mple.com` is not a host name or IP"),
      bad("example..com", "`example..com` is not a host name or IP"),
      bad("*.example.com", "`*.example.com` is not a host name or IP"),
      bad("example.com:", "`` is not a port number"),
      bad("example.com:http", "`http` is not a port number"),
      bad("example.com:70000", "`70000` is not a port number"),
      bad("example.com:0", "`0` is not a port in 1..=65535"),
      bad("[::1", "an opening `[` with no closing `]`"),
      bad("[::1]443", "expected `:port` after `]`"),
      bad("[nothost]:1", "`nothost` is not an IPv6 address"),
      bad("10.0.0/8", "`10.0.0` is not an IP address"),
      bad("10.0.0.0/x", "`x` is not a prefix length"),
      bad("10.0.0.0/33", "a /33 prefix is out of range (max /32)"),
      bad("fd00::/129", "a /129 prefix is out of range (max /128)"),
      bad("10.0.0.0/8:0", "`0` is not a port in 1..=65535"),
      bad(std::string(254, 'a'), "`" + std::string(254, 'a') + "` is not a host name or IP"),
  };
  // Two optionals are compared, so the row fails both when a good entry gets a fault and when a
  // bad one gets none.
  for (const auto& c : cases) EXPECT_EQ(validate_allow_entry(c.entry), c.fault) << c.entry;
}

// The displayed text of a parse, or "ok".
std::string agent_outcome(const std::string& text) {
  // Parsing a flow also applies the rules across its fields, which is why these tests go through
  // the whole spec and not through the single records.
  auto r = FlowSpec::parse(text);
  return r.ok() ? "ok" : r.error().text();
}

// `extra` takes top-level keys such as `tools:` or `mcp:`, and `steps` takes list items that are
// already indented. With the defaults the flow has one prompt, which is enough to satisfy the rule
// that an agent must be given something to do.
std::string agent_flow(const std::string& agent, const std::string& extra = "",
                       const std::string& steps = "  - prompt: hi\n") {
  // A newline is added after the agent value but not after `extra`, so a non-empty `extra` must
  // end with its own. Otherwise `steps:` would run on from its last entry and the row would test a
  // YAML error.
  return "name: a\napp: agent\nagent: " + agent + "\n" + extra + "steps:\n" + steps;
}

// The whole message is compared, so a row that breaks two rules also fixes which of them is
// reported. A command with both a url and headers gets the message about two systems under test,
// not the one about headers.
TEST(AgentRules, AgentFlows) {
  struct Case {
    std::string spec, out;
  };
  const std::string p = "invalid agent flow: ";
  // Values are judged by presence as well as content. An agent block of `{}` gets the same message
  // as a missing block, while a command of blanks gets one of its own. `proxy_port: 0` satisfies
  // the url rule that an absent port breaks. The timeout rows sit on the edge, 0 refused and 1
  // accepted. Duplicates in `allow_egress` are compared as written: `' h '` beside `h` passes,
  // `h:1` twice does not.
  const std::vector<Case> cases = {
      {agent_flow("{command: ./agent}"), "ok"},
      {agent_flow("{command: ./agent, env: {K: v}}"), "ok"},
      {agent_flow("{command: ./agent, timeout_seconds: 1}"), "ok"},
      {agent_flow("{command: ./agent, timeout_seconds: 0}"),
       p + "`agent.timeout_seconds` is 0; give the agent at least 1 second to finish"},
      {agent_flow("{command: ./agent}", "", "  - conversation: interactive\n"), "ok"},
      {agent_flow("{command: ./agent}", "", "  - assert: the agent answered\n"),
       p + "an `app: agent` flow has no `prompt:` or `conversation:` step, so the agent is never "
           "given anything to do"},
      {"name: a\napp: agent\nsteps:\n  - prompt: hi\n",
       p + "an `app: agent` flow needs an `agent:` block naming the command to run or a url: to drive"},
      {agent_flow("{}"),
       p + "an `app: agent` flow needs an `agent:` block naming the command to run or a url: to drive"},
      {agent_flow("{command: '   '}"),
       p + "`agent.command` is blank; a spec is code, but an empty command is not"},
      {agent_flow("{command: ./a, url: 'http://h', headers: {A: b}}"),
       p + "agent.command and agent.url are two systems under test; a flow drives exactly one"},
      {agent_flow("{command: ./a, headers: {A: b}}"),
       p + "`agent.headers` is sent on the `url:` trigger POST; a `command:` driver has no request to "
           "attach them to"},
      {agent_flow("{command: ./a, proxy_port: 9000}"),
       p + "`agent.proxy_port` only means something with `url:`; a `command:` driver gets an ephemeral port"},
      {agent_flow("{url: '  ', proxy_port: 1}"),
       p + "`agent.url` is blank; a spec is code, but an empty url is not"},
      {agent_flow("{url: 'http://h'}"),
       p + "agent.url needs a proxy_port: the running service must already point its model calls at "
           "that local port"},
      {agent_flow("{url: 'http://h', proxy_port: 0, headers: {A: b}}"), "ok"},
      {agent_flow("{url: 'http://h', proxy_port: 0, env: {A: b}}"),
       p + "`agent.env` is injected into a process vornstead starts; a `url:` driver names an "
           "already-running service, so use `headers:` to carry what it needs on the trigger"},
      {agent_flow("{url: 'http://h', proxy_port: 0, allow_egress: [h]}"),
       p + "`agent.allow_egress` contains a `command:` driver; a `url:` service is not contained; "
           "vornstead does not own it"},
      {agent_flow("{command: ./a, allow_egress: [10.0.0.0/8, '${H}', ' h ', h]}"), "ok"},
      {agent_flow("{command: ./a, allow_egress: ['  ']}"), p + "an `allow_egress` entry is blank"},
      {agent_flow("{command: ./a, allow_egress: [h:1, h:1]}"), p + "`allow_egress` lists `h:1` twice"},
      {agent_flow("{command: ./a}", "tools: [{name: t}, {name: t}]\n"), p + "tool `t` is mocked twice"},
      {agent_flow("{command: ./a}", "mcp: [{name: s, command: x, url: y}]\n"),
       p + "mcp server `s` names both command and url; a server speaks exactly one transport"},
      {agent_flow("{command: ./a}", "mcp: [{name: s}]\n"),
       p + "mcp server `s` names neither command nor url; a server speaks exactly one transport (a "
           "stdio `command:` or a streamable-HTTP `url:`)"},
      {agent_flow("{command: ./a}", "mcp: [{name: s, url: ' '}]\n"),
       p + "mcp server `s` has a blank url; a spec is code, but an empty url is not"},
      {agent_flow("{command: ./a}", "mcp: [{name: s, command: ''}]\n"),
       p + "mcp server `s` has a blank command; a spec is code, but an empty command is not"},
      {agent_flow("{command: ./a}", "mcp: [{name: s, command: x, port: 1}]\n"),
       p + "mcp server `s` sets a `port:` on a `command:` server; a stdio server is spawned, not "
           "dialed, so it has no port to bind"},
      {agent_flow("{command: ./a}", "mcp: [{name: s, url: 'http://h'}]\n"), "ok"},
      {agent_flow("{url: 'http://h', proxy_port: 1}", "mcp: [{name: s, url: 'http://h'}]\n"),
       p + "mcp server `s` is a `url:` server in a flow whose agent is itself `url:`-driven; give it a "
           "fixed `port:`, since a service vornstead did not start cannot be handed the listener's "
           "ephemeral port"},
      {agent_flow("{command: ./a}", "mcp: [{name: s, command: x}, {name: s, command: y}]\n"),
       p + "mcp server `s` is declared twice"},
      {agent_flow("{command: ./a}", "mcp: [{name: s, command: x, tools: [{name: r}, {name: r}]}]\n"),
       p + "mcp server `s` mocks tool `r` twice"},
      {agent_flow("{command: ./a}", "tools: [{name: r}]\nmcp: [{name: s, command: x, tools: [{name: r}]}]\n"),
       p + "tool `r` is mocked at both the model boundary (`tools:`) and the MCP boundary "
           "(`mcp.s.tools`); there is no defined winner"},
      {agent_flow(
           "{command: ./a}",
           "mcp: [{name: s, command: x, tools: [{name: r}]}, {name: u, command: y, tools: [{name: r}]}]\n"),
       "ok"},
  };
  // The last rows show how far a tool name reaches. `r` may be mocked by two different servers,
  // but not twice by one server, nor by both `tools:` and a server. A url server without a port is
  // fine under a command agent and refused under a url agent.
  for (const auto& c : cases) EXPECT_EQ(agent_outcome(c.spec), c.out) << c.spec;
}

// A stdio server's name is handed to the agent inside the command line that
// starts its stand-in: a name the agent's shell or splitter would read is
// refused at load, naming the server; an HTTP server's name is no command
// word.
TEST(AgentRules, StdioServerNamesTheAgentsShellWouldRead) {
  struct Case {
    std::string name;  // a YAML double-quoted scalar's text
    // `shown` is the name as the message prints it, after YAML has decoded it. `holds` is the
    // phrase for the character that caused the refusal.
    std::string shown, holds;
  };
  // The names pass through two layers of escapes, first C++ and then YAML. `a\\\"b` here is `a\"b`
  // in the spec and `a"b` as the server's name. The control character is printed in escaped form,
  // so YAML `bell\a` shows as `bell\x07`. The no-break space counts as white space, so the check
  // reaches beyond ASCII.
  const std::vector<Case> cases = {
      {"a\\\"b", "a\"b", "a double quote"},
      {"$(touch pwned)", "$(touch pwned)", "a dollar sign"},
      {"it's", "it's", "a single quote"},
      {"back\\\\slash", "back\\slash", "a backslash"},
      {"`id`", "`id`", "a backtick"},
      {"my docs", "my docs", "white space"},
      {"no\\u00a0break", "no\u00a0break", "white space"},
      {"bell\\a", "bell\\x07", "a control character"},
  };
  for (const Case& c : cases) {
    // The name must stand in double quotes, because YAML decodes backslash escapes only there. In
    // single quotes `\a` would stay two characters and the row would meet the backslash refusal
    // instead.
    const std::string spec = agent_flow("{command: ./a}", "mcp: [{name: \"" + c.name + "\", command: srv}]\n");
    EXPECT_EQ(agent_outcome(spec), "invalid agent flow: mcp server `" + c.shown +
                                "` cannot be handed to the agent as a command line: its name holds " + c.holds +
                                ", which the agent's shell or argument splitter would read; name it with letters, "
                                "digits, \".\", \"_\" or \"-\"")
        << spec;
  }
  // The same `my docs` that is refused above passes here because its server has a `url`. `db.v2+x`
  // passes on a command server although the message's advice does not mention `+`: the refusal
  // depends on finding one of the characters in the table.
  EXPECT_EQ(agent_outcome(agent_flow("{command: ./a}",
                              "mcp: [{name: \"my docs\", url: 'http://h'}, {name: db.v2+x, command: srv}]\n")),
            "ok");
}

// These flows are not agent flows, yet their faults carry the agent prefix, because the agent
// rules are the ones that refuse them.
TEST(AgentRules, OtherFlows) {
  struct Case {
    std::string spec, out;
  };
  const std::string p = "invalid agent flow: ";
  // The row with `agent:`, `tools:` and `strict:` together is answered for `agent:`, which fixes
  // the order of the report. In the last row `app:` is a launch mapping with no name, and the
  // message calls its kind `windows`. An agent step is refused there just as it is under a named
  // app.
  const std::vector<Case> cases = {
      {"name: w\napp: web\nurl: http://h\nstrict: true\nsteps: [hello]\n",
       p + "`strict:` only means something for an `app: agent` flow"},
      {"name: w\napp: web\nurl: http://h\nsteps:\n  - prompt: hi\n",
       p + "`prompt` is an agent step, but this is `app: web`"},
      {"name: w\napp: web\nurl: http://h\nsteps:\n  - open\n  - assert_no_egress\n",
       p + "`assert_no_egress` is an agent step, but this is `app: web`"},
      {"name: w\napp: web\nurl: http://h\nsteps:\n  - conversation: [{user: hi}]\n",
       p + "`conversation` is an agent step, but this is `app: web`"},
      // Only top-level steps are judged; assert_no_secret_leak and assert
      // are no agent steps.
      {"name: w\napp: web\nurl: http://h\nsteps:\n  - repeat: {until: done, max: 2, steps: [{prompt: hi}]}\n",
       "ok"},
      {"name: w\napp: web\nurl: http://h\nsteps:\n  - assert_no_secret_leak: '${PW}'\n  - assert: ok\n",
       "ok"},
      {"name: w\napp: web\nurl: http://h\nagent: {command: x}\ntools: [{name: t}]\nstrict: true\nsteps: "
       "[a]\n",
       p + "`agent:` belongs to an `app: agent` flow, but this is `app: web`"},
      {"name: w\napp: web\nurl: http://h\ntools: [{name: t}]\nsteps: [a]\n",
       p + "`tools:` mocks the model boundary of an `app: agent` flow, but this is `app: web`"},
      {"name: w\napp: web\nurl: http://h\nmcp: [{name: t, command: x}]\nsteps: [a]\n",
       p + "`mcp:` declares stdio MCP servers for an `app: agent` flow, but this is `app: web`"},
      {"name: w\napp: {command: calc.exe, window_title: Calc}\nsteps:\n  - assert_tool_call: x\n",
       p + "`assert_tool_call` is an agent step, but this is `app: windows`"},
  };
  // The repeat row's `ok` depends on the search staying at the top level. Extending it into step
  // bodies would turn that row into a `prompt` refusal.
  for (const auto& c : cases) EXPECT_EQ(agent_outcome(c.spec), c.out) << c.spec;
}

}  // namespace
