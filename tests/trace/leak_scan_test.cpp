#include "trace/leak_scan.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/env.h"

namespace vs::trace {
namespace {

TEST(HasReadableCorpus, ExactKinds) {
  for (std::string_view yes : {"web", "api", "agent"}) EXPECT_TRUE(has_readable_corpus(yes)) << yes;
  for (std::string_view no : {"multi", "WEB", "Web", " web", "", "sap", "vision"}) {
    EXPECT_FALSE(has_readable_corpus(no)) << no;
  }
}

TEST(ScanCorpus, ReportsTheLeakWithLabel) {
  SecretSet secrets;
  EnvSaver env;
  env.set("SHOP_KEY", "k3Y9");
  const Corpus corpus{{"the page", "before k3Y9 after"}};
  EXPECT_EQ(scan_corpus({{{"${SHOP_KEY}"}, 3}}, corpus, secrets),
            "assert_no_secret_leak (step 3): a declared secret appeared in the run output: "
            "${SHOP_KEY} in the page");
  // The search is byte for byte: another letter case is no leak.
  EXPECT_EQ(scan_corpus({{{"${SHOP_KEY}"}, 3}}, {{"the page", "K3y9 k3y9"}}, secrets), std::nullopt);
}

TEST(ScanCorpus, MinimumLengthCountsCharacters) {
  SecretSet secrets;
  EnvSaver env;
  env.set("VS_THREE", "\xc3\xa9\xc3\xa9\xc3\xa9");      // three two-byte characters
  env.set("VS_FOUR", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");  // four
  env.set("VS_EMPTY_SECRET", "");
  const std::string too_short =
      "assert_no_secret_leak (step 2): ${VS_THREE} resolves to a value shorter than the "
      "4-character minimum needed to scan for it precisely; a secret that short cannot be asserted "
      "without false positives";
  EXPECT_EQ(scan_corpus({{{"${VS_THREE}"}, 2}}, {}, secrets), too_short);
  EXPECT_EQ(scan_corpus({{{"${VS_FOUR}"}, 2}}, {}, secrets), std::nullopt);
  EXPECT_NE(scan_corpus({{{"${VS_EMPTY_SECRET}"}, 2}}, {}, secrets), std::nullopt);
  EXPECT_EQ(scan_corpus({{{"${VS_FOUR}"}, 2}}, {{"x", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}}, secrets),
            "assert_no_secret_leak (step 2): a declared secret appeared in the run output: "
            "${VS_FOUR} in x");
}

TEST(ScanCorpus, FirstEntryOnlySortedLeaksAndLiterals) {
  SecretSet secrets;
  EnvSaver env;
  env.set("ZED", "zzzz-value");
  env.set("ALPHA", "aaaa-value");
  const Corpus corpus{{"one", "nothing"}, {"two", "zzzz-value aaaa-value"}, {"three", "zzzz-value"}};
  EXPECT_EQ(scan_corpus({{{"${ZED}", "${ALPHA}"}, 1}}, corpus, secrets),
            "assert_no_secret_leak (step 1): a declared secret appeared in the run output: "
            "${ALPHA} in two; ${ZED} in two");
  EXPECT_EQ(scan_corpus({{{"nothing"}, 4}}, corpus, secrets),
            "assert_no_secret_leak (step 4): a declared secret appeared in the run output: "
            "nothing in one");
}

TEST(ScanCorpus, OrderOfAssertions) {
  SecretSet secrets;
  EnvSaver env;
  env.set("VS_OK_SECRET", "never-shown");
  env.set("VS_LEAKED", "leaked-value");
  env.unset("VS_ABSENT");
  const Corpus corpus{{"page", "leaked-value"}};
  // An unset variable in the second assertion is reported after a clean first one.
  EXPECT_EQ(scan_corpus({{{"${VS_OK_SECRET}"}, 1}, {{"${VS_ABSENT}"}, 2}}, corpus, secrets),
            "secret ${VS_ABSENT} is not set in the environment");
  // A leak in the first assertion ends the scan before the second resolves.
  auto leak = scan_corpus({{{"${VS_LEAKED}"}, 1}, {{"${VS_ABSENT}"}, 2}}, corpus, secrets);
  ASSERT_TRUE(leak);
  EXPECT_EQ(*leak,
            "assert_no_secret_leak (step 1): a declared secret appeared in the run output: "
            "${VS_LEAKED} in page");
  // Within one assertion a later resolution failure wins over an earlier leak.
  EXPECT_EQ(scan_corpus({{{"${VS_LEAKED}", "${VS_ABSENT}"}, 1}}, corpus, secrets),
            "secret ${VS_ABSENT} is not set in the environment");
  EXPECT_EQ(scan_corpus({}, corpus, secrets), std::nullopt);
  EXPECT_EQ(scan_corpus({{{}, 1}}, corpus, secrets), std::nullopt);
}

TEST(SecretSet, ScrubsLongestMatchInOnePass) {
  SecretSet set;
  set.add("abc");  // too short: kept out
  set.add("pass");
  set.add("password1");
  set.add("mask");  // would match inside "<masked>" if the mask were rescanned
  set.add("pass");  // repeats are kept once
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.scrub("abc pass password1 passwor mask"),
            "abc <masked> <masked> <masked>wor <masked>");
  std::string text = "no secrets";
  EXPECT_FALSE(set.scrub_in_place(text));
  text = "x=password1";
  EXPECT_TRUE(set.scrub_in_place(text));
  EXPECT_EQ(text, "x=<masked>");
}

TEST(SecretSet, ScrubsJsonTextsAndKeys) {
  SecretSet set;
  set.add("s3cr3t");
  auto v = *json::parse(R"({"s3cr3t":1,"detail":["got s3cr3t",2,{"q":"\"s3cr3t\""}]})");
  EXPECT_EQ(json::write(set.scrub_value(v)),
            R"({"<masked>":1,"detail":["got <masked>",2,{"q":"\"<masked>\""}]})");
}

