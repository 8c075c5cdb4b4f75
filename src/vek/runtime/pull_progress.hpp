#pragma once
// The engine's answer to a pull: a stream of JSON objects, one per line, arriving in chunks of
// any size. Lines that are no JSON object are skipped.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vek::runtime {

struct PullMessage {
  std::string status;
  std::optional<std::pair<int, std::string>> errorDetail;  // code, message
  std::string error;
  std::string image;  // the reference being pulled, set by the puller
  bool Failed() const { return errorDetail.has_value() || !error.empty(); }
};

class PullProgress {
 public:
  using Deliver = std::function<bool(PullMessage)>;
  // Delivers every message the chunk completes; false as soon as `deliver` answers false.
  bool Feed(std::string_view chunk, const Deliver& deliver);
  // Delivers what is left after the stream ended (a last line without its newline).
  bool Finish(const Deliver& deliver);

 private:
  bool line(std::string_view text, const Deliver& deliver);
  std::string pending_;
};

}  // namespace vek::runtime
