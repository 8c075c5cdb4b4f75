// The .env template engine over the bundle's values, the input being the template.
#include <sstream>
#include <string>

#include "vek/deploy/application.hpp"
#include "vek/deploy/template.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const vek::deploy::Application app = vek::deploy::NewApp();
  for (bool quoted : {false, true}) {
    vek::deploy::Engine engine = vek::deploy::NewTemplareEngine("env");
    engine.AddTemplate(std::string(reinterpret_cast<const char*>(data), size));
    engine.AddValues(app.Values);
    engine.QuoteForEnvFile = quoted;
    std::ostringstream out;
    engine.Convert(out);
  }
  return 0;
}
