#include "vek/deploy/set_parser.hpp"

#include <gtest/gtest.h>

namespace vek::deploy {
namespace {

TEST(SetParser, AssignmentsPathsListsAndTyping) {
  struct Case {
    const char* expr;
    const char* want;  // the resulting tree as JSON
  } cases[] = {
      {"a=1,b.c=x", R"({"a":1,"b":{"c":"x"}})"},
      {"port=80", R"({"port":80})"},
      {"port=0080", R"({"port":"0080"})"},
      {"z=0", R"({"z":0})"},
      {"v=007,f=1.5,neg=-3,plus=+4", R"({"f":"1.5","neg":-3,"plus":4,"v":"007"})"},
      {"flag=TRUE,off=False,gone=NULL", R"({"flag":true,"gone":null,"off":false})"},
      {"empty=", R"({"empty":""})"},
      {"tags={a,b}", R"({"tags":["a","b"]})"},
      {"tags={1,true},x=y", R"({"tags":[1,true],"x":"y"})"},
      {"list[3]=x", R"({"list":[null,null,null,"x"]})"},
      {"a[0][1]=x", R"({"a":[[null,"x"]]})"},
      {"a[1].b=x,a[1].c=y", R"({"a":[null,{"b":"x","c":"y"}]})"},
      {"a\\.b=1", R"({"a.b":1})"},
      {"a=x\\,y", R"({"a":"x,y"})"},
      {"a.b=1,a.c=2", R"({"a":{"b":1,"c":2}})"},
      {"big=9223372036854775807", R"({"big":9223372036854775807})"},
      {"bigger=9223372036854775808", R"({"bigger":"9223372036854775808"})"},
  };
  for (const auto& c : cases) {
    Values tree = EmptyTable();
    auto r = ParseInto(c.expr, tree);
    ASSERT_TRUE(r) << c.expr << ": " << r.error().Text();
    EXPECT_EQ(ToJSON(tree), c.want) << c.expr;
  }
  Values tree = EmptyTable();
  ASSERT_TRUE(ParseInto("n=42", tree));
  EXPECT_TRUE(tree["n"].is_number_integer());  // --set numbers are integers, not doubles
}

TEST(SetParser, ExtendsExistingTablesAndLists) {
  Values tree = {{"a", {{"keep", 1.0}}}, {"l", {"x", "y"}}};
  ASSERT_TRUE(ParseInto("a.add=2,l[1]=z", tree));
  EXPECT_EQ(ToJSON(tree), R"({"a":{"add":2,"keep":1},"l":["x","z"]})");
}

TEST(SetParser, ErrorsNameTheFault) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"a", "key \"a\" has no value"},
      {"a,b=1", "key \"a\" has no value (cannot end with ,)"},
      {"a.", "key map \"a\" has no value"},
      {"a[-1]=x", "negative -1 index not allowed"},
      {"a[65537]=x", "index of 65537 is greater than maximum supported index of 65536"},
      {"a[x]=1", "error parsing index: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"a[0]x=1", "unexpected data at end of array index: \"x\""},
      {"a={x,y", "list must terminate with '}'"},
  };
  for (const auto& c : cases) {
    Values tree = EmptyTable();
    auto r = ParseInto(c.expr, tree);
    ASSERT_FALSE(r) << c.expr;
    EXPECT_EQ(r.error().Text(), c.want) << c.expr;
  }
  Values scalar = {{"a", 5.0}};
  auto r = ParseInto("a.b=1", scalar);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("unable to parse key: ", 0), 0u) << r.error().Text();
  r = ParseInto("a[0]=1", scalar);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("unable to parse key: ", 0), 0u) << r.error().Text();
}

TEST(SetParser, DeepNestingIsRefused) {
  std::string keys, lists = "a";
  for (int i = 0; i < 100000; ++i) keys += "k.";
  for (int i = 0; i < 100000; ++i) lists += "[0]";
  Values tree = EmptyTable();
  EXPECT_FALSE(ParseInto(keys + "x=1", tree));
  EXPECT_FALSE(ParseInto(lists + "=1", tree));

  // Alternating list items and keys is refused by the same limit, not by running out of stack.
  std::string mixed;
  for (int i = 0; i < 5000; ++i) mixed += "a[0].";
  tree = EmptyTable();  // a failed expression may leave part of its work behind
  auto r = ParseInto(mixed + "x=1", tree);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("maximum supported nested level of 30"), std::string::npos) << r.error().Text();

  // Up to the limit every path form is accepted.
  std::string justDeepEnough;
  for (int i = 0; i < kMaxNestedNameLevel / 2; ++i) justDeepEnough += "a[0].";
  tree = EmptyTable();
  EXPECT_TRUE(ParseInto(justDeepEnough + "x=1", tree));
}

// Many assignments into long lists cost what they build, not a copy of the list each; what one
// expression may build is bounded.
TEST(SetParser, LongListsAreBuiltInPlaceWithinABudget) {
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "k[" + std::to_string(i) + "]=" + std::to_string(i) + ",";
  many += "k[65536]=last";
  Values tree = EmptyTable();
  ASSERT_TRUE(ParseInto(many, tree));
  EXPECT_EQ(tree["k"].size(), 65537u);
  EXPECT_EQ(tree["k"][19999], 19999);
  EXPECT_EQ(tree["k"][65536], "last");

  // A table that stays empty is taken out again (found by fuzzing: it was read after removal).
  Values table = {{"kept", 1}};
  auto empty = ParseInto("a.=1", table);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "key map \"a\" has no value");
  EXPECT_EQ(table, (Values{{"kept", 1}}));

  std::string huge;
  for (int i = 0; i < 40; ++i) huge += "k" + std::to_string(i) + "[65536]=1,";
  Values budget = EmptyTable();
  auto r = ParseInto(huge, budget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "expression builds more than 2000000 values");
}

TEST(MaskSetExpression, HidesTheValuesOfSecretKeysOnly) {
  EXPECT_EQ(MaskSetExpression("global.proxy.password=s3cret,global.proxy.user=bob"),
            "global.proxy.password=***,global.proxy.user=bob");
  EXPECT_EQ(MaskSetExpression("rurevido.token=abc\\,def,x=1"), "rurevido.token=***,x=1");
  EXPECT_EQ(MaskSetExpression("tokens={a,b},monkey={c,d}"), "tokens=***,monkey={c,d}");
  // The key that names the secret may be any of the path's, and spelled in any case.
  EXPECT_EQ(MaskSetExpression("cbot.configuration.apiToken=tok-1,cbot.replicas=2"),
            "cbot.configuration.apiToken=***,cbot.replicas=2");
  EXPECT_EQ(MaskSetExpression("agent.clientSecret.value=s,agent.sshKey[0]=k,agent.API_KEY=q"),
            "agent.clientSecret.value=***,agent.sshKey[0]=***,agent.API_KEY=***");
  EXPECT_EQ(MaskSetExpression("a"), "a");
}

}  // namespace
}  // namespace vek::deploy
