/*
 * Checks the ways between text and trees of values: YAML and JSON in both directions, and lookup
 * by a dotted path. Numbers read from either format become doubles, even where the tree that was
 * written held an integer. Documents that are malformed, nested too deeply or blown up by aliases
 * must come back as errors. The YAML writer is tested mainly by reading its output again, with
 * exact text compared only for a few layouts.
 */
#include "vek/deploy/values.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vek::deploy {
namespace {

// For documents that should parse. EXPECT_TRUE records a failure with its error text but does not
// stop the test, so a default tree is returned to go on with.
Values yaml(const std::string& text) {
  auto v = ParseYAML(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().Text());
  return v.value_or(Values());
}

TEST(ParseYAML, TypesScalarsByYaml11Rules) {
  // Booleans are known in lower, capitalised and upper case only, so "tRue" stays text. Quotes or
  // !!str also force text. 007 is the number 7 here, whereas --set keeps it as text.
  struct Case {
    const char* scalar;
    Values want;
  } cases[] = {
      {"true", true},
      {"Yes", true},
      {"ON", true},
      {"y", true},
      {"off", false},
      {"NO", false},
      {"n", false},
      {"tRue", "tRue"},
      {"'true'", "true"},
      {"\"3.8\"", "3.8"},
      {"3.8", 3.8},
      {"6", 6.0},
      {"-12", -12.0},
      {"0x1F", 31.0},
      {"007", 7.0},
      {"1_000", 1000.0},
      {"1e3", 1000.0},
      {".5", 0.5},
      {"", nullptr},
      {"~", nullptr},
      {"null", nullptr},
      {"NULL", nullptr},
      {"24.4.2-prod", "24.4.2-prod"},
      {"0.0.22", "0.0.22"},
      {"1h", "1h"},
      {"!!str 12", "12"},
      {"127.0.0.1:6379:6379", "127.0.0.1:6379:6379"},
  };
  for (const auto& c : cases) {
    Values v = yaml(std::string("k: ") + c.scalar + "\n");
    EXPECT_EQ(v["k"], c.want) << c.scalar;
    // The comparison above would accept an integer 31 for 31.0, so the kind is checked separately.
    if (c.want.is_number()) {
      EXPECT_TRUE(v["k"].is_number_float()) << c.scalar;  // every number is a double
    }
  }
}

TEST(ParseYAML, KeysAreAlwaysText) {
  // As values, 1, true and 1.5 would be numbers and a boolean; as keys they keep the text they
  // were written with.
  Values v = yaml("1: a\ntrue: b\n1.5: c\nplain: d\n");
  EXPECT_EQ(v, (Values{{"1", "a"}, {"true", "b"}, {"1.5", "c"}, {"plain", "d"}}));
}

TEST(ParseYAML, AnchorsAliasesAndMergeKeysAreResolved) {
  Values v = yaml(R"(
base: &base {a: 1, b: 2}
other: &other {b: 20, c: 30}
one:
  <<: *base
  b: 3
many:
  <<: [*other, *base]
list: &l [x, z]
copy: *l
)");
  EXPECT_EQ(v["one"], (Values{{"a", 1.0}, {"b", 3.0}}));                 // explicit key wins
  EXPECT_EQ(v["many"], (Values{{"a", 1.0}, {"b", 20.0}, {"c", 30.0}}));  // earlier merge source wins
  EXPECT_EQ(v["copy"], (Values{"x", "z"}));
  EXPECT_FALSE(v["one"].contains("<<"));
}

TEST(ParseYAML, TopLevelRules) {
  // A document without content gives an empty table and not null, so a values file may be blank.
  for (const char* empty : {"", "~\n", "null\n", "# only a comment\n"}) EXPECT_EQ(yaml(empty), EmptyTable()) << empty;
  for (const char* bad : {"- a\n- b\n", "just text\n", "a: [unclosed\n", "a: b\n  c: d\n"})
    EXPECT_FALSE(ParseYAML(bad)) << bad;
}

TEST(ParseYAML, DeepOrExplodingDocumentsAreRefusedNotCrashes) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The brackets are balanced, so nothing but the depth can be the reason for the refusal.
  EXPECT_FALSE(ParseYAML("k: " + deep));
  // Each level doubles the size: a few lines that would expand to billions of values.
  std::string bomb = "a0: &a0 [x, x]\n";
  // a0 holds 2 texts, a1 holds 4, and a39 would hold 2^40, about a million million. The text is
  // short and the nesting only 40 lists deep, so neither length nor depth gives it away.
  for (int i = 1; i < 40; ++i)
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
            std::to_string(i - 1) + "]\n";
  EXPECT_FALSE(ParseYAML(bomb));
}

