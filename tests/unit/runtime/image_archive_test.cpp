#include "vek/runtime/image_archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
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
    ASSERT_FALSE(images) << c.want;
    EXPECT_NE(images.error().Text().find(c.want), std::string::npos) << images.error().Text();
  }
  // Cut short inside a member.
  testing::TempDir dir;
  auto tar = makeTar(dir, {{"layer", std::string(5000, 'y')}, {"manifest.json", "[]"}});
  std::filesystem::resize_file(tar, 2048);
  EXPECT_FALSE(read(tar));
}

// One member of a tar archive written byte by byte: its type, name and data, and the size its
// header says (its data's unless given).
struct RawMember {
  char type = '0';
  std::string name;
  std::string data;
  std::optional<std::uint64_t> headerSize;
};

std::string paxRecord(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

std::filesystem::path rawTar(const testing::TempDir& dir, const std::vector<RawMember>& members) {
  std::string out;
  for (const auto& m : members) {
    std::array<char, 512> h{};
    std::memcpy(h.data(), m.name.data(), std::min<std::size_t>(m.name.size(), 100));
    std::snprintf(h.data() + 100, 8, "%07o", 0644);
    std::snprintf(h.data() + 108, 8, "%07o", 0);
    std::snprintf(h.data() + 116, 8, "%07o", 0);
    std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(m.headerSize.value_or(m.data.size())));
    std::snprintf(h.data() + 136, 12, "%011o", 0);
    h[156] = m.type;
    std::memcpy(h.data() + 257,
                "ustar\0"
                "00",
                8);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    out.append(h.data(), h.size());
    out += m.data;
    out.append((512 - m.data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  testing::WriteFile(dir / "raw.tar", out);
  return dir / "raw.tar";
}

// What the engine's reader takes as manifest.json is what is read here: names cleaned, a pax
// header's size and path, a GNU long name over a pax path. A second manifest.json hidden from a
// reader that reads otherwise refuses the archive.
TEST(ReadArchive, MembersAreReadAsTheEnginesReaderReadsThem) {
  const std::string checked = R"([{"Config":")" + kHex + R"(.json","RepoTags":["reg.example/a:1"]}])";
  const std::string other = R"([{"Config":")" + kHex + R"(.json","RepoTags":["evil.example/b:1"]}])";
  auto header = [](const std::string& name, const std::string& data) { return RawMember{'0', name, data}; };
  // The second manifest inside the data of a member whose header says it is that long, while its
  // pax size says it is empty.
  const std::string hiddenData = [&] {
    testing::TempDir inner;
    std::string tar = testing::ReadFile(rawTar(inner, {header("manifest.json", other)}));
    return tar.substr(0, tar.size() - 1024);
  }();
  struct Case {
    const char* name;
    std::vector<RawMember> members;
  } cases[] = {
      {"an absolute name", {header("manifest.json", checked), header("/manifest.json", other)}},
      {"a name through a folder", {header("manifest.json", checked), header("x/../manifest.json", other)}},
      {"a doubled slash", {header("manifest.json", checked), header(".//manifest.json", other)}},
      {"a pax path",
       {header("manifest.json", checked), {'x', "pax", paxRecord("path", "manifest.json")}, header("zzz", other)}},
      {"a pax size hiding a member",
       {header("manifest.json", checked),
        {'x', "pax", paxRecord("size", "0")},
        {'0', "pad", hiddenData, hiddenData.size()}}},
      {"a GNU long name over a pax path",
       {header("manifest.json", checked),
        {'L', "././@LongLink", std::string("manifest.json") + '\0'},
        {'x', "pax", paxRecord("path", "elsewhere")},
        header("zzz", other)}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto images = read(rawTar(dir, c.members));
    ASSERT_FALSE(images) << c.name;
    EXPECT_NE(images.error().Text().find("it holds manifest.json twice"), std::string::npos)
        << c.name << ": " << images.error().Text();
  }
  // Read as the engine reads them, alone: a pax path, a cleaned name.
  for (const auto& members :
       {std::vector<RawMember>{{'x', "pax", paxRecord("path", "manifest.json")}, header("zzz", checked)},
        std::vector<RawMember>{header("./x/../manifest.json", checked)}}) {
    testing::TempDir dir;
    auto images = read(rawTar(dir, members));
    ASSERT_TRUE(images) << images.error().Text();
    EXPECT_EQ((*images)[0].Tags, std::vector<std::string>{"reg.example/a:1"});
  }
  // Forms the engine's reader would take otherwise, or that leave the folder.
  for (const auto& [members, said] :
       {std::pair{std::vector<RawMember>{header("../manifest.json", checked)}, "outside its folder"},
        std::pair{
            std::vector<RawMember>{{'x', "pax", paxRecord("GNU.sparse.map", "0,1")}, header("manifest.json", checked)},
            "cannot be read"},
        std::pair{std::vector<RawMember>{{'S', "manifest.json", checked}}, "sparse"}}) {
    testing::TempDir dir;
    auto images = read(rawTar(dir, members));
    ASSERT_FALSE(images) << said;
    EXPECT_NE(images.error().Text().find(said), std::string::npos) << images.error().Text();
  }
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
