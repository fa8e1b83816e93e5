/*
 * Checks, tests, stores and runs small programs of the computation language. One table of entries
 * feeds both the catalogue and the argument check, after which execute hands the call to one of
 * five tools and turns exceptions into answers. A save writes a row after all its tests pass, with
 * hashes of source, tests and provenance beside the texts. Later calls look rows up under the
 * permission signature computed at that moment, recompute hashes and ask the verifier about the
 * provenance again, so a row that was once saved can become unreadable without being touched.
 */
#include "chat/tools/generated_tools.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "calc/calc.hpp"
#include "calc/syntax.hpp"
#include "calc/values.hpp"
#include "chat/verify/grants.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/strict_json.hpp"

namespace kavio::chat::code_tools {

// A stored tool is a program of the computation language: its values and
// checks are this file's vocabulary.
using namespace ::kavio::calc;

namespace {

using nlohmann::ordered_json;
using tool_protocol::ToolResult;

constexpr const char* EVALUATE = "code_evaluate";
constexpr const char* SAVE = "code_save";
constexpr const char* READ = "code_read";
constexpr const char* RUN = "code_run";
constexpr const char* LIST = "code_list";
constexpr int DEFAULT_LIST_LIMIT = 8;
constexpr std::size_t MAX_TESTS = 8;
// Limits in code points for showing a failed test. A value whose JSON takes up to 256 is shown
// whole. Beyond that a string is cut to 80, and a list or object shows its first two members, each
// whole up to 80 and as its type name above that, with object keys cut to 40.
constexpr std::size_t DIAGNOSTIC_WHOLE = 256;
constexpr std::size_t DIAGNOSTIC_ITEM = 80;
constexpr std::size_t DIAGNOSTIC_KEY = 40;

constexpr const char* DIAGNOSTICS_OMITTED = "Receipt size budget; narrow the input or test case to inspect this failure";

// The item counts and the shape of a case are advice to the model here: check_arguments merely
// asks for an array, and run_tests enforces the rest.
ordered_json test_cases_schema() {
  const ordered_json test_case{{"type", "object"},
                               {"properties", {{"input", ordered_json::object()}, {"expected", ordered_json::object()}}},
                               {"required", {"input", "expected"}},
                               {"additionalProperties", false}};
  return {{"type", "array"}, {"minItems", 1}, {"maxItems", MAX_TESTS}, {"items", test_case}};
}

ordered_json object_schema(ordered_json properties, ordered_json required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)},
          {"additionalProperties", false}};
}

ordered_json source_schema() { return {{"type", "string"}, {"minLength", 1}, {"maxLength", MAX_SOURCE}}; }
// Has no maximum, so check_arguments falls back to the largest signed 64-bit value.
ordered_json id_schema() { return {{"type", "integer"}, {"minimum", 1}}; }

// The parameters are read back by check_arguments, which takes "minimum" of an integer and
// "maxLength" of a string without looking whether they are there. A new property of either type
// must declare them.
struct Entry {
  const char* name;
  std::string description;
  ordered_json parameters;
};

const std::vector<Entry>& entries() {
  // Built once on first use and never changed, so the Entry reference that check_arguments returns
  // stays valid for the rest of the program.
  static const std::vector<Entry> all = [] {
    std::vector<Entry> out;
    out.push_back({EVALUATE,
                   "Compute with the bounded JSON language and optionally check examples. " + language_description(),
                   object_schema({{"source", source_schema()}, {"input", ordered_json::object()}, {"tests", test_cases_schema()}},
                                 {"source", "input"})});
    out.push_back({SAVE,
                   "Save a versioned bounded function only after deterministic passing tests. Caller must authorise "
                   "this internal save; this grants no action authority. " +
                       language_description(),
                   object_schema({{"name",
                                   {{"type", "string"},
                                    {"minLength", 1},
                                    {"maxLength", 48},
                                    {"pattern", "^[A-Za-z][A-Za-z0-9_]{0,47}$"}}},
                                  {"source", source_schema()},
                                  {"tests", test_cases_schema()}},
                                 {"name", "source", "tests"})});
    out.push_back({READ,
                   "After code_list, inspect a saved function source and tested input examples before code_run. Never "
                   "guess its input shape.",
                   object_schema({{"tool_id", id_schema()}, {"version", id_schema()}}, {"tool_id"})});
    out.push_back({RUN,
                   "After code_read, run its exact saved version with the inspected input shape; no external effects.",
                   object_schema({{"tool_id", id_schema()}, {"version", id_schema()}, {"input", ordered_json::object()}},
                                 {"tool_id", "input"})});
    out.push_back({LIST,
                   "Find saved function versions; next use code_read to inspect its input contract, then code_run. "
                   "Never guess input shape.",
                   object_schema({{"offset", {{"type", "integer"}, {"minimum", 0}, {"maximum", 10000}}},
                                  {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 12}}}},
                                 ordered_json::array())});
    return out;
  }();
  return all;
}

