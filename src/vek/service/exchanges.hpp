#pragma once
// The station's exchanges with the service's API: each one builds its request, sends it within
// the client's time limit and accepts only the answer it expects.

#include <expected>
#include <string>

#include "vek/base/error.hpp"
#include "vek/service/api.hpp"
#include "vek/service/http_client.hpp"

namespace vek::service {

// Enrols the station with the one-time token. 200 gives the station record (a metadata that
// does not decode is logged, the rest kept); 404 is a NotFound error (the token is unknown or
// spent); any other status is an error naming the URL (token masked) and the answer.
std::expected<VAVE, base::Error> StartInstall(const HTTPClient& client, const std::string& apiURL,
                                              const std::string& oneTimeToken);
// Reports the installation's outcome with the station's token; only 200 passes.
std::expected<void, base::Error> EndInstall(const HTTPClient& client, const std::string& apiURL,
                                            const std::string& token, const VAVE_END& report);
// Tells the service that the station is gone; only 204 passes.
std::expected<void, base::Error> NotifyUninstall(const HTTPClient& client, const std::string& apiURL,
                                                 const std::string& token);

}  // namespace vek::service
