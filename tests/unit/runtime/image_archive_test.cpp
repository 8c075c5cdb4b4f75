#include "vek/runtime/image_archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "vek/base/fd.hpp"
#include "vek/base/sha256.hpp"

namespace vek::runtime {
namespace {

TEST(DigestOf, SizeAndSHA256OfTheWholeFile) {
  testing::TempDir dir;
  testing::WriteFile(dir / "f", "abc");
  base::Fd fd(::open((dir / "f").c_str(), O_RDONLY));
  auto digest = DigestOf(fd.Get());
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->Size, 3u);
  EXPECT_EQ(digest->SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace vek::runtime
