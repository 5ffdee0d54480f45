/*
 * Parses allow-list entries into a host name, an address or a CIDR block, and builds from them a
 * set that can tell which entry admits a given address and port. `parse_allow_entry` holds the
 * whole grammar and leans on the smaller parsers; `validate_allow_entry` runs it as an early
 * check, and `resolve_spelled` runs it again on the resolved text, turning names into addresses.
 * After that a lookup needs no resolver. The set is two parallel lists, the entries and the text
 * each came from, which must stay in step. The remaining functions word the containment verdict
 * and drop repeats from the log.
 */
#include "harness/egress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <set>

#include "base/format.h"
#include "base/unicode.h"

namespace vs::harness {

namespace {

// Decimal digits with an optional leading "+", at most `max`.
std::optional<uint64_t> plus_number(std::string_view t, uint64_t max) {
  // Just one sign is dropped: "+80" gives 80, "++80" fails on the second plus, and a lone "+" is
  // refused as empty.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps `v` at or below `max` before the next multiplication. With
    // the callers' limits of at most 32 bits, the 64-bit value cannot wrap, however long the text
    // is.
    if (v > max) return std::nullopt;
  }
  return v;
}

std::string entry_error(std::string_view entry, std::string_view reason) {
  return fmt("`{}` is not a valid allow_egress entry: {}", {entry, reason});
}

bool valid_host_name(std::string_view name) {
  if (name.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Refuses "", ".a" and "a..b", and also "a.": there `start` equals the size, which `substr`
    // still accepts, giving an empty last label.
    if (label.empty()) return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
        return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool prefix_equal(const IpAddr& a, const IpAddr& net, uint8_t prefix) {
  for (uint8_t bit = 0; bit < prefix; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    if ((a.bytes[bit / 8] & mask) != (net.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

std::string IpAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddr> parse_ip(std::string_view text) {
  const std::string t(text);
  // `inet_pton` stops at the first NUL, so without this an address followed by a NUL and more text
  // would pass as the address alone.
  if (t.find('\0') != std::string::npos) return std::nullopt;
  IpAddr a;
  // An IPv4 success fills four bytes and leaves the other twelve zero. The member-wise == of
  // IpAddr compares all sixteen, so it depends on that.
  if (inet_pton(AF_INET, t.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, t.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

Result<uint16_t, std::string> parse_port(std::string_view text) {
  // The limit is wider than a port so that a number too big for one gets the range message:
  // "70000" is reported as not in 1..=65535, while "4294967296" is reported as not a number.
  auto n = plus_number(text, 0xFFFFFFFFull);
  if (!n) return err(fmt("`{}` is not a port number", {text}));
  if (*n < 1 || *n > 65535) return err(fmt("`{}` is not a port in 1..=65535", {text}));
  return static_cast<uint16_t>(*n);
}

Result<AllowEntry, std::string> parse_host(std::string_view text) {
  if (text.empty()) return err(std::string("the host is empty"));
  AllowEntry e;
  if (auto ip = parse_ip(text)) {
    e.kind = AllowEntry::Kind::Ip;
    e.ip = *ip;
    return e;
  }
  if (!valid_host_name(text)) return err(fmt("`{}` is not a host name or IP", {text}));
  e.kind = AllowEntry::Kind::Host;
  e.host = std::string(text);
  return e;
}

Result<AllowEntry, std::string> parse_allow_entry(std::string_view text) {
  const std::string_view e = trim(text);
  if (e.empty()) return err(entry_error(e, "it is empty"));
  // No host name may hold a slash, so one settles that this is a CIDR entry. The port comes after
  // the prefix and its colon is sought only there, which leaves IPv6 colons alone: "fd00::/8:443"
  // splits into fd00::, 8 and 443.
  if (auto slash = e.find('/'); slash != std::string_view::npos) {
    std::string_view address = e.substr(0, slash);
    std::string_view rest = e.substr(slash + 1);
    std::optional<uint16_t> port;
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
      auto p = parse_port(rest.substr(colon + 1));
      if (!p.ok()) return err(entry_error(e, p.error()));
      port = *p;
      rest = rest.substr(0, colon);
    }
    auto ip = parse_ip(address);
    if (!ip) return err(entry_error(e, fmt("`{}` is not an IP address", {address})));
    // Bounded at 255 rather than at the family's maximum, so that /40 on an IPv4 address gets the
    // more exact out-of-range message below.
    auto prefix = plus_number(rest, 255);
    if (!prefix) return err(entry_error(e, fmt("`{}` is not a prefix length", {rest})));
    const uint64_t max = ip->v6 ? 128 : 32;
    if (*prefix > max)
      return err(entry_error(e, fmt("a /{} prefix is out of range (max /{})",
                                    {std::to_string(*prefix), std::to_string(max)})));
    AllowEntry out;
    out.kind = AllowEntry::Kind::Cidr;
    out.ip = *ip;
    out.prefix = static_cast<uint8_t>(*prefix);
    out.port = port;
    return out;
  }
  // Brackets are how an IPv6 address takes a port, as in "[::1]:443".
  if (e.front() == '[') {
    auto close = e.find(']');
    if (close == std::string_view::npos) return err(entry_error(e, "an opening `[` with no closing `]`"));
    std::string_view inner = e.substr(1, close - 1);
    auto ip = parse_ip(inner);
    if (!ip) return err(entry_error(e, fmt("`{}` is not an IPv6 address", {inner})));
    AllowEntry out;
    out.kind = AllowEntry::Kind::Ip;
    out.ip = *ip;
    std::string_view after = e.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return err(entry_error(e, "expected `:port` after `]`"));
      auto p = parse_port(after.substr(1));
      if (!p.ok()) return err(entry_error(e, p.error()));
      out.port = *p;
    }
    return out;
  }
  // Must come before the split at the last colon, which would cut "::1" into host ":" and port 1.
  // It follows that "::1:443" is one address without a port.
  if (auto ip = parse_ip(e)) {
    AllowEntry out;
    out.kind = AllowEntry::Kind::Ip;
    out.ip = *ip;
    return out;
  }
  if (auto colon = e.rfind(':'); colon != std::string_view::npos) {
    auto p = parse_port(e.substr(colon + 1));
    if (!p.ok()) return err(entry_error(e, p.error()));
    auto h = parse_host(e.substr(0, colon));
    if (!h.ok()) return err(entry_error(e, h.error()));
    AllowEntry out = std::move(h).value();
    out.port = *p;
    return out;
  }
  auto h = parse_host(e);
  if (!h.ok()) return err(entry_error(e, h.error()));
  return std::move(h).value();
}

Result<void, std::string> validate_allow_entry(std::string_view text) {
  const std::string_view e = trim(text);
  if (e.empty()) return err(std::string("an `allow_egress` entry is blank"));
  // The value behind a reference is not known yet, so the entry passes whatever surrounds it;
  // `resolve_spelled` parses the resolved text and reports any error then.
  if (e.find("${") != std::string_view::npos) return {};
  auto parsed = parse_allow_entry(e);
  if (!parsed.ok()) return err(parsed.error());
  return {};
}

Result<AllowSet, std::string> AllowSet::resolve_spelled(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  AllowSet set;
  // A pair may add no entry, one or several. The loop closing each round repeats `spelled` until
  // both lists have the same length, so index i means the same entry in both; a name with two
  // addresses gets its text stored twice.
  for (const auto& [spelled, resolved] : pairs) {
    AllowEntry entry = VS_TRY(parse_allow_entry(resolved));
    if (entry.kind != AllowEntry::Kind::Host) {
      set.entries.push_back(entry);
    } else {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // Naming one socket type keeps the resolver from returning each address once per type.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      // The service "0" is a placeholder, since the port is copied from the entry. A failed lookup
      // is not an error: the name just admits nothing.
      if (getaddrinfo(entry.host.c_str(), "0", &hints, &res) == 0) {
        for (addrinfo* ai = res; ai; ai = ai->ai_next) {
          AllowEntry ip;
          ip.kind = AllowEntry::Kind::Ip;
          ip.port = entry.port;
          if (ai->ai_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            // The resolver's bytes are in network order, as `inet_pton` writes them, so resolved
            // and parsed addresses compare directly.
            std::memcpy(ip.ip.bytes.data(), &sa->sin_addr, 4);
          } else if (ai->ai_family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            ip.ip.v6 = true;
            std::memcpy(ip.ip.bytes.data(), &sa->sin6_addr, 16);
          } else {
            continue;
          }
          set.entries.push_back(ip);
        }
        freeaddrinfo(res);
      }
    }
    while (set.spelled.size() < set.entries.size()) set.spelled.push_back(spelled);
  }
  return set;
}

std::optional<std::string> AllowSet::allowed_as(const IpAddr& address, uint16_t port) const {
  std::optional<std::string> first;
  const size_t n = std::min(entries.size(), spelled.size());
  for (size_t i = 0; i < n; ++i) {
    const AllowEntry& e = entries[i];
    // An entry without a port admits every port.
    if (e.port && *e.port != port) continue;
    bool admits = false;
    if (e.kind == AllowEntry::Kind::Ip)
      admits = e.ip == address;
    else if (e.kind == AllowEntry::Kind::Cidr)
      admits = e.ip.v6 == address.v6 && prefix_equal(address, e.ip, e.prefix);
    if (!admits) continue;
    if (spelled[i].find("${") != std::string::npos) return spelled[i];
    if (!first) first = spelled[i];
  }
  return first;
}

std::string Containment::report_line() const {
  if (enforced) return "egress containment: enforced (linux seccomp)";
  return fmt("egress containment: not contained ({})", {reason});
}

std::vector<std::string> EgressLog::distinct_faults() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // The set only answers whether a text was seen; the vector keeps the order of first occurrence,
  // which the set would lose by sorting.
  for (const auto& f : faults)
    if (seen.insert(f).second) out.push_back(f);
  return out;
}

std::vector<EgressEvent> EgressLog::undeclared_destinations() const {
  std::vector<EgressEvent> out;
  std::set<std::string> seen;
  // Only the destination, port included, is the key: later attempts at it are dropped even if
  // their protocol differs, and the kept event has the first one's time.
  for (const auto& e : blocked)
    if (seen.insert(e.destination).second) out.push_back(e);
  return out;
}

}  // namespace vs::harness