// The two flags are set on refusals as well as on results. The reason member is left out
// altogether when there is none, so a reader has to test for it.
ToolResult answer(const char* status, ordered_json data = nullptr, std::vector<std::string> refs = {},
                  std::optional<std::string> reason = std::nullopt) {
  ToolResult r = tool_protocol::result(status);
  r["data"] = std::move(data);
  r["evidence_refs"] = std::move(refs);
  r["untrusted"] = true;
  r["action_authority"] = false;
  if (reason) r["reason"] = *reason;
  return r;
}

// Tool 7 at version 2 becomes "generated_tool:7@2".
std::string evidence(std::int64_t id, std::int64_t version) {
  return "generated_tool:" + std::to_string(id) + "@" + std::to_string(version);
}

// Non-ASCII characters are kept and counted as one code point each, so "ü" costs 1 and not the 6
// of an escape.
std::size_t canonical_chars(const ordered_json& v) {
  return code_points(util::json_text(v, util::JsonForm::Canonical, util::NonAscii::Keep));
}

// An empty string counts as blank, which is how the minLength of 1 takes effect. Text that does
// not decode counts as not blank.
bool is_blank(const std::string& s) {
  Text t;
  if (!from_utf8(s, t)) return false;
  return std::all_of(t.begin(), t.end(), is_space);
}

