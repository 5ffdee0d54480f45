/*
 * Builds a fixed three-sheet workbook and, for the same sheet names, lists the texts a reader must
 * give back. The two functions share no data, so a cell changed in one must be changed by hand in
 * the other. The book lists its cells by row and then by column, an order the writers rely on. The
 * expected list also holds the unset D7 as an empty text and leaves out the blank Z99.
 */
#include "support/sheet_orders.h"

namespace vs::test {

WorkbookSpec orders_book() {
  WorkbookSpec book;
  // A date cell takes a serial and an ISO text for the same day. Which one is written depends on
  // the format, so 45322 and 2024-01-31 must change together.
  book.sheets.push_back(SheetSpec{
      "Data",
      {
          text_cell("C3", "Order"), text_cell("D3", "  Total  "), text_cell("E3", "Total due"),
          text_cell("C4", "Order 1"), number_cell("D4", 12.5), number_cell("E4", 2.0),
          text_cell("C5", "Order 2"), number_cell("D5", 42), bool_cell("E5", true),
          text_cell("C6", "Order 3"), inline_cell("D6", " inline text"), bool_cell("E6", false),
          text_cell("C7", "Order 4"), error_cell("E7", 0x07, "#DIV/0!"),
          text_cell("C8", "Order 10"), date_cell("D8", 45322, "2024-01-31"), formula_number_cell("E8", 6),
          text_cell("C9", "Summary"), number_cell("D9", -0.25), formula_text_cell("E9", "end"),
          blank_cell("Z99"),
      }});
  // The text of B6 is split after \x9F because the hex escape would otherwise take the following e
  // as one more digit.
  book.sheets.push_back(SheetSpec{
      "Other",
      {
          text_cell("A1", "Name"), text_cell("B1", "Value"),
          text_cell("A2", "tiny"), number_cell("B2", 1e-7),
          text_cell("A3", "big"), number_cell("B3", 123456789012.0),
          text_cell("A4", "when"), datetime_cell("B4", 45322.5208333333333, "2024-01-31T12:30:00"),
          text_cell("A5", "at"), time_cell("B5", 0.75, "PT18H00M00S"),
          text_cell("A6", "uni"), text_cell("B6", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 ok"),
          text_cell("A7", "neg"), number_cell("B7", -3),
      }});
  book.sheets.push_back(SheetSpec{"Empty", {}});
  return book;
}

std::vector<std::pair<std::string, std::string>> orders_expected(const std::string& sheet) {
  if (sheet == "Data") {
    return {
        {"C3", "Order"},   {"D3", "  Total  "},    {"E3", "Total due"},
        {"C4", "Order 1"}, {"D4", "12.5"},         {"E4", "2"},
        {"C5", "Order 2"}, {"D5", "42"},           {"E5", "true"},
        {"C6", "Order 3"}, {"D6", " inline text"}, {"E6", "false"},
        {"C7", "Order 4"}, {"D7", ""},             {"E7", "#DIV/0!"},
        {"C8", "Order 10"}, {"D8", "2024-01-31"},  {"E8", "6"},
        {"C9", "Summary"}, {"D9", "-0.25"},        {"E9", "end"},
    };
  }
  if (sheet == "Other") {
    return {
        {"A1", "Name"}, {"B1", "Value"},
        {"A2", "tiny"}, {"B2", "0.0000001"},
        {"A3", "big"},  {"B3", "123456789012"},
        {"A4", "when"}, {"B4", "2024-01-31 12:30:00"},
        {"A5", "at"},   {"B5", "18:00:00"},
        {"A6", "uni"},  {"B6", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 ok"},
        {"A7", "neg"},  {"B7", "-3"},
    };
  }
  return {};
}

}  // namespace vs::test
