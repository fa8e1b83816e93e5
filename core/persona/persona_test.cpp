/*
 * Checks how a persona pack is found, validated, cached and composed, and then what its graph
 * hook, candidates and state line produce. Loading tests point a Placement at the source tree, the
 * staged build folder or a temporary copy, edit files there and load again, reading refusals
 * through a helper that turns the exception into text. Behaviour tests build on a GraphDb fixture:
 * they insert rows through its connection, commit, and run pack code against a fixed instant.
 * Candidates are picked by position, so the order of the pack's list matters to these tests.
 */
#include "persona/registry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/testing/graph_testing.hpp"
#include "privacy/vault.hpp"

namespace kavio::persona {
namespace {

namespace fs = std::filesystem;
using graph::testing::GraphDb;
using kavio::util::testing::ScopedEnv;
using kavio::util::testing::TempDir;

// Creates missing parent folders and replaces any earlier content. The stream is a temporary, so
// the file is flushed and closed before the function returns and a load on the next line sees the
// full text. Binary mode keeps line ends as written.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A program folder outside the source tree with the shipped pack beside it.
struct PackagedCopy {
  // Must stay declared before pack, whose initializer builds its path from dir.
  TempDir dir;
  fs::path pack = dir / "persona/kavio";
  PackagedCopy() {
    // The recursive copy creates its target folder but not that folder's missing parents, so
    // persona has to exist first.
    fs::create_directories(dir / "persona");
    fs::copy(fs::path(KAVIO_SOURCE_DIR) / "core/persona/packs/kavio", pack, fs::copy_options::recursive);
  }
  // The first path is the program folder, under which the pack sits at persona/<name>; the second
  // is the folder of source packs. Here the second is a path this struct doesn't create, so the
  // pack can only come from the copy.
  Placement placement() const { return Placement{dir.path(), dir / "no-source"}; }
  fs::path manifest() const { return pack / "manifest.yaml"; }
};

// Runs fn and returns the text of the contract error it raised. Any other exception type passes
// through and fails the calling test. When nothing is thrown, the fixed reply contains none of the
// phrases the tests search for, so a wrongly accepted pack fails the search.
std::string contract_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const PackContractError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(PersonaRegistry, ShippedPackLoadsFromSourceBuildTreeAndPackagedCopy) {
  const Placement source{fs::path(), fs::path(KAVIO_SOURCE_DIR) / "core/persona/packs"};
  // The stage folder is itself the persona folder, so its parent plays the part of the program
  // folder. The prompts_dir check after the loop holds only with that layout.
  const Placement build_tree{fs::path(KAVIO_PERSONA_STAGE).parent_path(), fs::path("/nonexistent")};
  // Stops the test here when the build has not staged the pack, rather than letting it show up
  // later as a loader error.
  ASSERT_TRUE(fs::exists(fs::path(KAVIO_PERSONA_STAGE) / "kavio/manifest.yaml"));
  PackagedCopy copy;
  for (const Placement& p : {source, build_tree, copy.placement()}) {
    const PersonaPack pack = load_persona("kavio", p);
    EXPECT_EQ(pack.name, "kavio");
    EXPECT_GE(pack.unforgivables.size(), 1u);
    EXPECT_EQ(pack.intake_seed.size(), 25u);
    EXPECT_EQ(std::count_if(pack.intake_seed.begin(), pack.intake_seed.end(),
                            [](const IntakeQuestion& q) { return q.onboarding; }),
              8);
    // An assert, since the next lines index positions 0 and 4 and would read past the end of a
    // shorter list.
    ASSERT_EQ(pack.candidates.size(), 5u);
    EXPECT_EQ(pack.candidates[0]->name(), "HandoverCandidate");
    EXPECT_EQ(pack.candidates[4]->domain(), "social");
    EXPECT_FALSE(pack.compose_stance().empty());
  }
  // The loop would pass even if a placement were answered from another one's folder. Comparing
  // prompts_dir shows which copy was used.
  EXPECT_EQ(load_persona("kavio", build_tree).prompts_dir, fs::path(KAVIO_PERSONA_STAGE) / "kavio/prompts");
  EXPECT_EQ(load_persona("kavio", copy.placement()).prompts_dir, copy.pack / "prompts");
  EXPECT_NE(contract_error([] { load_persona("nobody"); }).find("unknown persona pack 'nobody'"), std::string::npos);
}

TEST(PersonaRegistry, EveryShippedManifestEntryNamesARealTest) {
  const PersonaPack pack = load_persona("kavio", Placement{fs::path(), fs::path(KAVIO_SOURCE_DIR) / "core/persona/packs"});
  // Test paths in the manifest are relative to the source root. They must name regular files, so a
  // directory doesn't count.
  for (const auto& e : pack.unforgivables) EXPECT_TRUE(fs::is_regular_file(fs::path(KAVIO_SOURCE_DIR) / e.test)) << e.id;
}

TEST(PersonaRegistry, BrokenManifestsAreRefusedNamingPackAndPath) {
  struct Case {
    const char* name;
    std::optional<std::string> text;   // none: file removed
    std::string want;
  };
  // Each row's wanted text is a fragment of the message. An empty file is refused with the same
  // words as an explicit empty list, an invalid entry is quoted as JSON, and a blank id is refused
  // although its test path is given.
  const Case cases[] = {
      {"missing", std::nullopt, "not found"},
      {"empty list", "unforgivables: []\n", "declares no unforgivables"},
      {"empty file", "", "declares no unforgivables"},
      {"no test", "unforgivables:\n  - id: leaks\n", "invalid unforgivables entry: {\"id\":\"leaks\"}"},
      {"blank id", "unforgivables:\n  - id: ''\n    test: core/persona/persona_test.cpp\n", "invalid unforgivables entry"},
      {"yaml error", "unforgivables: [a, b\n", "is not valid YAML: "},
      {"list at top", "- a\n- b\n", "must be a mapping, found list"},
  };
  for (const auto& c : cases) {
    // A new copy per row keeps one row's broken or removed manifest from reaching the next.
    PackagedCopy copy;
    if (c.text) write(copy.manifest(), *c.text);
    else fs::remove(copy.manifest());
    const std::string msg = contract_error([&] { load_persona("kavio", copy.placement()); });
    // Whatever the cause, the message has to name both the pack and the full manifest path; only
    // the third check differs by row.
    EXPECT_NE(msg.find("persona pack 'kavio'"), std::string::npos) << c.name << ": " << msg;
    EXPECT_NE(msg.find(copy.manifest().string()), std::string::npos) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.name << ": " << msg;
  }
}

TEST(PersonaRegistry, SourceTreeRunsRequireEveryNamedTestAndPackagedRunsSkipIt) {
  // A source tree of its own: the nearest parent with the top-level build file is the root.
  TempDir tree;
  write(tree / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(x)\n");
  // An empty file is enough, because the loader checks that the named test exists and doesn't look
  // for content.
  write(tree / "tests/ok_test.cpp", "");
  fs::create_directories(tree / "packs");
  fs::copy(fs::path(KAVIO_SOURCE_DIR) / "core/persona/packs/kavio", tree / "packs/kavio", fs::copy_options::recursive);
  const Placement source{fs::path(), tree / "packs"};
  write(tree / "packs/kavio/manifest.yaml", "unforgivables:\n  - id: ok\n    test: tests/ok_test.cpp\n");
  EXPECT_EQ(load_persona("kavio", source).unforgivables.size(), 1u);

  // Neither path exists: the first is missing under the root, the second points beside the root,
  // where nothing was written.
  for (const char* missing : {"tests/gone_test.cpp", "../outside_test.cpp"}) {
    // The good entry comes first, so the error must come from checking beyond the first entry and
    // must name the one that fails.
    write(tree / "packs/kavio/manifest.yaml",
          std::string("unforgivables:\n  - id: ok\n    test: tests/ok_test.cpp\n  - id: gone\n    test: ") + missing + "\n");
    const std::string msg = contract_error([&] { load_persona("kavio", source); });
    EXPECT_NE(msg.find("entry 'gone' names a missing test: " + std::string(missing)), std::string::npos) << msg;
  }

  // The same kind of missing test is accepted here, since a packaged copy has no source tree to
  // look in.
  PackagedCopy copy;
  write(copy.manifest(), "unforgivables:\n  - id: gone\n    test: tests/gone_test.cpp\n");
  EXPECT_EQ(load_persona("kavio", copy.placement()).unforgivables[0].id, "gone");
}

TEST(PersonaRegistry, APackIsReadOncePerProcessAndAgainWhenItsManifestOrATestChanges) {
  PackagedCopy copy;
  write(copy.manifest(), "unforgivables:\n  - id: aaaa\n    test: tests/a_test.cpp\n");
  // The counter covers the whole process and other tests load packs too, so only differences from
  // this starting value mean anything.
  const std::uint64_t before = pack_reads();
  // Three loads of an unchanged pack add one read; the second and third are answered from the
  // first.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(load_persona("kavio", copy.placement()).unforgivables.at(0).id, "aaaa");
  EXPECT_EQ(pack_reads() - before, 1u);
  // An edit of the same length, at once: read again.
  write(copy.manifest(), "unforgivables:\n  - id: bbbb\n    test: tests/a_test.cpp\n");
  EXPECT_EQ(load_persona("kavio", copy.placement()).unforgivables.at(0).id, "bbbb");
  EXPECT_EQ(pack_reads() - before, 2u);
  // A broken manifest is refused at every load, never answered from before.
  write(copy.manifest(), "unforgivables: []\n");
  for (int i = 0; i < 2; ++i)
    EXPECT_NE(contract_error([&] { load_persona("kavio", copy.placement()); }).find("declares no unforgivables"),
              std::string::npos);
  // Two reads before, plus one for each of the two refused loads, makes four: a failure isn't kept
  // as an answer.
  EXPECT_EQ(pack_reads() - before, 4u);

  // A source-tree pack is read again when a test its manifest names is gone.
  TempDir tree;
  write(tree / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(x)\n");
  write(tree / "tests/ok_test.cpp", "");
  fs::create_directories(tree / "packs");
  fs::copy(fs::path(KAVIO_SOURCE_DIR) / "core/persona/packs/kavio", tree / "packs/kavio", fs::copy_options::recursive);
  write(tree / "packs/kavio/manifest.yaml", "unforgivables:\n  - id: ok\n    test: tests/ok_test.cpp\n");
  const Placement source{fs::path(), tree / "packs"};
  EXPECT_EQ(load_persona("kavio", source).unforgivables.size(), 1u);
  EXPECT_EQ(load_persona("kavio", source).unforgivables.size(), 1u);
  // The new tree adds one read for its first load and none for its second, so four becomes five.
  EXPECT_EQ(pack_reads() - before, 5u);
  // The manifest stays untouched, so only a check of the named test file itself can reveal that
  // the earlier answer no longer holds.
  fs::remove(tree / "tests/ok_test.cpp");
  EXPECT_NE(contract_error([&] { load_persona("kavio", source); }).find("entry 'ok' names a missing test"),
            std::string::npos);
}

TEST(PersonaPrompts, SystemTextsJoinTheOptionalPromptsAndAreReadAfresh) {
  PackagedCopy copy;
  // Loaded before the prompts are written. The pack must therefore read the texts when a compose
  // call is made, not when it is loaded.
  const PersonaPack pack = load_persona("kavio", copy.placement());
  const fs::path prompts = copy.pack / "prompts";
  write(prompts / "identity.md", "I am the assistant.\n");
  write(prompts / "voice.md", "Speak plainly.\n");
  write(prompts / "chat_system.md", "Answer the question.\n");
  EXPECT_EQ(pack.compose_stance(), "I am the assistant.");
  // The order is identity, voice, then the named prompt. Trailing newlines are trimmed and the
  // parts are joined by one blank line.
  EXPECT_EQ(pack.compose_system("chat_system"), "I am the assistant.\n\nSpeak plainly.\n\nAnswer the question.");

  fs::remove(prompts / "identity.md");
  EXPECT_EQ(pack.compose_stance(), "");
  // A result of 0 from rfind with start 0 means "begins with". The missing identity leaves no
  // blank lines in front.
  EXPECT_EQ(pack.compose_system("chat_system").rfind("Speak plainly.", 0), 0u);

  write(prompts / "chat_system.md", "Answer in one line.\n");   // no restart needed
  EXPECT_EQ(pack.compose_system("chat_system"), "Speak plainly.\n\nAnswer in one line.");
  // Removing a file that isn't there is no error, so this works whether or not the pack ships it.
  // Unlike identity, the prompt asked for by name is required, and its absence throws.
  fs::remove(prompts / "brief_system.md");
  EXPECT_THROW(pack.compose_system("brief_system"), std::runtime_error);
}

TEST(PersonaSeed, DependenciesMustNameAWrittenBelief) {
  const PersonaPack pack = load_persona("kavio", Placement{fs::path(), fs::path(KAVIO_SOURCE_DIR) / "core/persona/packs"});
  EXPECT_NO_THROW(check_seed("kavio", pack.intake_seed));
  auto bad = pack.intake_seed;
  // Makes the last question depend on a belief that no seed question writes.
  bad.back().depends_on = {{"family.pets", "yes"}};
  EXPECT_NE(contract_error([&] { check_seed("kavio", bad); }).find("depends on 'family.pets'"), std::string::npos);
  auto twice = pack.intake_seed;
  // Passing an element of the same vector is allowed: push_back must give the right result even
  // when the storage moves.
  twice.push_back(twice.front());
  EXPECT_NE(contract_error([&] { check_seed("kavio", twice); }).find("is not unique"), std::string::npos);
}

// ---------------------------------------------------------------- graph hook

struct CoparentGraph : GraphDb {
  PersonaPack pack = load_persona("kavio", Placement{fs::path(), fs::path(KAVIO_SOURCE_DIR) / "core/persona/packs"});
  std::int64_t owner = graph::upsert_node(con, clock, "person", "owner");
  // Puts the name in the vault, finds its row id, and adds a person node labelled by that id, such
  // as entity:7 for row 7. The label links graph to vault without holding the real name.
  std::int64_t entity_node(const std::string& real, const std::vector<std::string>& variants = {}) {
    privacy::add_entity(con, real, "person", "Contact", variants);
    const auto id = con.scalar_int("SELECT id FROM entities WHERE real_value = ?", {real});
    return graph::upsert_node(con, clock, "person", "entity:" + std::to_string(*id));
  }
  // Stores the co-parent's name as a belief the user has confirmed, with full confidence, and
  // commits it for the hook to read.
  void believe(const std::string& name) {
    con.exec("INSERT INTO person_profile(key, value, user_confirmed, confidence) VALUES ('family.coparent_name', ?, 1, 1.0)",
             {name});
    con.commit();
  }
  std::int64_t edges() { return count("SELECT COUNT(*) FROM graph_edges WHERE type = 'coparent_with'"); }
};

TEST(PersonaGraphHook, CoparentEdgeOnlyForAVaultedName) {
  {
    CoparentGraph g;
    const auto sam = g.entity_node("Sam Reed");
    // Stray spaces and lower case must not prevent the match with "Sam Reed".
    g.believe("  sam reed ");
    // The return value counts edges added. A second run finds the edge in place and returns 0, so
    // repeating the hook is harmless.
    EXPECT_EQ(g.pack.graph_projection(g.con, g.clock), 1);
    EXPECT_EQ(g.pack.graph_projection(g.con, g.clock), 0);
    EXPECT_EQ(g.edges(), 1);
    auto edge = graph::get_edge(g.con, g.owner, sam, "coparent_with");
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->user_confirmed, 1);
    // The evidence names the profile key the edge rests on, not the name stored under it.
    EXPECT_EQ(edge->evidence_text, "[\"person_profile:family.coparent_name\"]");
  }
  {
    CoparentGraph g;
    const auto alex = g.entity_node("Alexandra Stone", {"Alex Stone"});
    // Matches a variant rather than the main name, again ignoring case; the edge still leads to
    // the one entity's node.
    g.believe("ALEX STONE");
    EXPECT_EQ(g.pack.graph_projection(g.con, g.clock), 1);
    EXPECT_TRUE(graph::get_edge(g.con, g.owner, alex, "coparent_with"));
  }
  {
    CoparentGraph g;
    g.entity_node("Sam Reed");
    g.believe("Robin Unvaulted");
    // Whole-table counts show that an unknown name adds nothing at all, neither a node for the
    // name nor an edge of another type.
    const auto labels_before = g.count("SELECT COUNT(*) FROM graph_nodes");
    const auto edges_before = g.count("SELECT COUNT(*) FROM graph_edges");
    EXPECT_EQ(g.pack.graph_projection(g.con, g.clock), 0);
    EXPECT_EQ(g.edges(), 0);
    EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_nodes"), labels_before);
    EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_edges"), edges_before);
  }
}

// ---------------------------------------------------------------- candidates

struct Evening : GraphDb {
  TempDir cfg_dir;
  ScopedEnv env;
  PersonaPack pack = load_persona("kavio", Placement{fs::path(), fs::path(KAVIO_SOURCE_DIR) / "core/persona/packs"});
  Evening() {
    write(cfg_dir / "config.yaml", "timezone: Europe/Berlin\n");   // UTC+1 in January
    env.set("QUENDO_CONFIG", (cfg_dir / "config.yaml").string());
  }
  // The evidence argument is the text of a JSON array; candidates draw their features and goal
  // references from it.
  void estimate(const std::string& key, double value, double confidence, const std::string& evidence = "[]") {
    con.exec("INSERT INTO state_estimates(state_key, value, confidence, evidence_refs) VALUES (?, ?, ?, ?)",
             {key, value, confidence, evidence});
    con.commit();
  }
  // The default ingestion time is one hour before the 09:00 UTC most tests use as now, so such an
  // event counts as newly arrived.
  void event(const std::string& ts_utc, const std::string& ingested = "2026-01-14T08:00:00Z",
             const std::string& payload = "{}") {
    con.exec("INSERT INTO events(ts, source, payload, ingested_at) VALUES (?, 'calendar', ?, ?)",
             {ts_utc, payload, ingested});
    con.commit();
  }
  // Runs one candidate at the given instant through a clock of its own. Positions: 0 handover, 1
  // strain, 2 drift, 3 promises, 4 overload. A position outside the list throws.
  std::vector<Candidate> run(std::size_t index, util::Instant now) {
    util::FixedClock c{now};
    return pack.candidates.at(index)->generate(con, c, {}, {});
  }
};

TEST(PersonaCandidates, StrainProtectsADenseEvening) {
  struct Case {
    double value, confidence;
    std::vector<std::string> events;   // UTC starts
    int now_h, now_m;                  // UTC on 2026-01-14
    std::size_t want;
  };
  // Strain must reach 0.7 with confidence of at least 0.5, and the evening must hold two events.
  // The first row sits exactly on both limits; 0.69 and 0.49 each fail one of them. The window
  // closes at 23:00 local, so 21:59 UTC counts and 22:00 UTC does not.
  const Case cases[] = {
      {0.7, 0.5, {"2026-01-14T17:00:00Z", "2026-01-14T21:59:00Z"}, 12, 0, 1},   // 18:00 and 22:59 local
      {0.7, 0.5, {"2026-01-14T17:00:00Z", "2026-01-14T22:00:00Z"}, 12, 0, 0},   // 23:00 local is outside
      {0.69, 0.9, {"2026-01-14T17:00:00Z", "2026-01-14T18:00:00Z"}, 12, 0, 0},
      {0.9, 0.49, {"2026-01-14T17:00:00Z", "2026-01-14T18:00:00Z"}, 12, 0, 0},
      // 23:30 local: tomorrow's evening is the one counted.
      {0.8, 0.8, {"2026-01-15T17:30:00Z", "2026-01-15T19:00:00Z"}, 22, 30, 1},
      {0.8, 0.8, {"2026-01-14T17:30:00Z", "2026-01-14T19:00:00Z"}, 22, 30, 0},
  };
  for (const auto& c : cases) {
    Evening e;
    e.estimate("strain", c.value, c.confidence, "[\"sleep:7d\"]");
    for (const auto& ts : c.events) e.event(ts);
    const auto got = e.run(1, graph::testing::at(2026, 1, 14, c.now_h, c.now_m));
    ASSERT_EQ(got.size(), c.want) << c.value << " " << c.events[1];
    if (!got.empty()) {
      // Compares the whole text, so field order matters too. The dash is spelled as UTF-8 bytes;
      // the space after it ends the last hex escape, which would otherwise swallow any following
      // hex digits.
      EXPECT_EQ(got[0].as_json().dump(),
                "{\"type\":\"strain_protect_evening\",\"level\":2,\"message\":\"Rough stretch \xE2\x80\x94 tonight's "
                "looking dense. Worth trimming?\",\"reason_codes\":[\"strain_high\",\"protect_evening\"],"
                "\"features_used\":[\"sleep:7d\"],\"goal_refs\":[],\"domain\":\"health\",\"deliver\":\"individual\"}");
    }
  }
}

TEST(PersonaCandidates, DriftNamesTheGoalOrFallsBack) {
  Evening low;
  low.estimate("drift", 0.49, 0.9, "[\"goal:1:gym_sessions\"]");
  EXPECT_TRUE(low.run(2, graph::testing::at(2026, 1, 14, 9)).empty());

  Evening gone;
  // The first reference has no numeric id and is dropped. Goal 42 has no row, so the message uses
  // the general wording while the reference to it is kept.
  gone.estimate("drift", 0.6, 0.9, "[\"goal:x:gym_sessions\", \"goal:42:gym_sessions\"]");
  auto got = gone.run(2, graph::testing::at(2026, 1, 14, 9));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "Drift creeping in on \"your gym goal\" \xE2\x80\x94 worth a session today?");
  EXPECT_EQ(*got[0].goal_refs, std::vector<std::string>{"goal:42"});

  Evening named;
  // The first goal in a new table gets id 1, which the evidence below refers to. The commit inside
  // estimate covers this insert as well.
  named.con.exec("INSERT INTO goals(title, domain) VALUES ('Gym 3x a week', 'health')");
  named.estimate("drift", 0.6, 0.9, "[\"goal:1:gym_sessions\"]");
  got = named.run(2, graph::testing::at(2026, 1, 14, 9));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "Drift creeping in on \"Gym 3x a week\" \xE2\x80\x94 worth a session today?");
}

TEST(PersonaCandidates, PromisesToChildrenDueWithinTwoDays) {
  Evening e;
  // Creates the table only when the schema doesn't already have one, as a second CREATE would
  // fail.
  if (!e.con.scalar_int("SELECT 1 FROM sqlite_master WHERE name = 'promises'")) {
    e.con.exec(
        "CREATE TABLE promises (id INTEGER PRIMARY KEY, made_to TEXT, what TEXT, made_on TEXT, due_by TEXT, "
        "status TEXT DEFAULT 'open', user_confirmed INTEGER DEFAULT 0, direction TEXT DEFAULT 'owner_to_other')");
  }
  // The two people differ in their relation, Daughter or Friend, and that decides whose promises
  // count. The returned strings go into made_to and reappear in the messages.
  const std::string kid = privacy::add_entity(e.con, "Mia", "person", "Daughter");
  const std::string adult = privacy::add_entity(e.con, "Sam", "person", "Friend");
  auto promise = [&](const std::string& to, const std::string& what, const std::string& due,
                     const std::string& direction = "owner_to_other", int confirmed = 1) {
    e.con.exec("INSERT INTO promises(made_to, what, made_on, due_by, status, user_confirmed, direction) "
               "VALUES (?, ?, '2026-01-10T09:00:00Z', ?, 'open', ?, ?)",
               {to, what, due, confirmed, direction});
    e.con.commit();
  };
  promise(kid, "go to the zoo", "2026-01-16T08:00:00Z");            // 47 h
  promise(kid, "bake a cake", "2026-01-16T10:00:00Z");              // 49 h
  promise(kid, "fix the bike", "2026-01-14T08:00:00Z");             // an hour ago
  promise(kid, "tidy up", "2026-01-14T12:00:00Z", "other_to_owner");
  promise(adult, "return the drill", "2026-01-14T12:00:00Z");
  promise(kid, "read a story", "2026-01-14T12:00:00Z", "owner_to_other", 0);
  // At 09:00 on the 14th the two-day limit falls at 09:00 on the 16th. The cake is an hour too
  // late, the drill is for an adult and the story is unconfirmed, which leaves three, sorted by
  // due time: 08:00, 12:00, then the 16th.
  const auto got = e.run(3, graph::testing::at(2026, 1, 14, 9));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, "Promise to " + kid + " \xE2\x80\x94 \"fix the bike\" \xE2\x80\x94 overdue. Still on?");
  EXPECT_EQ(got[1].message, kid + " said they'd \"tidy up\" \xE2\x80\x94 due soon. Still happening?");
  EXPECT_EQ(got[2].message, "Promise to " + kid + " \xE2\x80\x94 \"go to the zoo\" \xE2\x80\x94 due soon. Still on?");
  EXPECT_EQ(got[0].level, 3);
}

