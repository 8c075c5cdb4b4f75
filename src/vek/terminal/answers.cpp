#include "vek/terminal/answers.hpp"

#include "vek/base/text.hpp"

namespace vek::terminal {

bool AnswersYes(const std::string& answer, const std::string& lang) {
  std::string a = base::ToLower(answer);
  if (a == "y") return true;
  if (lang == "es" || lang == "pt_BR") return a == "s";
  if (lang == "fr") return a == "o";
  return false;
}

}  // namespace vek::terminal
