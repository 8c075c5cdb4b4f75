/*
 * Copies the operator's Kerberos file and the host's snippet folder into the application folder,
 * then redeploys the services that mount them. Run writes the file first, then the folder, then
 * sets owner and mode, and starts compose last, so that the services it re-creates find the copies
 * in place. InitUpdate has to come before Run, because the redeployment takes Values as they
 * stand.
 */
#include "vek/actions/kerberos.hpp"

#include "vek/actions/rendering.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/runtime/compose.hpp"

namespace vek::actions {
namespace {

// The target folder of a source folder: "/etc" taken out wherever it stands, leading "/" trimmed.
std::string targetFolder(std::string source) {
  // The search starts over after each cut, so an "/etc" formed by joining the two sides goes too.
  // "/etc/krb5.conf.d/sub" becomes "/krb5.conf.d/sub" here and "krb5.conf.d/sub" once the slash is
  // trimmed.
  for (auto at = source.find("/etc"); at != std::string::npos; at = source.find("/etc")) source.erase(at, 4);
  source.erase(0, source.find_first_not_of('/') == std::string::npos ? source.size() : source.find_first_not_of('/'));
  return source.empty() ? "krb5.conf.d" : source;
}

}  // namespace

void UpdateKerberos::InitUpdate(const deploy::Values& values) { Values = StoredValues(installer, values); }

std::expected<void, base::Error> UpdateKerberos::saveKerberosFile(const std::string& data) {
  const std::string& app = installer.Configuration->General->AppPath;
  if (auto saved = base::SaveFile("krb5.conf", data, app); !saved) return saved;
  std::ignore = base::Chown(app + "/krb5.conf", 1010, 1010, false);
  return {};
}

std::expected<void, base::Error> UpdateKerberos::saveKerberosFolder(const std::string& folder) {
  auto entries = base::ListFolder(folder);
  if (!entries) return std::unexpected(entries.error());
  const std::string target = installer.Configuration->General->AppPath + "/" + targetFolder(folder);
  for (const auto& entry : *entries) {
    if (entry.IsFolder) {
      // The full source path goes down, so targetFolder gives the nested folder its matching place
      // below the application folder.
      std::ignore = saveKerberosFolder(folder + "/" + entry.Name);
      continue;
    }
    auto data = base::ReadFile(folder + "/" + entry.Name);
    if (!data) return std::unexpected(data.error());
    if (auto saved = base::SaveFile(entry.Name, *data, target); !saved) return saved;
  }
  return {};
}

Applied UpdateKerberos::Run(std::ostream& out) {
  // Read before anything is written, so an unreadable File leaves the earlier copies as they were.
  auto data = base::ReadFile(File);
  if (!data) return {data.error()};
  if (auto saved = saveKerberosFile(*data); !saved) return {saved.error()};
  if (auto copied = saveKerberosFolder(kKerberosFolder); !copied) {
    base::LogError("{}", copied.error().Text());
    return {copied.error()};
  }
  const std::string copies = installer.Configuration->General->AppPath + "/krb5.conf.d";
  std::ignore = base::Chown(copies, 1010, 1010, true);
  std::ignore = base::Chmod(copies, 0755, true);
  return CarryOut(installer, redeployment(), out);
}

}  // namespace vek::actions
