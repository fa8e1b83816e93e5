/*
 * Exercises the playbook functions on a fresh graph test database, with stub judges standing in
 * for the neighbours that vet a reviewed document. The fixture seeds one finished and reviewed
 * piece of work and wraps owner saves, so a test can break one condition at a time and compare the
 * exact refusal message. The tests go from pure checks on tags, steps and document text to the
 * owner rule's save and correction, then follow a suggestion from document to outbox action to
 * memory row. Seeding commits before a proposal runs, because proposals and owner saves open their
 * own transaction.
 */
#include "memory/playbooks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "actions/policy.hpp"
#include "graph/testing/graph_testing.hpp"
#include "memory/memory.hpp"
#include "memory/memory_formation.hpp"
#include "app/wiring.hpp"
#include "memory/owner_changes.hpp"
#include "util/errors.hpp"

namespace kavio::memory::playbooks {
namespace {

using graph::testing::GraphDb;
using nlohmann::ordered_json;

// The section mixes a dash item with a numbered one and has a run of three spaces inside a step,
// so the tests can show that markers are stripped while inner spacing is kept. The heading "After"
// ends the section.
const char* BODY =
    "# Quarterly filing\n\nNotes first.\n\n## Procedure: quarterly-filing\n- Gather the receipts from the folder\n"
    "2. Check the   totals twice\n\n## After\nDone.\n";

// Fixture whose stub judges approve everything unless a test changes basis_current. The stubs are
// installed in the constructor, before any work is proposed.
struct Playbooks : GraphDb {
  Playbooks() {
    app::wiring::memory_room();
    Seams s;
    // An empty optional means no problem was found with the document.
    s.document_problem = [](const std::string&, const std::string&, const std::string&) {
      return std::optional<std::string>();
    };
    // The flag is read at each call, so a test can turn the basis stale after construction. The
    // lambda holds a pointer to this fixture and is valid only while the fixture lives.
    s.basis_current = [this](store::Db&, const store::Row&, const util::Clock&) { return basis_current; };
    s.proactive_allowed = [](store::Db&, const std::vector<std::string>&, const util::Clock&) { return true; };
    set_seams(std::move(s));
    // Assigns a single member, leaving the other seams of that room as they were.
    memory_formation::seams().refs_allowed = [](store::Db&, const util::Clock&, const std::vector<std::string>&,
                                                const std::optional<std::string>&) { return true; };
  }

