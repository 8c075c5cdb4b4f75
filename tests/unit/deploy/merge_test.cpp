#include "vek/deploy/merge.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "vek/deploy/application.hpp"

namespace vek::deploy {
namespace {

TEST(MergeMaps, TablesMergeDeepOtherValuesReplace) {
  Values a = {{"t", {{"x", 1.0}, {"y", 2.0}}}, {"s", 1.0}, {"l", {1.0, 2.0}}, {"keep", "k"}};
  // The list "l" has two items in one tree and one in the other; the result is {9.0}, since lists
  // are replaced whole and not merged by index.
  Values b = {{"t", {{"y", 3.0}}}, {"s", {{"now", "table"}}}, {"l", {9.0}}, {"n", nullptr}};
  EXPECT_EQ(
      mergeMaps(a, b),
      (Values{
          {"t", {{"x", 1.0}, {"y", 3.0}}}, {"s", {{"now", "table"}}}, {"l", {9.0}}, {"keep", "k"}, {"n", nullptr}}));
  // Null takes the place of the whole table instead of removing "t". Were the key dropped here,
  // CoalesceValues would have nothing left to delete the default by.
  EXPECT_EQ(mergeMaps(Values{{"t", {{"x", 1.0}}}}, Values{{"t", nullptr}}), (Values{{"t", nullptr}}));
}

TEST(CoalesceValues, OperatorWinsDefaultsFillAndNullDeletes) {
  Values defaults = {{"webdriver", {{"replicas", 1.0}, {"image", {{"name", "wd"}, {"tag", "1"}}}}},
                     {"redis", {{"db", 2.0}}},
                     {"scalar", "default"},
                     {"table", {{"x", 1.0}}}};
  // Null works at any depth shown here: image.tag goes while image.name stays, and redis goes as a
  // whole table. "extra" has no default to delete, so its null remains in the result.
  Values operatorTree = {{"webdriver", {{"replicas", 2.0}, {"image", {{"tag", nullptr}}}}},
                         {"redis", nullptr},
                         {"scalar", {{"now", "table"}}},
                         {"table", "now scalar"},
                         {"extra", nullptr}};
  const Values defaultsBefore = defaults, operatorBefore = operatorTree;
  auto out = CoalesceValues(defaults, operatorTree);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (Values{{"webdriver", {{"replicas", 2.0}, {"image", {{"name", "wd"}}}}},
                          {"scalar", {{"now", "table"}}},
                          {"table", "now scalar"},
                          {"extra", nullptr}}));
  EXPECT_EQ(defaults, defaultsBefore);
  EXPECT_EQ(operatorTree, operatorBefore);
  // A null tree in place of the operator's values means nothing to lay over the defaults; it does
  // not delete them.
  EXPECT_EQ(*CoalesceValues(defaults, nullptr), defaults);
}

// gtest builds a new fixture for each test. File writes a text into the folder and returns its
// path in the form that Options::ValueFiles takes.
struct MergeValuesTest : ::testing::Test {
  testing::TempDir dir;
  std::string File(const std::string& name, const std::string& text) {
    testing::WriteFile(dir / name, text);
    return (dir / name).string();
  }
};

TEST_F(MergeValuesTest, LaterFilesAndSetExpressionsWin) {
  Options opts;
  // The empty file comes last and must change nothing: it adds no keys and does not wipe what the
  // earlier files gave.
  opts.ValueFiles = {File("one.yaml", "a: {b: 1, c: 1}\n"), File("two.yaml", "a: {b: 2}\n"), File("empty.yaml", "")};
  auto merged = opts.MergeValues();
  ASSERT_TRUE(merged) << merged.error().Text();
  EXPECT_EQ(ToJSON(*merged), R"({"a":{"b":2,"c":1}})");
  EXPECT_TRUE((*merged)["a"]["b"].is_number_float());
  opts.Values = {"a.b=3"};
  merged = opts.MergeValues();
  ASSERT_TRUE(merged);
  // Numbers compare by value, so 3 would equal 3.0 as well. The kind needs its own check: a double
  // from a file, an integer from --set.
  EXPECT_EQ((*merged)["a"]["b"], 3);
  EXPECT_TRUE((*merged)["a"]["b"].is_number_integer());
}

// A --set-from file holds --set expressions a line, read as --set reads them, between the
// values files and the command line's --set.
TEST_F(MergeValuesTest, SetFromFilesBetweenValuesFilesAndSet) {
  Options opts;
  opts.ValueFiles = {File("one.yaml", "a: {b: 1, c: 1, d: 1}\n")};
  opts.SetFiles = {
      File("sets", "# the exporter's values\na.b=2,a.c=x\\,y\r\n\n  \ntags={p,q}\nexporter.token=s3cr3t\n")};
  opts.Values = {"a.c=3"};
  auto merged = opts.MergeValues();
  ASSERT_TRUE(merged) << merged.error().Text();
  EXPECT_EQ(ToJSON(*merged), R"({"a":{"b":2,"c":3,"d":1},"exporter":{"token":"s3cr3t"},"tags":["p","q"]})");
  EXPECT_TRUE((*merged)["a"]["b"].is_number_integer());
  opts.Values.clear();
  EXPECT_EQ((*opts.MergeValues())["a"]["c"], "x,y");

  opts.SetFiles = {File("broken", "a.b=1\nbroken\n")};
  auto failed = opts.MergeValues();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text().rfind("failed parsing line 2 of the --set-from file " + (dir / "broken").string(), 0),
            0u)
      << failed.error().Text();
  opts.SetFiles = {(dir / "absent").string()};
  EXPECT_FALSE(opts.MergeValues());
}

