/*
 * Judges a typed answer by comparing its lower-cased form with short word lists. AnswersYes picks
 * its list by language while AnswersNo has one list for them all, so the two are not opposites:
 * "maybe" makes both false.
 */
#include "vek/terminal/answers.hpp"

#include <initializer_list>

#include "vek/base/text.hpp"

namespace vek::terminal {
namespace {

// Lower case, the accented capitals of the answers' words included (the text is UTF-8).
std::string lower(const std::string& text) {
  std::string out = base::ToLower(text);
  // Capital and small form take two bytes each in UTF-8, so "NÃO" becomes "não" without a change
  // of length.
  for (auto [upper, small] : {std::pair{"\u00c3", "\u00e3"}, std::pair{"\u00cd", "\u00ed"}})
    for (auto at = out.find(upper); at != std::string::npos; at = out.find(upper, at))
      out.replace(at, std::string(upper).size(), small);
  return out;
}

bool oneOf(const std::string& answer, std::initializer_list<const char*> words) {
  for (const char* word : words)
    if (answer == word) return true;
  return false;
}

}  // namespace

bool AnswersYes(const std::string& answer, const std::string& lang) {
  std::string a = lower(answer);
  if (oneOf(a, {"y", "yes"})) return true;
  if (lang == "es") return oneOf(a, {"s", "s\u00ed", "si"});
  if (lang == "pt" || lang == "pt_BR") return oneOf(a, {"s", "sim"});
  if (lang == "fr") return oneOf(a, {"o", "oui"});
  return false;
}

bool AnswersNo(const std::string& answer) { return oneOf(lower(answer), {"n", "no", "non", "n\u00e3o", "nao"}); }

}  // namespace vek::terminal
