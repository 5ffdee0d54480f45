// What the workbook targets share: the input form of the zip-package
// formats and the properties every reader's result must have.
//
// A zip-package workbook (xlsx, xlsb, ods) is given as its parts, so that
// the fuzzer changes the XML and records inside rather than compressed
// bytes: each part starts with a line "--- <name>" and runs to the next such
// line (or the end). An input that starts like a zip file ("PK\3\4") is
// taken as the package itself.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/spreadsheet.h"
#include "fuzz_target.h"
#include "support/sheet_writer.h"

namespace vs::fuzz {

using Parts = std::vector<std::pair<std::string, std::string>>;

// The parts of an input in the form above; text before the first part line
// is dropped.
Parts split_parts(std::string_view input);
// Writes the package of an input to `path`: the input itself when it starts
// like a zip file, else a zip of its parts. False when the parts cannot
// make a zip (the input is then of no use).
bool write_package(std::string_view input, ScratchFile& file);

// Writes a workbook in the target's own format (the test writers of
// support/sheet_writer.h).
using SheetWriter = Result<void, std::string> (*)(const std::string& path, const test::WorkbookSpec& book);

// Opens the workbook at `path` (its extension chooses the reader) and reads
// every sheet, checking that each used range is a well-formed rectangle of
// valid UTF-8 texts; that reading a sheet of up to 100,000 cells again gives
// the same range (or the same error); and, when `writer` is given and the
// sheet is small, that its non-empty cells, written as texts in the same
// format by `writer` to `round_trip_path`, read back at the same places.
void check_workbook(const std::string& path, SheetWriter writer = nullptr,
                    const std::string& round_trip_path = {});

}  // namespace vs::fuzz
