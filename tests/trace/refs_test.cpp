/*
 * Exercises the replacement of ${NAME} by environment variables and of ${captured.NAME} by
 * remembered captures, in plain text, JSON values, session setup and URLs. The tests set or unset
 * variables through EnvSaver and pass captures as a map; resolving secrets also fills a SecretSet,
 * which later masks their values. Templates are scanned once, so inserted text is not expanded
 * again. Failures come back as error values naming one reference, and the cases fix which one is
 * named when several fail.
 */
#include "trace/refs.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "trace/leak_scan.h"
#include "trace/setup.h"

namespace vs::trace {
namespace {

// The parse result is dereferenced without a check, so pass only valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(MissingSecret, Display) {
  EXPECT_EQ(MissingSecret{"SHOP_USER"}.display(),
            "secret ${SHOP_USER} is not set in the environment");
}

TEST(ParseRef, NamesAndConsumedLength) {
  // parse_ref takes the text that follows "${". The consumed length includes the closing brace: 11
  // characters of name plus "}" make 12, and " rest" is left alone.
  auto r = parse_ref("lower_case9} rest");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "lower_case9");
  EXPECT_EQ(r->consumed, 12u);
  // In order: a leading digit, a dot, a space, a non-ASCII letter, an empty name, a hyphen, a
  // missing closing brace and empty input. The dot rule is what keeps ${captured.x} from being
  // read as a secret.
  for (std::string_view bad : {"9X}", "X.Y}", "X Y}", "\xc3\x89}", "}", "X-Y}", "ABC", ""}) {
    EXPECT_FALSE(parse_ref(bad)) << bad;
  }
  EXPECT_TRUE(parse_ref("_X}"));
}

TEST(ResolveRefs, Table) {
  SecretSet secrets;
  EnvSaver env;
  env.set("SHOP_REGION", "north");
  env.set("VS_EMPTY", "");
  env.set("VS_B", "bee");
  // VS_B is set as well, so a second scan of this value would show up as "bee" in the result.
  env.set("VS_HOLDS_REF", "${VS_B}");
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"id=${SHOP_REGION};", "id=north;"},
      {"$${SHOP_REGION}", "$north"},
      {"${SHOP_REGION}${SHOP_REGION}", "northnorth"},
      {"[${VS_EMPTY}]", "[]"},
      // An inserted value is never scanned again.
      {"${VS_HOLDS_REF}", "${VS_B}"},
      // A "${" that opens no reference stays; the scan resumes right after it.
      {"${A ${VS_B}", "${A bee"},
      {"${9X} ${X.Y} ${X Y} ${\xc3\x89} ${} ${", "${9X} ${X.Y} ${X Y} ${\xc3\x89} ${} ${"},
      {"${captured.order_id}", "${captured.order_id}"},
      {"${VS_B", "${VS_B"},
  };
  for (const auto& c : cases) {
    // A variable set to the empty string counts as set and inserts nothing. A doubled dollar is no
    // escape: the first "$" is plain text and the reference after it is still replaced, giving
    // "$north".
    auto r = resolve_refs(c.in, secrets);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(ResolveRefs, LeftmostMissingSecretAndNonUtf8) {
  SecretSet secrets;
  EnvSaver env;
  env.unset("VS_UNSET_A");
  env.unset("VS_UNSET_B");
  // Neither variable is set; the error names the one further left.
  auto r = resolve_refs("${VS_UNSET_A} ${VS_UNSET_B}", secrets);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "secret ${VS_UNSET_A} is not set in the environment");

  // A value that is not valid UTF-8 is reported with the same error as an unset variable, and no
  // part of the text is returned.
  env.set("VS_BAD_UTF8", "\xff\xfe");
  auto bad = resolve_refs("x${VS_BAD_UTF8}", secrets);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().name, "VS_BAD_UTF8");
}

TEST(ResolveRefs, ResolvedValuesAreRememberedForMasking) {
  SecretSet secrets;
  EnvSaver env;
  env.set("VS_MASK_ME", "hunter2-secret");
  env.set("VS_SHORT", "abc");
  // Filling the set is a side effect of resolving. The three-letter value is resolved too but not
  // kept, so a successful resolve does not by itself mean that a value will be masked.
  ASSERT_TRUE(resolve_refs("${VS_MASK_ME} ${VS_SHORT}", secrets).ok());
  EXPECT_TRUE(secrets.contains("hunter2-secret"));
  EXPECT_FALSE(secrets.contains("abc"));
  EXPECT_EQ(secrets.scrub("pw=hunter2-secret"), "pw=<masked>");
}