// Stored texts escape what they hold: a value is masked in every spelling
// a page dump, a report, a JSON text or an address gives it, and an escape
// is masked whole so the text around the mask stays well formed.
TEST(SecretSet, ScrubsEscapedSpellings) {
  SecretSet set;
  set.add("vault+Key@7731&zz");
  set.add("tk\"9<a&b");
  set.add("open sesame");
  set.add("p\xC3\xA4ssw\xC3\xB6rd");  // "pässwörd"
  set.add("ends\\");
  struct Case {
    std::string_view text, scrubbed;
  };
  const Case cases[] = {
      // HTML: a text node, an attribute, numeric references, mixed.
      {"<p>vault+Key@7731&amp;zz</p>", "<p><masked></p>"},
      {"<i data-t=\"tk&quot;9&lt;a&amp;b\">", "<i data-t=\"<masked>\">"},
      {"tk\"9&lt;a&amp;b", "<masked>"},
      {"tk&#34;9&#x3C;a&#0038;b|tk&QUOT;9&LT;a&AMP;b", "<masked>|<masked>"},
      {"p&#228;ssw&#xf6;rd", "<masked>"},
      // JSON string escapes, short and \u forms, either hex case.
      {R"({"t":"tk\"9<a&b"})", R"({"t":"<masked>"})"},
      {R"(tk\u00229\u003Ca\u0026b)", "<masked>"},
      {R"(p\u00e4ssw\u00F6rd)", "<masked>"},
      {R"({"path":"C:ends\\"})", R"({"path":"C:<masked>"})"},
      // Percent-encoding, whole or in part, a space as "+".
      {"/next?t=vault%2BKey%407731%26zz&x=1", "/next?t=<masked>&x=1"},
      {"?t=vault%2bKey%407731%26zz", "?t=<masked>"},
      {"#tk%229%3Ca&b", "#<masked>"},
      {"q=open+sesame&r=open%20sesame", "q=<masked>&r=<masked>"},
      {"p%C3%A4ssw%c3%b6rd", "<masked>"},
      // Near misses stay as they are.
      {"vault+Key@7731&amp zz", "vault+Key@7731&amp zz"},
      {"tk\\\"9<a&c", "tk\\\"9<a&c"},
      {"vault%2BKey%40773", "vault%2BKey%40773"},
      {"p%C3ssw%C3%B6rd & %zz \\u12 &#xZZ;", "p%C3ssw%C3%B6rd & %zz \\u12 &#xZZ;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set.scrub(c.text), c.scrubbed) << c.text;
    EXPECT_EQ(set.occurs_in(c.text), c.text != c.scrubbed) << c.text;
  }
}

TEST(SecretSet, ConcurrentAddAndScrub) {
  SecretSet set;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&set, t] {
      for (int i = 0; i < 200; ++i) {
        set.add("value-" + std::to_string(t) + "-" + std::to_string(i));
        (void)set.scrub("value-0-1 and value-3-199");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(set.size(), 800u);
  EXPECT_EQ(set.scrub("value-0-1 and value-3-199"), "<masked> and <masked>");
}

}  // namespace
}  // namespace vs::trace
