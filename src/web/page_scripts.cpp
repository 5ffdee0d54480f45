/*
 * Builds JavaScript source as text, with the caller's values written in as literals. Each script
 * stands alone and keeps its state in the document it runs in, so a new document starts afresh.
 */
#include "web/page_scripts.h"

#include "codec/json.h"

namespace vs::web {

namespace {

// Quotes text through the JSON writer, so a quote or backslash in it cannot end the literal early.
std::string js_string(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

}  // namespace

std::string clock_script(std::string_view instant) {
  std::string s;
  s += "(function(){\n";
  s += "  var RealDate = Date;\n";
  s += "  var target = RealDate.parse(" + js_string(instant) + ");\n";
  s += "  if (isNaN(target)) return;\n";
  // The offset is fixed once. With a target of 1000000 and a real time of 400000 it is 600000, so
  // five seconds later the page reads 1005000.
  s += "  var delta = target - RealDate.now();\n";
  s += "  function FakeDate() {\n";
  s += "    if (arguments.length === 0) return new RealDate(RealDate.now() + delta);\n";
  // Calls with arguments build the real date they name, without the offset. The leading null only
  // fills bind's "this" slot, which `new` ignores.
  s += "    return new (Function.prototype.bind.apply(\n";
  s += "      RealDate, [null].concat(Array.prototype.slice.call(arguments))))();\n";
  s += "  }\n";
  // Sharing the prototype keeps `instanceof Date` true for the real dates handed out.
  s += "  FakeDate.prototype = RealDate.prototype;\n";
  s += "  FakeDate.now = function() { return RealDate.now() + delta; };\n";
  s += "  FakeDate.parse = RealDate.parse;\n";
  s += "  FakeDate.UTC = RealDate.UTC;\n";
  s += "  try { Object.defineProperty(window, 'Date', { value: FakeDate, writable: true, "
       "configurable: true }); }\n";
  s += "  catch (e) { window.Date = FakeDate; }\n";
  s += "})();";
  return s;
}

std::string random_script(uint32_t seed) {
  std::string s;
  s += "(function(){\n";
  s += "  var a = " + std::to_string(seed) + " >>> 0;\n";
  s += "  Math.random = function() {\n";
  s += "    a |= 0; a = (a + 0x6D2B79F5) | 0;\n";
  s += "    var t = Math.imul(a ^ (a >>> 15), 1 | a);\n";
  s += "    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;\n";
  // The unsigned 32-bit value divided by 2^32 lies in [0, 1), as Math.random promises.
  s += "    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;\n";
  s += "  };\n";
  s += "  window.__vornsteadRandomPinned = true;\n";
  s += "})();";
  return s;
}

std::string local_storage_seed_script(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  // One try block spans all entries, so the first write that throws also skips the ones after it.
  std::string s = "try{";
  for (const auto& [key, value] : entries)
    s += "localStorage.setItem(" + js_string(key) + "," + js_string(value) + ");";
  s += "}catch(e){}";
  return s;
}

}  // namespace vs::web
