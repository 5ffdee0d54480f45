/*
 * Builds a PDF in memory in two passes: first the body of each object, then the file itself with
 * the table of byte offsets that readers use to find those objects. Objects refer to each other by
 * number, and the number is the position in the vector plus one, so the order in which bodies are
 * added must match the numbers computed for them.
 */
#include "support/pdf_writer.h"

#include <cstdio>

namespace vs::test {

namespace {

// Parentheses and backslashes are escaped because they delimit or escape a PDF string: a(b becomes
// (a\(b). Replacement is per byte, so a two-byte UTF-8 character gives two question marks.
std::string pdf_string(const std::string& text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c >= 0x20 && c < 0x7F) {
      out += c;
    } else {
      out += '?';
    }
  }
  return out + ")";
}

}  // namespace

std::string make_pdf(const std::vector<std::vector<std::string>>& pages) {
  // Objects: 1 catalog, 2 page tree, 3 font, then per page its page object
  // and its content stream.
  std::vector<std::string> objects(3);
  std::string kids;
  for (size_t p = 0; p < pages.size(); ++p) {
    // Three fixed objects come first, so page 0 gets objects 4 and 5, page 1 gets 6 and 7.
    const size_t page_obj = 4 + 2 * p, content_obj = page_obj + 1;
    kids += std::to_string(page_obj) + " 0 R ";
    std::string content;
    // Points from the bottom edge: the first line sits at 760, the 60th at 760 - 59 * 12 = 52.
    int y = 760;
    for (const std::string& line : pages[p]) {
      content += "BT /F1 11 Tf 50 " + std::to_string(y) + " Td " + pdf_string(line) + " Tj ET\n";
      y -= 12;
    }
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " +
                      std::to_string(content_obj) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char entry[24];
    // A cross-reference entry must be exactly 20 bytes, which is why a space precedes the line
    // feed.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace vs::test
