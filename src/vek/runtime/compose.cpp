/*
 * Builds the argument list for compose and runs the docker client with it. A Builder collects
 * profiles and Build turns them into arguments; RunCompose puts "docker" in front, narrows the
 * environment through ToolEnvironment and waits for the process. The arguments stay a list up to
 * the process call.
 */
#include "vek/runtime/compose.hpp"

#include <fmt/format.h>

#include "vek/base/duration.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/process.hpp"

namespace vek::runtime {

std::vector<std::string> Builder::Build() const {
  std::vector<std::string> args{"compose"};
  // Profiles go before "up" because --profile is an option of compose itself: with "public" set
  // the list is compose --profile public up -d.
  for (const auto& p : profiles_) {
    args.push_back("--profile");
    args.push_back(p);
  }
  args.push_back("up");
  args.push_back("-d");
  return args;
}

base::Env ToolEnvironment(const base::Env& env) {
  base::Env kept;
  for (const auto& entry : env.Entries()) {
    std::string name = entry.substr(0, entry.find('='));
    bool wanted = name.starts_with("DOCKER_") || name == "PATH" || name == "HOME" || name == "USER" || name == "LANG" ||
                  name == "LC_ALL" || name == "TMPDIR";
    // The split is at the first '=', so a value may itself contain '='.
    if (wanted) kept.Set(name, entry.substr(entry.find('=') + 1));
  }
  return kept;
}

std::expected<std::string, base::Error> RunCompose(const std::vector<std::string>& args, const std::string& dir,
                                                   const std::optional<std::string>& timeout, const base::Env& env) {
  // The options hold a pointer to `tool`, so it must live until RunProcess returns.
  const base::Env tool = ToolEnvironment(env);
  base::ProcessOptions options{.Dir = dir, .CombineStderr = true, .Environment = &tool};
  if (timeout) {
    auto limit = base::ParseDuration(*timeout);
    // A malformed limit ends the call before a process is started.
    if (!limit) return std::unexpected(limit.error());
    options.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*limit);
  }
  std::vector<std::string> argv{"docker"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::LogDebug("Starting command: {}", fmt::join(argv, " "));
  auto r = base::RunProcess(argv, options);
  if (!r.Ok()) return std::unexpected(base::Error(base::NewDockerError(r.Output, base::Error(r.Failure))));
  return r.Output;
}

}  // namespace vek::runtime