  // A reviewed, verified document of the `work` module; the work item's id.
  std::int64_t reviewed_work(const std::string& verdict = "useful", const std::string& body = BODY) {
    // The rows form a chain: node, responsibility, draft, agent steps, work item, attempt. Several
    // of them name graph node 1 and draft 1 literally, so call this once per fresh database.
    con.exec("INSERT INTO graph_nodes(type, node_key, label, props, status, created_at, updated_at)"
             " VALUES ('task', 'task:filing', 'Filing', '{}', 'active', '2025-03-01T08:00:00Z', '2025-03-01T08:00:00Z')");
    // Must be read before the next insert, which would replace the value.
    const auto node = con.last_insert_rowid();
    // The module 'work' is the scope this work belongs to; proposing it under "home" is refused
    // with OTHER_SCOPE.
    con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason,"
             " judgment, operation, state, evidence, result, module) VALUES ('2025-03-01T08:00:00Z',"
             " '2025-03-01T08:00:00Z', ?, '2025-03-01T08:00:00Z', 'changed', 'act', 'prepare', 'waiting_owner',"
             " '[\"graph_nodes:1\"]', '{\"draft_id\":1}', 'work')",
             {node});
    const auto rc = con.last_insert_rowid();
    // Version 2 has to agree with the version in the prepare_artifact step and in the work result.
    // The basis lists notes:1 beyond the source refs, which lets a test tell the two lists apart.
    con.exec("INSERT INTO prepared_drafts(id, responsibility_id, version, created_at, title, kind, body, source_refs,"
             " basis, disposition) VALUES (1, ?, 2, '2025-03-01T08:00:00Z', 'Filing', 'checklist', ?,"
             " '[\"messages:4\"]', '[\"messages:4\", \"notes:1\"]', 'draft')",
             {rc, body});
    // The verdict is a parameter so that a test can seed work that was reviewed but not found
    // useful.
    con.exec("INSERT INTO agent_steps(responsibility_id, seq, created_at, tool, arguments, result) VALUES"
             " (?, 1, '2025-03-01T08:00:00Z', 'prepared_work_review', '{}', ?),"
             " (?, 2, '2025-03-01T08:00:00Z', 'prepare_artifact', '{}', '{\"draft_id\":1,\"version\":2}')",
             {rc, ordered_json{{"verdict", verdict}}.dump(), rc});
    // The same receipt text goes into the work item and its attempt, so the two records agree.
    const std::string result =
        R"({"status":"artifact_verified","artifact_id":1,"artifact_version":2,"artifact_ref":"prepared_draft:1"})";
    con.exec("INSERT INTO work_items(work_key, kind, ready_at, created_at, state, result, source_ref) VALUES"
             " ('prep:1', 'responsibility_prepare', '2025-03-01T08:00:00Z', '2025-03-01T08:00:00Z', 'done', ?, ?)",
             {result, "responsibility:" + std::to_string(rc)});
    const auto work = con.last_insert_rowid();
    con.exec("INSERT INTO work_attempts(work_id, executor, started_at, finished_at, outcome, result) VALUES"
             " (?, 'test', '2025-03-01T08:00:00Z', '2025-03-01T08:10:00Z', 'done', ?)",
             {work, result});
    // owner_save and propose_suggestion need a connection with no open transaction.
    con.commit();
    return work;
  }
  ordered_json selection(const std::string& scope, const std::string& app, const ordered_json& steps,
                         ordered_json expected = nullptr) {
    // Repeats the scope, tag and steps that owner_save also receives as arguments; a test passes a
    // different scope here to provoke a refusal.
    return {{"playbook", {{"scope", scope}, {"applicability", app}, {"expected_memory_id", expected}, {"steps", steps}}},
            {"authority_source", "source_free_owner_plan"},
            {"authorized_tools", ordered_json::array({"playbook_save"})}};
  }
  std::int64_t save(const ordered_json& steps, const std::string& request_key, std::optional<std::int64_t> expected = {},
                    const std::string& request = "") {
    // An owner rule needs the owner's literal wording, so the default request quotes each step:
    // "Gather the receipts" and "File before noon" become "Save this: Gather the receipts. File
    // before noon. ".
    std::string words = request;
    if (words.empty())
      for (const auto& s : steps) words += s.get<std::string>() + ". ";
    // The expected id travels twice, in the selection and as an argument; with no expected rule
    // the selection carries JSON null.
    return owner_save(con, clock, "work", "quarterly-filing", steps, "Save this: " + words, request_key,
                      selection("work", "quarterly-filing", steps, expected ? ordered_json(*expected) : ordered_json()),
                      expected);
  }
  bool basis_current = true;
};

TEST(playbooks, TagsStepsAndBodyForm) {
  Playbooks p;
  for (const char* good : {"work", "a", "quarterly-filing", "x_1"}) EXPECT_TRUE(is_tag(good)) << good;
  // The last entry is 65 letters, one over the limit of a first letter plus 63 more.
  for (const std::string& bad : std::vector<std::string>{"", "Work", "1work", "work space", "w\xc3\xa9rk", std::string(65, 'a')})
    EXPECT_FALSE(is_tag(bad)) << bad;
  struct Case {
    ordered_json steps;
    const char* error;
  };
  // A wrong container or count gives BAD_STEPS, while one bad item in an acceptable list gives
  // BAD_STEP. Seven steps and 181 characters are each one past the limit. The tab sits mid-text,
  // where trimming cannot remove it.
  const std::vector<Case> cases = {
      {ordered_json::array(), BAD_STEPS},
      {"one", BAD_STEPS},
      {ordered_json(std::vector<std::string>(7, "x")), BAD_STEPS},
      {ordered_json::array({"ok", 3}), BAD_STEP},
      {ordered_json::array({"   "}), BAD_STEP},
      {ordered_json::array({std::string(181, 's')}), BAD_STEP},
      {ordered_json::array({"tab\tinside"}), BAD_STEP},
  };
  for (const auto& c : cases) {
    try {
      checked_steps(p.con, c.steps);
      ADD_FAILURE() << c.steps.dump();
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.steps.dump();
    }
  }
  // Exactly 180 characters still passes, outer spaces are trimmed, and the accented letter is
  // written as its own bytes instead of an escape.
  EXPECT_EQ(body(checked_steps(p.con, ordered_json::array({"  Caf\xc3\xa9 first ", std::string(180, 's')}))),
            "{\"steps\":[\"Caf\xc3\xa9 first\",\"" + std::string(180, 's') + "\"]}");
  // A malformed scope throws; it is not reported as "missing".
  EXPECT_THROW(read(p.con, p.clock, "Work", "x"), util::ValueError);
}

TEST(playbooks, ProcedureSectionsYieldStepsOnlyAsPlainLists) {
  const auto ok = procedure_section(BODY);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tag, "quarterly-filing");
  EXPECT_EQ(ok->steps, (std::vector<std::string>{"Gather the receipts from the folder", "Check the   totals twice"}));
  // The marker "7." voids the section even though it holds just two items.
  EXPECT_FALSE(procedure_section("## Procedure: filing\n- a\n7. seventh\n"));
  // Prose between items voids the whole section; the first item is not salvaged.
  EXPECT_FALSE(procedure_section("## Procedure: filing\n- a\nThen some prose.\n- b\n"));
  EXPECT_FALSE(procedure_section("## Procedure: filing\n\n## Next\n"));
  EXPECT_FALSE(procedure_section("No procedure here.\n- a\n"));
  // Trailing blanks after the tag, a star bullet and a tab after "6." are accepted. The number
  // need not match the item's position, and the subheading ends the list, so the prose below it
  // does no harm.
  EXPECT_TRUE(procedure_section("## Procedure: filing \t\n* a\n6.\tb\n### Sub\nprose\n"));
}

