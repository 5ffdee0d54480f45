// A checkpoint journal in the line form of the previous version, for the
// tests that read it: one line per event, each with its checksum chained to
// the line before.
#pragma once

#include <string>

#include "suite/journal.h"

namespace vs::test {

// One line: the event's compact JSON and its chained checksum; `last`
// becomes this line's checksum.
inline std::string journal_line(const suite::JournalEvent& event, std::string& last) {
  const std::string json = suite::event_json(event);
  last = suite::line_checksum(last, json);
  return R"({"event":)" + json + R"(,"checksum":")" + last + "\"}\n";
}

// The lines the previous version wrote for `state`: the creation, each
// confirmed flow's start and confirmation, the start of the started flow.
inline std::string line_journal(const suite::State& state) {
  std::string last, text;
  suite::JournalEvent created;
  created.schema = suite::kJournalLinesSchema;
  created.fingerprint = state.fingerprint;
  text += journal_line(created, last);
  for (const suite::Confirmed& c : state.confirmed) {
    suite::JournalEvent started, confirmed;
    started.started = c.spec;
    confirmed.confirmed = c;
    text += journal_line(started, last);
    text += journal_line(confirmed, last);
  }
  if (state.started) {
    suite::JournalEvent started;
    started.started = state.started;
    text += journal_line(started, last);
  }
  return text;
}

}  // namespace vs::test
