// The human-readable page of one flow run, `report.html`.
//
// The page shows the verdict, one table row per step with a coloured status
// badge and, when the run was recorded, the whole-run GIF and a strip of
// frames per step. It is one self-contained document with its style sheet
// inline; it refers to the recording's images by paths relative to the run
// directory (the recording index names its folder relative to that
// directory), so the page is written beside the recording folder.
#pragma once

#include <string>
#include <string_view>

namespace vs::report {

struct RunReport;

// The page for a report, rendered from the report alone. Cannot fail.
std::string render_html_report(const RunReport& report);

// HTML escaping: replaces, in this order, "&" by "&amp;", "<" by "&lt;",
// ">" by "&gt;" and the quotation mark by "&quot;". Nothing else is
// replaced (the apostrophe stays as it is).
std::string html_escape(std::string_view text);

// A link, escaped for an attribute, to a file a page names by a stored path
// relative to the page's folder (a recording folder, a frame). It always
// starts with "./", so no scheme ("javascript:", "data:") and no host
// ("//h") can stand first whatever the stored path holds, and "%", "#" and
// "?" are percent-encoded, so the link names that file and nothing else.
std::string relative_link(std::string_view path);

}  // namespace vs::report
