/*
 * Renders run reports as JUnit XML, either a single suite element or a whole document for one
 * report or several. The public renderers mask secrets in a copy of each report first, then append
 * text from that copy, so escaping always works on masked text. Totals are gathered separately
 * from the elements, because they stand in attributes that precede them. A failed report in which
 * no step failed or errored gets an extra test case, and the counting and the writing both ask
 * RunReport::unattributed_failure about it.
 */
#include "report/junit.h"

#include <charconv>

#include "base/unicode.h"
#include "report/report.h"

namespace vs::report {

namespace {

// Tab, line feed and carriage return are the control characters below 0x20 that pass; 0x0B, for
// instance, is refused.
bool xml_forbidden(char32_t cp) {
  if (cp < 0x20) return cp != 0x09 && cp != 0x0A && cp != 0x0D;
  return cp == 0xFFFE || cp == 0xFFFF;
}

struct Counts {
  uint64_t tests = 0, failures = 0, errors = 0, skipped = 0;

  // Adds to the totals, so one object can gather several reports. The extra test and failure match
  // the extra case written by append_testsuite; if the two conditions drifted apart, the
  // attributes would disagree with the elements. A failed report without steps counts as one test
  // and one failure.
  void add(const RunReport& r) {
    if (!r.unattributed_failure().empty()) {
      ++tests;
      ++failures;
    }
    for (const StepResult& s : r.steps) {
      ++tests;
      switch (s.status) {
        case StepStatus::Passed: break;
        case StepStatus::Failed: ++failures; break;
        case StepStatus::Errored: ++errors; break;
        case StepStatus::Skipped: ++skipped; break;
      }
    }
  }

  std::string attributes(const std::string& time) const {
    return "tests=\"" + std::to_string(tests) + "\" failures=\"" + std::to_string(failures) +
           "\" errors=\"" + std::to_string(errors) + "\" skipped=\"" + std::to_string(skipped) +
           "\" time=\"" + time + "\"";
  }
};

// The flow name arrives already escaped, since the caller escapes it once for the whole suite; the
// step's texts are escaped here.
void append_testcase(std::string& out, const std::string& flow, const StepResult& s) {
  out += "    <testcase classname=\"";
  out += flow;
  out += "\" name=\"";
  out += xml_escape(s.id);
  out += ' ';
  out += xml_escape(s.intent);
  out += "\" time=\"";
  out += junit_seconds(s.duration_ms);
  out += '"';
  // The start tag is still open at this point. Each status must therefore end it exactly once,
  // either with "/>" or through this helper, which closes it, adds the child and writes the end
  // tag.
  auto child = [&](std::string_view element) {
    out += ">\n      ";
    out += element;
    out += "\n    </testcase>\n";
  };
  switch (s.status) {
    case StepStatus::Passed:
      out += "/>\n";
      break;
    case StepStatus::Failed:
      child("<failure message=\"" + (s.detail ? xml_escape(*s.detail) : "step failed") + "\"/>");
      break;
    case StepStatus::Skipped:
      child(s.detail ? "<skipped message=\"" + xml_escape(*s.detail) + "\"/>" : "<skipped/>");
      break;
    case StepStatus::Errored:
      child("<error message=\"" + (s.detail ? xml_escape(*s.detail) : "flow errored") + "\"/>");
      break;
  }
}

// The `testsuite` element of a report whose texts are already scrubbed.
void append_testsuite(std::string& out, const RunReport& r) {
  Counts c;
  c.add(r);
  const std::string flow = xml_escape(r.name);
  out += "  <testsuite name=\"" + flow + "\" " + c.attributes(junit_seconds(r.duration_ms)) + ">\n";
  for (const StepResult& s : r.steps) append_testcase(out, flow, s);
  // A failure no step carries stands as a test case of its own.
  if (const std::string why = r.unattributed_failure(); !why.empty()) {
    out += "    <testcase classname=\"" + flow + "\" name=\"flow failed\" time=\"" + junit_seconds(r.duration_ms) +
           "\">\n      <failure message=\"" + xml_escape(why) + "\"/>\n    </testcase>\n";
  }
  out += "  </testsuite>\n";
}

// The time comes in as finished text because one report formats milliseconds while a suite formats
// a sum of seconds.
void append_head(std::string& out, const Counts& c, const std::string& time) {
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuites name=\"vornstead\" " + c.attributes(time) + ">\n";
}

}  // namespace

// Works on code points, not bytes, so a forbidden character is replaced as a whole: "a<" followed
// by U+0001 becomes "a&lt;" and U+FFFD.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  char32_t cp = 0;
  while (decode_utf8(text, pos, cp)) {
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: append_utf8(out, xml_forbidden(cp) ? U'\uFFFD' : cp); break;
    }
  }
  return out;
}

std::string junit_seconds(uint64_t ms) {
  return junit_seconds_f(static_cast<double>(ms) / 1000.0);
}

std::string junit_seconds_f(double seconds) {
  // Fixed notation, three decimals, correctly rounded like printf's "%.3f"
  // in the C locale, whatever the process locale says.
  char buf[400];
  // The largest double has 309 digits before the point, so with a sign, the point and three
  // decimals it fits the 400 bytes, and the conversion cannot run out of room.
  auto res = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
  return std::string(buf, res.ptr);
}

std::string RunReport::junit_testsuite(const trace::SecretSet& secrets) const {
  std::string out;
  append_testsuite(out, scrubbed(secrets));
  return out;
}

std::string RunReport::to_junit_xml(const trace::SecretSet& secrets) const {
  const RunReport r = scrubbed(secrets);
  Counts c;
  c.add(r);
  std::string out;
  append_head(out, c, junit_seconds(r.duration_ms));
  append_testsuite(out, r);
  out += "</testsuites>\n";
  return out;
}

std::string RunReport::suite_junit_xml(std::span<const RunReport> reports,
                                       const trace::SecretSet& secrets) {
  // Counting reads the originals, which is sound because masking changes texts but no status, flag
  // or step count. Durations of 1500 and 250 ms add up to "1.750"; an empty span gives zero counts
  // and "0.000".
  Counts c;
  double seconds = 0.0;
  for (const RunReport& r : reports) {
    c.add(r);
    seconds += static_cast<double>(r.duration_ms) / 1000.0;
  }
  std::string out;
  append_head(out, c, junit_seconds_f(seconds));
  for (const RunReport& r : reports) append_testsuite(out, r.scrubbed(secrets));
  out += "</testsuites>\n";
  return out;
}

}  // namespace vs::report