TEST(JSON, RoundTripKeepsKindsAndReadsNumbersAsDoubles) {
  Values tree = {{"s", "3.8"},   {"b", true},
                 {"d", 1.5},     {"i", std::int64_t{42}},
                 {"n", nullptr}, {"l", {3.0, 1e6, 1e21, 1e-7, "x"}},
                 {"h", "<a&b>"}};
  std::string text = ToJSON(tree);
  EXPECT_EQ(
      text,
      R"({"b":true,"d":1.5,"h":"\u003ca\u0026b\u003e","i":42,"l":[3,1000000,1e+21,1e-7,"x"],"n":null,"s":"3.8"})");
  auto back = ParseJSON(text);
  ASSERT_TRUE(back);
  // The integer 42 was written as 42, and the text no longer tells which kind it was.
  EXPECT_TRUE((*back)["i"].is_number_float());
  EXPECT_EQ((*back)["i"], 42.0);
  EXPECT_EQ((*back)["s"], "3.8");
  EXPECT_EQ((*back)["h"], "<a&b>");
  EXPECT_FALSE(ParseJSON("{bad"));
  EXPECT_FALSE(ParseJSON(std::string(100000, '[') + std::string(100000, ']')));
}

// Whatever the writer is given, the reader gives back the same tree: texts that look like
// another kind, document markers, a merge key, line breaks and other controls, long keys, and
// the layouts of nested and empty collections.
TEST(YAML, WrittenTreesReadBackUnchanged) {
  // YAML limits a key on a single line to 1024 characters. 1500 letters exceed that as they stand;
  // 600 NULs and a k do once each NUL takes two characters or more. The literals before "bom" and
  // "code" are split because a hex escape would otherwise take in the b or the c.
  const std::vector<std::string> texts = {
      "", "yes", "No", "~", "null", "0x1F", "1.0", "-.inf", ".nan", "1_000", "-", "?", ":", "- a", "? x", ": x",
      "-Xmx512m", ":x", "x:", "a: b", "x #y", "#x", "[a]", "{a}", "a,b", "@a", "`a", "|x", ">x", "%x", "!x", "&x", "*x",
      "'q'", "\"q\"", "it's", "a\\b", " lead", "trail ", "multi\nline", "tab\there", "cr\rx", "nul\0x", "\x7f",
      "--- doc", "... end", "---", "...", "<<", "\xc2\x85", "\xe2\x80\xa8",
      "\xef\xbb\xbf"
      "bom",
      "\xc3\xbcn\xc3\xaf"
      "code",
      std::string(1500, 'k'),
      // short enough raw, too long once its escapes are written
      std::string(600, '\0') + "k"};
  for (const auto& text : texts) {
    // Puts the text in each position where quoting may differ: value, list item, item of a nested
    // list, and key.
    Values tree = {{"key", text}, {"list", Values::array({text, Values::array({text})})}, {"nested", {{text, text}}}};
    if (!text.empty()) tree[text] = {{"inner", Values::array()}};
    auto written = ToYAML(tree);
    ASSERT_TRUE(written) << text;
    auto read = ParseYAML(*written);
    ASSERT_TRUE(read) << text << "\n" << *written << read.error().Text();
    EXPECT_EQ(*read, tree) << text << "\n" << *written;
  }
  Values numbers = {{"nan", NAN},   {"inf", INFINITY}, {"ninf", -INFINITY},
                    {"big", 1e300}, {"small", -0.5},   {"int", 3.0}};
  auto read = ParseYAML(*ToYAML(numbers));
  ASSERT_TRUE(read);
  // NaN is unequal even to itself, so it is checked alone and taken out of both trees before they
  // are compared.
  EXPECT_TRUE(std::isnan((*read)["nan"].get<double>()));
  read->erase("nan");
  numbers.erase("nan");
  EXPECT_EQ(*read, numbers);
  // Negative zero keeps its sign (an integral "0" or "-0" would read back as zero).
  auto zero = ParseYAML(*ToYAML(Values{{"z", -0.0}}));
  ASSERT_TRUE(zero);
  // -0.0 equals 0.0, so only the sign bit can show the loss.
  EXPECT_TRUE(std::signbit((*zero)["z"].get<double>())) << *ToYAML(Values{{"z", -0.0}});

  Values layout = {
      {"a", Values::array()}, {"b", Values::object()}, {"c", {{1.0, 2.0}, {{{"x", 1.0}, {"y", Values::array()}}}}}};
  // "y" is quoted and x is not, because a bare y is a boolean by YAML 1.1 rules. Empty collections
  // get a line of their own as [] or {}.
  EXPECT_EQ(*ToYAML(layout),
            "a:\n  []\nb:\n  {}\nc:\n  -\n    - 1\n    - 2\n  -\n    - x: 1\n      \"y\":\n        []\n");
  EXPECT_EQ(*ToYAML(Values::object()), "{}\n");
}

TEST(YAML, TextThatIsNotUtf8IsAnErrorNotAReplacement) {
  // In turn: a byte that UTF-8 never uses, a sequence cut short, an encoded surrogate, and an
  // overlong form of "/".
  for (std::string bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    auto written = ToYAML(Values{{"k", bad}});
    ASSERT_FALSE(written) << bad;
    EXPECT_EQ(written.error().Text(), "yaml: a text is not valid UTF-8");
  }
}

TEST(Lookup, FollowsTablesAndGivesNullOtherwise) {
  Values v = yaml("a: {b: {c: 1}, s: text}\n");
  EXPECT_EQ(Lookup(v, "a.b.c"), 1.0);
  // The path goes on into a text and yields null, where a template doing the same stops with an
  // error.
  EXPECT_TRUE(Lookup(v, "a.s.x").is_null());
  EXPECT_TRUE(Lookup(v, "missing").is_null());
}

}  // namespace
}  // namespace vek::deploy
