// What an agent under test did beyond its model and tool traffic: the
// stored side-effect record (one effect, kept in the agent trace's
// side-effects lane) and the raw file-system observation of one run.
//
// The engine has no file-system observer: an FsLog it produces is empty and
// reports no lines. The records exist so that stored lanes read and write
// exactly and the report has its one form.
//
// Threads: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vs::harness {

// Stored as {kind, target?, target_note?, op?, flags?, at_ms, before?,
// after?, diff?}: `kind` and `at_ms` required, the rest left out when
// absent (null reads as absent).
struct SideEffect {
  std::string kind;  // "fs_write" or "http_request"
  std::optional<std::string> target;
  std::optional<std::string> target_note;
  std::optional<std::string> op;
  std::optional<std::string> flags;
  uint64_t at_ms = 0;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::string> diff;
  bool operator==(const SideEffect&) const = default;
};

std::string to_json(const SideEffect& e);
std::string to_json(const std::vector<SideEffect>& effects);

// One observed file-system operation (in memory only).
struct FsEvent {
  std::string op;
  std::optional<std::string> path;  // a rename's source
  std::optional<std::string> dest;  // a rename's destination
  std::optional<std::string> detail;
  std::optional<std::string> flags;
  uint64_t at_ms = 0;
  // "{op}{ [flags]} {path part}{ (detail)} at {at_ms}ms".
  std::string line() const;
};

struct FsLog {
  std::vector<FsEvent> events;
  std::vector<std::string> faults;
  // Empty without events and faults; else a heading, one line per event
  // and one per distinct fault.
  std::vector<std::string> report_lines() const;
  std::vector<std::string> distinct_faults() const;
};

}  // namespace vs::harness
