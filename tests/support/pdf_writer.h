// A minimal PDF writer for tests: pages of plain text lines in Helvetica,
// one line under the other, so that a text extractor reads each line back
// as a line of its own. Only printable ASCII is supported; other bytes are
// written as "?".
#pragma once

#include <string>
#include <vector>

namespace vs::test {

// The bytes of a PDF document with one page per entry of `pages`, each
// page the given lines from top to bottom (at most about 60 a page).
std::string make_pdf(const std::vector<std::vector<std::string>>& pages);

}  // namespace vs::test
