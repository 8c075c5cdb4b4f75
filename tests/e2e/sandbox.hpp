#pragma once
// The end-to-end tests run the built program in a private mount namespace where a temporary
// folder stands over /var/log, so the host's real log is never touched. The namespace is
// entered once, before the tests start (see e2e_main.cpp).

#include <filesystem>
#include <map>
#include <string>

namespace vek::e2e {

// The temporary folder mounted over /var/log.
const std::filesystem::path& LogFolder();
// The machine's own mount namespace, as it was before the tests entered theirs (a path for
// `nsenter --mount=`): what outlives a case, such as the sandbox engine, starts there.
std::string MachineMountNamespace();
// A fresh temporary folder for TMPDIR.
std::filesystem::path FreshTmpdir();
// The environment of a run: PATH, TMPDIR, TERM=dumb, the cache folder under `tmpdir`, plus
// `extra`.
std::map<std::string, std::string> BaseEnv(const std::filesystem::path& tmpdir,
                                           std::map<std::string, std::string> extra = {});

}  // namespace vek::e2e
