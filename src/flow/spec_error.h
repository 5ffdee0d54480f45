// The one error of the flow spec loader: every refusal of a spec file, its
// YAML, its foreach templates, every rule a spec must satisfy, and of a
// suite manifest. Callers only show its text.
#pragma once

#include <cstdint>
#include <string>

namespace vs::flow {

struct SpecError {
  enum class Kind : uint8_t {
    Read,     // "cannot read spec {path}: {message}"
    Yaml,     // "invalid spec: {message}"
    NoSteps,  // "spec has no steps"
    Foreach,  // "invalid foreach: {message}"
    Clock,    // "invalid clock: {message}"
    Window,   // "invalid window: {message}"
    Agent,    // "invalid agent flow: {message}"
    Control,  // "invalid control: {message}"
    Drag,     // "invalid drag: {message}"
    Exports,  // "invalid exports: {message}"
    Apps,     // "invalid apps: {message}"
    Login,    // "invalid login: {message}"
  };

  Kind kind = Kind::NoSteps;
  // Read only: the path as given (shown lossily).
  std::string path;
  // Read: the operating system's error text; NoSteps: empty; others: the
  // message without the kind's prefix.
  std::string message;

  static SpecError read(std::string path, std::string os_error) {
    return SpecError{Kind::Read, std::move(path), std::move(os_error)};
  }
  static SpecError yaml(std::string m) { return {Kind::Yaml, {}, std::move(m)}; }
  static SpecError no_steps() { return {Kind::NoSteps, {}, {}}; }
  static SpecError foreach(std::string m) { return {Kind::Foreach, {}, std::move(m)}; }
  static SpecError clock(std::string m) { return {Kind::Clock, {}, std::move(m)}; }
  static SpecError window(std::string m) { return {Kind::Window, {}, std::move(m)}; }
  static SpecError agent(std::string m) { return {Kind::Agent, {}, std::move(m)}; }
  static SpecError control(std::string m) { return {Kind::Control, {}, std::move(m)}; }
  static SpecError drag(std::string m) { return {Kind::Drag, {}, std::move(m)}; }
  static SpecError exports(std::string m) { return {Kind::Exports, {}, std::move(m)}; }
  static SpecError apps(std::string m) { return {Kind::Apps, {}, std::move(m)}; }
  static SpecError login(std::string m) { return {Kind::Login, {}, std::move(m)}; }

  // The text users see: the kind's fixed text with the placeholders filled.
  std::string text() const;
  bool operator==(const SpecError&) const = default;
};

}  // namespace vs::flow
