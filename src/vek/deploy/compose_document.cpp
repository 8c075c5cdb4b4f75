#include "vek/deploy/compose_document.hpp"

#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"

namespace vek::deploy {
namespace {

std::expected<Values, base::Error> parse(const std::string& compose) {
  auto doc = ParseYAML(compose);
  if (!doc) return doc;
  // Guarantees callers a services table, so they can index it without creating an empty one by
  // accident.
  if (!doc->contains("services") || !(*doc)["services"].is_object())
    return std::unexpected(base::Error("compose document has no services table"));
  return doc;
}

std::expected<std::string, base::Error> addMount(const std::string& compose, const std::string& mount) {
  auto doc = parse(compose);
  if (!doc) return std::unexpected(doc.error());
  for (const char* name : {"webdriver", "jmeter2", "jmeter4"}) {
    Values& services = (*doc)["services"];
    // A service that is absent, or has no volumes list, is passed over without an error; the
    // others still get the mount.
    if (!services.contains(name)) continue;
    Values& service = services[name];
    if (service.is_object() && service.contains("volumes") && service["volumes"].is_array())
      service["volumes"].push_back(mount);
  }
  return ToYAML(*doc);
}

// The proxy's URL from the values' global.proxy (scheme, host, port, user, password), with the
// credentials percent-encoded so that no character of theirs (":", "@", "/", "$") can change
// what the URL or compose's interpolation reads; empty when no host is set.
std::string proxyURLOf(const Values& proxy) {
  auto text = [&proxy](const char* key) -> std::string {
    const Values* v = FindKey(proxy, key);
    if (v == nullptr || v->is_null()) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) {
      // Numbers are held as doubles, so the port goes through ToJSON for its plain form. It is
      // wrapped in an array and the brackets are cut off again: 3128.0 becomes "[3128]", then
      // "3128".
      std::string written = ToJSON(Values::array({*v}));
      return written.substr(1, written.size() - 2);
    }
    return {};
  };
  std::string host = text("host");
  if (host.empty()) return {};
  std::string scheme = text("scheme");
  std::string user = text("user");
  std::string password = text("password");
  std::string port = text("port");
  std::string url = (scheme.empty() ? "http" : scheme) + "://";
  if (!user.empty()) url += base::QueryEscape(user) + (password.empty() ? "" : ":" + base::QueryEscape(password)) + "@";
  // A bare IPv6 address needs brackets, or its colons would run into the port: "fd00::1" becomes
  // "[fd00::1]". A host already starting with a bracket is kept.
  url += host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
  if (!port.empty()) url += ":" + port;
  return url;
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
  std::string proxyURL;  // empty: no proxy
  if (const Values* proxy = FindKey(val, "global"); proxy && (proxy = FindKey(*proxy, "proxy"))) {
    if (const Values* list = FindKey(*proxy, "noProxy"); list && list->is_string()) noProxy = list->get<std::string>();
    proxyURL = proxyURLOf(*proxy);
  }
  if (!proxyURL.empty() && noProxy.empty()) noProxy = "localhost,127.0.0.0/8,::1";
  if (!proxyURL.empty() && (*doc)["services"].is_object())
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
    // The services that take a proxy get the operator's, whole, or none at all: an empty one
    // would be a URL such as "https://:@:", which their HTTP clients refuse.
    if (service.contains("environment") && service["environment"].is_object()) {
      Values& environment = service["environment"];
      if (environment.contains("HTTPS_PROXY") || environment.contains("HTTP_PROXY")) {
        if (proxyURL.empty()) {
          environment.erase("HTTPS_PROXY");
          environment.erase("HTTP_PROXY");
        } else {
          environment["HTTPS_PROXY"] = proxyURL;
          environment["HTTP_PROXY"] = proxyURL;
          environment["NO_PROXY"] = noProxy;
        }
      }
    }
    if (extraHosts != nullptr) {
      if (extraHosts->is_array())
        service["extra_hosts"] = *extraHosts;
      else
        base::LogError("Wrong format for key {}", "extraHosts");
    }
    // The agent that starts browsers puts them on the checkpoint's network.
    if (!networkName.empty() && service.contains("environment") && service["environment"].is_object() &&
        service["environment"].contains("SP_DOCKER_CONTAINER_NETWORK"))
      service["environment"]["SP_DOCKER_CONTAINER_NETWORK"] = networkName;
  }
  // The one network the services join, made by install under the configuration's name.
  if (!networkName.empty()) {
    Values networks = Values::object();
    networks[networkName] = {{"name", networkName}, {"external", true}};
    (*doc)["networks"] = std::move(networks);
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
