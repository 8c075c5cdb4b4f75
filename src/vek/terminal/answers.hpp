#pragma once
// How the operator's answers to yes/no questions read in each language.

#include <string>

namespace vek::terminal {

// The activation question's yes: "y", or the yes letter the question names in the chosen
// language ("s" in Spanish and Portuguese, "o" in French), in any case.
bool AnswersYes(const std::string& answer, const std::string& lang);

}  // namespace vek::terminal
