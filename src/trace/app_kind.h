// The kinds of application a flow drives, one `AppKind` record per row of
// trace/app_kinds.def, and the lookup by name every road goes through: the
// spec rules, the recorder's launch targets and header, the replay engine's
// launch, the secret-leak scan, the step grammar, the choice of driver and
// of the recording road.
//
// A name no row has (a bare name such as "paint", a near miss such as
// "Web", the empty name) gets the `other` record: the UI Automation
// adapter, nothing to launch, no readable output, no grammar, the steps
// road and the placeholder driver.
//
// Contract: the table is constant and built at compile time; every
// function here is pure and callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "trace/selector.h"

namespace vs::trace {

struct AppKind {
  enum class Id : uint8_t {
#define VS_APP_KIND(id, ...) id,
#include "trace/app_kinds.def"
#undef VS_APP_KIND
    Other,  // a name no row has
  };

  // What a recording and a replay launch, and what the spec's `url:`,
  // `connection:` and `window:` mean for the kind.
  enum class Launch : uint8_t {
    // A web address: the `url:` (a local file path becomes its "file://"
    // form; a single flow without one opens "about:blank"). The page is
    // sized by the browser block; a `window:` means nothing.
    Page,
    // The `connection:` of an application session, with window title
    // `title`; `login:` belongs to it. A window title means nothing.
    Connection,
    // Nothing is launched: the run attaches to the window the `window:`
    // title names, which it needs.
    Attach,
    // The executable `program`, whose main window is titled `title`.
    Program,
    // The launch form `app: {command, window_title}`. A name alone launches
    // nothing.
    Command,
    // Nothing to launch, and no window at all.
    Nothing,
    // The agent harness starts it from the flow's `agent:` block: the
    // recorder and the replay engine launch nothing for a flow of the kind
    // (its flows take the agent road); as a surface nothing is launched and
    // it has no window.
    Harness,
    // A multi-surface run: nothing at the start, each surface at its first
    // activation.
    Surfaces,
    // A name no row has: nothing can be launched for it.
    Unknown,
  };

  // The readable output a secret-leak scan searches.
  enum class Output : uint8_t {
    None,         // none: the scan cannot certify
    SurfaceText,  // the surface text at each step boundary, and out-of-band response bodies
    ApiBodies,    // out-of-band response bodies
    AgentLanes,   // the agent's model traffic, tool lanes and side effects
  };

  // The step grammar that resolves the kind's steps without a model.
  enum class Grammar : uint8_t { None, Web, Sap, Calc, Notepad, Windows };

  // Which engine records and replays a flow of the kind: the flow recorder
  // and the replay engine, or the agent recorder and replay.
  enum class Road : uint8_t { Steps, Agent };

  // The driver a flow or a surface of the kind gets.
  enum class Driver : uint8_t {
    Web,           // the web driver
    NoOp,          // the no-op driver: only out-of-band checks run
    Refuse,        // none on this platform: the refusal text
    Placeholder,   // the placeholder UI Automation driver, which fails once used
    AgentSurface,  // as a surface the agent-surface driver (alone the placeholder: its flows take the agent road)
    Registry,      // the multi-surface registry of a trace header (alone the placeholder)
  };

  Id id = Id::Other;
  std::string_view name;
  Adapter adapter = Adapter::Uia;
  Adapter surface_adapter = Adapter::Uia;
  Launch launch = Launch::Unknown;
  std::string_view program;
  std::string_view title;
  Output output = Output::None;
  Grammar grammar = Grammar::None;
  Road road = Road::Steps;
  Driver driver = Driver::Placeholder;
  std::string_view refusal;

  // Whether a flow of the kind yields texts the secret-leak scan can search.
  constexpr bool readable() const { return output != Output::None; }
  // Whether the recorder launches a flow of the kind by its name alone (the
  // kinds that the launch form, the agent road or a multi-surface run do
  // not stand for).
  constexpr bool launched_by_name() const {
    switch (launch) {
      case Launch::Page:
      case Launch::Connection:
      case Launch::Attach:
      case Launch::Program:
      case Launch::Nothing: return true;
      case Launch::Command:
      case Launch::Harness:
      case Launch::Surfaces:
      case Launch::Unknown: return false;
    }
    return false;
  }
};

// The rows of the table, in its order.
inline constexpr AppKind kAppKinds[] = {
#define VS_APP_KIND(id, name, adapter, surface_adapter, launch, program, title, output, grammar, road, driver, \
                    refusal)                                                                                   \
  AppKind{AppKind::Id::id,          name,    Adapter::adapter,                Adapter::surface_adapter,         \
          AppKind::Launch::launch,  program, title,                           AppKind::Output::output,          \
          AppKind::Grammar::grammar, AppKind::Road::road, AppKind::Driver::driver, refusal},
#include "trace/app_kinds.def"
#undef VS_APP_KIND
};

// The record of every name no row has.
inline constexpr AppKind kOtherAppKind{};

// The record of the kind named `name`, compared exactly; `kOtherAppKind`
// for a name no row has.
constexpr const AppKind& app_kind(std::string_view name) {
  for (const AppKind& k : kAppKinds)
    if (k.name == name) return k;
  return kOtherAppKind;
}

// The record of `id`.
constexpr const AppKind& app_kind(AppKind::Id id) {
  for (const AppKind& k : kAppKinds)
    if (k.id == id) return k;
  return kOtherAppKind;
}

namespace app_kind_checks {

// Every row named, and no name twice (a lookup would never reach the
// second).
constexpr bool names_distinct() {
  for (size_t i = 0; i < std::size(kAppKinds); ++i) {
    if (kAppKinds[i].name.empty()) return false;
    for (size_t j = i + 1; j < std::size(kAppKinds); ++j)
      if (kAppKinds[i].name == kAppKinds[j].name) return false;
  }
  return true;
}

// A refusal text exactly on the refusing rows, a program and a title
// exactly on the program rows (and a title on the connection rows).
constexpr bool columns_fit() {
  for (const AppKind& k : kAppKinds) {
    if ((k.driver == AppKind::Driver::Refuse) == k.refusal.empty()) return false;
    if ((k.launch == AppKind::Launch::Program) == k.program.empty()) return false;
    const bool titled = k.launch == AppKind::Launch::Program || k.launch == AppKind::Launch::Connection;
    if (titled == k.title.empty()) return false;
  }
  return true;
}

}  // namespace app_kind_checks

static_assert(app_kind_checks::names_distinct(), "a row of trace/app_kinds.def is unnamed or named twice");
static_assert(app_kind_checks::columns_fit(), "a row of trace/app_kinds.def leaves a needed column empty");

// The names of the kinds with a step grammar, in table order, joined by
// ", " ("calc, notepad, ...").
const std::string& grammar_kind_names();
// The names of the kinds the recorder launches by name alone, in table
// order, joined by ", ".
const std::string& launched_kind_names();

}  // namespace vs::trace
