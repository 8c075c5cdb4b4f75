/*
 * Fits a tree of values to the station it is rendered for, working on the copy handed over by
 * value. The proxy comes first, then the replica counts, the tunnel ID and the application folder,
 * and last the parts only a public checkpoint gets. Edits inside a nested table go through one
 * lookup helper and are skipped when it gives null, so a misshapen section costs only its own
 * adjustment and the rest still happens.
 */
#include "vek/actions/station_values.hpp"

#include <cmath>
#include <optional>

#include "vek/base/format.hpp"
#include "vek/base/logger.hpp"
#include "vek/deploy/secrets.hpp"

namespace vek::actions {
namespace {

using deploy::Values;

// The table at `path` below `val`, or null (logged when something else stands there).
Values* table(Values& val, std::initializer_list<const char*> path) {
  Values* at = &val;
  std::string where;
  for (const char* key : path) {
    where += (where.empty() ? "" : ".") + std::string(key);
    // A missing key is an ordinary case and gives null without a log line. The test also keeps the
    // operator[] below from inserting the key.
    if (!at->is_object() || !at->contains(key)) return nullptr;
    at = &(*at)[key];
    if (!at->is_object()) {
      base::LogError("Values: {} is not a table, left unchanged", where);
      return nullptr;
    }
  }
  return at;
}

// A count of zero overrides the replicas in the values; another count leaves the number there as
// it is, and a section without the key gains none.
void switchOff(Values& val, const char* section, std::int64_t count) {
  Values* t = table(val, {section});
  if (t && t->contains("replicas") && count == 0) (*t)["replicas"] = std::int64_t{0};
}

}  // namespace

// 8 cores give 5.6, so 6 instances; 1 core gives 0.7, so 1.
std::int64_t jmeter4Instances(int cores) { return static_cast<std::int64_t>(std::round(cores * 0.7)); }

namespace {

void adjustForStation(Values& val, const base::Host& host, const state::Cache& cache, const std::string& appPath,
                      bool isPublic) {
  base::LogDebug(
      "Modifying final values with inputs: Values: {}, Host: {{{} {} {} {} {} {} {} {}}}, Cache: {}, AppPath: {}",
      deploy::ToJSON(deploy::MaskSecrets(val)), host.Hostname, host.Kernel, host.KernelFullVersion, host.KernelVersion,
      host.OsName, host.OsID, host.OsVersion, host.NumberOfCores, cache.LogText(), appPath);
  if (!val.is_object()) return;
  // The proxy rendered is the one in force, whatever an older stored tree still says: none
  // after `proxy --rm`, the new one after a change.
  if (!cache.Proxy) {
    // Only keys already present are blanked, so none is added, and the scheme keeps its value.
    if (Values* proxy = table(val, {"global", "proxy"}))
      for (const char* key : {"host", "port", "user", "password", "noProxy"})
        if (proxy->contains(key)) (*proxy)[key] = "";
  }
  if (cache.Proxy) {
    base::LogDebug("Adding proxy configuration");
    if (Values* proxy = table(val, {"global", "proxy"})) {
      (*proxy)["scheme"] = cache.Proxy->Scheme;
      (*proxy)["host"] = cache.Proxy->Hostname;
      (*proxy)["port"] = cache.Proxy->Port;
      (*proxy)["user"] = cache.Proxy->Username;
      (*proxy)["password"] = cache.Proxy->Password;
      // A cache from before the list was kept: loopback at least.
      (*proxy)["noProxy"] = cache.Proxy->NoProxy.empty() ? "localhost,127.0.0.0/8,::1" : cache.Proxy->NoProxy;
    }
  }
  // Stands in when the cache holds no agents; it must outlive the reference bound to it below.
  const service::Agents none;
  const service::Agents& agents = cache.Agents ? *cache.Agents : none;

  base::LogDebug("Replacing number of instances for jmeter4");
  if (Values* jmeter4 = table(val, {"jmeter4"})) {
    // Zero agents force the replicas to 0 even over a stored number. Otherwise a number already
    // there wins, and the host's cores decide only when the key is missing.
    if (agents.Jmeter4 == 0)
      (*jmeter4)["replicas"] = std::int64_t{0};
    else if (!jmeter4->contains("replicas"))
      (*jmeter4)["replicas"] = jmeter4Instances(host.NumberOfCores);
  }
  base::LogDebug("Replacing number of instances for jmeter2");
  switchOff(val, "jmeter2", agents.Jmeter2);
  base::LogDebug("Replacing number of instances for webdriver");
  switchOff(val, "webdriver", agents.Webdriver);
  switchOff(val, "seleniumProxy", agents.Webdriver);

  base::LogDebug("Replacing tunnelID");
  if (Values* optunnel = table(val, {"optunnel", "configuration"})) (*optunnel)["tunnelID"] = cache.TunnelID;
  // Set before the return below, so that a private checkpoint gets it too.
  val["configPath"] = appPath;
  if (!isPublic) return;

  if (Values* service = table(val, {"nginx", "service"})) {
    (*service)["port"] = std::int64_t{443};
    (*service)["targetPort"] = std::int64_t{443};
  }
  if (Values* rurevido = table(val, {"rurevido"})) {
    // Read without inserting: a missing key stays missing rather than turning into null.
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = rurevido->find(key);
      if (it == rurevido->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto domain = text("domain");
    auto apiURL = text("apiURL");
    (*rurevido)["agentHost"] = host.Hostname;
    (*rurevido)["agentName"] = host.Hostname;
    // apiURL is itself the format string: with host cp1 and domain example.org, the text put into
    // it is cp1.example.org.
    if (domain && apiURL) {
      std::vector<base::Arg> args{host.Hostname + "." + *domain};
      (*rurevido)["apiURL"] = base::Sprintf(*apiURL, args);
    } else {
      base::LogError("Values: rurevido.domain and rurevido.apiURL must be texts, apiURL left unchanged");
    }
  }
}

}  // namespace

Values ModifyDefaultValues(Values val, const base::Host& host, const state::Cache& cache, const std::string& appPath,
                           bool isPublic) {
  adjustForStation(val, host, cache, appPath, isPublic);
  return val;
}

}  // namespace vek::actions
