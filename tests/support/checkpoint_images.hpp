#pragma once
// The images of the checkpoint's default values, without the registry: the one list that the
// demo and the tests hold stand-ins for (tests/support/checkpoint-images).

#include <fstream>
#include <string>
#include <vector>

#include "support/build_paths.hpp"

namespace vek::testing {

inline std::vector<std::string> CheckpointImages() {
  std::ifstream in(std::string(testing::kSourceDir) + "/tests/support/checkpoint-images");
  std::vector<std::string> images;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') images.push_back(line);
  return images;
}

}  // namespace vek::testing
