/*
 * Turns the service's JSON answers into records and records back into JSON, and builds the request
 * URLs and the not-found error. Each FromJSON writes good fields straight into its target and
 * reports one error, so a failed decode may leave the target partly filled. The enrolment answer
 * is stricter: it replaces the record as a whole or not at all, though bad metadata inside it does
 * not fail it.
 */
#include "vek/service/api.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "vek/base/text.hpp"
#include "vek/deploy/values.hpp"

namespace vek::service {
namespace {

using json = nlohmann::json;

// Each decoder keeps going after a wrong-typed field and reports the first such error.
struct Decoder {
  const json& object;
  std::optional<base::Error> first;

  // A missing key and a JSON null count alike in the readers below: the field keeps the value it
  // had.
  const json* at(std::string_view key) { return deploy::FindKey(object, key); }
  void note(base::Error e) {
    if (!first) first = std::move(e);
  }
  void text(const char* key, std::string& field) {
    const json* v = at(key);
    if (v == nullptr || v->is_null()) return;
    if (v->is_string())
      field = v->get<std::string>();
    else
      note(deploy::DecodeError(*v, key, "string"));
  }
  void flag(const char* key, bool& field) {
    const json* v = at(key);
    if (v == nullptr || v->is_null()) return;
    if (v->is_boolean())
      field = v->get<bool>();
    else
      note(deploy::DecodeError(*v, key, "bool"));
  }
  // A count: a non-negative integer that fits the field (an integral double too, as other
  // encoders write them); anything else is a decode error of that field.
  void count(const char* key, std::int64_t& field) {
    const json* v = at(key);
    if (v == nullptr || v->is_null()) return;
    // The parser stores non-negative integers as unsigned, so this is the usual branch. 2^63 is
    // one too large: it fails here, the next branch leaves out unsigned values, and as it is no
    // float it gives d = -1, an error.
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      field = static_cast<std::int64_t>(v->get<std::uint64_t>());
    } else if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= 0) {
      field = v->get<std::int64_t>();
    } else if (double d = v->is_number_float() ? v->get<double>() : -1; d >= 0 && std::trunc(d) == d && d < 9e18) {
      // 3.0 gives 3, while 2.5 fails the trunc test and -1.0 the sign test. The bound 9e18 lies
      // just under 2^63 (about 9.22e18), so the cast cannot overflow.
      field = static_cast<std::int64_t>(d);
    } else {
      note(deploy::DecodeError(*v, key, "int"));
    }
  }
};

}  // namespace

ordered_json ToJSON(const InstallerMetadataOptions& o) {
  ordered_json j = ordered_json::object();
  j["autoScale"] = o.AutoScale;
  j["autoBalance"] = o.AutoBalance;
  j["autoUpdate"] = o.AutoUpdate;
  j["proxy"] = o.Proxy;
  j["proxySource"] = o.ProxySource;
  j["monitoring"] = o.Monitoring;
  j["observability"] = o.Observability;
  j["logs"] = o.Logs;
  j["secretStorage"] = o.SecretsStorage;
  j["activate"] = o.Activate;
  return j;
}

ordered_json ToJSON(const InstallerMetadata& m) {
  ordered_json j = ordered_json::object();
  j["options"] = m.Options ? ToJSON(*m.Options) : ordered_json(nullptr);
  return j;
}

ordered_json ToJSON(const Agents& a) {
  ordered_json j = ordered_json::object();
  j["cbot"] = a.Cbot;
  j["fpm"] = a.Fpm;
  j["jmeter2"] = a.Jmeter2;
  j["jmeter4"] = a.Jmeter4;
  j["webdriver"] = a.Webdriver;
  j["tls"] = a.TLS;
  j["websocket"] = a.Websocket;
  j["SeleniumProxy"] = a.SeleniumProxy;
  return j;
}

ordered_json ToJSON(const StationVersion& v) {
  ordered_json j = ordered_json::object();
  j["version"] = v.Version;
  j["installer"] = v.Installer;
  return j;
}

std::optional<base::Error> FromJSON(const json& j, InstallerMetadataOptions& o) {
  if (!j.is_object()) return deploy::DecodeError(j, "options", "object");
  Decoder d{j, std::nullopt};
  d.flag("autoScale", o.AutoScale);
  d.flag("autoBalance", o.AutoBalance);
  d.flag("autoUpdate", o.AutoUpdate);
  d.flag("proxy", o.Proxy);
  d.text("proxySource", o.ProxySource);
  d.flag("monitoring", o.Monitoring);
  d.flag("observability", o.Observability);
  d.flag("logs", o.Logs);
  d.flag("secretStorage", o.SecretsStorage);
  d.flag("activate", o.Activate);
  return d.first;
}

std::optional<base::Error> FromJSON(const json& j, InstallerMetadata& m) {
  if (!j.is_object()) return deploy::DecodeError(j, "installerMetadata", "object");
  const json* options = deploy::FindKey(j, "options");
  if (options == nullptr || options->is_null()) return std::nullopt;
  // A fresh record, so keys missing from the JSON get the defaults and not values of an earlier
  // one. It is attached even when a field failed; a caller that wants all or nothing drops `m` on
  // an error, as UnmarshalJson does.
  auto decoded = std::make_shared<InstallerMetadataOptions>();
  auto failure = FromJSON(*options, *decoded);
  m.Options = decoded;
  return failure;
}

