// The setup records that flow specs and suite manifests declare and trace
// headers carry: the browser session, network mocks, browser settings and
// the audit control a flow proves.
//
// Each record is described once (trace/describe_header.h) and read on every
// road through `codec::read<T>`: from a trace line, a generic JSON value, YAML
// text or a generic YAML value. `${NAME}` references in session values and in
// `downloads_dir` stay unresolved here; users resolve them when they use them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.h"
#include "trace/refs.h"

namespace vs::trace {

// One cookie to set before the first step. `value` may hold `${NAME}`
// references. Without a domain the cookie belongs to the app's start address.
struct SessionCookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
  bool operator==(const SessionCookie&) const = default;
};

// The browser state a web flow starts from. Ignores undeclared keys.
struct SessionSetup {
  std::vector<SessionCookie> cookies;
  // Local-storage entries, keys in ascending byte order; values may hold
  // `${NAME}` references.
  std::map<std::string, std::string> local_storage;
  bool operator==(const SessionSetup&) const = default;

  // The cookies and local-storage values with `${NAME}` resolved (names,
  // keys and domains verbatim); the first MissingSecret, cookies first,
  // fails the whole. Resolved values join `secrets`. Defined in
  // trace/refs.cpp.
  Result<ResolvedSession, MissingSecret> resolved(SecretSet& secrets) const;
};

// A suite manifest's named session blocks (`identities:`), names in byte
// order.
using Identities = std::map<std::string, SessionSetup>;

// One faked network answer. Refuses undeclared keys.
struct MockRule {
  std::string url_contains;
  std::optional<std::string> method;
  uint16_t status = 200;
  std::optional<std::string> content_type;
  // Null reads as absent, so a body is never the JSON null itself.
  std::optional<json::Value> body;
  bool operator==(const MockRule&) const = default;
};

// The emulated page size and device metrics. Refuses undeclared keys.
struct ViewportSetup {
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<double> device_scale_factor;
  std::optional<bool> mobile;
  std::optional<bool> touch;
  bool operator==(const ViewportSetup&) const = default;
};

// The pinned page clock. The texts are not interpreted here. Refuses
// undeclared keys.
struct ClockSetup {
  std::string at;
  std::optional<std::string> timezone;
  bool operator==(const ClockSetup&) const = default;
};

// The seed of the page's pinned random numbers. Ignores undeclared keys.
struct RandomSetup {
  uint32_t seed = 0;
  bool operator==(const RandomSetup&) const = default;
};

// How the browser of a web run is staged. Every field is optional. Refuses
// undeclared keys.
struct BrowserSetup {
  std::optional<ViewportSetup> viewport;
  std::optional<std::string> user_agent;
  std::vector<std::string> args;
  std::optional<ClockSetup> clock;
  std::optional<RandomSetup> random;
  // May hold `${NAME}` references, resolved by each user before use.
  std::optional<std::string> downloads_dir;
  bool operator==(const BrowserSetup&) const = default;
};

// The audit control a flow proves. Refuses undeclared keys; any id is
// accepted here (the flow-spec loader checks its form).
struct Control {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  bool operator==(const Control&) const = default;
};

}  // namespace vs::trace
