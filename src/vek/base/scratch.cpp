#include "vek/base/scratch.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace vek::base {
namespace {

struct Marked {
  std::mutex mu;
  std::vector<std::string> paths;
};

Marked& marked() {
  static Marked* all = new Marked;  // never destroyed: the signal's way out may use it to the end
  return *all;
}

}  // namespace

void RemoveAtExit(const std::string& path) {
  auto& all = marked();
  std::lock_guard guard(all.mu);
  all.paths.push_back(path);
}

void RemoveNow(const std::string& path) {
  auto& all = marked();
  std::lock_guard guard(all.mu);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  std::erase(all.paths, path);
}

void RemoveMarkedPaths() {
  auto& all = marked();
  std::lock_guard guard(all.mu);
  for (const auto& path : all.paths) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  all.paths.clear();
}

}  // namespace vek::base