TEST(HasRefsAndRefNames, ScanWithoutEnvironment) {
  EXPECT_TRUE(has_refs("x ${A} y"));
  EXPECT_FALSE(has_refs("${} ${A"));
  EXPECT_FALSE(has_refs("${captured.order_id}"));
  // The first "${" opens nothing because a space cannot be part of a name; the scan goes on and
  // finds ${B}.
  EXPECT_TRUE(has_refs("${A ${B}"));
  auto names = ref_names("${A} x ${B} ${A}");
  // Names come in order of appearance, and repeats are kept.
  EXPECT_EQ(names, (std::vector<std::string_view>{"A", "B", "A"}));
  EXPECT_TRUE(ref_names("${captured.order_id} ${9} ${}").empty());
}

TEST(ResolveRefsInJson, KeysStayAndObjectsWalkInKeyOrder) {
  SecretSet secrets;
  EnvSaver env;
  env.set("VS_V", "val");
  // String values are resolved at any depth, while numbers, booleans and null pass through. The
  // key "${K}" is left as written, so K need not be set.
  auto r = resolve_refs_in_json(parse(R"({"${K}":["${VS_V}",1,true,null,{"n":"a${VS_V}"}]})"), secrets);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::write(*r), R"({"${K}":["val",1,true,null,{"n":"aval"}]})");

  env.unset("VS_UA");
  env.unset("VS_UB");
  // "b" is written first, but members are visited in key order, so the failure under "a" is the
  // one reported.
  auto e = resolve_refs_in_json(parse(R"({"b":"${VS_UB}","a":"${VS_UA}"})"), secrets);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().name, "VS_UA");
}

TEST(ResolveDownloadsDir, AbsentStaysAbsent) {
  SecretSet secrets;
  EnvSaver env;
  env.unset("VS_DL");
  auto none = resolve_downloads_dir(std::nullopt, secrets);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto missing = resolve_downloads_dir(std::string("${VS_DL}/x"), secrets);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().name, "VS_DL");
  env.set("VS_DL", "/tmp/dl");
  auto ok = resolve_downloads_dir(std::string("${VS_DL}/x"), secrets);
  ASSERT_TRUE(ok.ok());
  // Two layers are unwrapped: the result, then the optional directory inside it. An absent
  // directory is a success holding no value, not an error.
  EXPECT_EQ(**ok, "/tmp/dl/x");
}

TEST(SessionResolved, CookiesFirstAndVerbatimNamesDomainsKeys) {
  SecretSet secrets;
  EnvSaver env;
  env.set("VS_SID", "sid-1");
  env.set("VS_LS", "ls-val");
  env.unset("VS_NO_COOKIE");
  env.unset("VS_NO_LS");
  SessionSetup s;
  // Only the cookie's value is resolved. Its name and domain hold ${X}, which this test never
  // sets, and they must come through unchanged.
  s.cookies = {{"${X}", "${VS_SID}", std::string("${X}.example")}, {"plain", "v", std::nullopt}};
  s.local_storage = {{"z", "${VS_LS}"}, {"${K}", "a${VS_LS}"}};
  auto r = s.resolved(secrets);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->cookies, (std::vector<ResolvedCookie>{{"${X}", "sid-1", std::string("${X}.example")},
                                                     {"plain", "v", std::nullopt}}));
  // Entries come out in key order, not in the order given above: "$" sorts before "z".
  EXPECT_EQ(r->local_storage, (std::vector<std::pair<std::string, std::string>>{
                                  {"${K}", "als-val"}, {"z", "ls-val"}}));

  // Both a cookie and a storage entry now fail. Cookies are resolved first, so the cookie's
  // variable is the one named.
  s.cookies.push_back({"second", "${VS_NO_COOKIE}", std::nullopt});
  s.local_storage["a"] = "${VS_NO_LS}";
  auto e = s.resolved(secrets);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().name, "VS_NO_COOKIE");
}

