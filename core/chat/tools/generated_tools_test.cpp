/*
 * Exercises the saved-program tools along two paths: in-process calls to execute and check_saved
 * on a test database, and requests piped as JSON through a separate harness process that opens the
 * same database file. Helpers in the two fixtures build the requests, and expect_answer checks the
 * envelope of an answer before a test looks at its data. Most state lives in the generated_tools
 * and source_permissions tables, so many tests edit rows directly and then watch how list, read,
 * run and save respond. Within a test the steps build on one another: ids, versions and altered
 * columns carry over from earlier statements.
 */
#include "chat/tools/generated_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "calc/calc.hpp"
#include "chat/verify/testing/chat_testing.hpp"
#include "util/crypto.hpp"
#include "util/process.hpp"

namespace kavio::chat::code_tools {

// A stored tool is a program of the computation language: its values and
// checks are this file's vocabulary.
using namespace ::kavio::calc;
namespace {

using nlohmann::ordered_json;

// The shared sample program. Its exact bytes matter, because saved rows and answers are compared
// with check_source(DOUBLE); changing even a space changes the expected hash, and the step counts
// in the stored results belong to this text.
const std::string DOUBLE = "def solve(data):\n    return data * 2\n";
// Brace depth decides the JSON shape: a list of name/value pairs becomes an object, and a list of
// such objects becomes an array. Here that gives an array of two objects, each with input and
// expected.
const ordered_json DOUBLE_TESTS = {{{"input", 2}, {"expected", 4}}, {{"input", 5}, {"expected", 10}}};

class GeneratedTools : public chat::testing::ChatDbTest {
 protected:
  // The base SetUp has to run first because it provides the connection used here. The row fixes a
  // known permission state for 'mail' (proactive 0), replacing one that may already exist, so that
  // signatures taken at save time can be reproduced later.
  void SetUp() override {
    ChatDbTest::SetUp();
    con.exec("INSERT OR REPLACE INTO source_permissions (source, collect, derive, proactive) VALUES ('mail', 1, 1, 0)");
    con.commit();
  }

  // Passes the fixture's own cfg on each call, so a test that edits cfg changes what the next call
  // sees.
  ordered_json call(const std::string& name, const ordered_json& args,
                    const std::optional<ordered_json>& provenance = std::nullopt, const VerifyProvenance& verify = {}) {
    return execute(con, cfg, clock, name, args, provenance, verify);
  }

  // The default proof is an empty array, which is a supplied proof with no receipts and is
  // accepted. It differs from giving no proof at all, so a test of the missing-proof refusal must
  // go through call() instead.
  ordered_json save(const std::string& name, const std::string& source, const ordered_json& tests,
                    const ordered_json& proof = ordered_json::array(), const VerifyProvenance& verify = {}) {
    return call("code_save", {{"name", name}, {"source", source}, {"tests", tests}}, proof, verify);
  }

