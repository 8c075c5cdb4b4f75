/*
 * Runs the station's three calls to the service, each a POST whose answer is accepted by its exact
 * status code. A call takes a fresh deadline from the client as it is sent, and nothing here
 * retries. A transport failure is passed on as it came, while a wrong status becomes an error
 * holding the masked URL and the answer's body.
 */
#include "vek/service/exchanges.hpp"

#include <fmt/format.h>

#include <chrono>
#include <sstream>

#include "vek/base/logger.hpp"

namespace vek::service {
namespace {

// An answer with a status the exchange does not accept.
base::Error endpointError(const std::string& url, const Response& response) {
  return base::Error(fmt::format("VEK API endpoint error: {}", PrepareHttpLogMessage(url, response)));
}

// A POST of `body`, its answer's status checked against `expected`.
std::expected<Response, base::Error> post(const HTTPClient& client, const std::string& url, const std::string& body,
                                          int expected) {
  auto response = client.POST(client.DeadlineFromNow(), url, GetBasicHeaders(), body);
  if (!response) return std::unexpected(response.error());
  // Compared exactly: a 200 where 204 is expected is an error too.
  if (response->StatusCode != expected) return std::unexpected(endpointError(url, *response));
  return response;
}

}  // namespace

std::expected<VAVE, base::Error> StartInstall(const HTTPClient& client, const std::string& apiURL,
                                              const std::string& oneTimeToken) {
  base::LogDebug("HTTP Client action: Start instalation");
  std::string url = GetInstallationStartUrl(apiURL, oneTimeToken);
  // Not sent through post(), which would turn a 404 into a plain endpoint error; callers could
  // then no longer tell a refused token with IsNotFound.
  auto response = client.POST(client.DeadlineFromNow(), url, GetBasicHeaders(), "");
  if (!response) {
    base::LogDebug("HTTP Client action: Start instalation failed with error: {}", response.error().Text());
    return std::unexpected(response.error());
  }
  if (response->StatusCode == 404) return std::unexpected(NewNotFound("Token", "on-time token"));
  if (response->StatusCode != 200) return std::unexpected(endpointError(url, *response));
  std::ostringstream notes;
  auto station = GetOPMSJSON(*response, notes);
  // Notes come from metadata that did not decode. They are logged even when the rest of the answer
  // fails too, and do not fail the enrolment by themselves.
  if (!notes.str().empty()) base::LogError("{}", notes.str());
  if (!station)
    return std::unexpected(base::Error(
        fmt::format("can not process json object from start request, error occurred: {}", station.error().Text())));
  return station;
}

std::expected<void, base::Error> EndInstall(const HTTPClient& client, const std::string& apiURL,
                                            const std::string& token, const VAVE_END& report) {
  auto response = post(client, GetInstallationEndUrl(apiURL, token), report.Encode(), 200);
  if (!response) return std::unexpected(response.error());
  return {};
}

std::expected<void, base::Error> NotifyUninstall(const HTTPClient& client, const std::string& apiURL,
                                                 const std::string& token) {
  auto response = post(client, GetUninstallUrl(apiURL, token), "", 204);
  if (!response) return std::unexpected(response.error());
  return {};
}

}  // namespace vek::service