TEST(playbooks, OwnerRuleSavesOnceAndCorrectsOnlyTheRuleInForce) {
  Playbooks p;
  const ordered_json steps = ordered_json::array({"Gather the receipts", "File before noon"});
  const auto id = p.save(steps, "request-key-1");
  EXPECT_EQ(p.save(steps, "request-key-1"), id);   // a retried request saves once
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM memory_items WHERE kind = 'playbook_owner'"), 1);
  const auto row = p.con.query_one("SELECT * FROM memory_items WHERE id = ?", {id});
  EXPECT_EQ(row->get_text("key"), "playbook:work:quarterly-filing");
  EXPECT_EQ(row->get_text("value"), "{\"steps\":[\"Gather the receipts\",\"File before noon\"]}");
  EXPECT_EQ(row->get_int("user_confirmed"), 1);
  EXPECT_EQ(row->get_text("source_ref").rfind("owner:playbook:", 0), 0u);

  // Returns the refusal text, or "saved" when nothing was thrown, so an unexpected success shows
  // up as a plain mismatch.
  auto refused = [&](auto&& call) {
    try {
      call();
    } catch (const util::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("saved");
  };
  const ordered_json other = ordered_json::array({"Only one step"});
  // The correct expected id does not help here: a request key stays bound to the steps it first
  // saved.
  EXPECT_EQ(refused([&] { p.save(other, "request-key-1", id); }), OTHER_RULE);
  EXPECT_EQ(refused([&] { p.save(other, "request-key-2"); }), SELECT_CURRENT);
  // No expected id is given here either, yet the answer is OWNER_REQUIRED and not SELECT_CURRENT,
  // so the request itself is judged before the rule in force.
  EXPECT_EQ(refused([&] { p.save(other, "short"); }), OWNER_REQUIRED);
  EXPECT_EQ(refused([&] { p.save(other, "request-key-3", std::nullopt, "Something else entirely"); }), OWNER_REQUIRED);
  // The wording contains the step, but the selection names "home" while the call names "work".
  EXPECT_EQ(refused([&] {
              owner_save(p.con, p.clock, "work", "quarterly-filing", other, "Only one step", "request-key-4",
                         p.selection("home", "quarterly-filing", other));
            }),
            OWNER_REQUIRED);
  // A refused save must not leave its transaction open, or the next save could not begin one.
  EXPECT_FALSE(p.con.in_transaction());

  // A correction adds a new row and marks the old one superseded; the new row's evidence points
  // back to the rule it replaced.
  const auto corrected = p.save(other, "request-key-5", id);
  EXPECT_NE(corrected, id);
  EXPECT_EQ(p.con.query_one("SELECT status FROM memory_items WHERE id = ?", {id})->get_text("status"), "superseded");
  EXPECT_EQ(ordered_json::parse(p.con.query_one("SELECT evidence FROM memory_items WHERE id = ?", {corrected})->get_text("evidence"))[1],
            "memory:" + std::to_string(id));
  const auto r = read(p.con, p.clock, "work", "quarterly-filing");
  EXPECT_EQ(r["status"], "owner_rule");
  EXPECT_EQ(r["memory_id"], corrected);
  EXPECT_EQ(r["steps"], other);
  EXPECT_EQ(r["action_authority"], false);
  EXPECT_EQ(read(p.con, p.clock, "work", "other")["status"], "missing");

  // A rule whose stored body no longer reads back is reported, never replaced.
  p.con.exec("UPDATE memory_items SET value = '{\"steps\": [\"x\"]}' WHERE id = ?", {corrected});
  p.con.commit();
  // The stored text is valid JSON, but has a space after the colon that body() never writes. The
  // rule gets its own status, so it is not mistaken for a missing one.
  EXPECT_EQ(read(p.con, p.clock, "work", "quarterly-filing")["status"], "owner_rule_needs_correction");
}

TEST(playbooks, SuggestionFromReviewedWorkAndTheOwnerRuleWins) {
  Playbooks p;
  actions::policy::set_agency_enabled(p.con, true);
  p.con.commit();
  const auto work = p.reviewed_work();
  const auto action = suggest_verified(p.con, ordered_json::object(), p.clock, work);
  ASSERT_TRUE(action);
  const auto row = p.con.query_one("SELECT * FROM action_outbox WHERE id = ?", {*action});
  EXPECT_EQ(row->get_int("tainted"), 1);
  EXPECT_EQ(ordered_json::parse(row->get_text("reason_codes"))[0], "playbook_from_reviewed_work");
  // Order matters: the work item, the draft, the responsibility's evidence, then the draft's
  // source refs. The basis entry notes:1 is absent.
  EXPECT_EQ(ordered_json::parse(row->get_text("source_refs")),
            ordered_json::array({"work_item:" + std::to_string(work), "prepared_draft:1", "graph_nodes:1", "messages:4"}));
  // Offering the same steps again reuses the action.
  EXPECT_EQ(propose_suggestion(p.con, ordered_json::object(), p.clock, work, "work", "quarterly-filing",
                               ordered_json::array({"Gather the receipts from the folder", "Check the   totals twice"})),
            *action);
  auto refused = [&](auto&& call) {
    try {
      call();
    } catch (const util::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("proposed");
  };
  EXPECT_EQ(refused([&] {
              propose_suggestion(p.con, ordered_json::object(), p.clock, work, "work", "quarterly-filing",
                                 ordered_json::array({"Invent a new step"}));
            }),
            NOT_EXCERPTS);
  EXPECT_EQ(refused([&] {
              propose_suggestion(p.con, ordered_json::object(), p.clock, work, "home", "quarterly-filing",
                                 ordered_json::array({"Check the totals twice"}));
            }),
            OTHER_SCOPE);
  // A JSON true must not pass as work id 1.
  EXPECT_EQ(refused([&] {
              propose_suggestion(p.con, ordered_json::object(), p.clock, true, "work", "quarterly-filing",
                                 ordered_json::array({"Check the totals twice"}));
            }),
            NO_RECEIPT);

  // The approved note executes into a suggestion row that read() serves.
  p.con.exec("UPDATE action_outbox SET status = 'executing' WHERE id = ?", {*action});
  p.con.commit();
  const auto memory_id = memory_formation::from_action(p.con, p.clock, *action);
  p.con.exec("UPDATE action_outbox SET status = 'executed', result = ? WHERE id = ?",
             {"memory:" + std::to_string(memory_id), *action});
  // Keeps the new memory row and the action's outcome together in one commit.
  p.con.commit();
  auto r = read(p.con, p.clock, "work", "quarterly-filing");
  EXPECT_EQ(r["status"], "suggestion") << r.dump();
  EXPECT_EQ(r["local_only"], true);
  EXPECT_EQ(r["steps"], ordered_json::array({"Gather the receipts from the folder", "Check the   totals twice"}));

  // A stale basis stops the suggestion from being read, without a write.
  p.basis_current = false;
  EXPECT_EQ(read(p.con, p.clock, "work", "quarterly-filing")["status"], "missing");
  // Restored so that the owner rule below wins against a suggestion that is readable again.
  p.basis_current = true;

  // An owner rule wins over the newer suggestion and refuses new proposals.
  const ordered_json steps = ordered_json::array({"Ask the accountant"});
  // No expected id is needed, since a suggestion is not a standing rule to be corrected.
  const auto rule = p.save(steps, "owner-request-9");
  r = read(p.con, p.clock, "work", "quarterly-filing");
  EXPECT_EQ(r["status"], "owner_rule");
  EXPECT_EQ(r["memory_id"], rule);
  EXPECT_EQ(refused([&] {
              propose_suggestion(p.con, ordered_json::object(), p.clock, work, "work", "quarterly-filing",
                                 ordered_json::array({"Check the totals twice"}));
            }),
            OWNER_SET);
}

TEST(playbooks, UnreviewedOrUnprovenWorkGivesNoSuggestion) {
  {
    Playbooks p;
    const auto work = p.reviewed_work("not_useful");
    // Work without a useful review throws, whereas proven work without a usable procedure section
    // returns an empty optional, as the next block shows.
    EXPECT_THROW(suggest_verified(p.con, ordered_json::object(), p.clock, work), util::ValueError);
  }
  {
    Playbooks p;
    const auto work = p.reviewed_work("useful", "## Procedure: filing\n- a\n7. seventh\n");
    EXPECT_FALSE(suggest_verified(p.con, ordered_json::object(), p.clock, work));
    // An empty result must also leave the outbox untouched.
    EXPECT_EQ(p.count("SELECT COUNT(*) FROM action_outbox"), 0);
  }
}

}  // namespace
}  // namespace kavio::memory::playbooks