// Enforces the pattern and length that the code_save schema states; nothing here evaluates that
// pattern, so the two must be changed together. The explicit ranges keep the rule ASCII whatever
// the locale.
bool name_rule(const std::string& s) {
  if (s.empty() || s.size() > 48) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

// The argument check against the tool's own entry.
const Entry& check_arguments(std::string_view name, const ordered_json& args) {
  const Entry* entry = nullptr;
  for (const auto& e : entries())
    if (name == e.name) entry = &e;
  if (!entry || !args.is_object()) invalid("Unknown tool or invalid arguments");
  // Reached with a known entry and an object, because invalid() leaves by exception. Undeclared
  // and missing members are refused before any value is looked at, and this is what lets the tools
  // index required arguments directly.
  const ordered_json& props = entry->parameters["properties"];
  for (const auto& [key, value] : args.items())
    if (!props.contains(key)) invalid("Invalid tool arguments");
  for (const auto& key : entry->parameters["required"])
    if (!args.contains(key.get<std::string>())) invalid("Invalid tool arguments");
  for (const auto& [key, schema] : props.items()) {
    auto it = args.find(key);
    if (it == args.end()) continue;
    const ordered_json& v = *it;
    const std::string type = schema.value("type", "");
    if (type == "integer") {
      const std::int64_t max = schema.contains("maximum") ? schema["maximum"].get<std::int64_t>()
                                                           : std::numeric_limits<std::int64_t>::max();
      // Compared as unsigned first: 9223372036854775808 does not fit a signed 64-bit integer and
      // would turn negative in the conversion below.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(max))
        invalid("Invalid integer argument");
      // A number written as 3.0 is a float to the JSON library and is refused, as is a boolean.
      if (!v.is_number_integer() || v.get<std::int64_t>() < schema["minimum"].get<std::int64_t>() ||
          v.get<std::int64_t>() > max)
        invalid("Invalid integer argument");
    } else if (type == "string") {
      // The type test has to come first, since get_ref throws on anything but a string. Length is
      // counted in code points, not bytes. The "input" property declares no type and so passes
      // through all branches unchecked.
      if (!v.is_string() || is_blank(v.get_ref<const std::string&>()) ||
          code_points(v.get_ref<const std::string&>()) > schema["maxLength"].get<std::size_t>())
        invalid("Invalid text argument");
    } else if (key == "tests") {
      if (!v.is_array()) invalid("Invalid test cases");
    }
    if (key == "name" && !name_rule(v.get_ref<const std::string&>()))
      invalid("Use an ASCII name beginning with a letter");
  }
  return *entry;
}

// ---- tests

struct TestRun {
  // What the caller gets to see, one entry per case in order. Diagnostics are added to failed
  // cases here and never reach results_json.
  std::vector<ordered_json> reports;
  std::string tests_json;   // canonical JSON of the normalised cases
  std::string results_json;
  std::size_t count = 0;
  // Starts true and is cleared by the first case that fails or differs between its two runs. It
  // cannot stay true for want of cases, because run_tests refuses an empty list.
  bool all_passed = true;
};

ordered_json diagnostic_item(const Value& v) {
  if (code_points(json_of(v)) <= DIAGNOSTIC_ITEM) return to_json(v);
  return {{"type", type_word(v)}};
}

// The diagnostic form of one value and whether it was cut.
std::pair<ordered_json, bool> diagnostic(const Value& v) {
  if (code_points(json_of(v)) <= DIAGNOSTIC_WHOLE) return {to_json(v), false};
  // The cut is made on decoded code points, so it cannot split a UTF-8 sequence. A string of 300
  // letters comes back as its first 80, marked as cut.
  if (v.kind == Kind::Str) return {to_utf8(v.str().substr(0, DIAGNOSTIC_ITEM)), true};
  if (v.kind == Kind::List) {
    auto out = ordered_json::array();
    for (std::size_t k = 0; k < std::min<std::size_t>(2, v.items().size()); ++k)
      out.push_back(diagnostic_item(v.items()[k]));
    return {out, true};
  }
  if (v.kind == Kind::Object) {
    std::vector<const std::pair<Text, Value>*> members;
    for (const auto& m : v.obj().members) members.push_back(&m);
    // Sorted by key so that the two members shown do not depend on the order in which the program
    // built the object. Pointers are sorted to leave the values where they are.
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    auto out = ordered_json::object();
    for (std::size_t k = 0; k < std::min<std::size_t>(2, members.size()); ++k)
      out[to_utf8(members[k]->first.substr(0, DIAGNOSTIC_KEY))] = diagnostic_item(members[k]->second);
    return {out, true};
  }
  // The remaining kinds have no parts to shorten and go out whole.
  return {to_json(v), false};
}

// Runs each case and builds three things: reports for the caller, and the canonical texts of cases
// and results for storage. The base argument is the rest of the receipt, needed just to measure
// the size. Exceptions from run_program are not caught, so one case over budget ends the whole
// call instead of counting as a failed test.
TestRun run_tests(const Program& program, const ordered_json& tests, const ordered_json& base) {
  const Value cases = document(from_json(tests)).first;
  if (cases.kind != Kind::List || cases.items().empty() || cases.items().size() > MAX_TESTS)
    invalid("Provide one to eight test cases");
  static const Text INPUT = U"input", EXPECTED = U"expected";
  // Two members with both names found leaves no room for a third, so this also refuses extras.
  for (const auto& c : cases.items())
    if (c.kind != Kind::Object || c.obj().members.size() != 2 || !c.obj().find(INPUT) || !c.obj().find(EXPECTED))
      invalid("Each test needs exactly input and expected");

  TestRun run;
  // Taken from the normalised list, not from the text as sent. save hashes this string and
  // saved_intact must get the same one from the stored row, so both have to go through document
  // and json_of.
  run.tests_json = json_of(cases);
  run.count = cases.items().size();
  List results;
  struct Detail {
    Value actual, expected;
  };
  std::vector<std::optional<Detail>> details;
  for (std::size_t k = 0; k < cases.items().size(); ++k) {
    const Obj& c = cases.items()[k].obj();
    Value output, again;
    // The same input is run twice. The first run decides whether the case passes, by comparing its
    // output JSON with that of the expected value; the second merely has to yield the same result
    // text.
    const ComputeResult first = run_program(program, *c.find(INPUT), &output);
    const ComputeResult second = run_program(program, *c.find(INPUT), &again);
    const Value& expected = *c.find(EXPECTED);
    const bool passed = first.output_json == json_of(expected);
    const bool deterministic = first.result_text() == second.result_text();
    run.all_passed = run.all_passed && passed && deterministic;
    Obj result;
    result.members.emplace_back(U"case", Value::integer(Int(k + 1)));
    result.members.emplace_back(U"passed", Value::boolean(passed));
    result.members.emplace_back(U"deterministic", Value::boolean(deterministic));
    result.members.emplace_back(U"output", output);
    result.members.emplace_back(U"steps", Value::integer(Int(first.steps)));
    result.members.emplace_back(U"iterations", Value::integer(Int(first.iterations)));
    results.push_back(Value::object(std::move(result)));
    run.reports.push_back({{"case", k + 1}, {"passed", passed}, {"deterministic", deterministic}});
    // Passed cases add an empty entry, which keeps the index equal to that of reports in the pass
    // below.
    details.push_back(passed && deterministic ? std::nullopt : std::optional<Detail>(Detail{output, expected}));
  }
  run.results_json = json_of(Value::list(std::move(results)));

  auto measured = [&]() {
    ordered_json whole = base;
    whole["tests"] = run.reports;
    return canonical_chars(whole);
  };
  // A second pass, so that the short report of each case is already counted before any diagnostics
  // compete for space. Earlier failures are served first.
  for (std::size_t k = 0; k < details.size(); ++k) {
    if (!details[k]) continue;
    auto [actual, actual_cut] = diagnostic(details[k]->actual);
    auto [expected, expected_cut] = diagnostic(details[k]->expected);
    ordered_json& report = run.reports[k];
    report["actual"] = std::move(actual);
    report["expected"] = std::move(expected);
    report["actual_type"] = type_word(details[k]->actual);
    report["expected_type"] = type_word(details[k]->expected);
    report["actual_truncated"] = actual_cut;
    report["expected_truncated"] = expected_cut;
    // All six members go together, leaving no half diagnostic. The loop then carries on: if case 2
    // is too large, a smaller case 3 may still fit.
    if (measured() > MAX_REPORT_CHARS) {
      for (const char* key : {"actual", "expected", "actual_type", "expected_type", "actual_truncated",
                              "expected_truncated"})
        report.erase(key);
      report["diagnostics_omitted"] = DIAGNOSTICS_OMITTED;
    }
  }
  return run;
}

// ---- stored rows

struct Stored {
  std::int64_t id = 0;
  std::int64_t version = 0;
  // Left empty when the column is NULL or not text. Reading a row thus does not fail on such a
  // column; the checks that need the value refuse the row instead.
  std::optional<std::string> name, source_hash, tests_hash, source, tests_json, created_at, provenance_json,
      provenance_hash;
};

std::optional<std::string> text_column(const store::Row& row, const char* column) {
  const auto& v = row[column];
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

std::optional<Stored> stored_from(const std::optional<store::Row>& row) {
  if (!row) return std::nullopt;
  Stored s;
  const auto* id = std::get_if<std::int64_t>(&(*row)["id"]);
  const auto* version = std::get_if<std::int64_t>(&(*row)["version"]);
  // 0 stands for an id or version that is not an integer; requests start at 1, so it matches none
  // of them.
  s.id = id ? *id : 0;
  s.version = version ? *version : 0;
  s.name = text_column(*row, "name");
  s.source_hash = text_column(*row, "source_hash");
  s.tests_hash = text_column(*row, "tests_hash");
  s.source = text_column(*row, "source");
  s.tests_json = text_column(*row, "tests_json");
  s.created_at = text_column(*row, "created_at");
  s.provenance_json = text_column(*row, "provenance_json");
  s.provenance_hash = text_column(*row, "provenance_hash");
  return s;
}

// Ends in a space because the callers append their WHERE clause. It names each column that
// stored_from reads.
constexpr const char* STORED_COLUMNS =
    "SELECT id, name, version, source_hash, tests_hash, source, tests_json, created_at, provenance_json, "
    "provenance_hash FROM generated_tools ";

// Normalises a proof; none when it is not a list of at most sixteen.
std::optional<Value> proof_document(const ordered_json& proof) {
  const Value doc = document(from_json(proof)).first;
  if (doc.kind != Kind::List || doc.items().size() > MAX_PROOF_RECEIPTS) return std::nullopt;
  return doc;
}

// An empty proof holds without a verifier, as there is nothing to confirm. Any receipt needs a
// verifier that answers true; one that is unset or throws counts as a refusal.
bool verified(const Value& proof, const VerifyProvenance& verify) {
  if (proof.items().empty()) return true;
  if (!verify) return false;
  try {
    return verify(to_json(proof)) == true;
  } catch (...) {
    return false;
  }
}

// Two separate questions: whether the stored proof still matches its hash, and whether the
// verifier accepts it now. The second is asked at each use, so evidence that held at save time can
// fail later. Unreadable JSON counts as a refusal.
bool proof_allowed(const Stored& row, const VerifyProvenance& verify) {
  try {
    if (!row.provenance_json || !row.provenance_hash) return false;
    const auto doc = proof_document(util::parse_strict_json(*row.provenance_json));
    if (!doc) return false;
    if (util::sha256_hex(json_of(*doc)) != *row.provenance_hash) return false;
    return verified(*doc, verify);
  } catch (...) {
    return false;
  }
}

// The stored cases as a normalised list, or none when unreadable.
std::optional<Value> stored_cases(const Stored& row) {
  try {
    if (!row.tests_json) return std::nullopt;
    // Gives the cases without comparing their hash. That is left to saved_intact, while list needs
    // them for the count.
    const Value doc = document(from_json(util::parse_strict_json(*row.tests_json))).first;
    if (doc.kind != Kind::List) return std::nullopt;
    return doc;
  } catch (...) {
    return std::nullopt;
  }
}

// Checks the source anew and compares the resulting hash with the stored one. The checked program
// is handed out just on a match, which spares run a second check. Exceptions other than
// InvalidCode pass through to the caller.
bool source_intact(const Stored& row, std::optional<Program>* checked = nullptr) {
  if (!row.source || !row.source_hash) return false;
  try {
    Program p = check_program(*row.source);
    const bool same = p.source_hash == *row.source_hash;
    if (checked && same) *checked = std::move(p);
    return same;
  } catch (const InvalidCode&) {
    return false;
  }
}

// The full check of one row: signature, version, provenance, source and tests. It answers false
// for a database error too, so a false result does not prove that the row was altered.
bool saved_intact(store::Db& con, const ordered_json& cfg, std::int64_t id, std::int64_t version,
                  const VerifyProvenance& verify) {
  try {
    const auto row = stored_from(con.query_one(std::string(STORED_COLUMNS) +
                                                   "WHERE id = ? AND version = ? AND permission_signature = ?",
                                               {id, version, grants::permission_signature(con, cfg)}));
    if (!row || !proof_allowed(*row, verify) || !source_intact(*row)) return false;
    const auto cases = stored_cases(*row);
    return cases && row->tests_hash && util::sha256_hex(json_of(*cases)) == *row->tests_hash;
  } catch (...) {
    return false;
  }
}

// ---- the tools

ordered_json result_with_tests(const ComputeResult& r) {
  ordered_json data = r.result_json();
  // Receipts have a tests member even when no tests were asked for, so their shape stays the same.
  data["tests"] = ordered_json::array();
  return data;
}

ToolResult evaluate(const ordered_json& args) {
  const Program program = check_program(args["source"].get_ref<const std::string&>());
  const ComputeResult r = run_program(program, from_json(args["input"]));
  ordered_json data = result_with_tests(r);
  if (!args.contains("tests")) return answer("ok", std::move(data));
  // The result is passed along as the base, so the output already in the receipt counts against
  // the size left for diagnostics.
  const TestRun tests = run_tests(program, args["tests"], r.result_json());
  data["tests"] = tests.reports;
  // A failed test does not take away the computed result; the data holds both.
  return answer(tests.all_passed ? "ok" : "test_failed", std::move(data));
}

ordered_json saved_data(const store::Row& row) {
  return {{"id", row.get_int("id")},
          {"name", row.get_text("name")},
          {"version", row.get_int("version")},
          {"source_hash", row.get_text("source_hash")},
          {"tests_hash", row.get_text("tests_hash")},
          {"created_at", row.get_text("created_at")}};
}

ToolResult save(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& args,
                const std::optional<ordered_json>& provenance, const VerifyProvenance& verify) {
  // Absent provenance and an empty list are different: the first is refused here, the second
  // passes verified and is stored as an empty proof.
  if (!provenance) return answer("rejected", nullptr, {}, "Saving requires trusted provenance");
  const auto proof = proof_document(*provenance);
  if (!proof) return answer("rejected", nullptr, {}, "Provenance must contain at most sixteen read receipts");
  if (!verified(*proof, verify)) return answer("permission_denied", nullptr, {}, "Source evidence could not be verified");
  const std::string& name = args["name"].get_ref<const std::string&>();
  const std::string& source = args["source"].get_ref<const std::string&>();
  const Program program = check_program(source);
  const TestRun tests = run_tests(program, args["tests"], ordered_json::object());
  // Nothing has been written up to this point, so a failed test leaves no trace in the table.
  if (!tests.all_passed) return answer("test_failed", {{"tests", tests.reports}});

  const std::string tests_hash = util::sha256_hex(tests.tests_json);
  const std::string provenance_json = json_of(*proof);
  const std::string provenance_hash = util::sha256_hex(provenance_json);
  const std::string signature = grants::permission_signature(con, cfg);
  // Saving the same five values again finds the existing row and answers with its id and version.
  // If one of them differs, even just the signature or the proof, a new version is made.
  const std::vector<store::Param> identity{name, program.source_hash, tests_hash, signature, provenance_hash};
  constexpr const char* FIND =
      "SELECT id, name, version, source_hash, tests_hash, created_at FROM generated_tools WHERE name = ? AND "
      "source_hash = ? AND tests_hash = ? AND permission_signature = ? AND provenance_hash = ? ORDER BY id LIMIT 1";
  auto row = con.query_one(FIND, identity);
  if (!row) {
    // A savepoint works inside a transaction the caller may have open, and undoes the insert
    // without ending that transaction.
    con.exec("SAVEPOINT bounded_code_save");
    try {
      // Versions are counted per name across all signatures: a first save gets 1, and a name with
      // versions 1 and 2 gets 3.
      const std::int64_t version =
          con.scalar_int("SELECT COALESCE(MAX(version), 0) + 1 FROM generated_tools WHERE name = ?", {name}).value_or(1);
      con.exec(
          "INSERT INTO generated_tools (name, version, source_hash, tests_hash, permission_signature, source, "
          "tests_json, results_json, created_at, provenance_json, provenance_hash) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {name, version, program.source_hash, tests_hash, signature, source, tests.tests_json, tests.results_json,
           util::iso_utc(clock.now()), provenance_json, provenance_hash});
      con.exec("RELEASE SAVEPOINT bounded_code_save");
    } catch (...) {
      try {
        // ROLLBACK TO undoes the changes but leaves the savepoint open, hence the RELEASE after
        // it.
        con.exec("ROLLBACK TO SAVEPOINT bounded_code_save");
        con.exec("RELEASE SAVEPOINT bounded_code_save");
      } catch (...) {
        // The failure that brought us here is the one to report.
      }
      throw;
    }
    // Read back with the same query, so a new row and one found earlier are answered alike.
    row = con.query_one(FIND, identity);
    if (!row) throw store::SqliteError(1, "saved generated tool not found");
  }
  const std::int64_t id = row->get_int("id");
  const std::int64_t version = row->get_int("version");
  return answer("saved", saved_data(*row), {evidence(id, version)});
}

// Steps 1 to 4 of a read or a run: the row, or the answer that refuses it.
std::variant<Stored, ToolResult> find_visible(store::Db& con, const ordered_json& cfg, const ordered_json& args,
                                              const VerifyProvenance& verify, std::optional<Program>& program) {
  const std::int64_t id = args["tool_id"].get<std::int64_t>();
  const auto row = stored_from(con.query_one(std::string(STORED_COLUMNS) + "WHERE id = ? AND permission_signature = ?",
                                             {id, grants::permission_signature(con, cfg)}));
  if (!row) {
    // Asks again without the signature, to tell an id that does not exist from one saved under
    // other grants.
    const bool elsewhere = con.scalar_int("SELECT COUNT(*) FROM generated_tools WHERE id = ?", {id}).value_or(0) > 0;
    return answer(elsewhere ? "permission_denied" : "missing");
  }
  // Comes before the version and source checks, so a row with failed evidence gets this answer
  // whatever else is wrong with the request.
  if (!proof_allowed(*row, verify))
    return answer("permission_denied", nullptr, {}, "Saved source evidence is unavailable or changed");
  // An id belongs to one row with one version, so the version does not select anything. If id 5
  // holds version 2, asking for version 1 is answered as stale.
  if (args.contains("version") && args["version"].get<std::int64_t>() != row->version)
    return answer("stale", nullptr, {}, "The requested version does not match this saved tool ID");
  // A stored program that no longer passes the check cannot be the one saved.
  if (!source_intact(*row, &program)) return answer("invalid_saved_tool", nullptr, {}, "Saved source hash does not match");
  return *row;
}

ToolResult read(store::Db& con, const ordered_json& cfg, const ordered_json& args, const VerifyProvenance& verify) {
  std::optional<Program> program;
  auto found = find_visible(con, cfg, args, verify, program);
  if (auto* refused = std::get_if<ToolResult>(&found)) return *refused;
  const Stored& row = std::get<Stored>(found);
  const auto cases = stored_cases(row);
  // find_visible has compared the source but not the tests. The examples are about to be shown as
  // the input contract, so their hash has to match as well.
  if (!cases || !saved_intact(con, cfg, row.id, row.version, verify))
    return answer("invalid_saved_tool", nullptr, {}, "Saved function integrity does not match");
  ordered_json data{{"tool_id", row.id},
                    {"version", row.version},
                    {"name", row.name.value_or("")},
                    {"source", *row.source},
                    {"tests", ordered_json::array()},
                    {"test_count", cases->items().size()},
                    {"source_hash", *row.source_hash},
                    {"examples_omitted", 0}};
  std::size_t omitted = 0;
  // An example is added first, measured with the whole receipt and taken out again if it is too
  // long; later ones are still tried. With five examples of which the third is too long, four are
  // shown, examples_omitted is 1 and test_count stays 5.
  for (const auto& c : cases->items()) {
    data["tests"].push_back(to_json(c));
    if (canonical_chars(data) > MAX_READ_CHARS) {
      data["tests"].erase(data["tests"].size() - 1);
      data["examples_omitted"] = ++omitted;
    }
  }
  return answer("ok", std::move(data), {evidence(row.id, row.version)});
}

ToolResult run(store::Db& con, const ordered_json& cfg, const ordered_json& args, const VerifyProvenance& verify) {
  std::optional<Program> program;
  auto found = find_visible(con, cfg, args, verify, program);
  if (auto* refused = std::get_if<ToolResult>(&found)) return *refused;
  const Stored& row = std::get<Stored>(found);
  // The program is set whenever find_visible returns a row, because source_intact fills it on the
  // match that path requires.
  ordered_json data = run_program(*program, from_json(args["input"])).result_json();
  data["tool_id"] = row.id;
  data["version"] = row.version;
  return answer("ok", std::move(data), {evidence(row.id, row.version)});
}

ToolResult list(store::Db& con, const ordered_json& cfg, const ordered_json& args, const VerifyProvenance& verify) {
  const std::int64_t offset = args.contains("offset") ? args["offset"].get<std::int64_t>() : 0;
  const std::int64_t limit = args.contains("limit") ? args["limit"].get<std::int64_t>() : DEFAULT_LIST_LIMIT;
  const std::string signature = grants::permission_signature(con, cfg);
  const std::int64_t total =
      con.scalar_int("SELECT COUNT(*) FROM generated_tools WHERE permission_signature = ?", {signature}).value_or(0);
  // Rows under other signatures show up as a number alone; their names and ids are not queried.
  const std::int64_t elsewhere =
      con.scalar_int("SELECT COUNT(*) FROM generated_tools WHERE permission_signature != ?", {signature}).value_or(0);
  const auto rows = con.query(std::string(STORED_COLUMNS) +
                                  "WHERE permission_signature = ? ORDER BY id DESC LIMIT ? OFFSET ?",
                              {signature, limit, offset});
  auto items = ordered_json::array();
  std::int64_t skipped = 0;
  for (const auto& r : rows) {
    const auto row = stored_from(r);
    const auto cases = stored_cases(*row);
    // A row whose proof no longer holds, or whose stored cases cannot be
    // read back, is withheld.
    if (!proof_allowed(*row, verify) || !cases || !row->name || !row->source_hash || !row->tests_hash ||
        !row->created_at) {
      ++skipped;
      continue;
    }
    items.push_back({{"id", row->id},
                     {"name", *row->name},
                     {"version", row->version},
                     {"source_hash", *row->source_hash},
                     {"tests_hash", *row->tests_hash},
                     {"created_at", *row->created_at},
                     {"test_count", cases->items().size()}});
  }
  // Paging counts rows read, not items shown, so withheld rows cannot make a page repeat. With
  // offset 8, limit 8 and 20 rows in total, a page that skips 3 lists 5 items, and next_offset is
  // 16 with has_more true.
  const std::int64_t read_count = static_cast<std::int64_t>(rows.size());
  ordered_json data{{"items", std::move(items)},
                    {"total", total},
                    {"has_more", offset + read_count < total},
                    {"next_offset", offset + read_count},
                    {"withheld", elsewhere + skipped}};
  return answer("ok", std::move(data));
}

}  // namespace

