/*
 * Renders short templates against trees of values and checks the text, the errors and the quoting
 * for env files. The tests go through render, which sets up an engine, converts and fetches the
 * result. Errors reach the caller as text printed to the stream given to Convert, while
 * GetFinalTemplate returns what was written before the fault. The kind of a number matters too, as
 * a double and an integer of the same value may print differently.
 */
#include "vek/deploy/template.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "vek/deploy/set_parser.hpp"

namespace vek::deploy {
namespace {

// Returns the rendered text. If printed is given, it is overwritten with what Convert wrote to the
// stream, so one string can serve several calls.
std::string render(const std::string& tmpl, const Values& values, std::string* printed = nullptr, bool quote = false) {
  Engine e = NewTemplareEngine("env");
  e.AddTemplate(tmpl);
  e.AddValues(values);
  e.QuoteForEnvFile = quote;
  std::ostringstream out;
  e.Convert(out);
  if (printed) *printed = out.str();
  return e.GetFinalTemplate();
}

TEST(Template, FieldsConditionsAndPrinting) {
  // a.n and a.i are both a million, but the double prints as 1e+06 and the integer as 1000000.
  Values v = {{"a", {{"b", "text"}, {"n", 1e6}, {"small", 1e-5}, {"i", std::int64_t{1000000}}, {"f", 1.5}}},
              {"l", {"public-non"}},
              {"two", {"x", 2.0}},
              {"m", {{"k", "v"}, {"z", true}}},
              {"t", true},
              {"zero", 0.0},
              {"empty", ""},
              {"null", nullptr}};
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"X={{ .a.b }}\n", "X=text\n"},
      {"{{.a.n}} {{.a.small}} {{.a.i}} {{.a.f}}", "1e+06 1e-05 1000000 1.5"},
      {"{{ .l }} {{ .two }} {{ .m }}", "[public-non] [x 2] map[k:v z:true]"},
      {"{{ .missing }} {{ .null }} {{ .a.missing.deeper }}", "<no value> <no value> <no value>"},
      {"{{ if .t }}yes{{ else }}no{{ end }}", "yes"},
      {"{{if .zero}}A{{end}}{{if .empty}}B{{end}}{{if .null}}C{{end}}{{if .missing}}D{{end}}{{if .l}}E{{end}}", "E"},
      {"a\n{{ if .zero }}line\n{{ end }}b", "a\nb"},
      {"{{ if .t }}{{ if .zero }}in{{ else }}out{{ end }}{{ end }}", "out"},
  };
  // Zero, empty text, null and a missing key all count as false. A hidden block takes its own line
  // break along, so "line\n" leaves no blank line between a and b.
  for (const auto& c : cases) EXPECT_EQ(render(c.tmpl, v), c.want) << c.tmpl;
}

TEST(Template, ErrorsArePrintedQuotedAndKeepWhatWasWritten) {
  std::string printed;
  // An unclosed block is found before anything runs, so even "A=" is not written. A fault met
  // while running, as with .a.b on a text below, keeps the output up to that point.
  EXPECT_EQ(render("A={{ .a }}\n{{ if .a }}", Values{{"a", 1.0}}, &printed), "");
  EXPECT_EQ(printed.front(), '"');
  EXPECT_NE(printed.find("unexpected EOF"), std::string::npos) << printed;
  EXPECT_EQ(printed.back(), '"');
  EXPECT_EQ(render("{{ end }}", Values(), &printed), "");
  EXPECT_NE(printed.find("unexpected {{end}}"), std::string::npos) << printed;
  EXPECT_EQ(render("{{ printf \"x\" }}", Values(), &printed), "");
  // The whole message is printed as a quoted string, so quotes inside it appear with a backslash.
  EXPECT_NE(printed.find("function \\\"printf\\\" not defined"), std::string::npos) << printed;
  EXPECT_EQ(render("A={{ .a }}\nB={{ .a.b }}\nC=c", Values{{"a", "text"}}, &printed), "A=text\nB=");
  EXPECT_NE(printed.find("can't evaluate field b"), std::string::npos) << printed;
  // A key that holds null is not a missing one: the path cannot go on through it.
  for (const char* tmpl : {"A={{ .a.b }}", "A={{ if .a.b }}x{{ end }}"}) {
    // Compare .a.missing.deeper above, where the missing key gives "<no value>" and no error.
    EXPECT_EQ(render(tmpl, Values{{"a", nullptr}}, &printed), "A=") << tmpl;
    EXPECT_NE(printed.find("executing \\\"env\\\" at <.a.b>: nil pointer evaluating interface {}.b"), std::string::npos)
        << printed;
  }
}

TEST(Template, EnvFileValuesReadBackExactly) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"plain-value_1.2:3/4@x", "plain-value_1.2:3/4@x"},
      {"[ cbot, dns ]", "[ cbot, dns ]"},
      {"p$ss #1", "'p$ss #1'"},
      {"p$ss #'1\"", "\"p\\$ss #'1\\\"\""},
      {"back\\slash", "'back\\slash'"},
      {" padded", "' padded'"},
  };
  // Inner spaces need no quotes, but a leading space, "$", "#" or a backslash brings single
  // quotes. A single quote in the value forces double quotes, and then "$" and the double quote
  // get a backslash.
  for (const auto& c : cases) EXPECT_EQ(render("{{ .v }}", Values{{"v", c.value}}, nullptr, true), c.want) << c.value;
  EXPECT_EQ(render("N={{ .n }} B={{ .b }} M={{ .m }}", Values{{"n", 3.0}, {"b", true}}, nullptr, true),
            "N=3 B=true M=<no value>");
  std::string printed;
  // Written as it is, the line break would end R and make REGISTRY a variable of its own.
  // Rendering stops instead, right after "R=".
  EXPECT_EQ(render("A=1\nR={{ .v }}\n", Values{{"v", "x\nREGISTRY=evil"}}, &printed, true), "A=1\nR=");
  EXPECT_NE(printed.find("control character"), std::string::npos);
}

TEST(Template, NumbersFromFilesAndFromSetPrintDifferently) {
  Values fromFile = *ParseYAML("limit: 1000000\n");
  Values fromSet = EmptyTable();
  ASSERT_TRUE(ParseInto("limit=1000000", fromSet));
  EXPECT_EQ(render("{{ .limit }}", fromFile), "1e+06");
  EXPECT_EQ(render("{{ .limit }}", fromSet), "1000000");
}

}  // namespace
}  // namespace vek::deploy
