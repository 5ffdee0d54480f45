// The US keyboard layout: one row per physical key, looked up by its DOM
// key name, its shifted key name and its code name.
#include "web/web_keys.h"

#include <iterator>
#include <map>
#include <vector>

#include "base/unicode.h"

namespace vs::web {

namespace {

// A row holds bare pointers and owns nothing, so each name it points to must live as long as the
// table: a string literal or a static string.
struct PhysicalKey {
  const char* code;
  int key_code;
  const char* key;
  // The key name with Shift held, for keys whose character changes.
  const char* shift_key;
  // What a non-printable key types ("\r" for Enter); printable keys type
  // their key name.
  const char* text;
  // The DOM KeyboardEvent.location value: 0 standard, 1 left, 2 right, 3 numeric keypad. It tells
  // keys with the same key name apart, such as the two Shift keys.
  int location;
};

// In the shift_key column this means Shift changes nothing. In the text column it means the key
// types its own key name, while "" there means it types nothing, so the two are not
// interchangeable.
constexpr const char* kNone = nullptr;

// Main keys first: where two keys share a key name ("Enter", "5"), the
// name finds the main one and the code name finds the other.
const std::vector<PhysicalKey>& layout() {
  // Built once on the first call and unchanged afterwards; index() stores positions into this
  // vector, which rely on that.
  static const std::vector<PhysicalKey> keys = [] {
    std::vector<PhysicalKey> k = {
        {"Escape", 27, "Escape", kNone, "", 0},
        {"Backspace", 8, "Backspace", kNone, "", 0},
        {"Tab", 9, "Tab", kNone, "", 0},
        {"Enter", 13, "Enter", kNone, "\r", 0},
        {"Space", 32, " ", kNone, kNone, 0},
        {"Delete", 46, "Delete", kNone, "", 0},
        {"Insert", 45, "Insert", kNone, "", 0},
        {"Home", 36, "Home", kNone, "", 0},
        {"End", 35, "End", kNone, "", 0},
        {"PageUp", 33, "PageUp", kNone, "", 0},
        {"PageDown", 34, "PageDown", kNone, "", 0},
        {"ArrowLeft", 37, "ArrowLeft", kNone, "", 0},
        {"ArrowUp", 38, "ArrowUp", kNone, "", 0},
        {"ArrowRight", 39, "ArrowRight", kNone, "", 0},
        {"ArrowDown", 40, "ArrowDown", kNone, "", 0},
        {"ShiftLeft", 16, "Shift", kNone, "", 1},
        {"ShiftRight", 16, "Shift", kNone, "", 2},
        {"ControlLeft", 17, "Control", kNone, "", 1},
        {"ControlRight", 17, "Control", kNone, "", 2},
        {"AltLeft", 18, "Alt", kNone, "", 1},
        {"AltRight", 18, "Alt", kNone, "", 2},
        {"MetaLeft", 91, "Meta", kNone, "", 1},
        {"MetaRight", 92, "Meta", kNone, "", 2},
        {"CapsLock", 20, "CapsLock", kNone, "", 0},
        {"NumLock", 144, "NumLock", kNone, "", 0},
        {"ScrollLock", 145, "ScrollLock", kNone, "", 0},
        {"Pause", 19, "Pause", kNone, "", 0},
        {"PrintScreen", 44, "PrintScreen", kNone, "", 0},
        {"ContextMenu", 93, "ContextMenu", kNone, "", 0},
        {"Backquote", 192, "`", "~", kNone, 0},
        {"Minus", 189, "-", "_", kNone, 0},
        {"Equal", 187, "=", "+", kNone, 0},
        {"BracketLeft", 219, "[", "{", kNone, 0},
        {"BracketRight", 221, "]", "}", kNone, 0},
        {"Backslash", 220, "\\", "|", kNone, 0},
        {"Semicolon", 186, ";", ":", kNone, 0},
        {"Quote", 222, "'", "\"", kNone, 0},
        {"Comma", 188, ",", "<", kNone, 0},
        {"Period", 190, ".", ">", kNone, 0},
        {"Slash", 191, "/", "?", kNone, 0},
    };
    static const char* const kDigitCodes[] = {"Digit0", "Digit1", "Digit2", "Digit3", "Digit4",
                                              "Digit5", "Digit6", "Digit7", "Digit8", "Digit9"};
    static const char* const kDigits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    static const char* const kShiftedDigits[] = {")", "!", "@", "#", "$",
                                                 "%", "^", "&", "*", "("};
    // The key codes of the digit row are the ASCII codes of the digits: i = 5 gives Digit5, code
    // 53, key "5" and, with Shift, "%".
    for (int i = 0; i < 10; ++i)
      k.push_back({kDigitCodes[i], 48 + i, kDigits[i], kShiftedDigits[i], kNone, 0});
    static std::vector<std::string> letter_names;  // stable storage for the names below
    letter_names.reserve(26 * 3);
    // Three consecutive names per letter: code, plain key, shifted key. For i = 2 they are "KeyC",
    // "c" and "C" at positions 6, 7 and 8.
    for (int i = 0; i < 26; ++i) {
      letter_names.push_back(std::string("Key") + static_cast<char>('A' + i));
      letter_names.push_back(std::string(1, static_cast<char>('a' + i)));
      letter_names.push_back(std::string(1, static_cast<char>('A' + i)));
    }
    // Pointers are taken only once letter_names is complete, because growing the vector could move
    // its strings and leave earlier c_str() results dangling. Key codes are those of the capital
    // letters, 67 for "C".
    for (int i = 0; i < 26; ++i)
      k.push_back({letter_names[3 * i].c_str(), 65 + i, letter_names[3 * i + 1].c_str(),
                   letter_names[3 * i + 2].c_str(), kNone, 0});
    static std::vector<std::string> fn_names;
    fn_names.reserve(24);
    for (int i = 1; i <= 24; ++i) fn_names.push_back("F" + std::to_string(i));
    // F1 to F24 take the codes 112 to 135. The empty text makes them keys that type nothing.
    for (int i = 0; i < 24; ++i)
      k.push_back({fn_names[i].c_str(), 112 + i, fn_names[i].c_str(), kNone, "", 0});
    static const char* const kNumpadCodes[] = {"Numpad0", "Numpad1", "Numpad2", "Numpad3",
                                               "Numpad4", "Numpad5", "Numpad6", "Numpad7",
                                               "Numpad8", "Numpad9"};
    for (int i = 0; i < 10; ++i) k.push_back({kNumpadCodes[i], 96 + i, kDigits[i], kNone, kNone, 3});
    k.push_back({"NumpadMultiply", 106, "*", kNone, kNone, 3});
    k.push_back({"NumpadAdd", 107, "+", kNone, kNone, 3});
    k.push_back({"NumpadSubtract", 109, "-", kNone, kNone, 3});
    k.push_back({"NumpadDecimal", 110, ".", kNone, kNone, 3});
    k.push_back({"NumpadDivide", 111, "/", kNone, kNone, 3});
    k.push_back({"NumpadEnter", 13, "Enter", kNone, "\r", 3});
    return k;
  }();
  return keys;
}

// What a name resolves to: a position in layout(), and whether the name was the key's shifted one,
// so that "A" implies the shifted character without a Shift modifier.
struct Entry {
  size_t index = 0;
  bool shifted = false;
};

struct Index {
  // Exact names.
  std::map<std::string, Entry, std::less<>> exact;
  // Names of more than one character, ASCII-lowercased.
  std::map<std::string, Entry, std::less<>> folded;
};

const Index& index() {
  static const Index idx = [] {
    Index ix;
    const auto& keys = layout();
    // emplace keeps the entry already present, so the first key to claim a name wins.
    // One-character names stay out of the folded map, as "a" and "A" must remain distinct.
    auto add = [&](const std::string& name, Entry e) {
      ix.exact.emplace(name, e);
      if (name.size() > 1) ix.folded.emplace(ascii_lower(name), e);
    };
    // The order of the three passes sets the priority: plain key names, then shifted ones, then
    // codes. "+" therefore finds NumpadAdd, whose plain key it is, before Equal with Shift can
    // claim it; "%" is nobody's plain key and finds Digit5 shifted.
    for (size_t i = 0; i < keys.size(); ++i) add(keys[i].key, {i, false});
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i].shift_key) add(keys[i].shift_key, {i, true});
    for (size_t i = 0; i < keys.size(); ++i) add(keys[i].code, {i, false});
    // Needs the passes above to have run, since at() throws for a name that is not there yet.
    auto named = [&](const char* name) { return ix.exact.at(name); };
    ix.exact.emplace("\r", named("Enter"));
    ix.exact.emplace("\n", named("Enter"));
    ix.exact.emplace("\t", named("Tab"));
    return ix;
  }();
  return idx;
}

