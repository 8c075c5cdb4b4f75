// The service's answers: the enrolment answer and the records inside it.
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <tuple>

#include "vek/service/api.hpp"

// Gives the input as text to the reader of the whole answer and then, if it is JSON, the same
// value to three record readers.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::ostringstream out;
  vek::service::VAVE answer;
  std::ignore = answer.UnmarshalJson(text, out);
  // With exceptions turned off, text that is not JSON yields a discarded value instead of a throw.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  vek::service::Agents agents;
  std::ignore = vek::service::FromJSON(j, agents);
  vek::service::InstallerMetadata metadata;
  std::ignore = vek::service::FromJSON(j, metadata);
  vek::service::StationVersion versions;
  std::ignore = vek::service::FromJSON(j, versions);
  return 0;
}
