/*
 * Exercises two on-disk spools in temporary folders: put, staged_path and ack of ingress_buffer,
 * and enqueue of sensor_spool. Contents are compared byte for byte, because the file names are
 * built from hashes that any change in the written form would alter. Refusals are compared by
 * their exact text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "connectors/ingress/ingress_buffer.hpp"
#include "connectors/ingress/sensor_spool.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/testing.hpp"

namespace kavio::connectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Uses lstat, so a link reports its own mode and not its target's. A missing path gives 0, as the
// struct starts out zeroed.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Returns an empty string when nothing was thrown, so a refusal that fails to happen shows up as a
// mismatch. Exceptions of other types pass through and fail the test.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const util::ValueError& e) {
    return e.what();
  }
  return "";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(IngressBuffer, PutIsIdempotentAndConflictsOnAnotherPayload) {
  kavio::util::testing::TempDir d;
  const fs::path spool = d / "spool";
  // The keys are out of order and the value is not ASCII, so the expected text below shows both
  // the sorting and the unescaped bytes.
  const ordered_json payload = {{"z", 1}, {"a", "\xc3\xa9"}};
  auto [path, sha] = ingress_buffer::put(spool, "observations", "b-1", payload);
  EXPECT_EQ(sha, ingress_buffer::digest(payload));
  EXPECT_EQ(path, spool / "native-ingress" / "observations" / ("b-1-" + sha + ".json"));
  // The envelope's own keys are sorted too, and there is no newline at the end.
  EXPECT_EQ(slurp(path), "{\"batch_id\":\"b-1\",\"kind\":\"observations\",\"payload\":{\"a\":\"\xc3\xa9\",\"z\":1},"
                         "\"sha256\":\"" + sha + "\"}");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(spool / "native-ingress"), 0700u);
  // The repeat finds the published file and returns its path instead of writing a second one.
  EXPECT_EQ(ingress_buffer::put(spool, "observations", "b-1", payload).first, path);
  EXPECT_EQ(refusal([&] { ingress_buffer::put(spool, "observations", "b-1", ordered_json{{"z", 2}}); }),
            "Ingress identity conflict");
  // Another batch whose id extends this one is not a conflict.
  EXPECT_NO_THROW(ingress_buffer::put(spool, "observations", "b-10", ordered_json{{"z", 2}}));
  // Only the published name may remain; the staged one is removed once the link exists.
  EXPECT_FALSE(fs::exists(ingress_buffer::staged_path(spool, "observations", "b-1", sha)));
}

TEST(IngressBuffer, RefusedIdentitiesSizesAndLinks) {
  kavio::util::testing::TempDir d;
  const fs::path spool = d / "spool";
  // An unknown kind, an empty id, an id with a path separator, and one of 101 characters, just
  // over the limit of 100.
  const std::pair<std::string, std::string> bad[] = {{"other", "b"}, {"observations", ""},
                                                     {"observations", "a/b"}, {"observations", std::string(101, 'a')}};
  for (const auto& [kind, id] : bad)
    EXPECT_EQ(refusal([&] { ingress_buffer::put(spool, kind, id, ordered_json::object()); }), "Invalid ingress identity")
        << kind << " " << id;
  // The text alone fills the limit of 2,000,000 bytes; the braces, key and quotes add 8 more and
  // push it over.
  EXPECT_EQ(refusal([&] {
              ingress_buffer::put(spool, "observations", "big", ordered_json{{"x", std::string(2'000'000, 'a')}});
            }),
            "Ingress batch exceeds limit");
  fs::create_directories(d / "elsewhere");
  fs::create_directory_symlink(d / "elsewhere", d / "linked");
  EXPECT_EQ(refusal([&] { ingress_buffer::put(d / "linked", "observations", "b", ordered_json::object()); }),
            "Ingress root cannot be a symlink");
  fs::create_directories(spool / "native-ingress");
  // Here the root and native-ingress are real folders and only the kind folder is a link, so the
  // check on each inner level is what answers.
  fs::create_directory_symlink(d / "elsewhere", spool / "native-ingress" / "observations");
  EXPECT_EQ(refusal([&] { ingress_buffer::put(spool, "observations", "b", ordered_json::object()); }),
            "Ingress directory cannot be a symlink");
  // The identity is valid, so the refusal comes from the digest, which is too short and in
  // capitals.
  EXPECT_EQ(refusal([&] { ingress_buffer::staged_path(spool, "observations", "b", "ABC"); }), "Invalid ingress digest");
}

TEST(IngressBuffer, AckRemovesOnlyTheMatchingEnvelope) {
  kavio::util::testing::TempDir d;
  const fs::path spool = d / "spool";
  auto [path, sha] = ingress_buffer::put(spool, "companion-senses", "b1", ordered_json{{"k", 1}});
  // The digest is well formed but is not the one in the file name, so nothing may be removed.
  EXPECT_FALSE(ingress_buffer::ack(path, std::string(64, '0')));
  EXPECT_TRUE(fs::exists(path));
  // The file name and kind fit, but the folder above them is x and not native-ingress.
  EXPECT_FALSE(ingress_buffer::ack(d / "x" / "companion-senses" / path.filename(), sha));
  // The staged temporary of the same batch goes too.
  std::ofstream(ingress_buffer::staged_path(spool, "companion-senses", "b1", sha)) << "{}";
  EXPECT_TRUE(ingress_buffer::ack(path, sha));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(ingress_buffer::staged_path(spool, "companion-senses", "b1", sha)));
  // Nothing is left to remove, so a repeated ack answers false without an error.
  EXPECT_FALSE(ingress_buffer::ack(path, sha));
}

TEST(SensorSpool, IdenticalPostsLandInOneFile) {
  kavio::util::testing::TempDir d;
  const fs::path folder = d / "a" / "phone";
  const ordered_json post = {{"b", 2}, {"a", "\xc3\xa9"}};
  auto [path, fresh] = sensor_spool::enqueue(folder, post);
  EXPECT_TRUE(fresh);
  // This spool escapes non-ASCII characters, while the ingress envelope above keeps them as they
  // are.
  EXPECT_EQ(slurp(path), R"({"a":"\u00e9","b":2})");
  // The name is the hash of the file's own bytes, so it can be checked from the file alone.
  EXPECT_EQ(path.filename().string(), util::sha256_hex(slurp(path)) + ".json");
  EXPECT_EQ(mode_of(path), 0600u);
  // The same post with its keys in the other order must lead to the same file, reported as not
  // new.
  auto again = sensor_spool::enqueue(folder, ordered_json{{"a", "\xc3\xa9"}, {"b", 2}});
  EXPECT_EQ(again.first, path);
  EXPECT_FALSE(again.second);
  int files = 0;
  // Adds 1 for each regular file, so a leftover temporary would be counted as well.
  for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  // 1 << 20 is 1,048,576 characters, to which the key and punctuation add a few more.
  EXPECT_EQ(refusal([&] { sensor_spool::enqueue(folder, ordered_json{{"x", std::string(1 << 20, 'a')}}); }),
            "Sensor envelope exceeds limit");
  fs::create_directory_symlink(folder, d / "link");
  EXPECT_EQ(refusal([&] { sensor_spool::enqueue(d / "link", post); }), "Sensor spool cannot be a symlink");
}

}  // namespace
}  // namespace kavio::connectors
