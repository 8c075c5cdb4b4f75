// The verdict status gives from what it found: the first state that holds wins.

#include "vek/actions/status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vek::actions {
namespace {

TEST(StatusVerdict, TheFirstStateThatHoldsWins) {
  const StatusFacts fine{.Installed = true};
  auto with = [&](auto change) {
    StatusFacts facts = fine;
    change(facts);
    return facts;
  };
  struct Case {
    const char* name;
    StatusFacts facts;
    Overall state;
    std::string next;
  } cases[] = {
      {"nothing there", StatusFacts{}, Overall::NotInstalled, "statusNextInstall"},
      {"healthy", fine, Overall::Healthy, ""},
      {"an uninstall the service refused, stopped too", with([](StatusFacts& f) {
         f.Changing = state::kUninstallPending;
         f.NoServices = true;
       }),
       Overall::Degraded, "statusNextUninstallPending"},
      {"an interrupted update with problems", with([](StatusFacts& f) {
         f.Changing = "update";
         f.Problems = true;
       }),
       Overall::Degraded, "statusNextInterrupted"},
      {"an unfinished install", with([](StatusFacts& f) { f.Resumable = true; }), Overall::Degraded, "nextContinue"},
      {"stopped, the engine's proxy drifted too", with([](StatusFacts& f) {
         f.NoServices = true;
         f.EngineDrift = true;
       }),
       Overall::Degraded, "statusNextStart"},
      {"a service down and drift", with([](StatusFacts& f) {
         f.Problems = true;
         f.Drift = true;
       }),
       Overall::Degraded, "statusNextServices"},
      {"the engine's proxy before drift", with([](StatusFacts& f) {
         f.EngineDrift = true;
         f.Drift = true;
       }),
       Overall::Degraded, "statusNextEngineProxy"},
      {"drift alone", with([](StatusFacts& f) { f.Drift = true; }), Overall::Degraded, "statusNextDrift"},
  };
  for (const auto& c : cases) {
    auto verdict = JudgeStatus(c.facts);
    EXPECT_EQ(verdict.State, c.state) << c.name;
    EXPECT_EQ(verdict.NextKey, c.next) << c.name;
    EXPECT_EQ(StatusCode(verdict.State), c.state == Overall::Healthy        ? 0
                                         : c.state == Overall::NotInstalled ? 1
                                                                            : 2)
        << c.name;
  }
}

// An engine's text need not be UTF-8 (here the reason the state is unknown): the document
// replaces what is not, and is still written.
TEST(StatusJSON, TextThatIsNotUTF8IsReplacedNotThrownOn) {
  StatusReport report;
  report.State = Overall::Unknown;
  report.Unknown = "engine: \xc3\x28 said no";
  ServiceStatus service;
  service.Name = "redis\xff";
  report.Services.push_back(service);
  std::string text;
  ASSERT_NO_THROW(text = StatusJSON(report));
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["unknown"], "engine: \uFFFD( said no");
  EXPECT_EQ(j["services"][0]["name"], "redis\uFFFD");
}

}  // namespace
}  // namespace vek::actions
