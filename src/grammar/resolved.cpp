/*
 * Holds the shared helpers behind resolved actions: it finds the target inside an action, words
 * the errors, prepares the answer to a dialog and reads time limits and captured-value references
 * from step text. The text readers report no errors; what does not parse comes back as nothing or
 * as the unchanged text. timeout_ms_for_intent builds on split_within and parse_capture_ref on
 * valid_capture_name, so a change to the inner one changes both.
 */
#include "grammar/resolved.h"

#include "base/format.h"
#include "base/number.h"
#include "base/unicode.h"
#include "grammar/text.h"
#include "trace/app_kind.h"
#include "trace/leak_scan.h"

namespace vs::grammar {

namespace {

constexpr std::string_view kCannotResolve = "cannot resolve step '{}': {}";
// The kinds with a grammar are those of trace/app_kinds.def.
constexpr std::string_view kNoRulesForApp = "no rules for app '{}' (supported: {})";

// The units a within clause may end with, tried in this order.
constexpr std::string_view kWithinUnits[] = {" seconds", " second", "sec", "s"};

}  // namespace

const Target* ResolvedAction::target() const {
  return std::visit(
      [](const auto& a) -> const Target* {
        using A = std::decay_t<decltype(a)>;
        // Scroll comes first because its target is optional: the general branch would take the
        // address of the optional itself. The pointer leads into this action, so it must not
        // outlive it or a change of form.
        if constexpr (std::is_same_v<A, action::Scroll>)
          return a.target ? &*a.target : nullptr;
        else if constexpr (requires { a.target; })
          return &a.target;
        else
          return nullptr;
      },
      form);
}

std::string RulesError::display() const {
  if (kind == Kind::NoRulesForApp) return fmt(kNoRulesForApp, {app, trace::grammar_kind_names()});
  return fmt(kCannotResolve, {step, reason});
}

RulesError unresolvable(std::string_view step, std::string_view reason) {
  return RulesError{RulesError::Kind::Unresolvable, std::string(step), std::string(reason), {}};
}

RulesError refused(std::string_view step, std::string_view reason) {
  return RulesError{RulesError::Kind::Refused, std::string(step), std::string(reason), {}};
}

RulesError no_rules_for_app(std::string_view app) {
  return RulesError{RulesError::Kind::NoRulesForApp, {}, {}, std::string(app)};
}

Result<driver::DialogArm, trace::MissingSecret> dialog_arm(const trace::Dialog& dialog,
                                                           trace::SecretSet& secrets) {
  driver::DialogArm arm;
  arm.disposition = dialog.disposition;
  arm.message = dialog.message;
  // The reply is the one part passed through the secrets; the message is copied as written. A
  // dialog without a reply needs no secret.
  if (dialog.reply) arm.reply = VS_TRY(trace::resolve_refs(*dialog.reply, secrets));
  return arm;
}

Within split_within(std::string_view text) {
  constexpr std::string_view kWithin = " within ";
  // The last ` within ` is the one tried; if it does not read, an earlier one is not looked at.
  // `"Done" is visible within 5 seconds` gives `"Done" is visible` and 5000.
  auto at = rfind_ci(text, kWithin);
  if (!at) return {text, std::nullopt};
  std::string clause = ascii_lower(trim(text.substr(*at + kWithin.size())));
  std::string_view number = clause;
  // Longer endings must be tried before the `s` they contain: with `s` first, `5 seconds` would
  // become `5 second` and no longer parse. A bare number is read as seconds too.
  for (auto unit : kWithinUnits) {
    if (number.ends_with(unit)) {
      number.remove_suffix(unit.size());
      break;
    }
  }
  auto seconds = parse_u64(trim(number));
  if (!seconds || *seconds == 0) return {text, std::nullopt};
  return {trim_end(text.substr(0, *at)), sat_mul(*seconds, 1000)};
}

uint64_t timeout_ms_for_intent(std::string_view text) {
  auto within = split_within(trim(text));
  // A clause wins over the wording: `Wait until ready within 2s` gives 2000, not
  // kWaitUntilTimeoutMs.
  if (within.budget_ms) return *within.budget_ms;
  if (starts_with_ci(trim_start(text), "wait until")) return kWaitUntilTimeoutMs;
  return kDefaultTimeoutMs;
}

bool valid_capture_name(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::optional<CaptureRef> parse_capture_ref(std::string_view text) {
  constexpr std::string_view kPrefix = "${captured.";
  text = trim(text);
  if (!text.starts_with(kPrefix) || text.size() == kPrefix.size()) return std::nullopt;
  std::string_view rest = text.substr(kPrefix.size());
  size_t close = rest.find('}');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view name = rest.substr(0, close);
  if (!valid_capture_name(name)) return std::nullopt;
  std::string_view tail = trim(rest.substr(close + 1));
  if (tail.empty()) return CaptureRef{std::string(name), std::nullopt};
  if (tail[0] != '+' && tail[0] != '-') return std::nullopt;
  bool negative = tail[0] == '-';
  std::string_view number = trim(tail.substr(1));
  // Digits with at most one point, which is neither first nor last.
  if (number.empty() || number.front() == '.' || number.back() == '.') return std::nullopt;
  size_t points = 0;
  // The sign is already taken off, so a second sign or an exponent, as in `+ -2` or `+ 1e3`, is
  // turned down before parse_f64 sees it.
  for (char c : number) {
    if (c == '.')
      ++points;
    else if (c < '0' || c > '9')
      return std::nullopt;
  }
  if (points > 1) return std::nullopt;
  auto value = parse_f64(number);
  if (!value) return std::nullopt;
  // `${captured.total} - 2.5` gives the name `total` and the offset -2.5.
  return CaptureRef{std::string(name), negative ? -*value : *value};
}

}  // namespace vs::grammar
