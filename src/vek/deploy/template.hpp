#pragma once
// The template engine of the .env file: the subset of Go's text/template the bundle uses:
// `{{ .a.b }}`, `{{ if .a.b }}...{{ else }}...{{ end }}`, text copied unchanged.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vek/deploy/values.hpp"

namespace vek::deploy {

class Engine {
 public:
  std::string Name;
  std::string Template;
  deploy::Values Values;
  std::string Result;
  // Values are written so that docker compose's env-file reader gives them back exactly
  // (single quotes, or double quotes with escapes); a control character is an error.
  bool QuoteForEnvFile = false;

  void AddTemplate(std::string t) { Template = std::move(t); }
  void AddValues(deploy::Values v) { Values = std::move(v); }
  // Renders into Result. A parse or execution error is printed on `out` as a quoted text and
  // returned; what was written before an execution error stays in Result.
  std::expected<void, base::Error> Convert(std::ostream& out);
  const std::string& GetFinalTemplate() const { return Result; }
};

Engine NewTemplareEngine(const std::string& name);

// A value as the template prints it: texts unchanged, doubles in their shortest form
// (exponent from 1e+06 and below 1e-04), lists in brackets, tables as map[k:v ...],
// null as "<no value>".
std::string PrintValue(const deploy::Values& v);

// The text as a value of compose's env file: unchanged when it reads back as it is, else
// quoted. An error for control characters.
std::expected<std::string, base::Error> QuoteEnvValue(const std::string& text);

}  // namespace vek::deploy
