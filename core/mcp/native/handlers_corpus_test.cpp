// The native server's document tools: the corpus index's walk, page and wrap,
// the bounded document read and the presence check, each inside the roots the
// caller names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mcp/native/handlers.hpp"
#include "util/crypto.hpp"
#include "util/testing.hpp"

namespace kavio::mcp::native_server::handlers {
namespace {

namespace fs = std::filesystem;

class native_document_tools : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path()) / "docs";
    other_ = fs::canonical(tmp_.path()) / "other";
    fs::create_directories(root_ / "sub");
    fs::create_directories(other_);
    for (const char* name : {"a.md", "b.TXT", "sub/c.md", "skip.pdf"}) write(root_ / name, name);
    write(other_ / "z.md", "z");
    fs::create_symlink(other_ / "z.md", root_ / "link.md");
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  Json roots() const { return Json::array({root_.string()}); }
  static std::vector<std::string> paths(const Json& reply) {
    std::vector<std::string> out;
    for (const auto& f : reply["files"]) out.push_back(f["path"].get<std::string>());
    return out;
  }
  static std::string refusal(const std::function<void()>& call) {
    try {
      call();
    } catch (const ToolRefusal& e) {
      return e.what();
    }
    return "";
  }

  kavio::util::testing::TempDir tmp_;
  fs::path root_, other_;
};

TEST_F(native_document_tools, IndexWalksInPathOrderAndWraps) {
  const Json all = corpus_index(Json{{"roots", roots()}});
  EXPECT_EQ(paths(all), (std::vector<std::string>{(root_ / "a.md").string(), (root_ / "b.TXT").string(),
                                                  (root_ / "sub/c.md").string()}));
  EXPECT_EQ(all["complete"], true);
  EXPECT_EQ(all["wrapped"], false);
  EXPECT_EQ(all["visited"], 3);
  EXPECT_EQ(all["files"][0]["size"], 4);
  EXPECT_TRUE(all["files"][0]["mtime"].is_number_float());

  const Json page = corpus_index(Json{{"roots", roots()}, {"limit", 2}});
  EXPECT_EQ(page["files"].size(), 2u);
  EXPECT_EQ(page["complete"], false);
  EXPECT_EQ(page["next_cursor"], (root_ / "b.TXT").string());
  const Json next = corpus_index(Json{{"roots", roots()}, {"limit", 2}, {"after", page["next_cursor"]}});
  EXPECT_EQ(paths(next), std::vector<std::string>{(root_ / "sub/c.md").string()});
  EXPECT_EQ(next["complete"], true);
  const Json wrapped = corpus_index(Json{{"roots", roots()}, {"limit", 2}, {"after", next["next_cursor"]}});
  EXPECT_EQ(wrapped["wrapped"], true);
  EXPECT_EQ(paths(wrapped).front(), (root_ / "a.md").string());

  // Two roots walk as one sequence by full path.
  const Json both = corpus_index(Json{{"roots", Json::array({other_.string(), root_.string()})}});
  EXPECT_EQ(paths(both).back(), (other_ / "z.md").string());
}

TEST_F(native_document_tools, IndexRefusalsAndRootsThatAreNoFolder) {
  EXPECT_EQ(refusal([&] { corpus_index(Json{{"roots", roots()}, {"limit", 0}}); }), "Invalid corpus page size");
  EXPECT_EQ(refusal([&] { corpus_index(Json{{"roots", roots()}, {"limit", 2001}}); }), "Invalid corpus page size");
  EXPECT_EQ(refusal([&] { corpus_index(Json{{"roots", roots()}, {"after", (other_ / "z.md").string()}}); }),
            "Invalid corpus cursor");
  EXPECT_EQ(refusal([&] { corpus_index(Json{{"roots", roots()}, {"after", (root_ / "../other/z.md").string()}}); }),
            "Invalid corpus cursor");
  const Json file_root = corpus_index(Json{{"roots", Json::array({(root_ / "a.md").string()})}});
  EXPECT_TRUE(file_root["files"].empty());
  EXPECT_EQ(refusal([&] { corpus_index(Json{{"roots", Json::array({"relative/dir"})}}); }), "Unavailable source root");
}

TEST_F(native_document_tools, FileReadsInsideTheRootsWithTheCap) {
  const Json doc = corpus_file(Json{{"path", (root_ / "a.md").string()}, {"roots", roots()}});
  EXPECT_EQ(doc["sha256"], util::sha256_hex("a.md"));
  EXPECT_EQ(doc["content_b64"], util::base64_encode("a.md"));
  EXPECT_EQ(doc["size"], 4);
  EXPECT_EQ(refusal([&] { corpus_file(Json{{"path", (root_ / "skip.pdf").string()}, {"roots", roots()}}); }),
            "Unsupported document type");
  EXPECT_EQ(refusal([&] { corpus_file(Json{{"path", (root_ / "a.md").string()}, {"roots", roots()}, {"max_bytes", 3}}); }),
            "Source file exceeds limit");
  EXPECT_EQ(refusal([&] { corpus_file(Json{{"path", (root_ / "link.md").string()}, {"roots", roots()}}); }),
            "Source file unavailable");
  EXPECT_EQ(refusal([&] { corpus_file(Json{{"path", (other_ / "z.md").string()}, {"roots", roots()}}); }),
            "Source file unavailable");
  EXPECT_EQ(refusal([&] {
              corpus_file(Json{{"path", (root_ / "a.md").string()}, {"roots", roots()}, {"max_bytes", 4194305}});
            }),
            "Source file unavailable");
}

TEST_F(native_document_tools, PathsReportsThePresentDocumentsInOrder) {
  const Json reply = corpus_paths(Json{{"paths", Json::array({(root_ / "sub/c.md").string(), 7, (root_ / "gone.md").string(),
                                                              (root_ / "skip.pdf").string(), (root_ / "link.md").string(),
                                                              (root_ / "a.md").string()})},
                                       {"roots", roots()}});
  EXPECT_EQ(reply["present"], Json::array({(root_ / "sub/c.md").string(), (root_ / "a.md").string()}));
  EXPECT_EQ(refusal([&] { corpus_paths(Json{{"paths", Json::array()}, {"roots", roots()}}); }), "");
  Json many = Json::array();
  for (int i = 0; i < 5001; ++i) many.push_back("/x.md");
  EXPECT_EQ(refusal([&] { corpus_paths(Json{{"paths", many}, {"roots", roots()}}); }), "Invalid corpus path page");
  EXPECT_EQ(refusal([&] { corpus_paths(Json{{"paths", "x"}, {"roots", roots()}}); }), "Invalid corpus path page");
}

TEST_F(native_document_tools, DeviceAndPresenceReadingsWithoutAProbe) {
  ::unsetenv("KAVIO_DEVICE_PROBE_FILE");
  EXPECT_EQ(device_reading(Json::object()),
            (Json{{"reading", {{"foreground_app", nullptr}, {"idle_seconds", nullptr}, {"screen_locked", nullptr}}}}));
  EXPECT_EQ(presence_reading(Json::object()), (Json{{"screen_locked", nullptr}, {"audio_active", nullptr}}));
}

}  // namespace
}  // namespace kavio::mcp::native_server::handlers
