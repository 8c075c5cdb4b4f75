// The status as Prometheus metrics: every family announced once, one series per service and
// label set, label values escaped; the textfile written whole or not at all.

#include "vek/actions/status_metrics.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace vek::actions {
namespace {

StatusReport degraded() {
  StatusReport r;
  r.State = Overall::Degraded;
  r.InstallerVersion = "24.4.2-RC3";
  r.StackVersion = "24.4\"2\\x\ny";  // escaped as the format asks
  r.Deployed = 1797600000;
  r.EngineProxyDrift = "the engine runs without the checkpoint's proxy";
  r.Proxy = "http://user:***@proxy.example:3128";
  r.Services = {{"cbot", "running", "healthy", 2, 60LL, "img", "", "", ""},
                {"cbot", "restarting", "unhealthy", 5, std::nullopt, "img", "", "down", ""},
                {"api", "running", "", 0, 60LL, "img", "", "", ""},
                {"redis", "missing", "", 0, std::nullopt, "", "", "no container", ""},
                {"assets", "exited", "", 0, std::nullopt, "img", "", "", ""}};
  return r;
}

TEST(StatusMetrics, OneSeriesPerServiceUnderAnnouncedFamilies) {
  const std::string text = StatusMetrics(degraded(), 1797600060);
  std::set<std::string> announced, series;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# TYPE ")) {
      EXPECT_TRUE(announced.insert(line.substr(7, line.find(' ', 7) - 7)).second) << line;
      continue;
    }
    if (line.starts_with("#")) continue;
    const std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_TRUE(announced.contains(name)) << line;
    EXPECT_TRUE(name.starts_with("vek_")) << line;
    EXPECT_TRUE(series.insert(line.substr(0, line.rfind(' '))).second) << "twice: " << line;
  }
  for (const char* want : {
           "vek_checkpoint_state{state=\"degraded\"} 1\n",
           "vek_checkpoint_state{state=\"healthy\"} 0\n",
           "vek_installer_info{installer_version=\"24.4.2-RC3\",checkpoint_version=\"24.4\\\"2\\\\x\\ny\"} 1\n",
           // Two containers of one service: one runs, both should; the worse health wins.
           "vek_service_running_replicas{service=\"cbot\"} 1\n",
           "vek_service_desired_replicas{service=\"cbot\"} 2\n",
           "vek_service_restarts{service=\"cbot\"} 7\n",
           "vek_service_health{service=\"cbot\",health=\"unhealthy\"} 1\n",
           "vek_service_health{service=\"api\",health=\"none\"} 1\n",
           // A service the values run and the engine does not: wanted, not running.
           "vek_service_running_replicas{service=\"redis\"} 0\n",
           "vek_service_desired_replicas{service=\"redis\"} 1\n",
           // A one-shot service that did its work: neither running nor meant to.
           "vek_service_running_replicas{service=\"assets\"} 0\n",
           "vek_service_desired_replicas{service=\"assets\"} 0\n",
           "vek_last_deploy_timestamp_seconds 1797600000\n",
           "vek_engine_proxy_ok 0\n",
           "vek_status_timestamp_seconds 1797600060\n",
       })
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // Names and versions only: nothing of the proxy.
  EXPECT_EQ(text.find("proxy.example"), std::string::npos);
}

TEST(StatusMetrics, ATextfileReaderSeesOneWholeFileOrTheOther) {
  testing::TempDir dir;
  const std::string a = StatusMetrics(degraded(), 1), b = StatusMetrics(StatusReport{}, 2);
  ASSERT_TRUE(WriteMetricsFile(dir.Path().string(), a));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = testing::ReadFile(dir / kMetricsFileName);
      if (seen != a && seen != b) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(WriteMetricsFile(dir.Path().string(), i % 2 ? a : b));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads;
  EXPECT_GT(reads, 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir / kMetricsFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Nothing but the file stays in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);

  // What someone left under the name a temporary file once had (a FIFO blocked the run) is
  // neither opened nor removed.
  const auto fifo = dir / fmt::format(".{}.{}", kMetricsFileName, ::getpid());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(WriteMetricsFile(dir.Path().string(), b));
  EXPECT_EQ(testing::ReadFile(dir / kMetricsFileName), b);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2);

  auto missing = WriteMetricsFile((dir / "absent").string(), a);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("into the folder " + (dir / "absent").string()), std::string::npos)
      << missing.error().Text();
}

}  // namespace
}  // namespace vek::actions
