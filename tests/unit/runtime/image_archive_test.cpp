/*
 * Builds small tar archives with the system's tar tool and checks what ReadArchive makes of them:
 * the image ID and tags for two forms of configuration path, and an error for input that is not an
 * image archive. makeTar writes the members and read opens the result and hands over its
 * descriptor, so the tests work on real files. DigestOf is checked apart from archives, on a
 * three-byte file.
 */
#include "vek/runtime/image_archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "vek/base/fd.hpp"
#include "vek/base/process.hpp"
#include "vek/base/sha256.hpp"

namespace vek::runtime {
namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A tar archive made by the tar tool from `files` (name, content), in that order.
std::filesystem::path makeTar(const testing::TempDir& dir,
                              const std::vector<std::pair<std::string, std::string>>& files,
                              const std::string& format = "gnu") {
  // Members are archived in argument order. "manifest.json" and "./manifest.json" are one file on
  // disk but two arguments, which is how a case gets a repeated member.
  auto root = dir / "root";
  std::filesystem::create_directories(root);
  std::vector<std::string> args = {"tar", "--format=" + format, "-C", root.string(), "-cf", (dir / "a.tar").string()};
  for (const auto& [name, content] : files) {
    std::filesystem::create_directories((root / name).parent_path());
    testing::WriteFile(root / name, content);
    args.push_back(name);
  }
  EXPECT_TRUE(base::RunProcess(args).Ok());
  return dir / "a.tar";
}

std::expected<std::vector<ArchivedImage>, base::Error> read(const std::filesystem::path& tar) {
  base::Fd fd(::open(tar.c_str(), O_RDONLY));
  return ReadArchive(fd.Get());
}

TEST(ReadArchive, TheImageIDIsTheDigestOfItsConfigurationInEitherLayout) {
  for (const auto& [config, format] : {std::pair{"blobs/sha256/" + kHex, "gnu"}, std::pair{kHex + ".json", "pax"}}) {
    testing::TempDir dir;
    // The configuration named here is not a member of the archive, so the expected ID can come
    // from its name alone. The 3000-byte layer stands before the manifest and fills six 512-byte
    // blocks (3072 bytes), so the reader must allow for padding to reach the next header.
    auto tar = makeTar(
        dir,
        {{"blobs/layer", std::string(3000, 'x')},
         {"manifest.json", R"([{"Config":")" + config + R"(","RepoTags":["reg.example/vek/cbot:1.2"],"Layers":[]}])"}},
        format);
    auto images = read(tar);
    ASSERT_TRUE(images) << images.error().Text();
    ASSERT_EQ(images->size(), 1u);
    EXPECT_EQ((*images)[0].ID, "sha256:" + kHex);
    EXPECT_EQ((*images)[0].Tags, std::vector<std::string>{"reg.example/vek/cbot:1.2"});
  }
}

TEST(ReadArchive, WhatIsNoImageArchiveIsRefused) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  } cases[] = {
      {{{"other.json", "[]"}}, "it is no image archive: it holds no manifest.json"},
      {{{"manifest.json", "{}"}}, "its manifest.json is no list of images"},
      {{{"manifest.json", R"([{"RepoTags":[]}])"}}, "lists an image without its configuration"},
      {{{"manifest.json", R"([{"Config":"blobs/sha256/../../etc"}])"}}, "names the configuration"},
      // The engine may read the later one: which one counts is not left to chance.
      {{{"manifest.json", "[]"}, {"./manifest.json", "[]"}}, "it holds manifest.json twice"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto images = read(makeTar(dir, c.files));
    // This must stop the test on failure, because error() may not be called on a result that holds
    // a value.
    ASSERT_FALSE(images) << c.want;
    EXPECT_NE(images.error().Text().find(c.want), std::string::npos) << images.error().Text();
  }
  // Cut short inside a member.
  testing::TempDir dir;
  auto tar = makeTar(dir, {{"layer", std::string(5000, 'y')}, {"manifest.json", "[]"}});
  // The first header takes 512 bytes, so 1536 of the layer's 5000 bytes remain and the manifest is
  // gone.
  std::filesystem::resize_file(tar, 2048);
  EXPECT_FALSE(read(tar));
}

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