std::optional<base::Error> FromJSON(const json& j, Agents& a) {
  if (!j.is_object()) return deploy::DecodeError(j, "agents", "object");
  Decoder d{j, std::nullopt};
  d.count("cbot", a.Cbot);
  d.count("fpm", a.Fpm);
  d.count("jmeter2", a.Jmeter2);
  d.count("jmeter4", a.Jmeter4);
  d.count("webdriver", a.Webdriver);
  d.count("tls", a.TLS);
  d.count("websocket", a.Websocket);
  d.count("SeleniumProxy", a.SeleniumProxy);
  return d.first;
}

std::optional<base::Error> FromJSON(const json& j, StationVersion& v) {
  if (!j.is_object()) return deploy::DecodeError(j, "versions", "object");
  Decoder d{j, std::nullopt};
  d.text("version", v.Version);
  d.text("installer", v.Installer);
  return d.first;
}

// The metadata string is taken out and decoded on its own, then the other fields go into a local
// record, which replaces *this only when all of them decoded. After an error the object keeps its
// former content.
std::expected<void, base::Error> VAVE::UnmarshalJson(std::string_view data, std::ostream& out) {
  json object = json::parse(data, nullptr, false);
  if (object.is_discarded()) return std::unexpected(base::Error("invalid character in JSON document"));
  if (!object.is_object()) return std::unexpected(deploy::DecodeError(object, "VAVE", "object"));

  // Made up front so that Metadata is non-null after a success, even when the answer's metadata is
  // absent or bad.
  auto metadata = std::make_shared<InstallerMetadata>();
  if (auto it = object.find("installerMetadata"); it != object.end()) {
    // The service sends the metadata as a JSON string holding the object, quotes escaped.
    if (!it->is_string()) {
      out << deploy::DecodeError(*it, "installerMetadata", "string").Text() << '\n';
    } else {
      std::string text = it->get<std::string>();
      // The outer parse has already undone one level of quoting. A text that still reads
      // {\"options\":{}} becomes {"options":{}} here, which the second parse accepts.
      std::erase(text, '\\');
      json inner = json::parse(text, nullptr, false);
      // Decoded aside, because FromJSON may fill some options and then fail; the metadata then
      // stays empty instead of half set.
      InstallerMetadata decoded;
      std::optional<base::Error> failure = inner.is_discarded()
                                               ? std::optional(base::Error("invalid character in installerMetadata"))
                                               : FromJSON(inner, decoded);
      if (failure)
        out << failure->Text() << '\n';
      else
        *metadata = decoded;
    }
    object.erase(it);
  }
  Decoder d{object, std::nullopt};
  VAVE decoded;
  d.text("secret", decoded.Secret);
  d.text("token", decoded.Token);
  d.text("tunnelID", decoded.TunnelID);
  d.text("engine", decoded.Engine);
  if (const json* agents = d.at("agents"); agents != nullptr && !agents->is_null()) {
    decoded.Agents = std::make_shared<service::Agents>();
    // An error inside the agents fails the whole answer, unlike one in the metadata; an earlier
    // field's error is still the one reported.
    if (auto failure = FromJSON(*agents, *decoded.Agents)) d.note(*failure);
  }
  if (d.first) return std::unexpected(*d.first);
  decoded.Metadata = metadata;
  *this = std::move(decoded);
  return {};
}

std::string VAVE_END::Encode() const {
  ordered_json j = ordered_json::object();
  j["success"] = Success;
  j["activate"] = Activate;
  j["statistics"] = Statistics;
  j["osVersion"] = OsVersion;
  j["version"] = Version;
  j["message"] = Message;
  // -1 means no indentation and no line breaks. With the replace handler, bytes that are not valid
  // UTF-8 become U+FFFD, where the default handler would throw.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::expected<void, base::Error> StationVersion::GetJSON(const Response& response) {
  json j = json::parse(response.Body, nullptr, false);
  // A field of the wrong type keeps its value, the other one is still read, and the call succeeds
  // either way.
  if (!j.is_discarded()) std::ignore = FromJSON(j, *this);
  return {};
}

// `url` goes in as given, so a slash at its end would double. The parameter has to stay `token`,
// because MaskToken hides only pairs that start with `token=`; the escaping keeps a `&` in the
// token from splitting the pair.
std::string GetInstallationStartUrl(const std::string& url, const std::string& token) {
  return fmt::format("{}/stations/start-install?token={}", url, base::QueryEscape(token));
}
std::string GetInstallationEndUrl(const std::string& url, const std::string& token) {
  return fmt::format("{}/stations/end-install?token={}", url, base::QueryEscape(token));
}
std::string GetUninstallUrl(const std::string& url, const std::string& token) {
  return fmt::format("{}/stations/uninstall?token={}", url, base::QueryEscape(token));
}

std::expected<VAVE, base::Error> GetOPMSJSON(const Response& response, std::ostream& out) {
  VAVE vave;
  if (auto decoded = vave.UnmarshalJson(response.Body, out); !decoded) return std::unexpected(decoded.error());
  return vave;
}

base::StatusError NewNotFound(const std::string& resource, const std::string& name) {
  return base::StatusError{
      {"Failure", fmt::format("{} {} not found", resource, base::Quote(name)), kReasonNotFound, 404}};
}

bool IsNotFound(const base::Error& error) {
  // Walks from the outermost error inwards, and the first StatusError met decides: one with code
  // 409 and another reason, wrapped around a 404, gives false.
  for (const base::Error* e = &error; e != nullptr; e = e->Cause()) {
    if (const auto* status = e->As<base::StatusError>()) {
      const auto& s = status->ErrStatus;
      if (s.Reason == kReasonNotFound) return true;
      return s.Code == 404;  // any reason other than the known one counts by its code
    }
  }
  return false;
}

}  // namespace vek::service