json::Value key_event(std::string_view type, const KeyDefinition& k, uint32_t modifiers,
                      bool with_text) {
  json::Object p;
  p["type"] = json::Value(type);
  p["modifiers"] = json::Value(modifiers);
  p["windowsVirtualKeyCode"] = json::Value(k.key_code);
  p["nativeVirtualKeyCode"] = json::Value(k.key_code);
  p["code"] = json::Value(k.code);
  p["key"] = json::Value(k.key);
  // A keyUp carries no text, nor does a key that types nothing; the fields are then left out
  // rather than sent empty.
  if (with_text && !k.text.empty()) {
    p["text"] = json::Value(k.text);
    p["unmodifiedText"] = json::Value(k.text);
  }
  if (k.location != 0) p["location"] = json::Value(k.location);
  if (k.location == 3) p["isKeypad"] = json::Value(true);
  return json::Value(std::move(p));
}

// A key that types something goes down as keyDown (which also produces
// the keypress and the input); one that types nothing as rawKeyDown.
void push_key(std::vector<cdp::Command>& out, const KeyDefinition& k, uint32_t modifiers) {
  out.push_back(cdp::Command{"Input.dispatchKeyEvent",
                             key_event(k.text.empty() ? "rawKeyDown" : "keyDown", k, modifiers,
                                       true)});
  out.push_back(cdp::Command{"Input.dispatchKeyEvent", key_event("keyUp", k, modifiers, false)});
}

