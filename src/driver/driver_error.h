// A driver failure: what went wrong talking to the application. Callers
// branch on `kind` and `cannot_certify`; `text()` is the display form for
// people. A plain value.
#pragma once

#include <string>
#include <utility>

namespace vs::driver {

struct DriverError {
  enum class Kind { UnsupportedPlatform, Capture, InputInjection, ElementQuery, Browser, TransportFault };
  Kind kind = Kind::ElementQuery;
  std::string message;
  // The failure is a check the engine could not make or certify here (an
  // agent segment's containment or observation), not the application
  // breaking it: the control verdict counts it as a capability error.
  bool cannot_certify = false;

  static DriverError unsupported_platform() { return {Kind::UnsupportedPlatform, {}, false}; }
  static DriverError capture(std::string m) { return {Kind::Capture, std::move(m), false}; }
  static DriverError input_injection(std::string m) { return {Kind::InputInjection, std::move(m), false}; }
  static DriverError element_query(std::string m) { return {Kind::ElementQuery, std::move(m), false}; }
  static DriverError browser(std::string m) { return {Kind::Browser, std::move(m), false}; }
  static DriverError transport_fault(std::string m) { return {Kind::TransportFault, std::move(m), false}; }

  // The display form, e.g. "UIA query failed: no element".
  std::string text() const {
    switch (kind) {
      case Kind::UnsupportedPlatform:
        return "driver backend not supported on this platform (Windows-only feature)";
      case Kind::Capture: return "capture failed: " + message;
      case Kind::InputInjection: return "input injection failed: " + message;
      case Kind::ElementQuery: return "UIA query failed: " + message;
      case Kind::Browser: return "browser driver failed: " + message;
      case Kind::TransportFault: return "driver transport fault: " + message;
    }
    return message;
  }

  bool operator==(const DriverError&) const = default;
};

}  // namespace vs::driver