TEST(Substitute, Table) {
  // Capture names are looser than secret names: whatever stands between "${captured." and "}" is
  // looked up, even an empty name or one with a space. The value of "other" looks like a reference
  // to a capture that exists, so a second scan would turn it into "A-17".
  const CaptureMap map{{"order_id", "A-17"}, {"other", "${captured.order_id}"}, {"", "empty"},
                       {"a b", "spaced"}};
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"no refs", "no refs"},
      {"Order ${captured.order_id} placed", "Order A-17 placed"},
      {"${captured.order_id}${captured.order_id}", "A-17A-17"},
      {"${order_id}", "${order_id}"},
      {"${Captured.order_id}", "${Captured.order_id}"},
      {"${captured.other}", "${captured.order_id}"},
      {"${captured.}", "empty"},
      {"${captured.a b}", "spaced"},
  };
  for (const auto& c : cases) {
    auto r = captures::substitute(c.in, map);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.out) << c.in;
  }
  auto unchanged = captures::substitute("plain ${X}", CaptureMap{});
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(*unchanged, "plain ${X}");
}

TEST(Substitute, Errors) {
  // The capture exists, yet without the closing brace the text is an error. For secrets the same
  // slip is plain text, as with "${VS_B" above.
  auto unterminated = captures::substitute("${captured.order_id", {{"order_id", "x"}});
  ASSERT_FALSE(unterminated.ok());
  EXPECT_EQ(unterminated.error(),
            "unterminated ${captured.\u2026} reference in '${captured.order_id'");

  auto empty = captures::substitute("${captured.total}", {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "capture 'total' was never remembered (no captures in scope)");

  // The names in scope are listed in sorted order, not in the order they were given.
  auto scoped = captures::substitute("${captured.total}", {{"b", "1"}, {"a", "2"}});
  ASSERT_FALSE(scoped.ok());
  EXPECT_EQ(scoped.error(), "capture 'total' was never remembered (in scope: a, b)");

  // The leftmost failing reference decides.
  auto first = captures::substitute("${captured.x} ${captured.y", {});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "capture 'x' was never remembered (no captures in scope)");
}

TEST(Substitute, Json) {
  const CaptureMap map{{"id", "7"}};
  auto r = captures::substitute_json(
      parse(R"({"${captured.id}":{"list":["${captured.id}",2,{"d":"x${captured.id}"}]}})"), map);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::write(*r), R"({"${captured.id}":{"list":["7",2,{"d":"x7"}]}})");

  // Both captures are missing; "a" is visited before "b" and decides the error.
  auto e = captures::substitute_json(parse(R"({"b":"${captured.b}","a":"${captured.a}"})"), map);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "capture 'a' was never remembered (in scope: id)");
}

TEST(ExpandRefs, OnePassOverTheTemplate) {
  SecretSet secrets;
  EnvSaver env;
  env.set("VS_HOST", "shop.example");
  env.set("VS_C", "see");
  // A captured value holding a secret reference stays literal, and a value
  // cannot complete a reference begun in the template.
  const CaptureMap map{{"note", "${VS_HOST}"}, {"tail", "C"}};
  // "${VS_" opens no reference, since "$" cannot be part of a name, so it stays as text. Then
  // ${captured.tail} becomes "C" and the last "}" is copied, which leaves "${VS_C}" even though
  // VS_C is set.
  auto r = expand_refs("https://${VS_HOST}/n/${captured.note}/${VS_${captured.tail}}", map, secrets);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "https://shop.example/n/${VS_HOST}/${VS_C}");

  env.set("VS_HOLDS_CAPTURE", "${captured.note}");
  auto s = expand_refs("${VS_HOLDS_CAPTURE}", map, secrets);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "${captured.note}");
}

TEST(ExpandRefs, CaptureErrorWinsOverMissingSecret) {
  SecretSet secrets;
  EnvSaver env;
  env.unset("VS_NOPE");
  // The unset secret stands further left, but a failing capture anywhere in the text is reported
  // before it.
  auto r = expand_refs("${VS_NOPE} ${captured.later}", {}, secrets);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ref_error_text(r.error()), "capture 'later' was never remembered (no captures in scope)");

  auto m = expand_refs("${VS_NOPE} ${captured.x}", {{"x", "1"}}, secrets);
  ASSERT_FALSE(m.ok());
  ASSERT_TRUE(std::holds_alternative<MissingSecret>(m.error()));
  EXPECT_EQ(ref_error_text(m.error()), "secret ${VS_NOPE} is not set in the environment");

  // Over a JSON value every capture is checked before any secret.
  auto j = expand_refs_in_json(parse(R"({"a":"${VS_NOPE}","z":"${captured.q}"})"), {}, secrets);
  ASSERT_FALSE(j.ok());
  EXPECT_TRUE(std::holds_alternative<CaptureError>(j.error()));
}

