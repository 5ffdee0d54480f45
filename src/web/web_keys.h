// The key-definition table of a US keyboard layout and the two keyboard
// operations on a tab that use it: pressing one named key with modifier
// bits, and typing a text character by character.
//
// Every key reaches the page as trusted input through
// Input.dispatchKeyEvent (key-down, then key-up); a character the table has
// no key for (é, 日) is sent with Input.insertText instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/cdp.h"

namespace vs::web {

// Protocol modifier bits (Input.dispatchKeyEvent `modifiers`).
inline constexpr uint32_t kModAlt = 1;
inline constexpr uint32_t kModCtrl = 2;
inline constexpr uint32_t kModMeta = 4;
inline constexpr uint32_t kModShift = 8;

// What one key press sends: the DOM `key` and `code`, the Windows virtual
// key code, the text it types (empty for keys that type nothing) and the
// DOM key location (0 standard, 1 left, 2 right, 3 numpad).
struct KeyDefinition {
  std::string key;
  std::string code;
  int key_code = 0;
  std::string text;
  int location = 0;
  bool operator==(const KeyDefinition&) const = default;
};

// The key `name` stands for, pressed with the modifier bits `modifiers`.
// `name` is a DOM key name ("Enter", "ArrowDown", "F5", "a", "!"), a DOM
// code name ("KeyA", "Digit1", "Numpad5") or one character; "\n" and "\r"
// are Enter, "\t" is Tab. Names of more than one character also match
// without regard to ASCII case ("enter"). With Shift a printable key gives
// its shifted character ("a" → "A", "1" → "!"); with Ctrl, Alt or Meta it
// types no text, so a chord like Ctrl+A selects instead of inserting. None
// when the layout has no such key.
std::optional<KeyDefinition> key_definition(std::string_view name, uint32_t modifiers = 0);

// Presses and releases the key `name` on the tab with the modifier bits
// (the two events pipelined).
// Errors: `Protocol` "unknown key '{}'" for a name without a definition
// (nothing is sent), else the client's error.
cdp::CdpResult<void> press_key_on(const cdp::Tab& tab, std::string_view name, uint32_t modifiers);

// Types `text` on the tab: for each character a key-down and key-up pair
// when the layout has a key for it, else Input.insertText with the
// character. The events go out pipelined, in order, without waiting for
// one answer before the next (a run of key events is one batch; a switch
// between key events and text insertion waits for the answers before it);
// the first failed answer is the error. The empty text sends nothing.
cdp::CdpResult<void> type_on(const cdp::Tab& tab, std::string_view text);

}  // namespace vs::web
