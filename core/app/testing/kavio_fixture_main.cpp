// kavio-fixture: test data tool.
//   kavio-fixture busy-owner --db F --seed N [--scale S]
//   kavio-fixture reply-case --db F --from RAW --subject S --body B
//   kavio-fixture current-draft --db F --title T --body B --next-step N
//   kavio-fixture test-ca --dir D
// The window fixtures print their ids (or files) as one JSON line. A
// rejected command line exits 2.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "testing/peers/busy_owner.hpp"
#include "app/testing/window_fixtures.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kavio-fixture busy-owner --db FILE --seed N [--scale S]\n"
               "       kavio-fixture reply-case --db FILE --from RAW --subject S --body B\n"
               "       kavio-fixture current-draft --db FILE --title T --body B --next-step N\n"
               "       kavio-fixture test-ca --dir DIR\n");
  return 2;
}

// The "--name value" pairs of a window fixture: every name in `known` and no other.
bool fixture_options(int argc, char** argv, const std::set<std::string>& known, std::map<std::string, std::string>& out) {
  for (int i = 2; i < argc; i += 2) {
    const std::string a = argv[i];
    if (i + 1 >= argc || !known.count(a)) return false;
    out[a] = argv[i + 1];
  }
  for (const auto& k : known)
    if (!out.count(k)) return false;
  return true;
}

int busy_owner(int argc, char** argv) {
  std::string db, seed_text, scale_text = "1";
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--db") db = argv[++i];
    else if (a == "--seed") seed_text = argv[++i];
    else if (a == "--scale") scale_text = argv[++i];
    else return usage();
  }
  if (db.empty() || seed_text.empty() || seed_text.find_first_not_of("0123456789") != std::string::npos ||
      seed_text.size() > 19)
    return usage();
  char* end = nullptr;
  const double scale = std::strtod(scale_text.c_str(), &end);
  if (end == scale_text.c_str() || *end != '\0' || !(scale > 0) || scale > 100) return usage();
  kavio::testing::peers::write_busy_owner(db, std::stoull(seed_text), scale);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string verb = argv[1];
  namespace fixtures = kavio::app::testing;
  try {
    if (verb == "busy-owner") return busy_owner(argc, argv);
    std::map<std::string, std::string> o;
    nlohmann::ordered_json out;
    if (verb == "reply-case") {
      if (!fixture_options(argc, argv, {"--db", "--from", "--subject", "--body"}, o)) return usage();
      const auto ids = fixtures::write_reply_case(o["--db"], o["--from"], o["--subject"], o["--body"]);
      out = {{"case_id", ids.case_id}, {"message_id", ids.message_id}};
    } else if (verb == "current-draft") {
      if (!fixture_options(argc, argv, {"--db", "--title", "--body", "--next-step"}, o)) return usage();
      const auto ids = fixtures::write_current_draft(o["--db"], o["--title"], o["--body"], o["--next-step"]);
      out = {{"case_id", ids.case_id}, {"draft_id", ids.draft_id}};
    } else if (verb == "test-ca") {
      if (!fixture_options(argc, argv, {"--dir"}, o)) return usage();
      const auto files = fixtures::write_test_ca(o["--dir"]);
      out = {{"ca", files.ca.string()}, {"chain", files.chain.string()}, {"key", files.key.string()}};
    } else {
      return usage();
    }
    std::printf("%s\n", out.dump().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavio-fixture: %s\n", e.what());
    return 1;
  }
  return 0;
}