TEST(PersonaCandidates, OverloadOffersADeclineForEachCrowdedEvening) {
  const auto now = graph::testing::at(2026, 1, 14, 9);
  {
    Evening e;
    e.estimate("overload_risk", 0.8, 0.7, "[\"calendar:7d\"]");
    e.event("2026-01-15T18:00:00Z");                          // new 19:00 local
    e.event("2026-01-15T19:00:00Z", "2026-01-10T08:00:00Z");   // older 20:00 local
    // One event that arrived an hour ago beside one known for days is enough for an offer about
    // that evening.
    EXPECT_EQ(e.run(4, now).size(), 1u);
  }
  {
    Evening e;
    e.estimate("overload_risk", 0.8, 0.7);
    for (const char* day : {"15", "16"}) {
      e.event(std::string("2026-01-") + day + "T18:00:00Z");
      e.event(std::string("2026-01-") + day + "T19:00:00Z", "2026-01-10T08:00:00Z");
    }
    const auto got = e.run(4, now);
    ASSERT_EQ(got.size(), 2u);
    // The two offers are identical because their content doesn't tell the evenings apart; they
    // must still not be merged into one.
    EXPECT_EQ(got[0].as_json(), got[1].as_json());
  }
  {
    Evening e;
    e.estimate("overload_risk", 0.8, 0.7);
    // With both arrivals more than a day old, there is nothing recent to decline.
    e.event("2026-01-15T18:00:00Z", "2026-01-13T08:00:00Z");   // ingested 25 h ago
    e.event("2026-01-15T19:00:00Z", "2026-01-10T08:00:00Z");
    EXPECT_TRUE(e.run(4, now).empty());
  }
  {
    Evening e;
    e.estimate("overload_risk", 0.74, 0.7);
    e.event("2026-01-15T18:00:00Z");
    e.event("2026-01-15T19:00:00Z");
    EXPECT_TRUE(e.run(4, now).empty());
  }
}

