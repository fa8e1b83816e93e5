// Conformance runner for the schema validator, built with the tests.
//
//   json_schema_suite check [--errors] [--min-passed N] <path>...
//   json_schema_suite read <file>
//
// `check` runs suite-format files (a list of {description, schema, tests:
// [{description, data, valid}]}; folders are walked for *.json). A group
// marked "schema_refused": true passes when compile() refuses its schema; a
// test may list the exact "errors" it expects ("<location> (<keyword>)").
// Failing cases are printed, skipped ones with their reason, and the run
// closes with "N passed, N failed, N skipped". --errors prints every case's
// violations. Exit 0 when nothing failed (and at least N passed), 1 when
// something did, 2 for a rejected command line.
//
// `read` prints the strict reading of a file in the readable form, or the
// reason it was refused, and exits 1.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/json_text.hpp"
#include "util/jsonschema.hpp"
#include "util/strict_json.hpp"
#include "util/json_values.hpp"

namespace {

namespace fs = std::filesystem;
namespace js = kavio::util::jsonschema;
using nlohmann::ordered_json;

// The packaged suite is written for draft 7; its cases are run where 2020-12
// kept the keyword and its meaning. Everything else is skipped, here, with the reason.
struct Skip {
  const char* file;   // name inside the draft7 folder ("optional/" for that folder)
  const char* group;  // nullptr: the whole file
  const char* reason;
};

// A row without a group skips the whole file; otherwise the group's description must match letter
// for letter. items.json and ref.json have only group rows, so their remaining groups are run.
constexpr Skip DRAFT7_SKIPS[] = {
    {"optional/", nullptr,
     "optional behaviour: formats are not asserted; big numbers, ECMA-262 regex details and "
     "zero-terminated floats are outside the strict reading"},
    {"additionalItems.json", nullptr,
     "additionalItems belongs to the array form of items (refused at compile); 2020-12 has prefixItems and "
     "items and ignores the word"},
    {"definitions.json", nullptr, "validates against the draft 7 meta-schema by a remote reference; nothing is fetched"},
    {"dependencies.json", nullptr,
     "dependencies became dependentRequired and dependentSchemas in 2020-12, which ignores the old word; "
     "the new ones are not implemented (refused at compile)"},
    {"if-then-else.json", nullptr, "if, then and else are not implemented (refused at compile)"},
    {"propertyNames.json", nullptr, "propertyNames is not implemented (refused at compile)"},
    {"refRemote.json", nullptr, "remote references are refused; nothing is fetched"},
    {"items.json", "an array of schemas for items", "the array form of items is prefixItems in 2020-12"},
    {"items.json", "items with boolean schemas", "the array form of items is prefixItems in 2020-12"},
    {"ref.json", "relative pointer ref to array", "points into the array form of items (prefixItems in 2020-12)"},
    {"ref.json", "ref overrides any sibling keywords",
     "draft 7 ignores the siblings of $ref; 2020-12 applies them (own cases cover it)"},
    {"ref.json", "remote ref, containing refs itself", "remote reference to the draft 7 meta-schema; nothing is fetched"},
    {"ref.json", "Recursive references between schemas", "references relative to an $id; only pointers are resolved"},
};

// The name of a file inside a draft7 folder, or none for other files.
std::optional<std::string> draft7_name(const fs::path& file) {
  // "draft7/ref.json" gives "ref.json", while a file in "draft7/optional" or one folder below it
  // gives "optional/", the one table row for them all. Without a value no skip applies, which is
  // how suites outside a draft7 folder run in full.
  const fs::path parent = file.parent_path();
  if (parent.filename() == "draft7") return file.filename().string();
  if (parent.filename() == "optional" || parent.parent_path().filename() == "optional") {
    // A folder called "optional" counts only when a draft7 folder lies above it, so the parents
    // are climbed until one is found or the path runs out.
    for (fs::path p = parent; !p.empty() && p != p.root_path(); p = p.parent_path())
      if (p.filename() == "draft7") return "optional/";
  }
  return std::nullopt;
}

// Asked twice per file: first with no group, which matches only whole-file rows, then with each
// group's description, which matches only group rows. The result points into the constant table
// and stays valid.
const Skip* skip_for(const std::optional<std::string>& name, const std::string* group) {
  if (!name) return nullptr;
  for (const auto& s : DRAFT7_SKIPS) {
    if (*name != s.file) continue;
    if (!s.group && !group) return &s;
    if (s.group && group && *group == s.group) return &s;
  }
  return nullptr;
}

// No value means the file could not be opened; an empty file gives an empty string. Binary mode
// keeps the bytes as they are, so reported byte offsets fit the file.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// failed counts unusable files and paths as well as cases, so a missing path cannot go by as a run
// without failures.
struct Totals {
  long passed = 0, failed = 0, skipped = 0;
};

// Walks from path to file to group to case and adds up the outcome. Output and counting go
// together: fail_file() and report() handle failures and passes, while the two skip branches count
// their cases themselves. The totals build up over several run_path() calls.
class Runner {
 public:
  explicit Runner(bool show_errors) : show_errors_(show_errors) {}

