#pragma once
// The compose document's post-processing: the network, public DNS and nginx settings, extra
// hosts and the Kerberos mounts, applied to the parsed document and written back as YAML.

#include <expected>
#include <string>

#include "vek/base/error.hpp"
#include "vek/deploy/values.hpp"

namespace vek::deploy {

std::expected<std::string, base::Error> ModifyCompose(const Values& val, const std::string& compose,
                                                      const std::string& dnsIP, const std::string& networkName,
                                                      bool isPublic);
// Appends path + ":/etc/krb5.conf" (or ":/etc/krb5.conf.d") to the volumes of webdriver,
// jmeter2 and jmeter4.
std::expected<std::string, base::Error> AddKerberos(const Values& val, const std::string& compose,
                                                    const std::string& path);
std::expected<std::string, base::Error> AddKerberosFolder(const Values& val, const std::string& compose,
                                                          const std::string& path);

}  // namespace vek::deploy