// Commands of one pipelined batch at most: a long text goes out in several
// batches, each with its own deadline.
constexpr size_t kBatchLimit = 256;

// Sends the commands in order, pipelined, stopping at the first failure. A
// batch holds commands of one method only: key events and text insertion
// reach the page by different roads, so a change of method waits for the
// answers before it.
cdp::CdpResult<void> send_in_order(const cdp::Tab& tab, std::vector<cdp::Command> commands) {
  size_t i = 0;
  while (i < commands.size()) {
    // Starting one past i makes every batch hold at least one command, so the loop always
    // advances. 600 key events go out as 256, 256 and 88; as the limit is even, a keyDown and its
    // keyUp share a batch.
    size_t end = i + 1;
    while (end < commands.size() && end - i < kBatchLimit &&
           commands[end].method == commands[i].method)
      ++end;
    std::vector<cdp::Command> batch(std::make_move_iterator(commands.begin() + i),
                                    std::make_move_iterator(commands.begin() + end));
    // Batches after a failed one are not sent, but what earlier batches typed stays in the page.
    if (auto r = tab.call_all(std::move(batch)); !r) return err(std::move(r).error());
    i = end;
  }
  return {};
}

}  // namespace

// Tries the exact name first, then for longer names the case-insensitive one, so "enter" finds
// Enter. An unknown name gives nullopt.
std::optional<KeyDefinition> key_definition(std::string_view name, uint32_t modifiers) {
  const Index& ix = index();
  const Entry* e = nullptr;
  if (auto it = ix.exact.find(name); it != ix.exact.end()) {
    e = &it->second;
  } else if (name.size() > 1) {
    if (auto f = ix.folded.find(ascii_lower(name)); f != ix.folded.end()) e = &f->second;
  }
  if (!e) return std::nullopt;
  const PhysicalKey& pk = layout()[e->index];
  // Shift matters only to keys with a shifted name: "a" with Shift becomes "A", while Enter stays
  // Enter.
  const bool shifted = pk.shift_key && (e->shifted || (modifiers & kModShift));
  KeyDefinition d;
  d.key = shifted ? pk.shift_key : pk.key;
  d.code = pk.code;
  d.key_code = pk.key_code;
  d.text = pk.text ? pk.text : d.key;
  d.location = pk.location;
  // With Ctrl, Alt or Meta held the key is a shortcut and types nothing, so push_key sends it as
  // rawKeyDown. This must follow the assignment of the text above.
  if (modifiers & (kModCtrl | kModAlt | kModMeta)) d.text.clear();
  return d;
}

// The modifiers travel only as flags on the key's two events; no separate press of Shift or Ctrl
// is sent. An unknown name fails before anything reaches the page.
cdp::CdpResult<void> press_key_on(const cdp::Tab& tab, std::string_view name, uint32_t modifiers) {
  auto k = key_definition(name, modifiers);
  if (!k) return err(cdp::CdpError::protocol("unknown key '" + std::string(name) + "'"));
  std::vector<cdp::Command> commands;
  push_key(commands, *k, modifiers);
  return send_in_order(tab, std::move(commands));
}

cdp::CdpResult<void> type_on(const cdp::Tab& tab, std::string_view text) {
  std::vector<cdp::Command> commands;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    char32_t cp = 0;
    // Advances pos past one character, which is what moves the loop on; the bytes from start to
    // pos are that character.
    decode_utf8(text, pos, cp);
    const std::string_view ch = text.substr(start, pos - start);
    // Single-byte characters with a key are pressed, so a newline presses Enter. The rest, such as
    // "é" or a control character without a key, are inserted as text. "Aé" thus becomes keyDown,
    // keyUp and insertText, sent as two batches.
    if (auto k = ch.size() == 1 ? key_definition(ch) : std::nullopt) {
      push_key(commands, *k, 0);
      continue;
    }
    std::string one;
    append_utf8(one, cp);
    json::Object p;
    p["text"] = json::Value(one);
    commands.push_back(cdp::Command{"Input.insertText", json::Value(std::move(p))});
  }
  return send_in_order(tab, std::move(commands));
}

}  // namespace vs::web
