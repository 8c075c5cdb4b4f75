#include "vek/deploy/compose_document.hpp"

#include "vek/base/logger.hpp"

namespace vek::deploy {
namespace {

std::expected<Values, base::Error> parse(const std::string& compose) {
  auto doc = ParseYAML(compose);
  if (!doc) return doc;
  if (!doc->contains("services") || !(*doc)["services"].is_object())
    return std::unexpected(base::Error("compose document has no services table"));
  return doc;
}

std::expected<std::string, base::Error> addMount(const std::string& compose, const std::string& mount) {
  auto doc = parse(compose);
  if (!doc) return std::unexpected(doc.error());
  for (const char* name : {"webdriver", "jmeter2", "jmeter4"}) {
    Values& services = (*doc)["services"];
    if (!services.contains(name)) continue;
    Values& service = services[name];
    if (service.is_object() && service.contains("volumes") && service["volumes"].is_array())
      service["volumes"].push_back(mount);
  }
  return ToYAML(*doc);
}

}  // namespace

std::expected<std::string, base::Error> ModifyCompose(const Values& val, const std::string& compose,
                                                      const std::string& dnsIP, const std::string& networkName,
                                                      bool isPublic) {
  auto doc = parse(compose);
  if (!doc) return std::unexpected(doc.error());
  // Behind a proxy, the services that are given one reach loopback, the checkpoint's subnet,
  // the operator's entries and each other (by service name) without it.
  std::string noProxy;
  if (const Values* proxy = FindKey(val, "global"); proxy && (proxy = FindKey(*proxy, "proxy"))) {
    if (const Values* list = FindKey(*proxy, "noProxy"); list && list->is_string()) noProxy = list->get<std::string>();
  }
  if (!noProxy.empty() && (*doc)["services"].is_object())
    for (const auto& [name, service] : (*doc)["services"].items()) noProxy += "," + name;
  const Values* extraHosts =
      val.is_object() && val.contains("extraHosts") && !val["extraHosts"].is_null() ? &val["extraHosts"] : nullptr;
  for (auto& [name, service] : (*doc)["services"].items()) {
    if (!service.is_object()) continue;
    if (isPublic) {
      if (!dnsIP.empty()) {
        base::LogDebug("Setting up DNS IP {} for {} component", dnsIP, name);
        service["dns"] = Values::array({dnsIP});
      }
      if (name == "nginx") {
        if (service.contains("volumes") && service["volumes"].is_array()) {
          service["volumes"].push_back("/opt/vek-nginx/sites-available:/etc/nginx/http.d");
          service["volumes"].push_back("/opt/vek-nginx/certs:/etc/ssl/vek");
        }
        if (service.contains("ports")) service["ports"] = Values::array({"127.0.0.1:80:80", "443:443"});
      }
    }
    if (!networkName.empty()) {
      base::LogDebug("Setting up networks {} for {} component", networkName, name);
      service["networks"] = Values::array({networkName});
    }
    if (!noProxy.empty() && service.contains("environment")) {
      Values& environment = service["environment"];
      if (environment.is_object() && (environment.contains("HTTPS_PROXY") || environment.contains("HTTP_PROXY")))
        environment["NO_PROXY"] = noProxy;
    }
    if (extraHosts != nullptr) {
      if (extraHosts->is_array())
        service["extra_hosts"] = *extraHosts;
      else
        base::LogError("Wrong format for key {}", "extraHosts");
    }
  }
  return ToYAML(*doc);
}

std::expected<std::string, base::Error> AddKerberos(const Values&, const std::string& compose,
                                                    const std::string& path) {
  return addMount(compose, path + ":/etc/krb5.conf");
}

std::expected<std::string, base::Error> AddKerberosFolder(const Values&, const std::string& compose,
                                                          const std::string& path) {
  return addMount(compose, path + ":/etc/krb5.conf.d");
}

}  // namespace vek::deploy