  std::int64_t rows() { return *con.scalar_int("SELECT COUNT(*) FROM generated_tools"); }
  // Toggles between 0 and 1, so two flips restore the exact earlier state: 0 becomes 1, then 1 - 1
  // = 0 again.
  void flip_permission() {
    con.exec("UPDATE source_permissions SET proactive = 1 - proactive WHERE source = 'mail'");
    con.commit();
  }
};

// Leaving out the reason is itself a check: the answer must then carry no "reason" key. A refusal
// that explains itself therefore fails here unless its text is passed in.
void expect_answer(const ordered_json& r, const std::string& status, const std::optional<std::string>& reason = {}) {
  EXPECT_EQ(r["status"], status) << r.dump();
  EXPECT_EQ(r["untrusted"], true);
  EXPECT_EQ(r["action_authority"], false);
  if (reason)
    EXPECT_EQ(r.value("reason", ""), *reason) << r.dump();
  else
    EXPECT_FALSE(r.contains("reason")) << r.dump();
}

TEST(GeneratedToolsCatalogue, FiveSpecsSharingTheLanguageDescription) {
  const auto specs = catalogue();
  std::vector<std::string> names;
  for (const auto& s : specs) {
    names.push_back(s.name);
    EXPECT_EQ(s.parameters["additionalProperties"], false);
    EXPECT_TRUE(s.compiled);
  }
  // The order is part of the check, and the lines below rely on it when they pick specs by index:
  // 0 is code_evaluate, 1 is code_save and 4 is code_list.
  EXPECT_EQ(names, (std::vector<std::string>{"code_evaluate", "code_save", "code_read", "code_run", "code_list"}));
  const std::string lang = language_description();
  EXPECT_NE(lang.find("builtins: abs, get, join, keys, len, lower, max, min, range, round, sort_by, sorted, split, sum, "
                      "upper, values. Build"),
            std::string::npos);
  // The description ends in a space. The comparisons below include it, so trimming it in one place
  // would break the suffix match for code_save.
  EXPECT_EQ(lang.back(), ' ');
  EXPECT_EQ(specs[0].description, "Compute with the bounded JSON language and optionally check examples. " + lang);
  EXPECT_EQ(specs[1].description.substr(specs[1].description.size() - lang.size()), lang);
  EXPECT_EQ(specs[1].parameters["properties"]["name"]["pattern"], "^[A-Za-z][A-Za-z0-9_]{0,47}$");
  EXPECT_EQ(specs[4].parameters["required"], ordered_json::array());
}

TEST_F(GeneratedTools, ArgumentCheckRefusesBeforeAnythingRuns) {
  struct Row {
    std::string tool;
    ordered_json args;
    std::string reason;
  };
  // Each row breaks one rule. Integers must be real JSON integers, so true and 1.0 are refused,
  // and so is 18446744073709551615, which does not fit a signed 64-bit value. Bounds are probed
  // one step outside: limit 13 where 12 works, source 8001 characters, offset 10001. Watch the
  // braces in the tests values: {{"input", 1}} is an object and fails as "Invalid test cases",
  // while one more pair makes an array holding an incomplete case, which gets a different text.
  const std::vector<Row> table = {
      {"code_delete", ordered_json::object(), "Unknown tool or invalid arguments"},
      {"code_list", ordered_json::array(), "Unknown tool or invalid arguments"},
      {"code_list", {{"page", 1}}, "Invalid tool arguments"},
      {"code_run", {{"tool_id", 1}}, "Invalid tool arguments"},
      {"code_read", {{"tool_id", true}}, "Invalid integer argument"},
      {"code_read", {{"tool_id", 0}}, "Invalid integer argument"},
      {"code_read", {{"tool_id", 1.0}}, "Invalid integer argument"},
      {"code_read", {{"tool_id", 18446744073709551615ULL}}, "Invalid integer argument"},
      {"code_list", {{"limit", 13}}, "Invalid integer argument"},
      {"code_list", {{"offset", 10001}}, "Invalid integer argument"},
      {"code_evaluate", {{"source", "  "}, {"input", 1}}, "Invalid text argument"},
      {"code_evaluate", {{"source", std::string(8001, 'x')}, {"input", 1}}, "Invalid text argument"},
      {"code_evaluate", {{"source", DOUBLE}, {"input", 1}, {"tests", {{"input", 1}}}}, "Invalid test cases"},
      {"code_save", {{"name", "1double"}, {"source", DOUBLE}, {"tests", DOUBLE_TESTS}},
       "Use an ASCII name beginning with a letter"},
      {"code_save", {{"name", "dóuble"}, {"source", DOUBLE}, {"tests", DOUBLE_TESTS}},
       "Use an ASCII name beginning with a letter"},
      {"code_evaluate", {{"source", DOUBLE}, {"input", 1}, {"tests", ordered_json::array()}},
       "Provide one to eight test cases"},
      {"code_evaluate", {{"source", DOUBLE}, {"input", 1}, {"tests", {{{"input", 1}}}}},
       "Each test needs exactly input and expected"},
      {"code_evaluate", {{"source", DOUBLE}, {"input", 1}, {"tests", {{{"input", 1}, {"expected", 2}, {"x", 0}}}}},
       "Each test needs exactly input and expected"},
  };
  for (const auto& row : table) expect_answer(call(row.tool, row.args), "rejected", row.reason);
  // Nine well-formed cases, so the count alone causes the refusal; the empty array in the table
  // covers the other end of the one-to-eight range.
  ordered_json nine = ordered_json::array();
  for (int k = 0; k < 9; ++k) nine.push_back({{"input", k}, {"expected", 2 * k}});
  expect_answer(call("code_evaluate", {{"source", DOUBLE}, {"input", 1}, {"tests", nine}}), "rejected",
                "Provide one to eight test cases");
  // None of the refused calls, the code_save ones included, may leave a row behind.
  EXPECT_EQ(rows(), 0);
}

TEST_F(GeneratedTools, EvaluateKeepsIntegersBeyondSixtyFourBitsExact) {
  // 1024 ** 10 is 2 to the power 100, and the power binds before the multiplication, so the result
  // is 3 * 2^100 + 1. The final + 1 makes the last digit 9 instead of 8, which a double could not
  // hold.
  const auto r = call("code_evaluate", {{"source", "def solve(data):\n    return data * 1024 ** 10 + 1\n"}, {"input", 3}});
  expect_answer(r, "ok");
  // A number this large comes back as a decimal string, since a JSON number in this library would
  // fall back to a double. The search below makes sure no exponent form appears elsewhere in the
  // answer.
  EXPECT_EQ(r["data"]["output"], "3802951800684688204490109616129");
  EXPECT_EQ(util::json_text(r, util::JsonForm::Compact).find("e+30"), std::string::npos);
}

TEST_F(GeneratedTools, EvaluateReportsTestsWithDiagnostics) {
  auto r = call("code_evaluate", {{"source", DOUBLE}, {"input", 4}});
  expect_answer(r, "ok");
  EXPECT_EQ(r["data"]["output"], 8);
  EXPECT_EQ(r["data"]["tests"], ordered_json::array());
  EXPECT_EQ(r["evidence_refs"], ordered_json::array());

  // 3 expected, 3.0 returned: a failure whose types differ; the result stays.
  r = call("code_evaluate", {{"source", "def solve(data):\n    return data / 1\n"},
                             {"input", 7},
                             {"tests", {{{"input", 3}, {"expected", 3}}, {{"input", 2}, {"expected", 2.0}}}}});
  // One failed case is enough to turn the whole status to test_failed, yet the output for the main
  // input is still returned: 7 / 1 gives 7.0.
  expect_answer(r, "test_failed");
  EXPECT_EQ(r["data"]["output"], 7.0);
  // Compared as text because this JSON library treats 3 and 3.0 as equal, so a value comparison
  // would miss the type difference under test. The text also fixes the key order and shows that a
  // passing case carries no diagnostics.
  EXPECT_EQ(util::json_text(r["data"]["tests"], util::JsonForm::Compact),
            "[{\"case\":1,\"passed\":false,\"deterministic\":true,\"actual\":3.0,\"expected\":3,\"actual_type\":"
            "\"float\",\"expected_type\":\"int\",\"actual_truncated\":false,\"expected_truncated\":false},"
            "{\"case\":2,\"passed\":true,\"deterministic\":true}]");

  // A long text shows its first 80 characters; a long list its first two items.
  r = call("code_evaluate", {{"source", "def solve(data):\n    return 'x' * 300\n"},
                             {"input", nullptr},
                             {"tests", {{{"input", nullptr}, {"expected", ordered_json::array({std::string(90, 'y'), 1, 2, std::string(200, 'z')})}}}}});
  const auto& report = r["data"]["tests"][0];
  EXPECT_EQ(report["actual"], std::string(80, 'x'));
  EXPECT_EQ(report["actual_truncated"], true);
  // The list has four items, so the preview keeps two: the 90-character text is reduced to its
  // type and the number 1 stays as it is. The truncated flag tells the reader that items 3 and 4
  // were dropped.
  EXPECT_EQ(report["expected"], ordered_json::array({{{"type", "string"}}, 1}));
  EXPECT_EQ(report["expected_truncated"], true);

  // Refusals of the main run answer before any test; budgets keep their status.
  expect_answer(call("code_evaluate", {{"source", "def solve(data):\n    return data.x\n"}, {"input", 1}}), "rejected",
                "Unsupported syntax: attribute");
  expect_answer(call("code_evaluate", {{"source", "def solve(data):\n    return range(1001)\n"}, {"input", 1}}),
                "budget_exceeded", "Range budget exceeded");
  // The main input 1 computes without trouble; the test input 0 is what divides by zero. An error
  // raised inside a test case makes the whole answer rejected, not test_failed.
  expect_answer(call("code_evaluate", {{"source", "def solve(data):\n    return 1 / data\n"},
                                       {"input", 1},
                                       {"tests", {{{"input", 0}, {"expected", 0}}}}}),
                "rejected", "Computation failed: division");
}

TEST_F(GeneratedTools, OversizedDiagnosticsAreOmittedWithinTheReportBudget) {
  // The computation result itself is near 12,000 characters, so only the
  // first few failure details fit within 16,000.
  ordered_json tests = ordered_json::array();
  // Each case fails with 250 characters on both sides, so a full report takes over 600 characters.
  // Eight of them need about 5,000, while the output of roughly 11,900 leaves only about 4,100 of
  // the 16,000.
  for (int k = 0; k < 8; ++k) tests.push_back({{"input", std::string(250, 'x')}, {"expected", std::string(250, 'y')}});
  const auto r = call("code_evaluate", {{"source", "def solve(data):\n    return data\n"},
                                        {"input", {std::string(8000, 'v'), std::string(3900, 'w')}},
                                        {"tests", tests}});
  expect_answer(r, "test_failed");
  const auto& reports = r["data"]["tests"];
  ASSERT_EQ(reports.size(), 8u);
  // A 250-character text appears whole, whereas the 300-character text in the test above was cut
  // to 80, so the cut applies only past a length that lies between the two.
  EXPECT_EQ(reports[0]["actual"], std::string(250, 'x'));
  EXPECT_FALSE(reports[0].contains("diagnostics_omitted"));
  // Once the budget is used up, a report keeps its case number and verdict and swaps the details
  // for a note, so no case disappears from the list.
  const auto& last = reports[7];
  EXPECT_EQ(util::json_text(last, util::JsonForm::Compact),
            "{\"case\":8,\"passed\":false,\"deterministic\":true,\"diagnostics_omitted\":\"Receipt size budget; narrow "
            "the input or test case to inspect this failure\"}");
  // The limit applies to the whole data object, output and reports together. size() counts bytes,
  // which equal characters here because the texts are ASCII.
  EXPECT_LE(util::json_text(r["data"], util::JsonForm::Canonical, util::NonAscii::Keep).size(), MAX_REPORT_CHARS);
}

TEST_F(GeneratedTools, SaveNeedsATrustedProofAndPassingTests) {
  // Uses call() so that the provenance argument stays absent; save() would supply an empty array
  // and succeed.
  expect_answer(call("code_save", {{"name", "double"}, {"source", DOUBLE}, {"tests", DOUBLE_TESTS}}), "rejected",
                "Saving requires trusted provenance");
  // Well-formed receipts, one more than the sixteen allowed, so the count is what fails. The next
  // case is an object in place of an array and gets the same text.
  ordered_json seventeen = ordered_json::array();
  for (int k = 0; k < 17; ++k) seventeen.push_back({{"tool", "read"}, {"n", k}});
  expect_answer(save("double", DOUBLE, DOUBLE_TESTS, seventeen), "rejected",
                "Provenance must contain at most sixteen read receipts");
  expect_answer(save("double", DOUBLE, DOUBLE_TESTS, {{"receipt", 1}}), "rejected",
                "Provenance must contain at most sixteen read receipts");
  const ordered_json one = ordered_json::array({{{"tool", "read"}}});
  // Three ways for a non-empty proof to fail with one answer: no verifier is given, the verifier
  // returns false, or it throws. The exception must not reach the caller.
  expect_answer(save("double", DOUBLE, DOUBLE_TESTS, one), "permission_denied", "Source evidence could not be verified");
  expect_answer(save("double", DOUBLE, DOUBLE_TESTS, one, [](const ordered_json&) { return false; }),
                "permission_denied", "Source evidence could not be verified");
  expect_answer(save("double", DOUBLE, DOUBLE_TESTS, one,
                     [](const ordered_json&) -> bool { throw std::runtime_error("verifier down"); }),
                "permission_denied", "Source evidence could not be verified");
  // The proof is acceptable here and the test is wrong: 2 * 2 gives 4, not 5. The actual value is
  // reported, and the row count below confirms that nothing was stored.
  auto failed = save("double", DOUBLE, {{{"input", 2}, {"expected", 5}}});
  expect_answer(failed, "test_failed");
  EXPECT_EQ(failed["data"]["tests"][0]["actual"], 4);
  EXPECT_EQ(rows(), 0);

  const auto saved = save("double", DOUBLE, DOUBLE_TESTS);
  expect_answer(saved, "saved");
  EXPECT_EQ(saved["data"]["version"], 1);
  EXPECT_EQ(saved["data"]["name"], "double");
  EXPECT_EQ(saved["data"]["source_hash"], check_source(DOUBLE));
  EXPECT_EQ(saved["data"]["created_at"], "2026-03-10T12:00:00Z");
  const auto id = saved["data"]["id"].get<std::int64_t>();
  EXPECT_EQ(saved["evidence_refs"], ordered_json::array({"generated_tool:" + std::to_string(id) + "@1"}));
  const auto row = con.query_one("SELECT * FROM generated_tools WHERE id = ?", {id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("provenance_json"), "[]");
  EXPECT_EQ(row->get_text("provenance_hash"), util::sha256_hex("[]"));
  EXPECT_EQ(row->get_text("tests_hash"), util::sha256_hex(row->get_text("tests_json")));
  // Stored tests have their keys sorted, so expected comes before input although DOUBLE_TESTS
  // lists input first. The hash above covers this stored text, so a change in serialization would
  // change tests_hash.
  EXPECT_EQ(row->get_text("tests_json"), "[{\"expected\":4,\"input\":2},{\"expected\":10,\"input\":5}]");
  EXPECT_EQ(row->get_text("results_json"),
            "[{\"case\":1,\"deterministic\":true,\"iterations\":0,\"output\":4,\"passed\":true,\"steps\":10},"
            "{\"case\":2,\"deterministic\":true,\"iterations\":0,\"output\":10,\"passed\":true,\"steps\":10}]");
  EXPECT_EQ(row->get_text("source"), DOUBLE);

  // The identical save finds its row; other tests make version 2 under a new id.
  const auto again = save("double", DOUBLE, DOUBLE_TESTS);
  expect_answer(again, "saved");
  EXPECT_EQ(again["data"]["id"], id);
  // The source is unchanged and only the tests differ, which is enough for a new version. An id
  // names one version of a tool, not the tool with its whole history.
  const auto second = save("double", DOUBLE, {{{"input", 1}, {"expected", 2}}});
  EXPECT_EQ(second["data"]["version"], 2);
  EXPECT_NE(second["data"]["id"], id);
  // A verified non-empty proof is its own version too.
  const auto proved = save("double", DOUBLE, DOUBLE_TESTS, one, [](const ordered_json& p) { return p.size() == 1; });
  expect_answer(proved, "saved");
  EXPECT_EQ(proved["data"]["version"], 3);
  EXPECT_EQ(rows(), 3);
}

TEST_F(GeneratedTools, SaveJoinsTheCallersTransactionOrCommitsItsOwn) {
  // With a transaction already open, the save must not commit by itself: the rollback has to take
  // the row away even though the answer was "saved".
  con.begin();
  expect_answer(save("double", DOUBLE, DOUBLE_TESTS), "saved");
  con.rollback();
  EXPECT_EQ(rows(), 0);
  expect_answer(save("double", DOUBLE, DOUBLE_TESTS), "saved");
  EXPECT_FALSE(con.in_transaction());
  // A second connection sees committed data only, so finding the row here proves that the save
  // without an open transaction was made durable.
  auto other = store::Db::open(path_);
  EXPECT_EQ(*other.scalar_int("SELECT COUNT(*) FROM generated_tools"), 1);
}

TEST_F(GeneratedTools, ConcurrentVersionAnswersRetryAndLeavesNoRow) {
  // Another writer takes the version between our read and our insert.
  con.exec("CREATE TEMP TRIGGER race BEFORE INSERT ON generated_tools BEGIN "
           "INSERT INTO generated_tools (name, version, source_hash, tests_hash, permission_signature, source, "
           "tests_json, results_json, created_at, provenance_json, provenance_hash) "
           "VALUES (NEW.name, NEW.version, 'x', 'x', 'x', 'x', '[]', '[]', 'x', '[]', 'x'); END");
  // The trigger inserts a row with the same name and version just before the real insert, which
  // then breaks uniqueness. Undoing the failed insert also removes the trigger's row, hence the
  // zero count below.
  expect_answer(save("double", DOUBLE, DOUBLE_TESTS), "retry",
                "A saved version changed concurrently; retry against its canonical record");
  EXPECT_EQ(rows(), 0);
  con.exec("DROP TRIGGER race");
  // With the table gone, each statement on it fails as an operational error, which must be
  // answered as unavailable for both a write and a read.
  con.exec("DROP TABLE generated_tools");
  expect_answer(save("double", DOUBLE, DOUBLE_TESTS), "unavailable", "Generated-tool storage is unavailable");
  expect_answer(call("code_list", ordered_json::object()), "unavailable", "Generated-tool storage is unavailable");
}

TEST_F(GeneratedTools, StoredToolsFollowThePermissionStateExactly) {
  const auto a = save("double", DOUBLE, DOUBLE_TESTS)["data"]["id"].get<std::int64_t>();
  const auto b = save("triple", "def solve(data):\n    return data * 3\n", {{{"input", 1}, {"expected", 3}}})["data"]["id"];
  auto list = call("code_list", ordered_json::object());
  expect_answer(list, "ok");
  EXPECT_EQ(list["data"]["items"].size(), 2u);
  // The tool saved last comes first, so b leads the list.
  EXPECT_EQ(list["data"]["items"][0]["id"], b);
  EXPECT_EQ(list["data"]["items"][0]["test_count"], 1);
  EXPECT_EQ(list["data"]["withheld"], 0);
  auto run = call("code_run", {{"tool_id", a}, {"input", 21}});
  expect_answer(run, "ok");
  EXPECT_EQ(run["data"]["output"], 42);
  EXPECT_EQ(run["data"]["tool_id"], a);
  EXPECT_EQ(run["evidence_refs"], ordered_json::array({"generated_tool:" + std::to_string(a) + "@1"}));
  EXPECT_TRUE(check_saved(con, cfg, a, 1));

  flip_permission();
  list = call("code_list", ordered_json::object());
  expect_answer(list, "ok");
  EXPECT_EQ(list["data"]["items"], ordered_json::array());
  // Rows saved under another permission state count as withheld and are left out of total. A row
  // with a bad proof is treated differently: it is withheld but still counted in total, as the
  // tampering test shows.
  EXPECT_EQ(list["data"]["withheld"], 2);
  EXPECT_EQ(list["data"]["total"], 0);
  // A hidden tool answers permission_denied without a reason, while an id that has no row, such as
  // 99 below, answers missing.
  expect_answer(call("code_run", {{"tool_id", a}, {"input", 1}}), "permission_denied");
  expect_answer(call("code_read", {{"tool_id", a}}), "permission_denied");
  expect_answer(call("code_run", {{"tool_id", 99}, {"input", 1}}), "missing");
  EXPECT_FALSE(check_saved(con, cfg, a, 1));

  // Nothing was deleted or rewritten while the tools were hidden; once the state matches the saved
  // signature again, both are visible and can run.
  flip_permission();
  EXPECT_EQ(call("code_list", ordered_json::object())["data"]["items"].size(), 2u);
  expect_answer(call("code_run", {{"tool_id", a}, {"input", 1}}), "ok");
  // A changed module binding or consent hides them as well.
  cfg["inference"] = {{"mode", "local"}, {"private_text_consent", false}};
  EXPECT_EQ(call("code_list", ordered_json::object())["data"]["withheld"], 2);
}

TEST_F(GeneratedTools, TamperedRowsAreRefusedAsStored) {
  const auto id = save("double", DOUBLE, DOUBLE_TESTS)["data"]["id"].get<std::int64_t>();
  // The id belongs to version 1, so asking for version 2 is stale: the call neither looks up
  // another row nor runs the one it found.
  expect_answer(call("code_run", {{"tool_id", id}, {"version", 2}, {"input", 1}}), "stale",
                "The requested version does not match this saved tool ID");
  auto read = call("code_read", {{"tool_id", id}, {"version", 1}});
  expect_answer(read, "ok");
  EXPECT_EQ(util::json_text(read["data"], util::JsonForm::Compact),
            "{\"tool_id\":" + std::to_string(id) + ",\"version\":1,\"name\":\"double\",\"source\":" +
                util::json_text(ordered_json(DOUBLE)) + ",\"tests\":[{\"expected\":4,\"input\":2},{\"expected\":10,\"input\":5}],"
                "\"test_count\":2,\"source_hash\":\"" + check_source(DOUBLE) + "\",\"examples_omitted\":0}");

  // Altered tests: the read refuses, the run still runs, check_saved is false.
  con.exec("UPDATE generated_tools SET tests_json = '[{\"expected\":5,\"input\":2}]' WHERE id = ?", {id});
  con.commit();
  expect_answer(call("code_read", {{"tool_id", id}}), "invalid_saved_tool", "Saved function integrity does not match");
  // A run depends on the source, not on the stored examples, so altered tests do not stop it: 3 *
  // 2 = 6. Reading and check_saved do compare the tests with their hash.
  EXPECT_EQ(call("code_run", {{"tool_id", id}, {"input", 3}})["data"]["output"], 6);
  EXPECT_FALSE(check_saved(con, cfg, id, 1));
  con.exec("UPDATE generated_tools SET tests_json = 'not json' WHERE id = ?", {id});
  con.commit();
  expect_answer(call("code_read", {{"tool_id", id}}), "invalid_saved_tool", "Saved function integrity does not match");

  // Altered source: both refuse, whether it still parses or not.
  for (const char* source : {"def solve(data):\n    return data * 3\n", "def solve(data):\n    return data.x\n"}) {
    con.exec("UPDATE generated_tools SET source = ? WHERE id = ?", {source, id});
    con.commit();
    expect_answer(call("code_run", {{"tool_id", id}, {"input", 3}}), "invalid_saved_tool", "Saved source hash does not match");
    expect_answer(call("code_read", {{"tool_id", id}}), "invalid_saved_tool", "Saved source hash does not match");
  }

  // Altered proof: withheld from the list and refused.
  con.exec("UPDATE generated_tools SET source = ?, provenance_json = '[1]' WHERE id = ?", {DOUBLE, id});
  con.commit();
  expect_answer(call("code_run", {{"tool_id", id}, {"input", 3}}), "permission_denied",
                "Saved source evidence is unavailable or changed");
  const auto list = call("code_list", ordered_json::object());
  EXPECT_EQ(list["data"]["items"], ordered_json::array());
  EXPECT_EQ(list["data"]["withheld"], 1);
  EXPECT_EQ(list["data"]["total"], 1);

  // Malformed pins, a boolean id and a version of 0, answer false instead of raising.
  EXPECT_FALSE(check_saved(con, cfg, true, 1));
  EXPECT_FALSE(check_saved(con, cfg, id, 0));
}

TEST_F(GeneratedTools, ListPagesNewestFirst) {
  for (int k = 0; k < 12; ++k)
    ASSERT_EQ(save("tool" + std::to_string(k), DOUBLE, DOUBLE_TESTS)["status"], "saved");
  // Without arguments a page holds 8 items from offset 0, so next_offset is 8 and four older tools
  // remain.
  auto page = call("code_list", ordered_json::object());
  EXPECT_EQ(page["data"]["items"].size(), 8u);
  EXPECT_EQ(page["data"]["items"][0]["name"], "tool11");
  EXPECT_EQ(page["data"]["has_more"], true);
  EXPECT_EQ(page["data"]["next_offset"], 8);
  page = call("code_list", {{"offset", 10}});
  EXPECT_EQ(page["data"]["items"].size(), 2u);
  EXPECT_EQ(page["data"]["has_more"], false);
  // next_offset is the offset plus the items returned, 10 + 2 = 12, even on the last page;
  // has_more is what tells a caller to stop.
  EXPECT_EQ(page["data"]["next_offset"], 12);
  EXPECT_EQ(page["data"]["total"], 12);
  EXPECT_EQ(call("code_list", {{"limit", 12}})["data"]["items"].size(), 12u);
}

TEST_F(GeneratedTools, ReadKeepsExamplesWithinItsBudget) {
  // About 7,035 characters, which stays under the 8,000 limit on source text. Together with the
  // first case's 8,000 characters of values it passes the 15,000 allowed for a read.
  const std::string source = "def solve(data):\n    return data\n#" + std::string(7000, 'c') + "\n";
  ordered_json tests = ordered_json::array();
  tests.push_back({{"input", std::string(4000, 'a')}, {"expected", std::string(4000, 'a')}});
  tests.push_back({{"input", "b"}, {"expected", "b"}});
  const auto saved = save("same", source, tests);
  ASSERT_EQ(saved["status"], "saved") << saved.dump();
  // With the long source the first case would bring the read past 15,000
  // characters; the later, smaller one still fits.
  const auto read = call("code_read", {{"tool_id", saved["data"]["id"]}});
  expect_answer(read, "ok");
  // test_count still reports both stored cases. A case that does not fit is skipped and counted in
  // examples_omitted, and later ones are still tried, which is why the small second case appears.
  EXPECT_EQ(read["data"]["test_count"], 2);
  EXPECT_EQ(read["data"]["examples_omitted"], 1);
  EXPECT_EQ(read["data"]["tests"], ordered_json::array({{{"expected", "b"}, {"input", "b"}}}));
}

// ---------------------------------------------------------------- harness

struct CodeHarness : chat::testing::ChatDbTest {
  std::string config_path;
  void SetUp() override {
    ChatDbTest::SetUp();
    config_path = (dir_ / "config.yaml").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a child process reads it.
    std::ofstream(config_path) << "timezone: UTC\n";
    con.exec("INSERT OR REPLACE INTO source_permissions (source, collect, derive, proactive) VALUES ('mail', 1, 1, 0)");
    // The child opens its own connection, so a change must be committed before it can be seen
    // there. The same holds for each later edit in this fixture's test.
    con.commit();
  }
  // Runs one request in a fresh process: the JSON goes in on stdin and the answer is parsed from
  // stdout. The environment points the child at this test's database, config and home directory,
  // so nothing but the database carries over between calls.
  ordered_json code(const ordered_json& request) {
    const char* build = std::getenv("KAVIO_BUILD_DIR");
    util::ProcessOptions o;
    auto env = util::current_environment();
    env["QUENDO_DB"] = path_;
    env["QUENDO_CONFIG"] = config_path;
    env["HOME"] = dir_.string();
    o.env = env;
    o.stdin_mode = util::StdinMode::Text;
    o.stdin_text = request.dump();
    o.timeout = std::chrono::seconds(30);
    const auto r = util::run_process({std::string(build ? build : ".") + "/core/chat/kavio-harness", "code"}, o);
    // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value. After
    // a failed run the parse below still happens and throws if the output is not JSON.
    EXPECT_EQ(r.exit_code, 0) << r.error_output;
    return ordered_json::parse(r.output);
  }
  // A missing proof or verify value leaves its key out of the request altogether, so the harness
  // can tell "no provenance" from an empty array.
  ordered_json save(const ordered_json& tests, const std::optional<ordered_json>& proof, std::optional<bool> verify = {}) {
    ordered_json req{{"name", "code_save"}, {"arguments", {{"name", "double"}, {"source", DOUBLE}, {"tests", tests}}}};
    if (proof) req["provenance"] = *proof;
    if (verify) req["verify"] = *verify;
    return code(req);
  }
};

TEST_F(CodeHarness, DoneWhenTable) {
  auto r = code({{"name", "code_evaluate"},
                 {"arguments", {{"source", "def solve(data):\n    return data + 0.0\n"},
                                {"input", 3},
                                {"tests", {{{"input", 3}, {"expected", 3}}}}}}});
  expect_answer(r, "test_failed");
  // This comparison would also accept an integer 3, so the type names below are what show that
  // adding 0.0 turned the result into a float.
  EXPECT_EQ(r["data"]["output"], 3.0);
  EXPECT_EQ(r["data"]["tests"][0]["actual_type"], "float");
  EXPECT_EQ(r["data"]["tests"][0]["expected_type"], "int");
  r = code({{"name", "code_evaluate"}, {"arguments", {{"source", DOUBLE}, {"input", 3}}}});
  expect_answer(r, "ok");
  EXPECT_EQ(r["data"]["tests"], ordered_json::array());

  expect_answer(save(DOUBLE_TESTS, std::nullopt), "rejected", "Saving requires trusted provenance");
  ordered_json seventeen = ordered_json::array();
  for (int k = 0; k < 17; ++k) seventeen.push_back(k);
  expect_answer(save(DOUBLE_TESTS, seventeen), "rejected", "Provenance must contain at most sixteen read receipts");
  // Without a verify field a non-empty proof is refused, just as with verify set to false in the
  // next call.
  expect_answer(save(DOUBLE_TESTS, ordered_json::array({1})), "permission_denied", "Source evidence could not be verified");
  expect_answer(save(DOUBLE_TESTS, ordered_json::array({1}), false), "permission_denied",
                "Source evidence could not be verified");
  const auto saved = save(DOUBLE_TESTS, ordered_json::array());
  expect_answer(saved, "saved");
  EXPECT_EQ(saved["data"]["version"], 1);
  const auto id = saved["data"]["id"].get<std::int64_t>();
  EXPECT_EQ(saved["evidence_refs"], ordered_json::array({"generated_tool:" + std::to_string(id) + "@1"}));
  EXPECT_EQ(*con.scalar_text("SELECT provenance_hash FROM generated_tools WHERE id = ?", {id}), util::sha256_hex("[]"));
  // The same id comes back although each save ran in its own process, so the match is made against
  // the stored row and not against anything in memory.
  EXPECT_EQ(save(DOUBLE_TESTS, ordered_json::array())["data"]["id"], id);
  const auto v2 = save({{{"input", 0}, {"expected", 0}}}, ordered_json::array());
  EXPECT_EQ(v2["data"]["version"], 2);
  EXPECT_NE(v2["data"]["id"], id);

  // Changes derive, where the in-process test changes proactive; either flag is enough to hide the
  // tools saved before.
  con.exec("UPDATE source_permissions SET derive = 0 WHERE source = 'mail'");
  con.commit();
  auto list = code({{"name", "code_list"}});
  EXPECT_EQ(list["data"]["items"], ordered_json::array());
  EXPECT_EQ(list["data"]["withheld"], 2);
  expect_answer(code({{"name", "code_run"}, {"arguments", {{"tool_id", id}, {"input", 1}}}}), "permission_denied");
  expect_answer(code({{"name", "code_run"}, {"arguments", {{"tool_id", 99}, {"input", 1}}}}), "missing");
  con.exec("UPDATE source_permissions SET derive = 1 WHERE source = 'mail'");
  con.commit();
  EXPECT_EQ(code({{"name", "code_list"}})["data"]["items"].size(), 2u);

  // '[]' is still valid JSON, so the refusal to read comes from the hash mismatch and not from a
  // parse error.
  con.exec("UPDATE generated_tools SET tests_json = '[]' WHERE id = ?", {id});
  con.commit();
  expect_answer(code({{"name", "code_read"}, {"arguments", {{"tool_id", id}}}}), "invalid_saved_tool",
                "Saved function integrity does not match");
  EXPECT_EQ(code({{"name", "code_run"}, {"arguments", {{"tool_id", id}, {"input", 4}}}})["data"]["output"], 8);
  expect_answer(code({{"name", "code_run"}, {"arguments", {{"tool_id", id}, {"version", 2}, {"input", 4}}}}), "stale",
                "The requested version does not match this saved tool ID");
  // The \n escapes become real line breaks inside the SQL text, so the stored program is a
  // well-formed one whose hash merely differs from the saved hash.
  con.exec("UPDATE generated_tools SET source = 'def solve(data):\n    return data\n' WHERE id = ?", {id});
  con.commit();
  expect_answer(code({{"name", "code_run"}, {"arguments", {{"tool_id", id}, {"input", 4}}}}), "invalid_saved_tool",
                "Saved source hash does not match");
}

}  // namespace
}  // namespace kavio::chat::code_tools
