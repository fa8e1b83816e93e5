#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "connectors/corpus/corpus.hpp"
#include "util/files.hpp"

using kavio::connectors::corpus::read_corpus_settings;
using nlohmann::ordered_json;

namespace {

const ordered_json ABSENT = ordered_json::value_t::discarded;

// Every form of the corpus section's keys as the corpus read them where
// they were used: the roots from a text or a list's texts, trimmed, home
// expanded, blanks and repeats dropped; the cap from any number but zero,
// clamped.
TEST(CorpusSettings, EveryFormOfEveryKeyReadsAsTheCorpusReadIt) {
  const std::string home = kavio::util::expand_user("~");
  struct Form {
    const char* key;
    ordered_json given, read;
  };
  const std::vector<Form> forms = {
      {"roots", ABSENT, ordered_json::array()},
      {"roots", ordered_json::array(), ordered_json::array()},
      {"roots", {"/srv/notes"}, {"/srv/notes"}},
      {"roots", "/srv/notes", {"/srv/notes"}},
      {"roots", {" ~/notes ", "/a", "/a", "", "  "}, {home + "/notes", "/a"}},
      {"roots", {"/a", 3, nullptr, "/b"}, {"/a", "/b"}},
      {"roots", 5, ordered_json::array()},
      {"roots", {{"path", "/a"}}, ordered_json::array()},
      {"max_file_kb", ABSENT, 256},    {"max_file_kb", 256, 256},       {"max_file_kb", 7, 7},
      {"max_file_kb", 2000, 1024},     {"max_file_kb", 0, 256},         {"max_file_kb", 0.0, 256},
      {"max_file_kb", -3, 1},          {"max_file_kb", 12.9, 12},       {"max_file_kb", 0.5, 1},
      {"max_file_kb", 1e12, 1024},     {"max_file_kb", -1e12, 1},       {"max_file_kb", "12", 256},
      {"max_file_kb", true, 256},      {"max_file_kb", nullptr, 256},
  };
  for (const auto& f : forms) {
    ordered_json cfg{{"corpus", ordered_json::object()}};
    if (!f.given.is_discarded()) cfg["corpus"][f.key] = f.given;
    const auto s = read_corpus_settings(cfg);
    const ordered_json got = std::string(f.key) == "roots" ? ordered_json(s.roots) : ordered_json(s.max_file_kb);
    EXPECT_EQ(got, f.read) << f.key << " given " << (f.given.is_discarded() ? "nothing" : f.given.dump());
  }
}

TEST(CorpusSettings, ASectionThatIsNoMappingReadsAsTheDefaults) {
  for (const ordered_json& cfg : {ordered_json(nullptr), ordered_json::array(), ordered_json{{"corpus", "on"}},
                                  ordered_json{{"corpus", {"/a"}}}, ordered_json{{"roots", {"/a"}}, {"max_file_kb", 9}}}) {
    const auto s = read_corpus_settings(cfg);
    EXPECT_TRUE(s.roots.empty()) << cfg.dump();
    EXPECT_EQ(s.max_file_kb, 256) << cfg.dump();
  }
}

// config.yaml's documented section, as the built-in defaults hold it.
TEST(CorpusSettings, TheShippedDefaultsReadWhole) {
  const auto s = read_corpus_settings(kavio::config::DEFAULTS());
  EXPECT_TRUE(s.roots.empty());
  EXPECT_EQ(s.max_file_kb, 256);
}

}  // namespace