// In a URL, a reference past the base (scheme and host) is percent-encoded
// as the path segment, query value or fragment it fills; one in the base
// goes in as it is. Only the template's own text decides where the base
// ends.
TEST(ExpandUrlRefs, EncodedPastTheBaseAsIsBeforeIt) {
  SecretSet secrets;
  EnvSaver env;
  env.set("VS_BASE", "https://api.test/v1");
  env.set("VS_HOST", "api.test:8080");
  const CaptureMap map{{"tok", "a+b/c?d&e=f#g%h i"}, {"next", "https://api.test/p?x=1&y=2"}, {"ref", "${VS_HOST}"}};
  // Each reserved character of "tok" is escaped, including "%" itself as %25, and a space becomes
  // %20 rather than "+".
  const std::string tok = "a%2Bb%2Fc%3Fd%26e%3Df%23g%25h%20i";
  struct Case {
    std::string url;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"https://${VS_HOST}/o/${captured.tok}", "https://api.test:8080/o/" + tok},
      {"https://h.test/search?q=${captured.tok}&n=1", "https://h.test/search?q=" + tok + "&n=1"},
      {"https://h.test#${captured.tok}", "https://h.test#" + tok},
      {"${VS_BASE}/orders?after=${captured.tok}", "https://api.test/v1/orders?after=" + tok},
      {"${captured.next}", "https://api.test/p?x=1&y=2"},
      {"${captured.next}&z=${captured.tok}", "https://api.test/p?x=1&y=2&z=" + tok},
      // A value is not scanned again, and its text does not move the base.
      {"http://h/${captured.ref}", "http://h/%24%7BVS_HOST%7D"},
      {"/relative/${captured.tok}", "/relative/" + tok},
      {"https://h.test/a-${captured.tok}.json", "https://h.test/a-" + tok + ".json"},
      // Unreserved characters stay; "${" that opens no reference is text.
      {"https://h.test/${ not a ref}/${captured.tok}", "https://h.test/${ not a ref}/" + tok},
  };
  for (const Case& c : cases) {
    // In "${captured.next}&z=${captured.tok}" the first value supplies the base and keeps its own
    // "?", "=" and "&", while the second is encoded. "/relative/" has no base at all, so its
    // reference is encoded too.
    auto r = expand_url_refs(c.url, map, secrets);
    ASSERT_TRUE(r.ok()) << c.url;
    EXPECT_EQ(*r, c.sent) << c.url;
  }
  EXPECT_EQ(*expand_url_refs("https://h/${captured.x}", {{"x", "AZaz09-._~"}}, secrets), "https://h/AZaz09-._~");
  // The encoded form of a secret is masked too.
  env.set("VS_KEY", "k&y=1 2");
  ASSERT_TRUE(expand_url_refs("https://h/?key=${VS_KEY}", {}, secrets).ok());
  // The URL carries this secret as "k%26y%3D1%202", which the raw value "k&y=1 2" would not match,
  // so that form must be in the set as well.
  EXPECT_EQ(secrets.scrub("key=k%26y%3D1%202").find("k%26y"), std::string::npos);
  // Errors are those of expand_refs, the capture error first.
  env.unset("VS_NOPE");
  auto e = expand_url_refs("https://${VS_NOPE}/${captured.q}", {}, secrets);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(std::holds_alternative<CaptureError>(e.error()));
}

TEST(ExpandRefs, Json) {
  SecretSet secrets;
  EnvSaver env;
  env.set("VS_TOKEN", "tok-123");
  // The capture's value spells a secret reference that is set, yet it stays literal, while the
  // template's own ${VS_TOKEN} is replaced.
  auto r = expand_refs_in_json(
      parse(R"({"auth":"Bearer ${VS_TOKEN}","id":"${captured.id}","n":[1,"${captured.id}"]})"),
      {{"id", "${VS_TOKEN}"}}, secrets);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::write(*r), R"({"auth":"Bearer tok-123","id":"${VS_TOKEN}","n":[1,"${VS_TOKEN}"]})");
}

}  // namespace
}  // namespace vs::trace