TEST(PersonaCandidates, HandoverWaitsForACustodyReading) {
  Evening e;
  e.event("2026-01-14T08:00:00Z", "2026-01-14T08:00:00Z",
          "{\"calendar\": \"Custody\", \"summary\": \"Kids with Sam\"}");
  // No names are stored in the profile here, so "Kids with Sam" can't be read as either parent's
  // day, and no handover is guessed.
  EXPECT_TRUE(e.run(0, graph::testing::at(2026, 1, 14, 9)).empty());
}

TEST(PersonaCandidates, HandoverFollowsTheCustodyReadingOfTodayAndTomorrow) {
  // Stores both parents' names, which lets a summary be read: "Kids with Ola" means the children
  // are with the owner, "Kids with Ivo" that they are away.
  auto names = [](Evening& e) {
    e.con.exec("INSERT INTO person_profile(key, value, confidence, user_confirmed) VALUES "
               "('preferred_name', 'Ola', 1.0, 1), ('family.coparent_name', 'Ivo', 1.0, 1)");
    e.con.commit();
  };
  const std::string away = R"({"calendar": "Custody", "summary": "Kids with Ivo"})";
  const std::string home = R"({"calendar": "Custody", "summary": "Kids with Ola"})";
  {
    Evening e;
    names(e);
    e.event("2026-01-14T08:00:00Z", "2026-01-14T08:00:00Z", away);
    e.event("2026-01-15T08:00:00Z", "2026-01-14T08:00:00Z", home);
    // Away today and home tomorrow reads as an arrival; the next block swaps the days and gets the
    // departure text.
    const auto got = e.run(0, graph::testing::at(2026, 1, 14, 9));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, "handover");
    EXPECT_EQ(got[0].message, "Handover tomorrow: kids arrive \u2014 prep their room and bags tonight.");
  }
  {
    Evening e;
    names(e);
    e.event("2026-01-14T08:00:00Z", "2026-01-14T08:00:00Z", home);
    e.event("2026-01-15T08:00:00Z", "2026-01-14T08:00:00Z", away);
    const auto got = e.run(0, graph::testing::at(2026, 1, 14, 9));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "Handover tomorrow: kids go back \u2014 pack their bags tonight; check homework and kit.");
  }
  {
    Evening e;
    names(e);
    e.event("2026-01-14T08:00:00Z", "2026-01-14T08:00:00Z", home);
    e.event("2026-01-15T08:00:00Z", "2026-01-14T08:00:00Z", home);
    EXPECT_TRUE(e.run(0, graph::testing::at(2026, 1, 14, 9)).empty()) << "no change, no handover";
  }
  {
    // Entries of other days leave the two days' reading as it is.
    Evening e;
    names(e);
    e.event("2026-01-13T08:00:00Z", "2026-01-12T08:00:00Z", away);
    e.event("2026-01-14T08:00:00Z", "2026-01-14T08:00:00Z", home);
    e.event("2026-01-15T08:00:00Z", "2026-01-14T08:00:00Z", away);
    e.event("2026-01-16T08:00:00Z", "2026-01-14T08:00:00Z", home);
    e.event("2026-01-20T08:00:00Z", "2026-01-14T08:00:00Z", home);
    // Had the entries of the 13th, 16th or 20th been mixed in, home today and away tomorrow could
    // be overruled. The result must equal that of the two days alone.
    const auto got = e.run(0, graph::testing::at(2026, 1, 14, 9));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "Handover tomorrow: kids go back \u2014 pack their bags tonight; check homework and kit.");
  }
}

