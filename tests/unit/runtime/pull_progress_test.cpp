#include "vek/runtime/pull_progress.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vek::runtime {
namespace {

// However the stream is cut into chunks, the same messages come out; non-objects are skipped
// and a last line without newline still counts.
TEST(PullProgress, ChunkBoundariesDoNotMatter) {
  const std::string stream =
      "{\"status\":\"Pulling fs layer\"}\n[1,2]\nnot json\n"
      "{\"errorDetail\":{\"code\":99999999999,\"message\":\"denied\"},\"error\":\"denied\"}\n"
      "{\"errorDetail\":{\"code\":401}}\n{\"status\":\"Done\"}";
  for (std::size_t size : {1u, 2u, 7u, 64u, 1000u}) {
    PullProgress progress;
    std::vector<PullMessage> got;
    PullProgress::Deliver keep = [&](PullMessage m) {
      got.push_back(std::move(m));
      return true;
    };
    for (std::size_t at = 0; at < stream.size(); at += size)
      ASSERT_TRUE(progress.Feed(std::string_view(stream).substr(at, size), keep));
    ASSERT_TRUE(progress.Finish(keep));
    ASSERT_EQ(got.size(), 4u) << size;
    EXPECT_EQ(got[0].status, "Pulling fs layer");
    EXPECT_FALSE(got[0].Failed());
    ASSERT_TRUE(got[1].Failed());
    EXPECT_EQ(*got[1].errorDetail, std::make_pair(0, std::string("denied")));  // a code that does not fit is 0
    EXPECT_EQ(got[2].errorDetail->first, 401);
    EXPECT_EQ(got[3].status, "Done");
  }
  PullProgress stopping;
  int calls = 0;
  EXPECT_FALSE(stopping.Feed("{}\n{}\n{}\n", [&](PullMessage) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vek::runtime
