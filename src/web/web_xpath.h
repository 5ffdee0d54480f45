// The XPaths that find a control by the text a person reads on it: the
// caption of a button or link, the value of a submit input, the
// placeholder or ARIA label of a field, the text of a field's label. Only
// controls are found; plain text in paragraphs, cells or headings never is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trace/text_match.h"

namespace vs::web {

// An XPath expression that evaluates to exactly `text`: the text between
// apostrophes, else between double quotes, else a concat() of its
// apostrophe-free pieces with "'" between them.
std::string xpath_literal(std::string_view text);

// One text XPath as its top-level alternatives, each starting with "//";
// the XPath is the alternatives joined with " | ".
using XPathAlternatives = std::vector<std::string>;

// The eight XPaths for `text`, strictest first: exact own text node, exact
// string value, exact label, then the same three as prefixes, then exact
// and prefix with ASCII letters folded to lower case. Soft hyphens are
// dropped from the text and, page-side, from node values. Every White_Space
// character (the no-break space and the other Unicode spaces included)
// reads as a plain space on both sides; texts and a button's value are
// space-normalised (runs count as one space, none at either end), the
// `aria-label` and `placeholder` values are compared as written.
std::vector<XPathAlternatives> text_xpath_alternatives(std::string_view text);

// The same eight XPaths as expression texts.
std::vector<std::string> text_xpaths(std::string_view text);

// The rule of the XPath at `index` (0 to 7) of the eight: the first three
// match exactly, the next three by prefix, the seventh exactly with ASCII
// letters folded, the eighth by prefix so folded.
trace::TextMatch text_xpath_rule(size_t index);

// Whether a caption found by `rule` may stand for a text recorded as found
// by `recorded`: never by a looser rule (exact is always admitted; a prefix
// only where the recording matched by prefix; case folding only where it
// folded).
bool text_rule_admits(trace::TextMatch recorded, trace::TextMatch rule);

// The XPaths of `text_xpaths` whose rule `recorded` admits, in order; all
// eight when `recorded` is absent.
std::vector<std::string> text_xpaths(std::string_view text,
                                     const std::optional<trace::TextMatch>& recorded);

// The XPath narrowed to the elements that take typed text: text inputs
// (not buttons, checkboxes and the like), text areas, selects and
// content-editable elements, neither read-only nor disabled.
std::string taking_text(std::string_view xpath);

// The XPath restricted to the marked scope container: every top-level
// alternative is put under "//*[@data-vornstead-scope]". Built from the
// alternatives, so a searched text that itself holds " | //" stays inside
// its literal. XPaths inside predicates (the label `for` lookup) stay
// document-wide.
std::string rooted_xpath(const XPathAlternatives& alternatives);

// The eight rooted XPaths for `text`.
std::vector<std::string> rooted_text_xpaths(std::string_view text);

}  // namespace vs::web
