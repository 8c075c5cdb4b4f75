// Where an install begins: a new one or the resumed journal of an enrolled station, public or
// not, and the values, subnet and address family it deploys with.

#include "vek/actions/install_inputs.hpp"

#include <gtest/gtest.h>

namespace vek::actions {
namespace {

TEST(PrepareInstall, ResumesOnlyAnEnrolledStationsUnfinishedInstallWithItsRecordedInputs) {
  const deploy::Values defaults = {{"cbot", {{"replicas", 1}, {"tag", "default"}}}};
  auto journal = [](const char* step, const char* token) {
    auto j = std::make_shared<state::Journal>();
    j->Step = step;
    j->StationToken = token;
    j->Subnet = "10.30.0.0/24";
    j->IPV4Only = true;
    j->Values = std::make_shared<deploy::Values>(deploy::Values{{"cbot", {{"replicas", 3}, {"tag", "recorded"}}}});
    return j;
  };
  struct Case {
    const char* name;
    std::shared_ptr<state::Journal> journal;
    bool isPublic;
    deploy::Values given;
    std::string subnet;
    bool ipv4Only;
    bool resuming;
    int replicas;  // of the values deployed
    std::string tag;
    std::string subnetUsed;
    bool ipv4Used;
  } cases[] = {
      {"no journal", nullptr, false, deploy::EmptyTable(), "", false, false, 1, "default", "", false},
      {"no journal, the operator's values",
       nullptr,
       false,
       {{"cbot", {{"tag", "mine"}}}},
       "10.1.0.0/16",
       true,
       false,
       1,
       "mine",
       "10.1.0.0/16",
       true},
      {"enrolled, pulled", journal("pulled", "station-token"), false, deploy::EmptyTable(), "", false, true, 3,
       "recorded", "10.30.0.0/24", true},
      {"enrolled, new values and subnet laid over",
       journal("started", "station-token"),
       false,
       {{"cbot", {{"tag", "mine"}}}},
       "10.1.0.0/16",
       false,
       true,
       3,
       "mine",
       "10.1.0.0/16",
       true},
      {"finished: a new install", journal("finished", "station-token"), false, deploy::EmptyTable(), "", false, false,
       1, "default", "", false},
      {"never enrolled", journal("pulled", ""), false, deploy::EmptyTable(), "", false, false, 1, "default", "", false},
      {"public: never resumed", journal("pulled", "station-token"), true, deploy::EmptyTable(), "", false, false, 1,
       "default", "", false},
  };
  for (const auto& c : cases) {
    state::Cache record;
    record.Install = c.journal;
    auto inputs = PrepareInstall(record, c.isPublic, defaults, c.given, c.subnet, c.ipv4Only);
    ASSERT_TRUE(inputs) << c.name << ": " << inputs.error().Text();
    EXPECT_EQ(inputs->Resuming, c.resuming) << c.name;
    EXPECT_EQ(inputs->Public, c.isPublic) << c.name;
    EXPECT_EQ(inputs->Values["cbot"]["replicas"], c.replicas) << c.name;
    EXPECT_EQ(inputs->Values["cbot"]["tag"], c.tag) << c.name;
    EXPECT_EQ(inputs->Subnet, c.subnetUsed) << c.name;
    EXPECT_EQ(inputs->IPV4Only, c.ipv4Used) << c.name;
  }
  // A resumed journal that recorded no values deploys the defaults.
  state::Cache record;
  record.Install = journal("pulled", "station-token");
  record.Install->Values = nullptr;
  auto inputs = PrepareInstall(record, false, defaults, deploy::EmptyTable(), "", false);
  ASSERT_TRUE(inputs);
  EXPECT_TRUE(inputs->Resuming);
  EXPECT_EQ(inputs->Values["cbot"]["tag"], "default");
}

}  // namespace
}  // namespace vek::actions
