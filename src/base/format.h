// Message templates with "{}" placeholders.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

// Fills `tmpl` with already formatted arguments: "{}" takes the next
// implicit argument (explicit ones do not advance it, so "{} {1} {}" uses
// 0, 1, 1), "{N}" takes argument N, "{{" and "}}" are literal braces. A
// placeholder without an argument, and any other brace, stays as written.
std::string fmt(std::string_view tmpl, std::initializer_list<std::string_view> args);

// The items with `sep` between each two ("a, b, c"); "" for none.
std::string join(const std::vector<std::string>& items, std::string_view sep);

}  // namespace vs
