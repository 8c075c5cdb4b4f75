#pragma once
// The hosted service's exchanges as the stand-in answers them, for the demo's stand-in program
// and the end-to-end tests alike: the probes, the latest versions, the enrolment of a one-time
// token, the end report and the uninstall notice. A test changes the answers through the
// fields (a refused enrolment, a failing end report); the demo takes them as they are.

#include <map>
#include <mutex>
#include <string>

#include "support/https_peer.hpp"

namespace vek::testing {

// What the service gives a station at its enrolment.
struct StationRecord {
  std::string Secret;
  std::string Token;
  std::string TunnelID;
  bool Activate = false;  // the station's options ask for its activation
  std::map<std::string, int> Agents;
  // The enrolment's answer, as the service writes it.
  std::string Enrolment() const;
};

struct StandinRoutes {
  // The enrolment's answer; empty: every token is refused (404), as an expired one is.
  std::string Enrolment;
  int EnrolStatus = 200;
  int EndStatus = 200;
  int UninstallStatus = 204;
  int EndFailures = 0;  // end reports still to answer with 500
  // With this, a one-time token is taken once and refused (404) after that, as the service does.
  bool RefuseSecondRedemption = false;
  std::string Latest = R"({"version":"24.4.2","installer":"24.4.2-RC3"})";

  Reply Answer(const Received& request);
  // How many times `token` was offered for an enrolment.
  int Redemptions(const std::string& token);

 private:
  std::mutex mu_;
  std::map<std::string, int> redemptions_;
};

}  // namespace vek::testing