  void run_path(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      std::vector<fs::path> files;
      for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->is_regular_file() && it->path().extension() == ".json") files.push_back(it->path());
      // The walk order is unspecified; sorting makes the printed order the same from run to run.
      std::sort(files.begin(), files.end());
      for (const auto& f : files) run_file(f);
      // An empty folder is a failure, so a mistyped path cannot look like success with nothing
      // run.
      if (files.empty()) fail_file(path, "no suite files found");
    } else if (fs::is_regular_file(path, ec)) {
      run_file(path);
    } else {
      fail_file(path, "no such file or folder");
    }
  }

  const Totals& totals() const { return totals_; }

 private:
  void fail_file(const fs::path& p, const std::string& why) {
    std::cout << "FAIL " << p.string() << ": " << why << "\n";
    ++totals_.failed;
  }

  // Counts only groups that have a test list and passes over anything else, since a skipped file
  // has not been checked for its shape.
  static std::size_t case_count(const ordered_json& groups) {
    std::size_t n = 0;
    for (const auto& g : groups)
      if (g.is_object() && g.contains("tests") && g["tests"].is_array()) n += g["tests"].size();
    return n;
  }

  void run_file(const fs::path& file) {
    const auto name = draft7_name(file);
    const auto text = read_file(file);
    if (!text) return fail_file(file, "unreadable");
    // Decided before the strict parse, because a file skipped as a whole may hold JSON that the
    // strict reading refuses.
    if (const Skip* s = skip_for(name, nullptr)) {
      // Skipped files are only counted, so a lenient reading is enough.
      const auto groups = ordered_json::parse(*text, nullptr, false);
      // The last argument of parse() turns exceptions off and yields a discarded value instead.
      // Such a file counts as one skipped case, so it still shows in the total.
      const std::size_t n = groups.is_discarded() ? 1 : case_count(groups);
      std::cout << "skip " << file.string() << " (" << n << " cases): " << s->reason << "\n";
      totals_.skipped += static_cast<long>(n);
      return;
    }
    kavio::util::StrictJsonFailure why;
    const auto groups = kavio::util::try_parse_strict_json(*text, &why);
    if (!groups) return fail_file(file, "not strict JSON: " + why.reason + " at byte " + std::to_string(why.offset));
    if (!groups->is_array()) return fail_file(file, "not a list of groups");
    for (const auto& group : *groups) run_group(file, name, group);
  }

  void run_group(const fs::path& file, const std::optional<std::string>& name, const ordered_json& group) {
    const std::string gdesc = kavio::util::text_of(group, "description");
    const auto tests = group.value("tests", ordered_json::array());
    if (const Skip* s = skip_for(name, &gdesc)) {
      std::cout << "skip " << file.string() << " | " << gdesc << " (" << tests.size() << " cases): " << s->reason
                << "\n";
      totals_.skipped += static_cast<long>(tests.size());
      return;
    }
    const bool want_refused = group.value("schema_refused", false);
    // Stays empty when compile() throws a SchemaError, whose text is kept as the reason. Other
    // exceptions are not caught here.
    std::optional<js::Schema> schema;
    std::string refused;
    try {
      schema = js::compile(group.contains("schema") ? group["schema"] : ordered_json());
    } catch (const js::SchemaError& e) {
      refused = e.what();
    }
    if (want_refused) {
      // A group of this kind is a single case, however many tests it lists.
      const bool ok = !schema;
      report(ok, file, gdesc, "schema is refused", ok ? refused : "the schema compiled");
      return;
    }
    if (!schema) {
      // Without a schema none of the tests can run, so each is reported as failed with the reason
      // for the refusal.
      for (const auto& t : tests) report(false, file, gdesc, kavio::util::text_of(t, "description"), refused);
      return;
    }
    // At most this many violations are collected per test, 8 by default. A group whose tests
    // expect longer error lists has to raise the number, as the lists are compared in full.
    const std::size_t max_errors = group.value("max_errors", std::size_t{8});
    for (const auto& t : tests) {
      const std::string tdesc = kavio::util::text_of(t, "description");
      const auto violations = schema->validate(t.contains("data") ? t["data"] : ordered_json(), max_errors);
      const bool valid = violations.empty();
      // Both ways of asking must agree. A disagreement fails the case even if one of them matches
      // the expected result, and ends it before the other checks.
      if (valid != schema->is_valid(t.contains("data") ? t["data"] : ordered_json())) {
        report(false, file, gdesc, tdesc, "validate() and is_valid() disagree");
        continue;
      }
      std::string detail;
      // A test without "valid" is taken as expecting a refusal.
      bool ok = valid == t.value("valid", false);
      if (!ok) detail = valid ? "accepted, expected invalid" : "refused, expected valid";
      // Messages are compared only once the verdict is right, so a wrong verdict keeps its own
      // explanation. The arrays must match in order as well as content.
      if (ok && t.contains("errors")) {
        ordered_json got = ordered_json::array();
        for (const auto& v : violations) got.push_back(js::describe(v));
        if (got != t["errors"]) {
          ok = false;
          detail = "errors differ: " + kavio::util::readable_json(got);
        }
      }
      report(ok, file, gdesc, tdesc, detail, &violations);
    }
  }

  void report(bool ok, const fs::path& file, const std::string& group, const std::string& test,
              const std::string& detail, const std::vector<js::Violation>* violations = nullptr) {
    // Each call counts one case, so a case must be reported exactly once; the disagreement branch
    // above moves on to the next test for that reason.
    ok ? ++totals_.passed : ++totals_.failed;
    if (ok && !show_errors_) return;
    std::cout << (ok ? "ok   " : "FAIL ") << file.string() << " | " << group << " | " << test;
    if (!detail.empty() && !ok) std::cout << ": " << detail;
    std::cout << "\n";
    // The list is passed only for cases that were validated; refused schemas have none.
    if (show_errors_ && violations)
      for (const auto& v : *violations) std::cout << "    " << js::describe(v) << "\n";
  }

  bool show_errors_;
  Totals totals_;
};

