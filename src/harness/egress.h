// The egress allow-list of an agent flow (`agent.allow_egress`): the entry
// grammar and its parser, the allow set built from the entries (host names
// resolved once, through the operating system's resolver), the containment
// verdict with its report line, and the egress log with its stored event.
//
// Nothing in the engine blocks or watches an agent's connections: the only
// containment it reports is NotContained, and an egress log it produces is
// empty; the records exist so that stored lanes read and write exactly.
//
// Threads: plain values and pure functions; `AllowSet::resolve_spelled`
// blocks on the resolver.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vs::harness {

// An IPv4 or IPv6 address.
struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4: the first four
  bool operator==(const IpAddr&) const = default;
  // The address in its usual text form.
  std::string text() const;
};
// A complete IPv4 address, else a complete IPv6 address.
std::optional<IpAddr> parse_ip(std::string_view text);

struct AllowEntry {
  enum class Kind : uint8_t { Host, Ip, Cidr };
  Kind kind = Kind::Host;
  std::string host;  // Host: the name as written
  IpAddr ip;         // Ip, Cidr: the address (Cidr: host bits kept)
  uint8_t prefix = 0;  // Cidr
  std::optional<uint16_t> port;
  bool operator==(const AllowEntry&) const = default;
};

// Every error is "`{entry}` is not a valid allow_egress entry: {reason}".
Result<AllowEntry, std::string> parse_allow_entry(std::string_view text);
// Host(name) or Ip(address), or the reason.
Result<AllowEntry, std::string> parse_host(std::string_view text);
// 1..=65535, or the reason.
Result<uint16_t, std::string> parse_port(std::string_view text);
// The check at spec load: blank refused, "${" accepted unparsed, otherwise
// the parser decides.
Result<void, std::string> validate_allow_entry(std::string_view text);

struct AllowSet {
  std::vector<AllowEntry> entries;  // Ip and Cidr only
  std::vector<std::string> spelled;  // the entry as the flow wrote it, per entry

  // `pairs`: (spelled, resolved) per flow entry, in order. The first entry
  // that does not parse ends the build with its error; a name that does
  // not resolve adds nothing.
  static Result<AllowSet, std::string> resolve_spelled(
      const std::vector<std::pair<std::string, std::string>>& pairs);
  // The spelled text of the entry that admits the address and port: the
  // first admitting entry spelled with a "${" reference, else the first
  // admitting entry; none when nothing admits it.
  std::optional<std::string> allowed_as(const IpAddr& address, uint16_t port) const;
};

struct Containment {
  bool enforced = false;
  std::string reason;  // NotContained
  static Containment not_contained(std::string reason) { return {false, std::move(reason)}; }
  // "egress containment: enforced (linux seccomp)" or
  // "egress containment: not contained ({reason})".
  std::string report_line() const;
  bool operator==(const Containment&) const = default;
};

// One outbound connection attempt. Stored as {destination, protocol, at_ms},
// all required.
struct EgressEvent {
  std::string destination;  // address, colon, port
  std::string protocol;
  uint64_t at_ms = 0;
  bool operator==(const EgressEvent&) const = default;
};

struct EgressLog {
  std::vector<EgressEvent> blocked;
  std::vector<EgressEvent> allowed;
  std::vector<std::string> faults;
  // `faults` without repeats, in order of first occurrence.
  std::vector<std::string> distinct_faults() const;
  // The first blocked event of each destination, in order.
  std::vector<EgressEvent> undeclared_destinations() const;
  bool operator==(const EgressLog&) const = default;
};

}  // namespace vs::harness
