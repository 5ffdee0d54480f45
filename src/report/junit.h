// JUnit XML documents for continuous-integration servers.
//
// Each flow becomes one `testsuite` element and each of its steps one
// `testcase`. The text is built from fixed templates, not through an XML
// library, so the bytes are stable: two-space indentation per level, one
// element per line, every line ended by a line feed. Counts are taken over
// steps: `tests` all steps, `failures` the failed ones, `errors` the errored
// ones, `skipped` the skipped ones. The renderers themselves are members of
// RunReport (report.h): to_junit_xml, junit_testsuite, suite_junit_xml.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vs::report {

// Replaces, in this order, "&" by "&amp;", "<" by "&lt;", ">" by "&gt;",
// the quotation mark by "&quot;" and the apostrophe by "&apos;". Characters
// that XML 1.0 does not allow in a document (U+0000-U+0008, U+000B, U+000C,
// U+000E-U+001F, U+FFFE, U+FFFF) and bytes that are not UTF-8 become U+FFFD,
// so the document always parses; every other character is copied.
std::string xml_escape(std::string_view text);

// Seconds with exactly three decimals from milliseconds: 1500 → "1.500",
// 5 → "0.005", 0 → "0.000".
std::string junit_seconds(uint64_t ms);
// The same layout for a time already in seconds (the suite's summed time).
std::string junit_seconds_f(double seconds);

}  // namespace vs::report
