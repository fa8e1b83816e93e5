/*
 * Runs the fake engine as a separate peer and checks it from outside, through its HTTP API and
 * through the files it leaves on disk. The fixture builds a small registry holding one model, and
 * script() points an engine at that registry together with the behaviour a test wants. A test then
 * starts an engine on the shared models folder, calls pull() to fetch the model, and compares the
 * streamed status lines, blobs, manifest or partial records with what the registry holds. Because
 * the store lives on disk, a second engine started on the same folder sees what the first one
 * left.
 */
#include "testing/peers/fake_engine.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/peers/peer_process.hpp"

namespace kavio::testing::peers {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Gives the digest in the same "sha256:" plus 64 hex digits form as the model's entries, so the
// two compare directly as strings.
std::string sha256_of_file(const fs::path& p) {
  const std::string bytes = read_file(p);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out = "sha256:";
  // The high half of the byte goes first: 0x3f becomes "3f".
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Repeatable bytes with a period of 251. As 65536 is no multiple of 251, neighbouring chunks
// differ, so a chunk written at the wrong offset changes the file's hash.
std::string content(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 31 % 251);
  return s;
}

// A blob's file name has a dash where the digest has a colon, so the seven characters of "sha256:"
// are cut off and replaced.
fs::path blob(const fs::path& models, const std::string& digest) {
  return models / "blobs" / ("sha256-" + digest.substr(7));
}

class FakeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 300000-byte layer is the one the tests reach as entries[1]. It is larger than one
    // 65536-byte chunk, so its pull can be seen, or stopped, halfway.
    model = add_registry_model(dir / "registry", "tiny:1b", {content(300000, 'a'), content(70000, 'b')});
  }
  // An extra key replaces the default of the same name whole, without merging. A test that passes
  // its own "pull" therefore loses chunk_bytes unless it repeats it.
  json script(json extra = json::object()) {
    json s = {{"registry", (dir / "registry").string()}, {"pull", {{"chunk_bytes", 65536}}}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
  }
  // Blocks until the stream ends, then splits the body into its JSON lines. A request that fails
  // outright gives an empty list, which is why tests assert on that before using front() or
  // back().
  static std::vector<json> pull(const FakeEngine& e, const std::string& name) {
    httplib::Client c("127.0.0.1", e.port());
    c.set_read_timeout(60);
    auto res = c.Post("/api/pull", json{{"model", name}, {"stream", true}}.dump(), "application/json");
    std::vector<json> lines;
    if (!res) return lines;
    std::istringstream in(res->body);
    std::string l;
    while (std::getline(in, l))
      if (!l.empty()) lines.push_back(json::parse(l));
    return lines;
  }
  PeerDir dir;
  RegistryModel model;
  fs::path models() const { return dir / "models"; }
  fs::path manifest() const { return dir / "models" / "manifests" / FAKE_REGISTRY_FOLDER / "library" / "tiny" / "1b"; }
};

TEST_F(FakeEngineTest, PullWritesTheStoreLayoutAndTheModelAnswers) {
  FakeEngine engine(dir / "engine", models(), script({{"show", {{"parameter_count", 1200000000}}}}));
  auto lines = pull(engine, "tiny:1b");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front()["status"], "pulling manifest");
  EXPECT_EQ(lines.back()["status"], "success");
  // The first chunk of the large layer must be reported by itself: 65536 of 300000 bytes.
  bool progress = false;
  for (auto& l : lines) {
    EXPECT_FALSE(l.contains("error")) << l.dump();
    if (l.contains("digest") && l["digest"] == model.entries[1].digest && l["completed"] == 65536 &&
        l["total"] == 300000)
      progress = true;
  }
  EXPECT_TRUE(progress);
  // Blobs are named by their content, so hashing the file and comparing with its own name proves
  // that the bytes arrived whole and in order.
  for (auto& e : model.entries) {
    EXPECT_EQ(sha256_of_file(blob(models(), e.digest)), e.digest);
    EXPECT_FALSE(fs::exists(blob(models(), e.digest).string() + "-partial"));
  }
  // Compared byte for byte, not as parsed JSON, so a manifest that was written out again in
  // another format would fail.
  EXPECT_EQ(read_file(manifest()), model.manifest);

  httplib::Client c("127.0.0.1", engine.port());
  auto tags = json::parse(c.Get("/api/tags")->body);
  ASSERT_EQ(tags["models"].size(), 1u);
  EXPECT_EQ(tags["models"][0]["name"], "tiny:1b");
  auto show = json::parse(c.Post("/api/show", R"({"model":"tiny:1b"})", "application/json")->body);
  EXPECT_EQ(show["model_info"]["general.parameter_count"], 1200000000);
  EXPECT_EQ(show["capabilities"], json::array({"completion"}));
  // With an object as the format, the reply's content is itself JSON text and has to be parsed a
  // second time below.
  auto chat = c.Post("/api/chat", json{{"model", "tiny:1b"}, {"stream", false}, {"format", {{"type", "object"}}}}.dump(),
                     "application/json");
  ASSERT_EQ(chat->status, 200);
  auto reply = json::parse(chat->body);
  EXPECT_EQ(json::parse(reply["message"]["content"].get<std::string>())["ready"], true);
  EXPECT_TRUE(reply["prompt_eval_count"].is_number_integer());
  // A model that was not pulled gets 404, so the answers above depend on the store.
  auto missing = c.Post("/api/chat", R"({"model":"other:1b"})", "application/json");
  EXPECT_EQ(missing->status, 404);

  auto log = engine_log(dir / "engine");
  // Stops the test here if the log is too short for the two indexed reads below.
  ASSERT_GE(log.size(), 2u);
  // The first record describes the start of the process with its environment; requests follow from
  // the second on.
  EXPECT_EQ(log[0]["env"]["OLLAMA_MODELS"], models().string());
  EXPECT_EQ(log[1]["path"], "/api/pull");
}