TEST_F(MergeValuesTest, FailuresNameTheSource) {
  struct Case {
    std::vector<std::string> files, sets;
    std::string want;  // prefix of the error text
  } cases[] = {
      {{(dir / "missing.yaml").string()},
       {},
       "open " + (dir / "missing.yaml").string() + ": No such file or directory"},
      {{File("list.yaml", "- a\n")}, {}, "failed to parse " + (dir / "list.yaml").string() + ": yaml: "},
      {{File("bad.yaml", "a: [\n")}, {}, "failed to parse " + (dir / "bad.yaml").string() + ": yaml: "},
      {{File("five.yaml", "a: 5\n")}, {"a.b=1"}, "failed parsing --set data: unable to parse key: "},
      {{}, {"broken"}, "failed parsing --set data: key \"broken\" has no value"},
      // A folder is no values file, not an empty one.
      {{dir.Path().string()}, {}, "read " + dir.Path().string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    Options opts;
    opts.ValueFiles = c.files;
    opts.Values = c.sets;
    auto merged = opts.MergeValues();
    ASSERT_FALSE(merged) << c.want;
    // rfind from position 0 gives 0 only when the text starts with the wanted prefix, so the
    // parser's own detail after "yaml: " is left open.
    EXPECT_EQ(merged.error().Text().rfind(c.want, 0), 0u) << merged.error().Text();
  }
}

// The operator's values over the built-in defaults, as install and update lay them.
TEST_F(MergeValuesTest, OverTheBundleDefaults) {
  Application app = NewApp();
  Options opts;
  opts.ValueFiles = {File("wd.yaml", "webdriver: {replicas: 2}\n")};
  // The two nulls part ways below: jmeter2 has a default and is deleted, newKey has none and stays
  // as null. list[3] fills places 0 to 2 with null.
  opts.Values = {"jmeter2=null", "newKey=null", "tags={a,b}", "list[3]=x"};
  auto merged = opts.MergeValues();
  ASSERT_TRUE(merged) << merged.error().Text();
  auto final = CoalesceValues(app.Values, *merged);
  ASSERT_TRUE(final);
  EXPECT_EQ((*final)["webdriver"]["replicas"], 2.0);
  EXPECT_TRUE((*final)["webdriver"]["replicas"].is_number_float());
  // The file sets only replicas, so the image name must still come from the defaults beside it.
  EXPECT_EQ((*final)["webdriver"]["image"]["name"], "debian12/vek-pop-webdriver");
  EXPECT_FALSE(final->contains("jmeter2"));
  ASSERT_TRUE(final->contains("newKey"));
  EXPECT_TRUE((*final)["newKey"].is_null());
  EXPECT_EQ((*final)["tags"], (Values{"a", "b"}));
  EXPECT_EQ((*final)["list"], (Values{nullptr, nullptr, nullptr, "x"}));
  EXPECT_TRUE(app.Values.contains("jmeter2"));  // the defaults are untouched
}

}  // namespace
}  // namespace vek::deploy
