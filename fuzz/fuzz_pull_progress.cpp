// The engine's pull stream, cut into chunks at the positions the input's first byte chooses.
#include <string_view>

#include "vek/runtime/pull_progress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = data[0] % 64 + 1;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  vek::runtime::PullProgress progress;
  vek::runtime::PullProgress::Deliver keep = [](vek::runtime::PullMessage m) {
    return !m.Failed() || m.status.empty();
  };
  for (std::size_t at = 0; at < stream.size(); at += chunk)
    if (!progress.Feed(stream.substr(at, chunk), keep)) return 0;
  progress.Finish(keep);
  return 0;
}