TEST_F(FakeEngineTest, ScriptedChatRepliesInOrderWithThinkingOnlyWhenAsked) {
  FakeEngine engine(dir / "engine", models(), script());
  pull(engine, "tiny:1b");
  // This engine is never asked to pull: it finds the model in the folder the first engine filled.
  // Each chat request takes the next entry of the list, so the first gets the reply and the second
  // the error.
  FakeEngine scripted(dir / "engine", models(), script({{"chat", json::array({{{"content", "first"}, {"thinking", "hmm"},
                                                                     {"prompt_eval_count", 40}, {"eval_count", 3}},
                                                                    {{"status", 500}, {"error", "out of memory"}}})}}));
  httplib::Client c("127.0.0.1", scripted.port());
  auto one = json::parse(c.Post("/api/chat", R"({"model":"tiny:1b","think":true})", "application/json")->body);
  EXPECT_EQ(one["message"]["content"], "first");
  EXPECT_EQ(one["message"]["thinking"], "hmm");
  EXPECT_EQ(one["prompt_eval_count"], 40);
  auto two = c.Post("/api/chat", R"({"model":"tiny:1b"})", "application/json");
  EXPECT_EQ(two->status, 500);
  EXPECT_EQ(json::parse(two->body)["error"], "out of memory");
}

TEST_F(FakeEngineTest, ScriptedCorruptBlobFailsItsDigest) {
  // The pull still ends in "success", so the damage shows only when the file is hashed. The other
  // layer is checked too, to prove that just the named digest is affected.
  FakeEngine engine(dir / "engine", models(), script({{"pull", {{"corrupt_digest", model.entries[2].digest}}}}));
  auto lines = pull(engine, "tiny:1b");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["status"], "success");
  EXPECT_EQ(sha256_of_file(blob(models(), model.entries[1].digest)), model.entries[1].digest);
  EXPECT_NE(sha256_of_file(blob(models(), model.entries[2].digest)), model.entries[2].digest);
}

TEST_F(FakeEngineTest, ACrashedPullLeavesPartialRecordsAndASecondPullCompletesIt) {
  {
    // With a limit of 0 the first request, the pull itself, brings the process down. The block
    // ends this engine's life before another one uses the same folders.
    FakeEngine engine(dir / "engine", models(), script({{"crash_after_requests", 0}}));
    pull(engine, "tiny:1b");
    // The end of the response does not prove that the process has gone, so the files are read only
    // after it has stopped.
    EXPECT_TRUE(wait_until([&] { return !engine.running(); }));
  }
  const fs::path partial = blob(models(), model.entries[1].digest).string() + "-partial";
  ASSERT_TRUE(fs::exists(partial));
  json record = json::parse(read_file(partial.string() + "-0"));
  // The whole blob is one part, number 0, beginning at byte 0. Completed must lie strictly between
  // 0 and the size, or there would be nothing to resume.
  EXPECT_EQ(record["N"], 0);
  EXPECT_EQ(record["Offset"], 0);
  EXPECT_EQ(record["Size"], 300000);
  EXPECT_GT(record["Completed"].get<long>(), 0);
  EXPECT_LT(record["Completed"].get<long>(), 300000);
  // Without a manifest the half-pulled model does not count as present.
  EXPECT_FALSE(fs::exists(manifest()));

  FakeEngine again(dir / "engine", models(), script());
  auto lines = pull(again, "tiny:1b");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["status"], "success");
  // The resumed blob starts where the records left it.
  bool resumed = false;
  // Some progress line must report exactly the recorded count. A pull that ignored the records
  // would begin again from zero.
  for (auto& l : lines)
    if (l.value("digest", "") == model.entries[1].digest && l["completed"] == record["Completed"]) resumed = true;
  EXPECT_TRUE(resumed);
  EXPECT_EQ(sha256_of_file(blob(models(), model.entries[1].digest)), model.entries[1].digest);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(partial.string() + "-0"));
}

TEST_F(FakeEngineTest, ScriptedErrorLineAndStatusAndABadScript) {
  {
    FakeEngine engine(dir / "engine", models(), script({{"pull", {{"error_after_bytes", 65536}, {"error", "boom"}}}}));
    auto lines = pull(engine, "tiny:1b");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["error"], "boom");
    // A pull that ends in an error line keeps its part record, just as a crash does.
    EXPECT_TRUE(fs::exists(blob(models(), model.entries[1].digest).string() + "-partial-0"));
  }
  {
    FakeEngine engine(dir / "engine", models(), script({{"pull", {{"status", 503}}}}));
    httplib::Client c("127.0.0.1", engine.port());
    EXPECT_EQ(c.Post("/api/pull", R"({"model":"tiny:1b"})", "application/json")->status, 503);
  }
  try {
    FakeEngine engine(dir / "engine", models(), script({{"explode", 1}}));
    // Reached only if the constructor accepted the unknown key; the expected path leaves through
    // the exception.
    FAIL() << "started";
  } catch (const PeerError& e) {
    EXPECT_NE(std::string(e.what()).find("unknown scripted behaviour: explode"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kavio::testing::peers