// The builtin names come from the table, but the limits are written out as text. A change to a
// limit of the language has to be repeated here, or the model is told the wrong one.
std::string language_description() {
  std::string names;
  for (const char* b : BUILTINS) {
    if (!names.empty()) names += ", ";
    names += b;
  }
  return "Define def solve(data) using JSON literals/indexes, local assignment, if/for, return, "
         "arithmetic/comparisons and these positional builtins: " +
         names +
         ". Build lists with items = items + [value], never append/extend methods; use lower(text), not "
         "text.lower(). No imports, attributes, methods, comprehensions, user calls or external effects. "
         "range/loops<=1000, steps<=12000, integers<=128 bits, input/output<=12000 JSON characters. ";
}

std::vector<tool_protocol::ToolSpec> catalogue() {
  std::vector<tool_protocol::ToolSpec> out;
  for (const auto& e : entries()) out.push_back(tool_protocol::tool_spec(e.name, e.description, e.parameters));
  return out;
}

ToolResult execute(store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::string_view name,
                   const ordered_json& args, const std::optional<ordered_json>& provenance,
                   const VerifyProvenance& verify_provenance) {
  try {
    const Entry& entry = check_arguments(name, args);
    const std::string_view tool = entry.name;
    if (tool == EVALUATE) return evaluate(args);
    if (tool == SAVE) return save(con, cfg, clock, args, provenance, verify_provenance);
    if (tool == READ) return read(con, cfg, args, verify_provenance);
    if (tool == RUN) return run(con, cfg, args, verify_provenance);
    // No test for the name is needed: check_arguments lets five names through and four are handled
    // above.
    return list(con, cfg, args, verify_provenance);
  } catch (const BudgetExceeded& e) {
    return answer("budget_exceeded", nullptr, {}, e.what());
  } catch (const InvalidCode& e) {
    return answer("rejected", nullptr, {}, e.what());
  } catch (const store::SqliteError& e) {
    // Asked first, because a unique violation is a constraint error too and would be rethrown
    // below. It means that another save took the same version or identity, so trying again can
    // succeed.
    if (e.is_unique_violation())
      return answer("retry", nullptr, {}, "A saved version changed concurrently; retry against its canonical record");
    // Other constraint errors and a corrupt database are left to the caller instead of being
    // reported as a passing outage.
    if (e.is_constraint() || dynamic_cast<const store::CorruptDatabase*>(&e)) throw;
    return answer("unavailable", nullptr, {}, "Generated-tool storage is unavailable");
  }
}

bool check_saved(store::Db& con, const ordered_json& cfg, const ordered_json& tool_id, const ordered_json& version,
                 const VerifyProvenance& verify_provenance) {
  // Takes raw JSON, so the type is settled before any conversion that could throw. 0, 3.0 and "3"
  // all make check_saved answer false without a query.
  auto whole = [](const ordered_json& v) {
    return v.is_number_integer() && !v.is_boolean() && v.get<std::int64_t>() >= 1 &&
           !(v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
  };
  if (!whole(tool_id) || !whole(version)) return false;
  return saved_intact(con, cfg, tool_id.get<std::int64_t>(), version.get<std::int64_t>(), verify_provenance);
}

}  // namespace kavio::chat::code_tools
