// JUnit documents: exact template bytes, counts, times, escaping, and that
// the documents parse with a standard XML parser.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <vector>

#include "report/junit.h"
#include "report/report.h"
#include "report_fixtures.h"
#include "trace/leak_scan.h"

namespace vs::report {
namespace {

using testing::fixture;
using testing::invoice_report;
using testing::no_secrets;
using testing::trace_step;

// Builds RunReport values in memory, renders them as JUnit XML and compares the text with literal
// strings or a golden file. junit_testsuite gives one indented testsuite element, to_junit_xml
// wraps that in the XML declaration and a testsuites root, and suite_junit_xml puts several
// reports under one root with summed counts. Counts come from the step statuses, while suite times
// come from the report's own duration_ms. The render calls take the run's secret set, since
// masking happens again at this point; tests that are not about masking pass no_secrets().
TEST(JunitXml, FlowDocumentMatchesTheGoldenFile) {
  EXPECT_EQ(invoice_report().to_junit_xml(no_secrets()), fixture("full_junit.xml"));
}

// Pins the whole document for one passed and one failed step. A testcase name is the step id, a
// space and the intent, and a passed step closes its element at once because it has no child to
// hold.
TEST(JunitXml, TwoStepRunWithQuotedFailure) {
  RunReport r;
  r.name = "checkout";
  r.trace_id = "t";
  r.steps.push_back(StepResult::passed(trace_step("s0001", "open cart"), 0, 1200));
  r.steps.push_back(
      StepResult::failed(trace_step("s0002", "pay"), 1200, 300, "saw \"declined\"", no_secrets()));
  // The steps end at 1200 + 300 = 1500 ms, so the expected 1.600 can come from this field but not
  // from adding up the steps.
  r.duration_ms = 1600;
  EXPECT_EQ(r.to_junit_xml(no_secrets()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites name=\"vornstead\" tests=\"2\" failures=\"1\" errors=\"0\" skipped=\"0\" "
            "time=\"1.600\">\n"
            "  <testsuite name=\"checkout\" tests=\"2\" failures=\"1\" errors=\"0\" skipped=\"0\" "
            "time=\"1.600\">\n"
            "    <testcase classname=\"checkout\" name=\"s0001 open cart\" time=\"1.200\"/>\n"
            "    <testcase classname=\"checkout\" name=\"s0002 pay\" time=\"0.300\">\n"
            "      <failure message=\"saw &quot;declined&quot;\"/>\n"
            "    </testcase>\n"
            "  </testsuite>\n"
            "</testsuites>\n");
}

TEST(JunitXml, FixedReportsAndFallbackMessages) {
  // The fixed reports hold one step with zero duration, which therefore counts as one test in the
  // skipped or errors column and not as a failure.
  EXPECT_EQ(RunReport::skipped("f", "blocked", no_secrets()).junit_testsuite(no_secrets()),
            "  <testsuite name=\"f\" tests=\"1\" failures=\"0\" errors=\"0\" skipped=\"1\" "
            "time=\"0.000\">\n"
            "    <testcase classname=\"f\" name=\"s0001 flow skipped\" time=\"0.000\">\n"
            "      <skipped message=\"blocked\"/>\n"
            "    </testcase>\n"
            "  </testsuite>\n");
  EXPECT_EQ(RunReport::errored("f", "no trace", no_secrets()).junit_testsuite(no_secrets()),
            "  <testsuite name=\"f\" tests=\"1\" failures=\"0\" errors=\"1\" skipped=\"0\" "
            "time=\"0.000\">\n"
            "    <testcase classname=\"f\" name=\"s0001 flow errored\" time=\"0.000\">\n"
            "      <error message=\"no trace\"/>\n"
            "    </testcase>\n"
            "  </testsuite>\n");

  // An absent detail and an empty one are different inputs here, hence the optional.
  struct Case {
    StepStatus status;
    std::optional<std::string> detail;
    const char* element;
  };
  // Without a detail, failed and errored steps get a fallback message, while a skipped step drops
  // the message attribute. An empty detail is kept as an empty message and does not trigger the
  // fallback.
  const Case cases[] = {
      {StepStatus::Failed, std::nullopt, "<failure message=\"step failed\"/>"},
      {StepStatus::Failed, "", "<failure message=\"\"/>"},
      {StepStatus::Errored, std::nullopt, "<error message=\"flow errored\"/>"},
      {StepStatus::Skipped, std::nullopt, "<skipped/>"},
      {StepStatus::Skipped, "", "<skipped message=\"\"/>"},
  };
  for (const Case& c : cases) {
    RunReport r;
    r.name = "f";
    StepResult s;
    s.id = "s0001";
    s.intent = "i";
    s.status = c.status;
    s.detail = c.detail;
    r.steps.push_back(s);
    // The searched text runs from the end of the opening testcase tag to the closing tag, so it
    // matches when the element is the sole child at the right indent.
    EXPECT_NE(r.junit_testsuite(no_secrets()).find(std::string(">\n      ") + c.element + "\n    </testcase>\n"),
              std::string::npos)
        << c.element << "\n" << r.junit_testsuite(no_secrets());
  }
}

// With no steps the passed flag decides: true gives an empty suite with zero tests, false gives
// one made-up failing testcase. That testcase has no step id in its name.
TEST(JunitXml, ReportWithoutStepsAndEmptySuite) {
  RunReport r;
  r.name = "empty";
  r.passed = true;
  EXPECT_EQ(r.junit_testsuite(no_secrets()),
            "  <testsuite name=\"empty\" tests=\"0\" failures=\"0\" errors=\"0\" skipped=\"0\" "
            "time=\"0.000\">\n"
            "  </testsuite>\n");
  // A report that did not pass with no step to say why (a trace without
  // steps) fails in the file too, never reading as a pass.
  r.passed = false;
  // The made-up testcase has no step to take a time from, so the report's 12 ms appears as 0.012
  // on both the suite and the testcase.
  r.duration_ms = 12;
  EXPECT_EQ(r.junit_testsuite(no_secrets()),
            "  <testsuite name=\"empty\" tests=\"1\" failures=\"1\" errors=\"0\" skipped=\"0\" "
            "time=\"0.012\">\n"
            "    <testcase classname=\"empty\" name=\"flow failed\" time=\"0.012\">\n"
            "      <failure message=\"the trace holds no steps; record the flow again\"/>\n"
            "    </testcase>\n"
            "  </testsuite>\n");
  // The root totals must include the made-up failure as well, or a reader of the root alone would
  // see zero failures.
  EXPECT_NE(r.to_junit_xml(no_secrets()).find("<testsuites name=\"vornstead\" tests=\"1\" failures=\"1\""),
            std::string::npos);
  // An empty list still gives a complete document with a root element and zero totals.
  EXPECT_EQ(RunReport::suite_junit_xml({}, no_secrets()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites name=\"vornstead\" tests=\"0\" failures=\"0\" errors=\"0\" skipped=\"0\" "
            "time=\"0.000\">\n"
            "</testsuites>\n");
}

// Three flows of four steps plus two one-step reports make 14 tests. The time is 3 * 1001 ms =
// 3.003, as the skipped and errored reports add zero; summing the twelve 1 ms steps would give
// 0.012 instead.
TEST(JunitXml, SuiteSumsCountsOverStepsAndTimesOverReports) {
  std::vector<RunReport> reports;
  for (int f = 0; f < 3; ++f) {
    RunReport r;
    r.name = "flow" + std::to_string(f);
    for (int i = 0; i < 4; ++i)
      r.steps.push_back(StepResult::passed(trace_step("s000" + std::to_string(i + 1), "x"), 0, 1));
    r.duration_ms = 1001;  // the report's own time, not the sum of its steps
    r.passed = true;
    reports.push_back(r);
  }
  // Changing the status after construction is enough to move the count, because totals are taken
  // from the steps at render time.
  reports[1].steps[2].status = StepStatus::Failed;
  reports[1].passed = false;
  reports.push_back(RunReport::skipped("blocked", "depends on flow0", no_secrets()));
  reports.push_back(RunReport::errored("broken", "bad trace", no_secrets()));
  const std::string doc = RunReport::suite_junit_xml(reports, no_secrets());
  // The declaration is 38 characters long with its line break at index 38, so a search from 40
  // finds the end of the testsuites tag and the comparison covers exactly the first two lines.
  EXPECT_EQ(doc.substr(0, doc.find('\n', 40) + 1),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites name=\"vornstead\" tests=\"14\" failures=\"1\" errors=\"1\" skipped=\"1\" "
            "time=\"3.003\">\n");
  // Each report's testsuite element, in the given order.
  size_t at = 0;
  for (const RunReport& r : reports) {
    // Starting each search just past the previous match makes the test fail if the elements are
    // present but in another order.
    const size_t found = doc.find(r.junit_testsuite(no_secrets()), at);
    ASSERT_NE(found, std::string::npos) << r.name;
    at = found + 1;
  }
  EXPECT_NE(doc.find("name=\"flow0\" tests=\"4\" failures=\"0\" errors=\"0\" skipped=\"0\" "
                     "time=\"1.001\""),
            std::string::npos);
}

// Whole milliseconds become seconds with a padded three-digit fraction and no digit grouping: 5
// gives 0.005 and 1234567 gives 1234.567.
TEST(JunitXml, SecondsHaveThreeDecimals) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0.000"},     {1, "0.001"},       {5, "0.005"},       {999, "0.999"},
      {1500, "1.500"},  {1600, "1.600"},    {60000, "60.000"},  {1234567, "1234.567"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(junit_seconds(ms), text) << ms;
  // The double variant takes seconds. 0.1 + 0.2 is slightly above 0.3 in binary floating point,
  // and rounding to three places hides that.
  EXPECT_EQ(junit_seconds_f(0.1 + 0.2), "0.300");
}

// An ampersand in the input is escaped even when it already starts an entity, and those produced
// by the other replacements must not be escaped again. Tab, line feed, carriage return and valid
// UTF-8 pass unchanged. Other control characters, U+FFFE, U+FFFF and bytes that are not UTF-8
// become U+FFFD, one for each, because XML 1.0 cannot carry them even as character references. The
// NUL case passes its length, since a plain literal would end at the NUL.
TEST(XmlEscape, FiveEntitiesInOrderAndForbiddenCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"a & b", "a &amp; b"},
      {"don't <click>", "don&apos;t &lt;click&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"already &amp;", "already &amp;amp;"},
      {"tab\tline\nret\r\xC3\xA9 \xE2\x82\xAC", "tab\tline\nret\r\xC3\xA9 \xE2\x82\xAC"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"esc\x1b[0m", "esc\xEF\xBF\xBD[0m"},
      {"\x0b\x0c\x1f", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xml_escape(in), out) << in;
}

// Checks escaping from the reader's side: after parsing, names and messages must equal the
// original strings, except that forbidden characters have become U+FFFD.
TEST(JunitXml, EscapesIntentsAndStaysParseableWithControlCharacters) {
  RunReport r;
  r.name = "R&D <beta> 'flow'";
  r.trace_id = "t";
  r.steps.push_back(
      StepResult::failed(trace_step("s0001", "check the user's <b> tag"), 0, 5,
                         "terminal said \x1b[31mred\x1b[0m & \"quit\"\x07", no_secrets()));
  // The explicit length keeps the NUL inside the reason. load_string below reads up to the first
  // NUL, so one that reached the document would cut it short and fail the parse.
  r.steps.push_back(StepResult::skipped_with_reason("s0002", "it's", std::string("nul\0!", 5), no_secrets()));
  const std::string doc = r.to_junit_xml(no_secrets());
  EXPECT_NE(doc.find("name=\"s0001 check the user&apos;s &lt;b&gt; tag\""), std::string::npos);

  pugi::xml_document xml;
  const pugi::xml_parse_result parsed = xml.load_string(doc.c_str());
  ASSERT_TRUE(parsed) << parsed.description() << "\n" << doc;
  const pugi::xml_node suite = xml.child("testsuites").child("testsuite");
  EXPECT_STREQ(suite.attribute("name").value(), "R&D <beta> 'flow'");
  const pugi::xml_node first = suite.child("testcase");
  EXPECT_STREQ(first.attribute("classname").value(), "R&D <beta> 'flow'");
  EXPECT_STREQ(first.attribute("name").value(), "s0001 check the user's <b> tag");
  EXPECT_STREQ(first.child("failure").attribute("message").value(),
               "terminal said \xEF\xBF\xBD[31mred\xEF\xBF\xBD[0m & \"quit\"\xEF\xBF\xBD");
  EXPECT_STREQ(first.next_sibling("testcase").child("skipped").attribute("message").value(),
               "nul\xEF\xBF\xBD!");
  EXPECT_STREQ(xml.child("testsuites").attribute("failures").value(), "1");
}

// The intent and the detail both carry the value, and both are filled in without a constructor
// that could mask them, so the renderer has to do it.
TEST(JunitXml, ResolvedSecretValuesAreMasked) {
  trace::SecretSet secrets;  // the run\'s set
  secrets.add("s3cr3t-junit-value");
  RunReport r;
  r.name = "f";
  StepResult s;
  s.id = "s0001";
  s.intent = "type s3cr3t-junit-value";
  s.status = StepStatus::Failed;
  s.detail = "field kept s3cr3t-junit-value";  // set directly, past the constructors
  r.steps.push_back(s);
  const std::string doc = r.to_junit_xml(secrets);
  EXPECT_EQ(doc.find("s3cr3t-junit-value"), std::string::npos) << doc;
  // The mask's own angle brackets appear escaped, which shows that masking comes before XML
  // escaping. In the reverse order the mask would put raw markup into the attribute.
  EXPECT_NE(doc.find("<failure message=\"field kept &lt;masked&gt;\"/>"), std::string::npos) << doc;
  std::vector<RunReport> suite{r};
  EXPECT_EQ(RunReport::suite_junit_xml(suite, secrets).find("s3cr3t-junit-value"), std::string::npos);
}

}  // namespace
}  // namespace vs::report