// Returns the exit code for a rejected command line, so callers can write return usage().
int usage() {
  std::cerr << "usage: json_schema_suite check [--errors] [--min-passed N] <path>...\n"
               "       json_schema_suite read <file>\n";
  return 2;
}

int read_command(const char* path) {
  const auto text = read_file(path);
  if (!text) {
    std::cerr << "unreadable: " << path << "\n";
    return 1;
  }
  kavio::util::StrictJsonFailure why;
  const auto value = kavio::util::try_parse_strict_json(*text, &why);
  if (!value) {
    // The reason for refusing the text is the command's result and goes to standard output; a file
    // that cannot be opened is reported on standard error.
    std::cout << why.reason << " at byte " << why.offset << "\n";
    return 1;
  }
  std::cout << kavio::util::readable_json(*value) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "read") return argc == 3 ? read_command(argv[2]) : usage();
  if (command != "check") return usage();
  bool show_errors = false;
  long min_passed = 0;
  std::vector<fs::path> paths;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--errors") {
      show_errors = true;
    } else if (a == "--min-passed" && i + 1 < argc) {
      // stol throws for text that does not begin with a number and for one out of range; both
      // count as a rejected command line.
      try {
        min_passed = std::stol(argv[++i]);
      } catch (const std::exception&) {
        return usage();
      }
    } else if (a.rfind("--", 0) == 0) {
      // Reached by unknown options, and by --min-passed as the last word, where no value follows
      // it.
      return usage();
    } else {
      paths.emplace_back(a);
    }
  }
  if (paths.empty()) return usage();
  Runner runner(show_errors);
  // One runner takes all paths, so the closing line and the minimum apply to their sum.
  for (const auto& p : paths) runner.run_path(p);
  const Totals& t = runner.totals();
  std::cout << t.passed << " passed, " << t.failed << " failed, " << t.skipped << " skipped\n";
  if (t.passed < min_passed) std::cout << "fewer than " << min_passed << " passed\n";
  // The minimum catches runs in which nearly everything was skipped: with N at 10, a run of 3
  // passed and 0 failed still exits 1. The default of 0 asks for nothing.
  return t.failed == 0 && t.passed >= min_passed ? 0 : 1;
}
