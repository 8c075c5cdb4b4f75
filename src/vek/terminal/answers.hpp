#pragma once
// How the operator's answers to yes/no questions read in each language.

#include <string>

namespace vek::terminal {

// A yes: "y" or "yes", or a yes word of the chosen language (`lang` as the language menu's
// keys: "s", "sí" or "si" in Spanish; "s" or "sim" in Portuguese; "o" or "oui" in French), in
// any case. Every other answer is a no.
bool AnswersYes(const std::string& answer, const std::string& lang);

// A no in any of the languages: "n", "no", "non", "não" (or "nao"), in any case. Every other
// answer is not.
bool AnswersNo(const std::string& answer);

}  // namespace vek::terminal