TEST(PersonaStateLine, NamesOnlyStatesAboveTheirThresholds) {
  Evening quiet;
  quiet.estimate("strain", 0.69, 0.9);
  // Mood has no place in the line, so even 0.99 yields nothing, and the result is empty rather
  // than a bare "State:".
  quiet.estimate("mood", 0.99, 0.9);
  EXPECT_FALSE(quiet.pack.narrate_state(quiet.con));

  Evening one;
  one.estimate("strain", 0.81, 0.6);
  EXPECT_EQ(one.pack.narrate_state(one.con), "State: strain elevated (0.81, confidence 0.60).");

  Evening all;
  // These values sit exactly on the limits 0.7, 0.75 and 0.5, which count as reached. Drift is
  // named even at confidence 0.25. The output is sorted by key, not by insertion, and
  // overload_risk is printed with a space.
  all.estimate("strain", 0.7, 0.5);
  all.estimate("overload_risk", 0.75, 1.0);
  all.estimate("drift", 0.5, 0.25);
  EXPECT_EQ(all.pack.narrate_state(all.con),
            "State: drift elevated (0.50, confidence 0.25); overload risk elevated (0.75, confidence 1.00); strain "
            "elevated (0.70, confidence 0.50).");
}

}  // namespace
}  // namespace kavio::persona
