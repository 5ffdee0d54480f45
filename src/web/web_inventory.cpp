// The page inventory (`scene`) and the failure evidence (`debug_bundle`).
//
// `scene` runs the scene script until the page has settled: no request in
// flight, the document complete (or ready for the load grace with nothing
// the page's own code asked for still coming: NetworkActivity), and two
// inventories 100 ms apart naming the same targets. Lists and tables seen earlier since the last launch
// that the page no longer lists are added with their current count, so an
// emptied collection stays visible to step authoring. Resolved secret
// values are masked in everything handed out.
#include <thread>

#include "trace/leak_scan.h"
#include "web/scene.h"
#include "web/web_driver.h"

namespace vs::web {

namespace {

using driver::DriverError;
using driver::DriverResult;
using namespace std::chrono_literals;

constexpr auto kScriptLimit = 30s;
constexpr auto kSettlePause = 100ms;
// Extra rounds for a page that never settles: while no request was seen in
// flight, and once one was.
constexpr int kQuietRounds = 20;
constexpr int kBusyRounds = 300;
constexpr size_t kMaxRemembered = 50;

struct Inventory {
  bool ready = true;
  json::Array entries;
};

// The inventory's document counts as loaded at its load event, or, when
// that is held by side resources only, once it has been ready for the load
// grace and `network` sees nothing blocking (the page's script cannot see
// what is in flight).
DriverResult<Inventory> take_inventory(const cdp::Tab& tab, const NetworkActivity& network) {
  auto r = with_cdp_timeout_after(tab, scene_script(), kScriptLimit);
  if (!r) return err(web_err("evaluating scene script", r.error()));
  if (!r->value || !r->value->is_string())
    return err(DriverError::browser("scene script returned no value"));
  auto parsed = json::parse(r->value->as_string());
  if (!parsed) return err(DriverError::browser("scene script returned no JSON: " + parsed.error()));
  Inventory inv;
  if (const json::Value* ready = parsed->get("ready"); ready && ready->is_bool())
    inv.ready = ready->as_bool();
  const json::Value* ready_for = parsed->get("ready_for");
  if (!inv.ready && ready_for && ready_for->is_number())
    inv.ready = ready_for->to_f64() >= static_cast<double>(cdp::kLoadGrace.count()) &&
                network.blocking_quiet_at(std::chrono::steady_clock::now());
  if (json::Value* entries = parsed->is_object() ? &(*parsed)["entries"] : nullptr;
      entries && entries->is_array())
    inv.entries = std::move(entries->as_array());
  return inv;
}

const json::Value* target_of(const json::Value& entry) { return entry.get("target"); }

bool same_target(const json::Value& a, const json::Value& b) {
  const json::Value* ta = target_of(a);
  const json::Value* tb = target_of(b);
  if (!ta || !tb) return ta == tb;
  return *ta == *tb;
}

bool is_collection(const json::Value& entry) {
  const json::Value* tag = entry.get("tag");
  return tag && tag->is_string() && tag->as_string() == "collection";
}

// The entries as compact JSON with object keys in ascending order, the
// run's resolved secrets masked.
std::string write_scene(const json::Array& entries, const trace::SecretSet* secrets) {
  if (!secrets) return json::write(json::Value(entries));
  return json::write(secrets->scrub_value(json::Value(entries)));
}

}  // namespace

DriverResult<std::optional<std::string>> WebAppDriver::scene() {
  if (!tab_) return err(DriverError::browser("no page open: call launch first"));
  const cdp::Tab tab = *tab_;

  // Wait for the page to settle.
  Inventory previous = VS_TRY(take_inventory(tab, *network_));
  bool busy = !network_->idle_at(std::chrono::steady_clock::now());
  for (int rounds = 0;;) {
    std::this_thread::sleep_for(kSettlePause);
    Inventory current = VS_TRY(take_inventory(tab, *network_));
    const bool idle = network_->idle_at(std::chrono::steady_clock::now());
    if (idle && previous.ready && current.ready &&
        scene_shape(previous.entries) == scene_shape(current.entries)) {
      previous = std::move(current);
      break;
    }
    previous = std::move(current);
    ++rounds;
    const int limit = !busy && idle ? kQuietRounds : kBusyRounds;
    if (!idle) busy = true;
    if (rounds >= limit) break;
  }
  json::Array entries = std::move(previous.entries);

  // Remember collections, the first seen of each target.
  for (const json::Value& e : entries) {
    if (!is_collection(e) || seen_collections_.size() >= kMaxRemembered) continue;
    bool known = false;
    for (const json::Value& s : seen_collections_) known = known || same_target(s, e);
    if (!known) seen_collections_.push_back(e);
  }

  // Remembered collections the page no longer lists.
  json::Array missing;
  for (const json::Value& s : seen_collections_) {
    bool listed = false;
    for (const json::Value& e : entries) listed = listed || same_target(s, e);
    if (!listed) missing.push_back(s);
  }
  if (missing.empty()) return write_scene(entries, options_.secrets.get());

  // Their current counts, read by the page.
  const std::string recount = "JSON.stringify((" + json::write(json::Value(std::move(missing))) +
                              ").map(e => ({...e, count: document.querySelectorAll(e.css).length, "
                              "observed_before: true})))";
  auto counted = tab.evaluate(recount);
  if (!counted) return err(web_err("counting previously observed lists", counted.error()));
  if (!counted->value || !counted->value->is_string())
    return err(DriverError::browser("collection counts missing"));
  auto parsed = json::parse(counted->value->as_string());
  if (!parsed) return err(DriverError::browser("collection counts: " + parsed.error()));
  if (!parsed->is_array()) return err(DriverError::browser("collection counts: not a JSON array"));
  for (json::Value& e : parsed->as_array()) entries.push_back(std::move(e));
  return write_scene(entries, options_.secrets.get());
}

// Never fails: whatever cannot be read is left out.
DriverResult<std::optional<driver::DebugBundle>> WebAppDriver::debug_bundle() {
  const trace::SecretSet* secrets = options_.secrets.get();
  driver::DebugBundle bundle;
  if (tab_) {
    auto html = tab_->evaluate("document.documentElement.outerHTML");
    if (html && html->value && html->value->is_string())
      bundle.html = secrets ? secrets->scrub(html->value->as_string()) : html->value->as_string();
    // The status the server answered the document with, as the page's own
    // navigation timing keeps it; 0 (or nothing) where no server answered.
    auto status = tab_->evaluate(
        "(function () { var n = performance.getEntriesByType('navigation')[0];"
        " return n && n.responseStatus ? n.responseStatus : 0; })()");
    if (status && status->value && status->value->is_number()) {
      const double code = status->value->to_f64();
      if (code >= 100 && code <= 999) bundle.status = static_cast<uint16_t>(code);
    }
  }
  bundle.console = console_->snapshot();
  if (secrets)
    for (std::string& line : bundle.console) secrets->scrub_in_place(line);
  return bundle;
}

}  // namespace vs::web
