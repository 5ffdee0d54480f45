// JSON texts shaped like what the browser sends over its DevTools pipe, with
// what the parser makes of each: the compact text of the value it reads, or
// its error. Shared by the parser's tests and the cursor's, which must agree
// with the parser on every one. Strings are long enough that the scanner's
// eight-byte ASCII runs end on every offset, and the escapes, multi-byte
// characters and refusals fall inside and at the ends of those runs.
#pragma once

#include <string>
#include <vector>

namespace vs::json_cases {

struct TextCase {
  std::string name;
  std::string text;
  std::string read;   // compact write of the parsed value, when it parses
  std::string error;  // the parser's error, when it does not
};

inline std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

inline std::vector<TextCase> browser_texts() {
  std::vector<TextCase> cases = {
      {"answer", R"({"id":1,"result":{}})", R"({"id":1,"result":{}})", ""},
      {"event members in any order",
       R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":"1138FF5E","type":"page","url":"about:blank","attached":false}}})",
       R"({"method":"Target.targetCreated","params":{"targetInfo":{"attached":false,"targetId":"1138FF5E","type":"page","url":"about:blank"}}})",
       ""},
      {"error answer", R"({"id":7,"error":{"code":-32000,"message":"Cannot find context with specified id"}})",
       R"({"error":{"code":-32000,"message":"Cannot find context with specified id"},"id":7})", ""},
      {"white space between tokens", "{ \"id\" :\t2 ,\r\n\"result\" : [ ] }", R"({"id":2,"result":[]})", ""},
      {"every short escape", R"(["\"\\\/\b\f\n\r\t"])", R"(["\"\\/\b\f\n\r\t"])", ""},
      {"control characters by \\u", R"(["\u0000\u0001\u001f\u007f"])", "[\"\\u0000\\u0001\\u001f\x7f\"]", ""},
      {"\\u of every UTF-8 length", R"(["\u0041\u00e9\u07FF\u0800\u20AC\uffff"])",
       "[\"A\xC3\xA9\xDF\xBF\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF\"]", ""},
      {"surrogate pairs", R"(["\ud83d\ude00\uD834\uDD1E\udbff\udfff"])", "[\"\xF0\x9F\x98\x80\xF0\x9D\x84\x9E\xF4\x8F\xBF\xBF\"]",
       ""},
      {"raw UTF-8 of every length", "[\"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"]",
       "[\"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"]", ""},
      {"numbers as the browser writes them",
       R"([0,-0,1734190000123,1734190000.123456,-12.5,2.5E-3,1e-7,-9007199254740993,1.7976931348623157e308,5e-324,123456789012345678901234567890])",
       "[0,-0.0,1734190000123,1734190000.123456,-12.5,0.0025,1e-7,-9007199254740993,1.7976931348623157e308,5e-324,"
       "1.2345678901234568e29]",
       ""},
      {"nested objects and arrays", R"({"a":[{"b":[[],{}]},[[1],[2,[3]]]],"c":{"d":{"e":null}}})",
       R"({"a":[{"b":[[],{}]},[[1],[2,[3]]]],"c":{"d":{"e":null}}})", ""},
      {"escaped keys", R"({"k\u00e9y":1,"a\"b":2})", "{\"a\\\"b\":2,\"k\xC3\xA9y\":1}", ""},
      // Lone surrogates are refused, as the parser always refused them.
      {"lone trailing surrogate", R"(["\udc00"])", "", "lone leading surrogate in hex escape at line 1 column 8"},
      {"leading surrogate then a letter", R"(["\ud800x"])", "", "unexpected end of hex escape at line 1 column 9"},
      {"leading surrogate at the end", R"(["\ud800"])", "", "unexpected end of hex escape at line 1 column 9"},
      {"leading surrogate then another escape", R"(["\ud800\n"])", "",
       "unexpected end of hex escape at line 1 column 10"},
      {"leading surrogate then a non-surrogate", R"(["\ud800\u0041"])", "",
       "lone leading surrogate in hex escape at line 1 column 14"},
      {"two leading surrogates", R"(["\ud800\ud800"])", "", "lone leading surrogate in hex escape at line 1 column 14"},
      {"surrogate as raw UTF-8", "[\"\xED\xA0\x80\"]", "", "invalid unicode code point at line 1 column 3"},
      {"short hex escape", R"(["\u12"])", "", "invalid escape at line 1 column 7"},
      {"text ends in an escape", R"(["\u12)", "", "EOF while parsing a string at line 1 column 6"},
      {"deep nesting at the limit", repeat("[", 128) + repeat("]", 128), repeat("[", 128) + repeat("]", 128), ""},
      {"deep nesting past the limit", repeat("[", 129) + repeat("]", 129), "",
       "recursion limit exceeded at line 1 column 129"},
      {"number overflow", "[1e309]", "", "number out of range at line 1 column 6"},
  };

  // Long strings: a screenshot's base64 body, and ASCII runs of every
  // length from 0 to 17 ending in each kind of byte that stops a run.
  const std::string b64 = repeat("iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB+/=", 3001);
  cases.push_back({"long base64 string", R"({"id":3,"result":{"data":")" + b64 + "\"}}",
                   R"({"id":3,"result":{"data":")" + b64 + "\"}}", ""});
  for (size_t n = 0; n <= 17; ++n) {
    const std::string run(n, 'x');
    const std::string at = " after " + std::to_string(n);
    const std::string col = std::to_string(n + 3);
    cases.push_back({"quote" + at, "[\"" + run + "\"]", "[\"" + run + "\"]", ""});
    cases.push_back({"escape" + at, "[\"" + run + "\\n" + run + "\"]", "[\"" + run + "\\n" + run + "\"]", ""});
    cases.push_back({"\\u escape" + at, "[\"" + run + "\\u00e9\"]", "[\"" + run + "\xC3\xA9\"]", ""});
    cases.push_back({"2-byte UTF-8" + at, "[\"" + run + "\xC3\xA9" + run + "\"]", "[\"" + run + "\xC3\xA9" + run + "\"]", ""});
    cases.push_back({"4-byte UTF-8" + at, "[\"" + run + "\xF0\x9F\x98\x80\"]", "[\"" + run + "\xF0\x9F\x98\x80\"]", ""});
    cases.push_back({"DEL" + at, "[\"" + run + "\x7f\"]", "[\"" + run + "\x7f\"]", ""});
    cases.push_back({"control character" + at, "[\"" + run + "\x01\"]", "",
                     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + col});
    cases.push_back({"raw line feed" + at, "[\"" + run + "\n\"]", "",
                     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + col});
    cases.push_back({"invalid UTF-8" + at, "[\"" + run + "\xFF\"]", "", "invalid unicode code point at line 1 column " + col});
    cases.push_back({"cut 3-byte UTF-8" + at, "[\"" + run + "\xE2\x82\"]", "",
                     "invalid unicode code point at line 1 column " + col});
    cases.push_back({"text ends" + at, "[\"" + run, "", "EOF while parsing a string at line 1 column " + std::to_string(n + 2)});
  }
  return cases;
}

}  // namespace vs::json_cases
