// `foreach` templates, expanded before a spec's steps are read: the copies,
// their order, the tokens, and every refusal as the loader reports it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <new>
#include <string>

#include "support/fixtures.h"
#include "codec/yaml.h"
#include "flow/foreach.h"
#include "flow/spec.h"

namespace {

using namespace vs::flow;
namespace yaml = vs::yaml;

// The expanded spec's steps as compact JSON, or the error text.
std::string steps_of(std::string_view steps_yaml) {
  std::string text = "name: n\napp: web\nsteps:\n" + std::string(steps_yaml);
  auto f = FlowSpec::parse(text);
  if (!f.ok()) return "! " + f.error().text();
  std::string out = "=";
  for (const auto& s : f->steps) out += " " + step_json(s);
  return out;
}

struct ForeachCase {
  std::string steps;
  std::string out;
  friend void PrintTo(const ForeachCase& c, std::ostream* os) { *os << "\n" << c.steps; }
};

class Foreach : public ::testing::TestWithParam<ForeachCase> {};

TEST_P(Foreach, ExpandsOrRefuses) { EXPECT_EQ(steps_of(GetParam().steps), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Copies, Foreach,
    ::testing::Values(
        ForeachCase{"  - foreach:\n      values: [alice, bob]\n      steps: ['Log in as ${each}']\n",
             R"(= "Log in as alice" "Log in as bob")"},
        // Steps around a foreach keep their places; copies go value by value.
        ForeachCase{"  - first\n  - foreach:\n      values: [1, 2]\n      steps: ['a${each}', 'b${each}']\n  - last\n",
             R"(= "first" "a1" "b1" "a2" "b2" "last")"},
        // Two foreach steps in one list, each in its own place.
        ForeachCase{"  - foreach: {values: [x], steps: ['${each}1']}\n  - mid\n  - foreach: {values: [y], steps: ['${each}2']}\n",
             R"(= "x1" "mid" "y2")"},
        // A key lookup inside a text puts in the scalar's text.
        ForeachCase{"  - foreach:\n      values: [{qty: 3, sku: A-1}]\n      steps: ['Type ${each.qty} into ${each.sku}']\n",
             R"(= "Type 3 into A-1")"},
        // A one-key mapping step: only its value is rewritten.
        ForeachCase{"  - foreach:\n      values: [{total: 5}]\n      steps: [{assert: 'total is ${each.total}'}]\n",
             R"(= {"assert":"total is 5"})"},
        // A whole-node ${each} takes the value itself, of whatever kind.
        ForeachCase{"  - foreach:\n      values: [{rules: click a}, {assert: seen}, plain]\n      steps: ['${each}']\n",
             R"(= {"rules":"click a"} {"assert":"seen"} "plain")"},
        // Scalar texts of numbers and booleans.
        ForeachCase{"  - foreach:\n      values: [1.0, 0.25, 1e21, -4, true, .inf]\n      steps: ['v=${each}']\n",
             R"(= "v=1.0" "v=0.25" "v=1e21" "v=-4" "v=true" "v=.inf")"},
        // Tokens only in strings: keys and numbers are copied unchanged.
        ForeachCase{"  - foreach:\n      values: [a]\n      steps: [{assert_sql: {connection: '${each}', query: q, "
             "timeout_seconds: 5}}]\n",
             R"(= {"assert_sql":{"connection":"a","query":"q","timeout_seconds":5}})"},
        // A whole-node lookup keeps the value's kind: 3 is no step (and the
        // reader points at the value).
        ForeachCase{"  - foreach:\n      values: [{qty: 3}]\n      steps: ['${each.qty}']\n",
             "! invalid spec: steps[0]: a step must be " + std::string(kStepForms) + "; got a number at line 5 column 22"}));

INSTANTIATE_TEST_SUITE_P(
    Refusals, Foreach,
    ::testing::Values(
        ForeachCase{"  - foreach:\n      values: [alice]\n      steps: ['${each.user}']\n",
             "! invalid foreach: for value String(\"alice\"): `${each.user}` needs a mapping iteration value, but got "
             "a scalar (value: String(\"alice\"))"},
        ForeachCase{"  - foreach:\n      values: [alice]\n      steps: ['Log in as ${each.user}']\n",
             "! invalid foreach: for value String(\"alice\"): `${each.user}` needs a mapping iteration value, but got "
             "a scalar — use `${each}` (value: String(\"alice\"))"},
        ForeachCase{"  - foreach:\n      values: [{user: a, n: 3}]\n      steps: ['Log in as ${each}']\n",
             "! invalid foreach: for value Mapping {\"user\": String(\"a\"), \"n\": Number(3)}: `${each}` needs a "
             "scalar iteration value, but got a mapping — use `${each.<key>}` (value: Mapping {\"user\": "
             "String(\"a\"), \"n\": Number(3)})"},
        ForeachCase{"  - foreach:\n      values: [a]\n      steps: ['x ${eachx} y']\n",
             "! invalid foreach: for value String(\"a\"): malformed token `${eachx}` (expected `${each}` or "
             "`${each.<key>}`)"},
        ForeachCase{"  - foreach:\n      values: [a]\n      steps: ['Log in as ${each']\n",
             "! invalid foreach: for value String(\"a\"): malformed `${each` token in `Log in as ${each`"},
        ForeachCase{"  - foreach:\n      values: [{user: a}]\n      steps: ['Hi ${each.name}']\n",
             "! invalid foreach: for value Mapping {\"user\": String(\"a\")}: `${each.name}`: iteration value has no "
             "key `name`"},
        ForeachCase{"  - foreach:\n      values: [{user: a}]\n      steps: ['${each.name}']\n",
             "! invalid foreach: for value Mapping {\"user\": String(\"a\")}: `${each.name}`: iteration value has no "
             "key `name`"},
        ForeachCase{"  - foreach:\n      values: [{user: [a]}]\n      steps: ['Hi ${each.user}']\n",
             "! invalid foreach: for value Mapping {\"user\": Sequence [String(\"a\")]}: `${each.user}`: key `user` "
             "is not a scalar"},
        ForeachCase{"  - foreach:\n      values: ['${each}']\n      steps: ['x ${each}']\n",
             "! invalid foreach: unsubstituted `${each...}` token remains after expansion for value "
             "String(\"${each}\") — check the token spelling"},
        ForeachCase{"  - foreach: {values: [], steps: []}\n", "! invalid foreach: `values` must not be empty"},
        ForeachCase{"  - foreach: {values: ~, steps: [a]}\n", "! invalid foreach: `values` must not be empty"},
        ForeachCase{"  - foreach: {values: [a], steps: []}\n", "! invalid foreach: `steps` (the template) must not be empty"},
        ForeachCase{"  - foreach: {values: [a], steps: [b], name: c}\n",
             "! invalid foreach: in `foreach` step: unknown field `name`, expected `values` or `steps`"},
        ForeachCase{"  - foreach: {steps: [b]}\n", "! invalid foreach: in `foreach` step: missing field `values`"},
        ForeachCase{"  - foreach: {values: [a]}\n", "! invalid foreach: in `foreach` step: missing field `steps`"},
        ForeachCase{"  - foreach: [a]\n",
             "! invalid foreach: in `foreach` step: invalid type: sequence, expected struct ForeachSpec"},
        ForeachCase{"  - foreach:\n      values: [a]\n      steps: [ok, {foreach: {values: [b], steps: [c]}}]\n",
             "! invalid foreach: nested foreach is not supported — flatten the matrix into one `values` list"},
        // The first refusal ends the expansion, even after good copies.
        ForeachCase{"  - foreach: {values: [{u: a}, b], steps: ['${each.u}']}\n",
             "! invalid foreach: for value String(\"b\"): `${each.u}` needs a mapping iteration value, but got a "
             "scalar (value: String(\"b\"))"},
        // Not a foreach step: the step reader refuses the two keys.
        ForeachCase{"  - {foreach: {values: [a], steps: [b]}, name: c}\n",
             "! invalid spec: steps[0]: a step mapping must have exactly one key, got `foreach`, `name`; recognized "
             "step forms are " + std::string(kStepForms) + " at line 4 column 5"},
        // Deeper foreach entries are left to the step reader.
        ForeachCase{"  - repeat: {until: u, max: 1, steps: [{foreach: {values: [a], steps: [b]}}]}\n",
             "! invalid spec: steps[0]: in `repeat` step: `foreach:` is only valid as a top-level entry in a spec's "
             "`steps:` list (nested foreach is not supported) at line 4 column 5"}));

TEST(ForeachDocument, LeftAloneWithoutAStepsList) {
  // Not expanded: the record reader reports the shape.
  EXPECT_EQ(FlowSpec::parse("name: n\napp: web\nsteps: {foreach: {values: [a], steps: [b]}}\n").error().text(),
            "invalid spec: steps: invalid type: map, expected a sequence at line 3 column 8");
  EXPECT_EQ(FlowSpec::parse("name: n\napp: web\n# foreach\n").error().text(),
            "invalid spec: missing field `steps` at line 1 column 1");

  yaml::Value doc = *yaml::parse_value("[a, {foreach: {values: [], steps: []}}]");
  yaml::Value before = doc;
  ASSERT_TRUE(expand_foreach(doc).ok());
  EXPECT_EQ(doc, before);
}

// A template stands for the steps written out by hand: plain scalars in the
// copies, in the iteration values and everywhere else read as written
// (`TRUE` and `007` stay texts).
TEST(ForeachDocument, CopiesReadAsTheSameStepsWrittenOut) {
  const std::string head = "name: TRUE\napp: web\nsteps:\n";
  auto written = FlowSpec::parse(head + "  - assert_sql: {connection: 007, query: select 1}\n  - Type yes\n");
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(written->name, "TRUE");
  auto copied = FlowSpec::parse(head + "  - foreach:\n      values: [007]\n"
                                       "      steps: [{assert_sql: {connection: '${each}', query: select 1}}]\n"
                                       "  - Type yes\n");
  ASSERT_TRUE(copied.ok()) << copied.error().text();
  EXPECT_EQ(copied->to_json(), written->to_json());
}

TEST(ForeachDocument, RefusalLeavesTheDocumentUnchanged) {
  yaml::Value doc = *yaml::parse_value("steps: [a, {foreach: {values: [x, {k: 1}], steps: ['x ${each}']}}]");
  yaml::Value before = doc;
  auto r = expand_foreach(doc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(doc, before);
}

TEST(ForeachHelpers, ScalarTextAndTokens) {
  EXPECT_EQ(*scalar_text(yaml::Value("x")), "x");
  EXPECT_EQ(*scalar_text(yaml::Value(false)), "false");
  EXPECT_EQ(*scalar_text(yaml::Value(1.0)), "1.0");
  EXPECT_EQ(*scalar_text(yaml::Value(-7)), "-7");
  EXPECT_EQ(*scalar_text(*yaml::parse_value("-.inf")), "-.inf");
  EXPECT_EQ(*scalar_text(*yaml::parse_value(".nan")), ".nan");
  EXPECT_FALSE(scalar_text(yaml::Value()).has_value());
  EXPECT_FALSE(scalar_text(yaml::Value::sequence()).has_value());
  EXPECT_FALSE(scalar_text(yaml::Value::mapping()).has_value());

  EXPECT_TRUE(has_each_token(*yaml::parse_value("[a, {b: [c, 'd ${each']}]")));
  EXPECT_FALSE(has_each_token(*yaml::parse_value("{'${each}': b}")));
  EXPECT_FALSE(has_each_token(*yaml::parse_value("[1, true, ~]")));

  // Keys stay as written; the value under them is substituted.
  auto copy = substitute_node(*yaml::parse_value("{'${each}': '${each}'}"), yaml::Value("v"));
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(*copy, *yaml::parse_value("{'${each}': v}"));
}

TEST(ForeachLoad, FixtureFile) {
  auto f = FlowSpec::load(std::string(VS_FIXTURES) + "/specs/foreach_orders.flow.yaml");
  ASSERT_TRUE(f.ok()) << f.error().text();
  std::vector<std::string> intents;
  for (const auto& s : f->steps) intents.push_back(s.intent());
  EXPECT_EQ(intents, (std::vector<std::string>{"Open the order list", "Open order 1001", "total is 25.5",
                                               "Open order 1002", "total is 7", "sql erp: select 1"}));
}

}  // namespace

// ------------------------------------------------------------------ expansion bound

namespace {

// Runs `load` in a child process whose address space may grow by at most
// `headroom_mb` beyond the test's own, and gives what it returned, or a
// text saying how the child ended otherwise. The child has 60 s.
std::string in_bounded_child(size_t headroom_mb, const std::function<std::string()>& load) {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                       static_cast<rlim_t>(headroom_mb) * 1024 * 1024;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "! no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
    std::string out;
    try {
      out = load();
    } catch (const std::bad_alloc&) {
      out = "! out of memory";
    }
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      out = "! child did not finish in time";
      break;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "! child ended by signal " + std::to_string(WTERMSIG(status));
  return out;
}

std::string list_of(size_t n, const std::function<std::string(size_t)>& item) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + item(i);
  return out + "]";
}

std::string parse_error(const std::string& spec) {
  auto f = FlowSpec::parse(spec);
  return f.ok() ? "loaded" : f.error().text();
}

// Copies that would take gigabytes are refused within the budget the
// document's aliases spend from, in a few tens of megabytes.
TEST(ForeachBound, ExpansionBeyondTheLimitIsRefusedInBoundedMemory) {
  const std::string head = "name: bomb\napp: web\nsteps:\n  - Open the page\n  - foreach:\n      values: ";
  // An anchored list of 200 values, used 200 times as `values`, each copied
  // whole by 200 template steps: 8 million nodes from 6 KB.
  const std::string lists = head + list_of(200, [](size_t i) {
                              return i == 0 ? "&v " + list_of(200, [](size_t j) { return "v" + std::to_string(j); })
                                            : std::string("*v");
                            }) +
                            "\n      steps: " + list_of(200, [](size_t) { return std::string("'${each}'"); }) + "\n";
  // A 3,000-byte text used 200 times, put 100 times into each of 20
  // template texts: 1.2 GB of text from 9 KB.
  const std::string texts = head + list_of(200, [](size_t i) {
                              return i == 0 ? "&s " + std::string(3000, 'x') : std::string("*s");
                            }) +
                            "\n      steps: " + list_of(20, [](size_t) {
                              std::string t = "'";
                              for (int k = 0; k < 100; ++k) t += "${each}";
                              return t + "'";
                            }) +
                            "\n";
  ASSERT_LT(lists.size(), 6500u);
  for (const std::string* spec : {&lists, &texts}) {
    EXPECT_EQ(in_bounded_child(200, [&] { return parse_error(*spec); }),
              "invalid spec: foreach expansion limit exceeded at line 5 column 5");
  }
}

// A template text is paid for by its length as well as by what its tokens
// give: 8,000 empty values put into a 30,000-byte text of tokens would scan
// 240 MB to make empty texts, and a spec of 600 KB so some 30 GB.
TEST(ForeachBound, LongTemplateTextsCountByTheirLength) {
  std::string tokens;
  while (tokens.size() < 30000) tokens += "${each}";
  const std::string spec = "name: scan\napp: web\nsteps:\n  - foreach:\n      values: " +
                           list_of(8000, [](size_t) { return std::string("''"); }) + "\n      steps: ['" + tokens +
                           "']\n";
  EXPECT_EQ(in_bounded_child(200, [&] { return parse_error(spec); }),
            "invalid spec: foreach expansion limit exceeded at line 4 column 5");
}

// A large expansion within the budget loads, and the bare helper reports
// the limit by its text.
TEST(ForeachBound, LargeExpansionWithinTheLimitLoads) {
  const std::string spec = "name: many\napp: web\nsteps:\n  - foreach:\n      values: " +
                           list_of(300, [](size_t i) { return "u" + std::to_string(i); }) +
                           "\n      steps: " + list_of(30, [](size_t k) { return "'step " + std::to_string(k) + " for ${each}'"; }) +
                           "\n";
  auto f = FlowSpec::parse(spec);
  ASSERT_TRUE(f.ok()) << f.error().text();
  ASSERT_EQ(f->steps.size(), 9000u);
  EXPECT_EQ(step_json(f->steps[8999]), "\"step 29 for u299\"");

  yaml::Value doc = *yaml::parse_value("steps: [{foreach: {values: " +
                                       list_of(1000, [](size_t i) { return std::to_string(i); }) + ", steps: " +
                                       list_of(300, [](size_t) { return std::string("'${each}'"); }) + "}}]");
  yaml::Value before = doc;
  EXPECT_EQ(expand_foreach(doc).error(), "foreach expansion limit exceeded");
  EXPECT_EQ(doc, before);
}

}  // namespace
