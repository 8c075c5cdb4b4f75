#pragma once
// The service API's wire records, URLs and status errors.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vek/base/error.hpp"
#include "vek/service/http_client.hpp"

namespace vek::service {

using ordered_json = nlohmann::ordered_json;

struct InstallerMetadataOptions {
  bool AutoScale = false;       // autoScale
  bool AutoBalance = false;     // autoBalance
  bool AutoUpdate = false;      // autoUpdate
  bool Proxy = false;           // proxy
  std::string ProxySource;      // proxySource
  bool Monitoring = false;      // monitoring
  bool Observability = false;   // observability
  bool Logs = false;            // logs
  bool SecretsStorage = false;  // secretStorage
  bool Activate = false;        // activate
};

struct InstallerMetadata {
  std::shared_ptr<InstallerMetadataOptions> Options;  // options; absent: null
};

struct Agents {
  std::int64_t Cbot = 0;
  std::int64_t Fpm = 0;
  std::int64_t Jmeter2 = 0;
  std::int64_t Jmeter4 = 0;
  std::int64_t Webdriver = 0;
  std::int64_t TLS = 0;
  std::int64_t Websocket = 0;
  std::int64_t SeleniumProxy = 0;  // written as "SeleniumProxy"
};

// The enrolment answer.
struct VAVE {
  std::string Secret;
  std::string Token;
  std::string TunnelID;
  std::shared_ptr<InstallerMetadata> Metadata = std::make_shared<InstallerMetadata>();  // installerMetadata
  std::string Engine;
  std::shared_ptr<service::Agents> Agents;

  // Decodes an enrolment answer; installerMetadata arrives as a JSON string holding the
  // object. A metadata that does not decode is reported on `out` and left empty.
  std::expected<void, base::Error> UnmarshalJson(std::string_view data, std::ostream& out);
};

// The end-of-installation report.
struct VAVE_END {
  bool Success = false;
  bool Activate = false;
  bool Statistics = false;
  std::string OsVersion;
  std::string Version;
  std::string Message;
  // Compact JSON, keys in field order, every key present.
  std::string Encode() const;
};

struct StationVersion {
  std::string Version;    // version
  std::string Installer;  // installer
  // Decodes the body of `response`; a body that is not JSON leaves the fields empty.
  std::expected<void, base::Error> GetJSON(const Response& response);
};

// Records as the cache and the log write them (keys in field order).
ordered_json ToJSON(const InstallerMetadataOptions& o);
ordered_json ToJSON(const InstallerMetadata& m);
ordered_json ToJSON(const Agents& a);
ordered_json ToJSON(const StationVersion& v);
// Decoding: keys matched without regard to case, unknown keys ignored; a field of the wrong
// type is an error for that field only (the others decode).
std::optional<base::Error> FromJSON(const nlohmann::json& j, InstallerMetadataOptions& o);
std::optional<base::Error> FromJSON(const nlohmann::json& j, InstallerMetadata& m);
std::optional<base::Error> FromJSON(const nlohmann::json& j, Agents& a);
std::optional<base::Error> FromJSON(const nlohmann::json& j, StationVersion& v);

// The exchanges' URLs; the token is percent-encoded in the query.
std::string GetInstallationStartUrl(const std::string& url, const std::string& token);
std::string GetInstallationEndUrl(const std::string& url, const std::string& token);
std::string GetUninstallUrl(const std::string& url, const std::string& token);

// Reads the enrolment answer of `response`.
std::expected<VAVE, base::Error> GetOPMSJSON(const Response& response, std::ostream& out);

inline constexpr const char* kReasonNotFound = "NotFound";
base::StatusError NewNotFound(const std::string& resource, const std::string& name);
// True when the error (or one it wraps) carries the reason NotFound, or an unknown reason
// with the code 404.
bool IsNotFound(const base::Error& error);

}  // namespace vek::service
