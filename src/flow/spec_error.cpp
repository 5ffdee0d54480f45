/*
 * Builds the message shown for a SpecError by putting the fixed prefix of its kind before the
 * stored detail.
 */
#include "flow/spec_error.h"

namespace vs::flow {

std::string SpecError::text() const {
  switch (kind) {
    case Kind::Read: return "cannot read spec " + path + ": " + message;
    case Kind::Yaml: return "invalid spec: " + message;
    case Kind::NoSteps: return "spec has no steps";
    case Kind::Foreach: return "invalid foreach: " + message;
    case Kind::Clock: return "invalid clock: " + message;
    case Kind::Window: return "invalid window: " + message;
    case Kind::Agent: return "invalid agent flow: " + message;
    case Kind::Control: return "invalid control: " + message;
    case Kind::Drag: return "invalid drag: " + message;
    case Kind::Exports: return "invalid exports: " + message;
    case Kind::Apps: return "invalid apps: " + message;
    case Kind::Login: return "invalid login: " + message;
  }
  // The switch has a case for every Kind, so this is reached only by a value outside the enum.
  return message;
}

}  // namespace vs::flow
