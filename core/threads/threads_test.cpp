// Thread vocabulary, comparisons, text helpers, threadspace specs and the
// owner's thread inputs, on a real migrated database file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "graph/nodes.hpp"
#include "graph/testing/graph_testing.hpp"
#include "modules/catalog.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "privacy/vault.hpp"
#include "threads/thread_inputs.hpp"
#include "threads/threads.hpp"
#include "threads/threadspace.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"

namespace {

namespace th = kavio::threads;
namespace ti = kavio::threads::inputs;
namespace ts = kavio::threads::threadspace;
namespace fs = std::filesystem;
using kavio::graph::testing::GraphDb;
using nlohmann::ordered_json;

// Builds an alternative that has a label, an effect and evidence. The default evidence cites
// messages:1, so a caller must offer that reference to record_comparison if the alternative is to
// be kept.
ordered_json threads_alt(const std::string& label, ordered_json evidence = {"messages:1"}) {
  return ordered_json{{"label", label}, {"effect", "It moves the date"}, {"evidence", evidence}};
}

// Reads the stored column back instead of trusting a returned value. Parsing into ordered_json
// keeps the stored key order, which one test compares. The optional text is dereferenced
// unchecked, so the id must belong to an existing row.
ordered_json threads_stored(GraphDb& g, std::int64_t id) {
  return ordered_json::parse(*g.con.scalar_text("SELECT assessment FROM thread_comparisons WHERE id = ?", {id}));
}

// Runs assessments through record_comparison and compares what was stored: the status, how many
// alternatives were kept or rejected, and the diagnostic codes. A second part then checks the
// cleaned fields one by one.
TEST(ThreadComparisons, AssessmentTable) {
  GraphDb g;
  // The offered list is what evidence may cite. It also holds a 241-character string and a number,
  // which no row cites, so they show that odd entries do not disturb the valid references beside
  // them.
  const ordered_json offered = {"messages:1", "messages:2", std::string(241, 'x'), 7};
  // Seven valid alternatives against a limit of five: five are kept, two are counted as rejected,
  // and the limit code is reported once, not once per rejected entry.
  ordered_json seven = ordered_json::array();
  for (int i = 0; i < 7; ++i) seven.push_back(threads_alt("Option " + std::to_string(i)));
  // Nine copies of one offered reference. The alternative is refused for its evidence although
  // each copy is valid, while a later case reduces two copies to one. The list's length therefore
  // counts before duplicates are removed.
  ordered_json nine = ordered_json::array();
  for (int i = 0; i < 9; ++i) nine.push_back("messages:1");
  struct Row {
    const char* name;
    ordered_json assessment;
    const char* status;   // nullptr: nothing stored
    // Rejections count alternatives, not problems, so this number can be smaller than the number
    // of codes.
    int kept, rejected;
    // Compared as a whole list, so the order of the codes matters as well as their presence.
    std::vector<std::string> codes;
  };
  // The mixed row shows how the counts arise. The bare 7 gives option_not_object, the second entry
  // gives both label_missing and effect_missing, and "Fine" is kept: one kept, two rejected, three
  // codes. One usable alternative is enough for "recorded". An empty list becomes
  // "no_alternatives" with a reason and "rejected" without one, while a missing list is
  // "not_supplied".
  const std::vector<Row> rows = {
      {"seven alternatives", {{"alternatives", seven}}, "recorded", 5, 2, {"alternative_limit_exceeded"}},
      {"empty list alone", {{"alternatives", ordered_json::array()}}, "rejected", 0, 0, {"no_alternatives_reason_missing"}},
      {"empty list with reason",
       {{"alternatives", ordered_json::array()}, {"alternatives_reason", "  Only one way to pay  "}},
       "no_alternatives", 0, 0, {}},
      {"unoffered reference", {{"alternatives", {threads_alt("A", {"messages:9"})}}}, "rejected", 0, 1,
       {"unsupported_evidence_ref"}},
      {"nine references", {{"alternatives", {threads_alt("A", nine)}}}, "rejected", 0, 1,
       {"evidence_missing_or_invalid"}},
      {"not a list", {{"alternatives", "many"}, {"choice", "Wait"}}, "rejected", 0, 0, {"alternatives_not_array"}},
      {"mixed issues",
       {{"alternatives", {7, {{"label", " "}, {"effect", ""}, {"evidence", {"messages:2"}}}, threads_alt("Fine")}}},
       "recorded", 1, 2, {"option_not_object", "label_missing", "effect_missing"}},
      {"choice only", {{"choice", "Pay on Friday"}}, "not_supplied", 0, 0, {}},
      {"nothing usable", {{"effects", {" "}}, {"alternatives_reason", "see message 4"}}, nullptr, 0, 0, {}},
  };
  for (const auto& r : rows) {
    const auto id = th::record_comparison(g.con, g.clock, 5, std::nullopt, 3, r.assessment, offered);
    // Checked before the status is looked at, so the call must leave no open transaction even when
    // it stores nothing.
    EXPECT_FALSE(g.con.in_transaction()) << r.name;
    if (!r.status) {
      // With neither usable content nor a problem to report, the call returns no id. There is no
      // row to read, so the loop moves on.
      EXPECT_FALSE(id) << r.name;
      continue;
    }
    // ASSERT instead of EXPECT, because the next line dereferences the id.
    ASSERT_TRUE(id) << r.name;
    const auto a = threads_stored(g, *id);
    EXPECT_EQ(a["comparison_status"], r.status) << r.name;
    EXPECT_EQ(a["alternatives"].size(), static_cast<std::size_t>(r.kept)) << r.name;
    EXPECT_EQ(a["rejected_alternatives"], r.rejected) << r.name;
    EXPECT_EQ(a["alternative_diagnostics"], ordered_json(r.codes)) << r.name;
  }
  // An assessment that is not an object stores nothing.
  EXPECT_FALSE(th::record_comparison(g.con, g.clock, 5, std::nullopt, 3, ordered_json::array(), offered));
  // A choice alone is normally stored as "not_supplied", so the missing id here comes from the
  // offered references being a plain string and not a list.
  EXPECT_FALSE(th::record_comparison(g.con, g.clock, 5, std::nullopt, 3, {{"choice", "x"}}, "messages:1"));

  // Keys in order, defaults filled, modules checked against the catalogue.
  const auto id = th::record_comparison(
      g.con, g.clock, 5, std::nullopt, 3,
      {{"choice", std::string(300, 'c')},
       {"alternatives", {{{"label", "Pay now"}, {"effect", "Done"}, {"evidence", {"messages:1", "messages:1"}},
                          {"excluded", "yes"}, {"reason", 4}}}},
       {"modules", {{{"id", "finance"}, {"evidence", {"messages:2"}}}, {{"id", "astrology"}, {"evidence", {"messages:2"}}},
                    {{"id", "home"}, {"evidence", {"messages:8"}}}}}},
      offered);
  // Stops the test if nothing was stored, since the row is read through this id from here on.
  ASSERT_TRUE(id);
  const auto a = threads_stored(g, *id);
  // ordered_json iterates in insertion order, so this list shows the order in which the keys were
  // written.
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"choice", "effects", "alternatives", "modules", "alternatives_reason",
                                            "comparison_status", "rejected_alternatives", "alternative_diagnostics"}));
  // The 300-character choice is cut to 240, not refused.
  EXPECT_EQ(a["choice"].get<std::string>().size(), 240u);
  // The same reference was given twice and is stored once.
  EXPECT_EQ(a["alternatives"][0]["evidence"], ordered_json({"messages:1"}));
  // No uncertainty was supplied, so this default text is filled in.
  EXPECT_EQ(a["alternatives"][0]["uncertainty"], "Expected effect, not observed.");
  // "yes" is text and not a boolean, so it counts as not excluded. In the same way the numeric
  // reason 4 becomes empty text.
  EXPECT_EQ(a["alternatives"][0]["excluded"], false);
  EXPECT_EQ(a["alternatives"][0]["reason"], "");
  // Only finance survives. "astrology" is not a catalogue module, and "home" cites messages:8,
  // which was not offered.
  EXPECT_EQ(a["modules"], ordered_json::parse(R"([{"id": "finance", "evidence": ["messages:2"]}])"));
  const auto row = g.con.query_one("SELECT * FROM thread_comparisons WHERE id = ?", {*id});
  EXPECT_EQ(row->get_int("source_node_id"), 5);
  // The std::nullopt passed as the fourth argument is stored as NULL, not as zero.
  EXPECT_TRUE(row->is_null("responsibility_id"));
  EXPECT_EQ(row->get_int("source_revision"), 3);
  // The time comes from the GraphDb's fixed clock, which stands at this moment when the test
  // starts.
  EXPECT_EQ(row->get_text("created_at"), "2025-03-01T09:00:00Z");
}

// Covers the small shared helpers: which instructions are handed on as context, how text is
// prepared for display, tolerant JSON parsing, and times and days in a zone.
TEST(ThreadHelpers, InstructionsCleanJsonTime) {
  GraphDb g;
  // Fourteen instructions with the same created_at, so time cannot order them. Number 13 alone has
  // no consumed_at and is therefore pending. In the others the text "x" serves because the column
  // is not null.
  for (int i = 1; i <= 14; ++i)
    g.con.exec("INSERT INTO thread_instructions (source_node_id, created_at, body, consumed_at, request_key) "
               "VALUES (7, '2025-03-01T09:00:00Z', ?, ?, ?)",
               {"Do " + std::to_string(i), i == 13 ? std::optional<std::string>() : std::optional<std::string>("x"),
                "req-key-" + std::to_string(i)});
  g.con.commit();
  const auto ctx = th::instruction_context(g.con, 7);
  // Twelve of the fourteen are returned. ASSERT protects the indexing below.
  ASSERT_EQ(ctx.size(), 12u);
  EXPECT_EQ(ctx[0]["body"], "Do 13");   // the pending one leads
  // Fourteen has the higher id, yet it follows thirteen: pending instructions come first, and the
  // newer consumed ones after them.
  EXPECT_EQ(ctx[1]["body"], "Do 14");
  EXPECT_TRUE(ctx[0]["target_draft_id"].is_null());

  // add_entity returns the alias that stands for the name in stored text. The display helpers turn
  // it back into the name.
  const auto alias = kavio::privacy::add_entity(g.con, "Anna Berg", "person", "contact");
  // Once the alias is replaced, the text is 19 characters ("Pay Anna Berg back ") plus 200, or 219
  // in all, which is long enough to be cut.
  const std::string long_text = "Pay " + alias + " back " + std::string(200, 'a');
  const std::string cleaned = th::display_text(g.con, ordered_json(long_text));
  EXPECT_EQ(cleaned.rfind("Pay Anna Berg back", 0), 0u);
  // The ellipsis is one character but three bytes in UTF-8, so the last three bytes are compared.
  EXPECT_EQ(cleaned.substr(cleaned.size() - 3), "…");
  // The limit counts characters and includes the ellipsis: 159 characters of text plus one. In
  // bytes the result is 162 long.
  EXPECT_EQ(kavio::privacy::char_count(cleaned), 160u);
  struct Clean {
    ordered_json in;
    std::string out;
  };
  // Runs of spaces and line breaks become one space and the ends are trimmed. Placeholder wording,
  // a bare pointer to a message, and values that are not text give an empty string.
  const std::vector<Clean> cleans = {
      {"  Lease\n\nrenewal  ", "Lease renewal"}, {"Subject unclear", ""}, {"see message 12", ""}, {7, ""}, {"", ""}};
  for (const auto& c : cleans) EXPECT_EQ(th::display_text(g.con, c.in), c.out) << c.in.dump();

  // The fallback also sets the expected JSON kind. "[1]" parses, but it is an array where an
  // object is wanted, so the fallback is returned, just as for missing or broken text.
  EXPECT_EQ(th::parsed_or(std::string("[1]"), ordered_json::object()), ordered_json::object());
  EXPECT_EQ(th::parsed_or(std::string("{\"a\": 1}"), ordered_json::object())["a"], 1);
  EXPECT_EQ(th::parsed_or(std::nullopt, ordered_json::array()), ordered_json::array());
  EXPECT_EQ(th::parsed_or(std::string("{"), ordered_json::array()), ordered_json::array());
  // A time needs Z or an offset. Without one the instant would be ambiguous, so it is refused, and
  // so is a value that is not text.
  EXPECT_TRUE(th::parse_time("2025-10-19T21:30:00Z"));
  EXPECT_TRUE(th::parse_time("2025-10-19T23:30:00+02:00"));
  EXPECT_FALSE(th::parse_time("2025-10-19T21:30:00"));
  EXPECT_FALSE(th::parse_time(12));
  // 22:30 UTC is 00:30 on the next day in Berlin, which is two hours ahead in October before the
  // clocks change. An empty or unknown zone falls back to UTC and gives 19 Oct.
  const auto late = kavio::graph::testing::at(2025, 10, 19, 22, 30);
  EXPECT_EQ(th::local_day(late, "Europe/Berlin"), "20 Oct");
  EXPECT_EQ(th::local_day(late, ""), "19 Oct");
  EXPECT_EQ(th::local_day(late, "Nowhere/Else"), "19 Oct");
  EXPECT_EQ(th::thread_id(12), "thread:12");
  EXPECT_EQ(th::source_ref(12), "graph_node:12");
  EXPECT_TRUE(th::is_container_type("participant"));
  EXPECT_FALSE(th::is_container_type("obligation"));
  // Pins two positions in the catalogue array, so reordering the modules fails here.
  EXPECT_STREQ(kavio::modules::MODULES[0], "health");
  EXPECT_STREQ(kavio::modules::MODULES[7], "recovery");
}

// The first half checks which spellings count as the owner and how long that answer is kept. The
// second half checks how stored text that names the owner is rephrased to address them.
TEST(ThreadHelpers, OwnerSurfacesAndVoice) {
  GraphDb g;
  // This entity has an extra name, "Sammy", which must be found through it once the owner's name
  // is confirmed.
  const auto owner = kavio::privacy::add_entity(g.con, "Sam Rivers", "person", "contact", {"Sammy"});
  kavio::privacy::add_entity(g.con, "Sam Stone", "person", "contact");   // shares the first name only
  EXPECT_TRUE(th::owner_surfaces(g.con).empty());   // no confirmed name yet
  // The profile value is padded and in lower case, yet it must match the entity "Sam Rivers". Its
  // trimmed spelling is expected as a surface of its own.
  g.con.exec("INSERT INTO person_profile(key, value, user_confirmed) VALUES ('preferred_name', ' sam rivers ', 1)");
  g.con.commit();
  // Removes the two bracket characters at each end of the alias. The bare form counts as a surface
  // too.
  const std::string bare = owner.substr(2, owner.size() - 4);
  std::vector<std::string> want = {"Sam Rivers", "Sammy", bare, owner, "sam rivers"};
  // The result is compared as a vector, so the expected list has to be in sorted order as well.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(th::owner_surfaces(g.con), want);

  {
    // While this object lives, the surfaces are computed once and reused, so the entity added
    // inside the block is not seen until the block ends.
    kavio::privacy::DisplayBatch batch;
    EXPECT_EQ(th::owner_surfaces(g.con), want);
    kavio::privacy::add_entity(g.con, "S. Rivers", "person", "contact", {"Sam Rivers"});
    EXPECT_EQ(th::owner_surfaces(g.con), want);   // computed once per batch
  }
  // The batch is over, so this call computes the list again. The second entity also carries "Sam
  // Rivers", but that spelling is already present and adds nothing.
  const auto fresh = th::owner_surfaces(g.con);
  EXPECT_EQ(fresh.size(), want.size() + 3);   // the second entity's alias, bare alias and value
  EXPECT_NE(std::find(fresh.begin(), fresh.end(), "S. Rivers"), fresh.end());

  // The reader's present is the morning of 19 October. The last argument of voiced_text is when
  // the text was written, and relative words are resolved from there before being put in the
  // reader's terms.
  const kavio::util::FixedClock reader(kavio::graph::testing::at(2025, 10, 19, 8, 0));
  const std::string stored = "Dinner with " + owner + " tomorrow";
  // Written on the reader's own day, "tomorrow" still means tomorrow. Written on the 17th it means
  // the 18th, already past for the reader, so the date is named instead.
  EXPECT_EQ(th::voiced_text(g.con, stored, &reader, "Europe/Berlin", std::string("2025-10-19T07:00:00Z")),
            "Your dinner tomorrow");
  EXPECT_EQ(th::voiced_text(g.con, stored, &reader, "Europe/Berlin", std::string("2025-10-17T07:00:00Z")),
            "Your dinner on 18 Oct");
  // The owner is the recipient in the middle of this sentence. The expected answer is empty text,
  // not a half-converted sentence that still names them.
  EXPECT_EQ(th::voiced_text(g.con, "Send " + owner + " the form", &reader, "UTC", std::nullopt), "");
  const auto anna = kavio::privacy::add_entity(g.con, "Anna Berg", "person", "contact");
  // Without a reader clock, text that does not mention the owner is still trimmed and has its
  // aliases replaced.
  EXPECT_EQ(th::voiced_text(g.con, "  Call " + anna + "  ", nullptr, "UTC", std::nullopt), "Call Anna Berg");
  // A stored value that is not text gives empty text, not an exception.
  EXPECT_EQ(th::voiced_text(g.con, 4, &reader, "UTC", std::nullopt), "");
}

// ---- threadspace ----

struct SpaceFolder {
  // Declared as a member so that the folder lasts as long as the test's pack object.
  kavio::util::testing::TempDir dir;
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // spec reads it. Opening it also truncates the file, so nothing of the previous row's YAML
  // remains.
  void write(const std::string& yaml) { std::ofstream(dir / "threadspace.yaml") << yaml; }
};

// Starts from the built-in specs, then lays a threadspace.yaml over the health module row by row,
// and finally checks that callers cannot alter the shared defaults.
TEST(Threadspace, SpecTable) {
  SpaceFolder pack;
  EXPECT_EQ(ts::spec("finance", std::nullopt)["adds"].size(), 7u);
  EXPECT_EQ(ts::spec("health", std::nullopt)["lens"], ordered_json::parse(R"({"label": "Care timeline", "figure": "timeline"})"));
  // An id without a built-in spec gets the generic one: no label, no lens, and a default list of
  // things to add. A null module gives exactly the same.
  const auto generic = ts::spec("my_garden", std::nullopt);
  EXPECT_EQ(generic["label"], "");
  EXPECT_TRUE(generic["lens"].is_null());
  EXPECT_EQ(generic["adds"][3], ordered_json::parse(R"({"kind": "date", "label": "A date", "prompt": "What happens"})"));
  EXPECT_EQ(ts::spec(nullptr, std::nullopt), generic);

  // Each of the seventeen entries is valid in itself, so only their number can make the list
  // unusable.
  std::string seventeen = "health:\n  adds:\n";
  for (int i = 0; i < 17; ++i) seventeen += "    - {kind: note, label: N" + std::to_string(i) + "}\n";
  struct Row {
    const char* name;
    std::string yaml;
    std::function<void(const ordered_json&)> check;
  };
  // The health spec without a folder is the baseline. The checks hold it by reference, so it must
  // stay in scope until the rows have run.
  const auto chassis = ts::spec("health", std::nullopt);
  const auto unchanged = [&](const ordered_json& s) { EXPECT_EQ(s, chassis); };
  // An entry is applied whole or not at all. In the "chart figure" row the label and adds are
  // fine, but the lens is not, and the result equals the built-in spec. Keys left out keep their
  // built-in values, while an explicit null lens removes the lens. A given adds list replaces the
  // old one and is not merged with it. Broken YAML or invalid bytes also leave the defaults.
  const std::vector<Row> rows = {
      {"label only", "health:\n  label: \"  Care \n  plan \"\n",
       [&](const ordered_json& s) {
         // Line breaks and repeated spaces inside the label are folded to single spaces.
         EXPECT_EQ(s["label"], "Care plan");
         EXPECT_EQ(s["lens"], chassis["lens"]);
         EXPECT_EQ(s["adds"], chassis["adds"]);
       }},
      {"under modules", "modules:\n  health:\n    label: Care\n", [](const ordered_json& s) { EXPECT_EQ(s["label"], "Care"); }},
      {"chart figure", "health:\n  label: Care\n  lens: {figure: chart, label: Chart}\n  adds: [{kind: note, label: N}]\n",
       unchanged},
      {"seventeen adds", seventeen, unchanged},
      {"photo kind", "health:\n  adds: [{kind: photo, label: P}]\n", unchanged},
      {"add without label", "health:\n  adds: [{kind: note}]\n", unchanged},
      {"empty adds", "health:\n  adds: []\n", unchanged},
      {"long prompt", "health:\n  adds: [{kind: note, label: N, prompt: " + std::string(121, 'p') + "}]\n", unchanged},
      {"numeric label", "health:\n  label: 12\n", unchanged},
      {"lens null", "health:\n  lens: null\n", [](const ordered_json& s) { EXPECT_TRUE(s["lens"].is_null()); }},
      {"adds replace", "health:\n  adds: [{kind: amount, label: Cost, prompt: null}]\n",
       [](const ordered_json& s) {
         // A null prompt is accepted and stored as empty text, so the key is always present in
         // this result.
         EXPECT_EQ(s["adds"], ordered_json::parse(R"([{"kind": "amount", "label": "Cost", "prompt": ""}])"));
       }},
      {"broken yaml", "health: [unclosed\n", unchanged},
      {"not a mapping", "- health\n", unchanged},
      {"bad bytes", "health:\n  label: \"\xff\"\n", unchanged},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The same path is rewritten for each row, so a result remembered from an earlier row would
    // fail the next check.
    pack.write(r.yaml);
    r.check(ts::spec("health", pack.dir.path()));
  }

  // A returned spec is a copy.
  auto mine = ts::spec("finance", std::nullopt);
  mine["adds"].clear();
  mine["label"] = "Changed";
  // Reads the spec again after the caller's value was changed. If the table itself had been handed
  // out, this would show "Changed" and an empty list.
  EXPECT_EQ(ts::spec("finance", std::nullopt)["label"], "Money");
  EXPECT_EQ(ts::spec("finance", std::nullopt)["adds"].size(), 7u);
}

// for_thread combines the spec with the module's row in the database: the label comes from the
// row, the lens and adds from the spec.
TEST(Threadspace, ForThreadTakesCatalogueLabels) {
  GraphDb g;
  g.con.exec("INSERT INTO advocate_modules (id, label, description, color, enabled, custom, created_at, updated_at) "
             "VALUES ('garden', 'My garden', '', '#829daa', 1, 1, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
  g.con.commit();
  // An empty configuration, so the specs used here are the built-in ones.
  const ordered_json cfg = ordered_json::object();
  const auto custom = ts::for_thread(g.con, cfg, "garden");
  EXPECT_EQ(custom["module"], "garden");
  EXPECT_EQ(custom["label"], "My garden");
  EXPECT_TRUE(custom["lens"].is_null());
  // A custom module has no spec of its own and gets the five generic entries.
  EXPECT_EQ(custom["adds"].size(), 5u);
  const auto finance = ts::for_thread(g.con, cfg, "finance");
  EXPECT_EQ(finance["label"], "Finance");   // the catalogue's label wins over "Money"
  EXPECT_EQ(finance["lens"]["figure"], "ledger");
  // A number is no module name. The answer is a generic one with a null module and an empty label,
  // not an error.
  const auto none = ts::for_thread(g.con, cfg, 5);
  EXPECT_TRUE(none["module"].is_null());
  EXPECT_EQ(none["label"], "");
}

// ---- thread inputs ----

TEST(ThreadInputs, NamesTypesSizes) {
  struct Name {
    std::string in, out;
  };
  // Unsuitable characters become underscores and leading dots, dashes and underscores are dropped,
  // so "Über" starts at "b". The extension is cut to ten characters. A long stem gives way to its
  // extension: 76 letters plus ".pdf" make 80. If nothing usable is left, the name is "file".
  const std::vector<Name> names = {
      {"report final.PDF", "report_final.PDF"},
      {".bashrc", "bashrc"},
      {"noext", "noext"},
      {"Über straße.txt", "ber_stra_e.txt"},
      {"...", "file"},
      {"a.verylongextension", "a.verylongex"},
      {std::string(100, 'x') + ".pdf", std::string(76, 'x') + ".pdf"},
      {"--x--.tar.gz", "x--.tar.gz"},
      {"日本.日本", "file"},
  };
  for (const auto& n : names) {
    EXPECT_EQ(ti::safe_name(n.in), n.out) << n.in;
    // The limit is on the whole name, extension included.
    EXPECT_LE(ti::safe_name(n.in).size(), 80u);
  }

  struct Type {
    std::string mime, name, served;
    bool shown;
  };
  // The declared type is normalised first: case and parameters are dropped and aliases such as
  // image/jpg are mapped. If it is empty or generic, the file's extension decides, in either case.
  // HTML and SVG can carry script, so they are served as plain bytes and not shown in the page.
  const std::vector<Type> types = {
      {"application/octet-stream", "report final.PDF", "application/pdf", true},
      {"IMAGE/JPG; q=1", "x", "image/jpeg", true},
      {"text/plain", "a.txt", "text/plain; charset=utf-8", true},
      {"text/html", "page.html", "application/octet-stream", false},
      {"image/svg+xml", "x.svg", "application/octet-stream", false},
      {"", "song.mp3", "audio/mpeg", false},
      {"application/octet-stream", "clip.MOV", "video/quicktime", false},
      {"application/octet-stream", "blob.bin", "application/octet-stream", false},
      {"audio/x-m4a", "a", "audio/mp4", false},
  };
  for (const auto& t : types) {
    const auto [served, shown] = ti::served_type(t.mime, t.name);
    EXPECT_EQ(served, t.served) << t.mime << " " << t.name;
    EXPECT_EQ(shown, t.shown) << t.mime << " " << t.name;
  }
  // The header carries the name twice: a plain ASCII form for simple clients, and a
  // percent-encoded UTF-8 form that keeps the exact name.
  EXPECT_EQ(ti::disposition(true, "report final.PDF"),
            "inline; filename=\"report final.PDF\"; filename*=UTF-8''report%20final.PDF");
  // A quote would end the quoted form early, so the quote, the semicolon and the ü each become an
  // underscore there. The encoded form keeps them as %22, %3B and %C3%BC.
  EXPECT_EQ(ti::disposition(false, "a\"b;ü.txt"), "attachment; filename=\"a_b__.txt\"; filename*=UTF-8''a%22b%3B%C3%BC.txt");
  // An empty name still gets a plain fallback, while the encoded form stays empty.
  EXPECT_EQ(ti::disposition(false, ""), "attachment; filename=\"file\"; filename*=UTF-8''");
  EXPECT_EQ(ti::normalise_mime("  "), "application/octet-stream");

  // Halves round to the even number: 1536 bytes are 1.5 KB and give 2, and 2560 are 2.5 KB and
  // also give 2. The unit is chosen before rounding, so 1048575 bytes read "1024 KB" and not "1.0
  // MB".
  const std::vector<std::pair<std::int64_t, std::string>> sizes = {
      {0, "0 bytes"}, {1, "1 byte"}, {1023, "1023 bytes"}, {1024, "1 KB"}, {1536, "2 KB"}, {2560, "2 KB"},
      {1048575, "1024 KB"}, {1048576, "1.0 MB"}, {26214400, "25.0 MB"}};
  for (const auto& [n, s] : sizes) EXPECT_EQ(ti::human_size(n), s) << n;
}

// Covers the path from typed text to an instant, then from a stored date to its state and label as
// the owner sees them in their zone.
TEST(ThreadInputs, DatesTable) {
  using namespace std::chrono;
  // Folds the three outcomes into one string: "refused" when nothing parsed, "day" for a date
  // without a time, and otherwise the instant in UTC.
  auto at = [](const std::string& text, const std::string& zone) {
    const auto p = ti::parse_date(text, zone);
    return p && p->at ? kavio::util::iso_utc(*p->at) : std::string(p ? "day" : "refused");
  };
  struct Row {
    std::string text, zone, out;
  };
  // A local time is converted with the given zone, and an offset in the text overrides it. On 26
  // October 02:30 happens twice in Berlin, and the first, at +02:00, is 00:30 UTC. On 30 March
  // 02:30 does not exist; read at +01:00 it is 01:30 UTC, or 03:30 on the clock. An unknown zone
  // is read as UTC. The format is strict: a T between date and time, and two-digit hours.
  const std::vector<Row> rows = {
      {"2025-10-26", "Europe/Berlin", "day"},
      {"2025-02-30", "UTC", "refused"},
      {"2025-10-26T02:30", "Europe/Berlin", "2025-10-26T00:30:00Z"},   // the earlier of the two
      {"2025-10-26T02:30", "Nowhere/Zone", "2025-10-26T02:30:00Z"},
      {"2025-03-30T02:30", "Europe/Berlin", "2025-03-30T01:30:00Z"},   // inside the gap: moved on by it
      {"2025-10-20T09:15:30", "Europe/Berlin", "2025-10-20T07:15:30Z"},
      {"2025-10-20T09:15:00+01:00", "UTC", "2025-10-20T08:15:00Z"},
      {"2025-10-20T09:15:00Z", "UTC", "2025-10-20T09:15:00Z"},
      {"2025-10-20 09:15:00", "UTC", "refused"},
      {"2025-10-20T9:15", "UTC", "refused"},
      {"next friday", "UTC", "refused"},
  };
  for (const auto& r : rows) EXPECT_EQ(at(r.text, r.zone), r.out) << r.text << " " << r.zone;

  const kavio::util::FixedClock clock(kavio::graph::testing::at(2025, 10, 19, 22, 30));   // 20 Oct in Berlin
  struct Due {
    std::string at, state, label;
  };
  // States count calendar days in the owner's zone from 20 October: the 27th is seven days off and
  // "soon", the 28th is eight and "later". The year appears when it differs from the current one.
  // 23:30 UTC on the 19th is 01:30 on the 20th in Berlin, so it is today.
  const std::vector<Due> dues = {
      {"2025-10-19", "past", "19 Oct"},
      {"2025-10-20", "today", "20 Oct"},
      {"2025-10-27", "soon", "27 Oct"},
      {"2025-10-28", "later", "28 Oct"},
      {"2026-01-02T08:05", "later", "2 Jan 2026, 08:05"},
      {"2025-10-19T23:30:00Z", "today", "20 Oct, 01:30"},
  };
  for (const auto& d : dues) {
    // all_day is false in each row, yet plain dates are labelled without a time. The label follows
    // the text of "at", not this flag.
    const ordered_json v = {{"at", d.at}, {"all_day", false}};
    EXPECT_EQ(ti::due_state(v, clock, "Europe/Berlin").value_or("none"), d.state) << d.at;
    EXPECT_EQ(ti::date_label(v, clock, "Europe/Berlin"), d.label) << d.at;
  }
  // A stored date that cannot be read has no state, and a value without a date has an empty label.
  // Neither throws.
  EXPECT_FALSE(ti::due_state(ordered_json{{"at", "soon"}}, clock, "UTC"));
  EXPECT_EQ(ti::date_label(ordered_json::object(), clock, "UTC"), "");
}

// A graph database with one thread to add to. Its change entry is already marked as considered, so
// a test can see an input make it pending again.
struct InputsDb : GraphDb {
  std::int64_t node = 0;
  // The currency is in lower case on purpose, since the stored value is expected in capitals.
  ordered_json cfg = {{"currency", "eur"}, {"timezone", "Europe/Berlin"}};
  InputsDb() {
    node = kavio::graph::upsert_node(con, clock, "obligation", "ob:1");
    con.exec("UPDATE graph_changes SET considered_at = '2025-03-01T08:00:00Z', outcome = 'nothing', "
             "reason = 'node_new' WHERE node_id = ?",
             {node});
    // Commits the setup, so that a later check for an open transaction concerns the call under
    // test.
    con.commit();
  }
  ordered_json add(ordered_json req) { return ti::add(con, clock, req, cfg); }
  // Returns the message of a refusal. Only ValueError is caught, so an exception of another type
  // escapes and fails the test.
  std::string refusal(const ordered_json& req) {
    try {
      add(req);
    } catch (const kavio::util::ValueError& e) {
      return e.what();
    }
    return "accepted";
  }
  // Counts the table directly, so inputs hidden by a removal are included.
  std::int64_t rows() { return count("SELECT COUNT(*) FROM thread_inputs"); }
};

// Builds a request. A null value leaves the key out altogether. The default request key suits a
// single input; a test that stores several must pass its own keys, because a repeated key answers
// with the first row.
ordered_json inputs_req(std::int64_t node, const std::string& kind, ordered_json value = nullptr,
                        const std::string& key = "in-000001") {
  ordered_json r = {{"request_key", key}, {"kind", kind}, {"node_id", node}, {"title", "Deposit"}};
  if (!value.is_null()) r["value"] = value;
  return r;
}

// Follows one input through its effects: the stored row, the thread's change entry, the reopened
// thread, the repeated request and the refusal for a binned thread.
TEST(ThreadInputs, AddWakesAndIsIdempotent) {
  InputsDb g;
  kavio::privacy::add_entity(g.con, "Anna Berg", "person", "contact");
  // The thread starts out closed, so that the input has something to reopen.
  g.con.exec("INSERT INTO thread_preferences (source_node_id, closed_at, updated_at) VALUES (?, '2025-02-01T00:00:00Z', "
             "'2025-02-01T00:00:00Z')",
             {g.node});
  g.con.commit();
  // Moves the clock so that the new change time can be told from the one set at creation.
  g.clock.advance({.minutes = 5});
  auto req = inputs_req(g.node, "amount", {{"amount", "12,50"}});
  req["title"] = "Deposit for Anna Berg";
  const auto reply = g.add(req);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["node_id"], g.node);
  EXPECT_FALSE(g.con.in_transaction());
  const auto row = g.con.query_one("SELECT * FROM thread_inputs WHERE id = ?", {reply["id"].get<std::int64_t>()});
  // The decimal comma is understood, and the missing currency is taken from the configuration and
  // put in capitals.
  EXPECT_EQ(row->get_text("value"), R"({"amount":12.5,"currency":"EUR"})");
  // The name must not reach the database in clear text. The title holds the bracketed alias
  // instead.
  EXPECT_EQ(row->get_text("title").find("Anna"), std::string::npos);
  EXPECT_NE(row->get_text("title").find("[["), std::string::npos);
  EXPECT_EQ(row->get_text("added_by"), "owner");
  const auto feed = g.con.query_one("SELECT * FROM graph_changes WHERE node_id = ?", {g.node});
  EXPECT_EQ(feed->get_text("reason"), "owner_input");
  // Clearing both columns is what puts the thread back in line for consideration, and the reason
  // now names the owner's input.
  EXPECT_TRUE(feed->is_null("considered_at"));
  EXPECT_TRUE(feed->is_null("outcome"));
  EXPECT_EQ(feed->get_text("at"), "2025-03-01T09:05:00Z");
  EXPECT_TRUE(g.con.query_one("SELECT closed_at FROM thread_preferences WHERE source_node_id = ?", {g.node})
                  ->is_null("closed_at"));

  // The same key answers the first row, whatever the second request says.
  auto again = inputs_req(g.node + 100, "note");
  // This request names a thread that does not exist and would normally be refused. It still gets
  // the first reply, so the key is looked up before the thread is checked.
  EXPECT_EQ(g.add(again), reply);
  EXPECT_EQ(g.rows(), 1);

  const auto listed = ti::listing(g.con, g.clock, ti::rows_for(g.con, g.node), "Europe/Berlin");
  ASSERT_EQ(listed.size(), 1u);
  // The listing turns the alias back into the name, so the owner reads what they typed.
  EXPECT_EQ(listed[0]["title"], "Deposit for Anna Berg");
  EXPECT_TRUE(listed[0]["file"].is_null());
  EXPECT_EQ(ti::development(g.con, ti::rows_for(g.con, g.node)[0], g.clock, "UTC")["text"],
            "You added an amount: Deposit for Anna Berg");

  // Binned: refused, nothing added.
  g.con.exec("UPDATE thread_preferences SET trashed_at = '2025-03-01T09:00:00Z' WHERE source_node_id = ?", {g.node});
  g.con.commit();
  // A new key is needed here, since the old one would simply return the earlier reply.
  EXPECT_EQ(g.refusal(inputs_req(g.node, "note", nullptr, "in-000002")), "Restore this thread before adding to it");
  EXPECT_EQ(g.rows(), 1);
}

// Checks each refusal by its exact message, then the stored form of accepted values, and finally
// what the read tool passes on.
TEST(ThreadInputs, RefusalsTable) {
  InputsDb g;
  const auto n = g.node;
  // Takes the request by value, so the caller's copy is unchanged and calls can be nested.
  auto with = [&](ordered_json r, const std::string& key, ordered_json v) {
    r[key] = v;
    return r;
  };
  struct Row {
    ordered_json req;
    std::string message;
  };
  // The number 12345678 has eight digits but is refused because a key must be text. A thread id
  // must be a positive integer: true, 0 and 4.0 fail on form, while n + 999 is well formed and
  // fails because no such thread exists. A link needs http or https, a host and no spaces.
  const std::vector<Row> rows = {
      {ordered_json::array(), "Expected an input"},
      {nullptr, "Expected an input"},
      {with(inputs_req(n, "note"), "request_key", "short"), "A request identity is required"},
      {with(inputs_req(n, "note"), "request_key", 12345678), "A request identity is required"},
      {inputs_req(n, "file"), "Add a file with the file picker"},
      {inputs_req(n, "photo"), "Choose what to add"},
      {with(inputs_req(n, "note"), "node_id", true), "Select a thread"},
      {with(inputs_req(n, "note"), "node_id", 0), "Select a thread"},
      {with(inputs_req(n, "note"), "node_id", 4.0), "Select a thread"},
      {with(inputs_req(n, "note"), "node_id", n + 999), "Thread not found"},
      {with(inputs_req(n, "note"), "title", "   "), "Give it a title of up to 200 characters"},
      {with(inputs_req(n, "note"), "title", std::string(201, 't')), "Give it a title of up to 200 characters"},
      {with(inputs_req(n, "note"), "text", std::string(4001, 't')), "Write up to 4000 characters"},
      {inputs_req(n, "amount", "12"), "Give an amount"},
      {inputs_req(n, "amount", {{"amount", "1e12"}}), "Give the amount as a number"},
      {inputs_req(n, "amount", {{"amount", true}}), "Give the amount as a number"},
      {inputs_req(n, "amount", {{"amount", "0x10"}}), "Give the amount as a number"},
      {inputs_req(n, "amount", {{"amount", "twelve"}}), "Give the amount as a number"},
      {inputs_req(n, "amount", {{"amount", 5}, {"currency", "euro"}}), "Give the currency as three letters, such as EUR"},
      {inputs_req(n, "date", {{"at", "tomorrow"}}), "Give a date as YYYY-MM-DD, or a date and time"},
      {inputs_req(n, "date"), "Give a date as YYYY-MM-DD, or a date and time"},
      {inputs_req(n, "link", {{"url", "  "}}), "Give a web address of up to 2000 characters"},
      {inputs_req(n, "link", {{"url", "https://x/" + std::string(2000, 'a')}}), "Give a web address of up to 2000 characters"},
      {inputs_req(n, "link", {{"url", "ftp://host/x"}}), "A link must start with http:// or https://"},
      {inputs_req(n, "link", {{"url", "https://host/a b"}}), "A link must start with http:// or https://"},
      {inputs_req(n, "link", {{"url", "https:///path"}}), "A link must start with http:// or https://"},
  };
  for (const auto& r : rows) EXPECT_EQ(g.refusal(r.req), r.message) << r.req.dump();
  // The refused requests must leave neither a row nor an open transaction behind.
  EXPECT_EQ(g.rows(), 0);
  EXPECT_FALSE(g.con.in_transaction());

  struct Kept {
    ordered_json req;
    std::string value;
  };
  // Each row has its own key, or the later ones would return the first id. Amounts are rounded to
  // two places, so -3.456 becomes -3.46, and 10.0 is written as 10. Dates and links are trimmed
  // but otherwise kept as typed; a local time is not converted to UTC. A person input keeps none
  // of its value.
  const std::vector<Kept> kept = {
      {inputs_req(n, "amount", {{"amount", 10.0}, {"currency", " usd "}}, "key-000001"), R"({"amount":10,"currency":"USD"})"},
      {inputs_req(n, "amount", {{"amount", "-3.456"}}, "key-000002"), R"({"amount":-3.46,"currency":"EUR"})"},
      {inputs_req(n, "date", {{"at", " 2025-10-26 "}}, "key-000003"), R"({"at":"2025-10-26","all_day":true})"},
      {inputs_req(n, "date", {{"at", "2025-10-26T02:30"}}, "key-000004"), R"({"at":"2025-10-26T02:30","all_day":false})"},
      {inputs_req(n, "link", {{"url", " HTTPS://example.org/a?b "}}, "key-000005"), R"({"url":"HTTPS://example.org/a?b"})"},
      {inputs_req(n, "person", {{"ignored", 1}}, "key-000006"), "{}"},
  };
  for (const auto& k : kept) {
    const auto id = g.add(k.req)["id"].get<std::int64_t>();
    EXPECT_EQ(*g.con.scalar_text("SELECT value FROM thread_inputs WHERE id = ?", {id}), k.value) << k.req.dump();
  }
  // Without a configured currency the amount is stored with a null one, not refused.
  g.cfg = ordered_json::object();
  const auto id = g.add(inputs_req(n, "amount", {{"amount", 1}}, "key-000007"))["id"].get<std::int64_t>();
  EXPECT_EQ(*g.con.scalar_text("SELECT value FROM thread_inputs WHERE id = ?", {id}), R"({"amount":1,"currency":null})");

  // The read tool never gives a link's address and cuts long text.
  auto note = inputs_req(n, "note", nullptr, "key-000008");
  // 3000 characters are within the 4000 accepted for storing, so the cut below happens on reading.
  note["text"] = std::string(3000, 'w');
  g.add(note);
  const auto view = ti::for_read_tool(g.con, n);
  // The note was added last and comes first. Its text is cut to 500 characters in this view.
  EXPECT_EQ(view[0]["text"].get<std::string>().size(), 500u);
  for (const auto& v : view) {
    if (v["kind"] == "link") { EXPECT_EQ(v["value"], ordered_json::object()); }
    if (v["kind"] == "amount") { EXPECT_TRUE(v["value"].contains("amount")); }
  }
}

// Removing an input stamps removed_at and hides the row without deleting it. Doing it again
// succeeds and changes nothing.
TEST(ThreadInputs, RemoveHidesOnce) {
  InputsDb g;
  const auto id = g.add(inputs_req(g.node, "note"))["id"].get<std::int64_t>();
  const auto other = kavio::graph::upsert_node(g.con, g.clock, "obligation", "ob:2");
  // Gives the reply as text, or the message of the refusal, so both can be compared in the same
  // way.
  auto remove = [&](ordered_json r) {
    try {
      return ti::remove(g.con, g.clock, r).dump();
    } catch (const kavio::util::ValueError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(remove(ordered_json::array()), "Expected an input");
  EXPECT_EQ(remove({{"node_id", g.node}, {"id", true}}), "Select an input");
  // The input exists but belongs to another thread, so the pair of ids does not match and it is
  // reported as not found.
  EXPECT_EQ(remove({{"node_id", other}, {"id", id}}), "Input not found");
  EXPECT_EQ(remove({{"node_id", g.node}, {"id", id}}), R"({"ok":true})");
  const auto removed_at = g.con.scalar_text("SELECT removed_at FROM thread_inputs WHERE id = ?", {id});
  // With the clock moved on, a second removal that wrote a new time would show up in the
  // comparison below.
  g.clock.advance({.minutes = 3});
  EXPECT_EQ(remove({{"node_id", g.node}, {"id", id}}), R"({"ok":true})");
  EXPECT_EQ(g.con.scalar_text("SELECT removed_at FROM thread_inputs WHERE id = ?", {id}), removed_at);
  EXPECT_TRUE(ti::rows_for(g.con, g.node).empty());
  EXPECT_EQ(g.rows(), 1);
}

// File inputs pair a database row with a file on disk. The test checks that a refusal adds no row,
// how a stored file is named and protected, and that symbolic links are refused for both reading
// and writing.
TEST(ThreadInputs, FileFolderLinksAndFailuresLeaveNothing) {
  InputsDb g;
  // Files are kept beside the database, in a folder next to the database file.
  const fs::path profile = fs::path(g.path).parent_path();
  const fs::path files = profile / "thread-files";
  auto add_file = [&](const std::string& bytes, const std::string& name, const std::string& key) {
    try {
      return ti::add_file(g.con, g.clock, g.node, bytes, name, "text/plain", nullptr, key).dump();
    } catch (const kavio::util::ValueError& e) {
      return std::string(e.what());
    }
  };
  struct Row {
    std::string bytes, name, message;
  };
  // Control characters, a name over 255 characters and a name with nothing but a separator share
  // one message. The rows can reuse one request key, because a refused request does not claim it.
  const std::vector<Row> rows = {
      {"hello", "a\x01.txt", "The file name must be up to 255 characters"},
      {"hello", "a\x7f.txt", "The file name must be up to 255 characters"},
      {"hello", std::string(256, 'n'), "The file name must be up to 255 characters"},
      {"hello", " / ", "The file name must be up to 255 characters"},
      {"", "a.txt", "Choose a file that is not empty"},
  };
  for (const auto& r : rows) EXPECT_EQ(add_file(r.bytes, r.name, "file-00001"), r.message) << r.name;
  try {
    // The name is passed as a JSON value, so a number can get this far and must be refused by the
    // call itself.
    ti::add_file(g.con, g.clock, g.node, "x", 5, "", nullptr, "file-00001");
    ADD_FAILURE() << "a name that is no text was accepted";
  } catch (const kavio::util::ValueError& e) {
    EXPECT_STREQ(e.what(), "The file needs a name");
  }
  EXPECT_EQ(g.rows(), 0);

  // A taken disk name: refused, no row, the other file untouched.
  fs::create_directories(files / std::to_string(g.node));
  // The disk name is the row's id followed by the file name. The table is empty, so the next row
  // will want exactly this path.
  std::ofstream(files / std::to_string(g.node) / "1-a.txt") << "theirs";
  EXPECT_EQ(add_file("mine", "a.txt", "file-00002"), "That file could not be saved; try again");
  // The row's id is part of the path, yet the failed write leaves no row behind.
  EXPECT_EQ(g.rows(), 0);
  EXPECT_FALSE(g.con.in_transaction());
  fs::remove(files / std::to_string(g.node) / "1-a.txt");

  // Written: 0600 in 0700 folders, the digest of the bytes.
  const auto ok = ordered_json::parse(add_file("mine", "a.txt", "file-00003"));
  const auto id = ok["id"].get<std::int64_t>();
  const auto rel = *g.con.scalar_text("SELECT file_path FROM thread_inputs WHERE id = ?", {id});
  // The stored path is relative to the profile folder, so it does not depend on where that folder
  // lies.
  EXPECT_EQ(rel, "thread-files/" + std::to_string(g.node) + "/" + std::to_string(id) + "-a.txt");
  struct stat st {};
  ASSERT_EQ(::stat((profile / rel).c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(files.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((files / std::to_string(g.node)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*g.con.scalar_text("SELECT file_sha256 FROM thread_inputs WHERE id = ?", {id}),
            kavio::util::sha256_hex("mine"));
  auto served = ti::open_file(g.con, id);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->bytes, "mine");

  // Links refused: the file itself, then the folders.
  const fs::path disk = profile / rel;
  // The same bytes stay reachable through the link, so a refusal can only come from the path being
  // a link.
  fs::rename(disk, profile / "moved.txt");
  fs::create_symlink(profile / "moved.txt", disk);
  EXPECT_FALSE(ti::open_file(g.con, id));
  fs::remove(disk);
  fs::rename(profile / "moved.txt", disk);
  // With the real file back in place it opens again, which ties the refusal above to the link.
  EXPECT_TRUE(ti::open_file(g.con, id));
  // The same check one level up: the file itself is real, but the folder above it is now a link.
  fs::rename(files, profile / "elsewhere");
  fs::create_symlink(profile / "elsewhere", files);
  EXPECT_FALSE(ti::open_file(g.con, id));
  EXPECT_EQ(add_file("mine", "b.txt", "file-00004"), "The files folder cannot be a link");
  EXPECT_EQ(g.rows(), 1);
  // Removes the link and not the folder it points to, which is still needed as the target of the
  // next link.
  fs::remove(files);
  fs::create_directories(files);
  fs::create_symlink(profile / "elsewhere", files / std::to_string(g.node));
  // Here the top folder is real and the thread's own folder is the link. The key can be used again
  // because the previous attempt stored nothing.
  EXPECT_EQ(add_file("mine", "b.txt", "file-00004"), "The files folder cannot be a link");
  EXPECT_EQ(g.rows(), 1);

  // A database without a file has no profile folder.
  auto mem = kavio::store::Db::open(":memory:");
  // An in-memory database has no file path to derive a folder from.
  EXPECT_FALSE(ti::profile_folder(mem));
}

// ---- owner instructions ----

struct InstructDb : GraphDb {
  std::int64_t node = kavio::graph::upsert_node(con, clock, "obligation", "obligation:rent", ordered_json::object(),
                                                kavio::graph::Fields{.label = "Rent"});
  // Read by the installed check at each call, so a test can change the answer midway.
  bool drafts_current = true;
  int cases = 0;
  // The check captures this object, so it must not be used after the object is gone.
  InstructDb() {
    th::set_draft_current([this](kavio::store::Db&, const kavio::util::Clock&, const kavio::store::Row&) {
      return drafts_current;
    });
  }
  // Removes the check before the members it reads are destroyed. Otherwise a later test could call
  // into a dead object.
  ~InstructDb() { th::set_draft_current({}); }
  ordered_json instruct(const ordered_json& req, bool preparation_only = false) {
    return th::instruct(con, clock, req, preparation_only);
  }
  // Returns the refusal's message, or empty text if the request was accepted. It also checks that
  // a refused request leaves no transaction open.
  std::string refusal(const ordered_json& req) {
    try {
      instruct(req);
    } catch (const kavio::util::ValueError& e) {
      EXPECT_FALSE(con.in_transaction());
      return e.what();
    }
    return "";
  }
  std::int64_t rows() { return count("SELECT COUNT(*) FROM thread_instructions"); }
  // Inserts a draft together with a responsibility of its own. The counter gives each
  // responsibility a different source_revision.
  std::int64_t draft(int version, const char* disposition = "draft") {
    con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_revision,"
             " source_reason, judgment, operation, state, evidence, attempt_count) VALUES ('2025-03-01T09:00:00Z',"
             " '2025-03-01T09:00:00Z', ?, '2025-03-01T09:00:00Z', ?, 'node_new', 'act', 'prepare', 'working', '[]', 1)",
             {node, ++cases});
    // Must be read before the next insert, which replaces the last row id.
    const auto case_id = con.last_insert_rowid();
    con.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at, source_node_id, disposition) "
             "VALUES (?, ?, '2025-03-01T09:00:00Z', ?, ?)",
             {case_id, version, node, disposition});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
};

// A null node leaves node_id out of the request, which is how an instruction without a thread is
// made. Other JSON types pass through, so wrong ids can be tested.
ordered_json instruct_req(ordered_json node, const std::string& key = "ins-000001", const std::string& text = "Pay it") {
  ordered_json r = {{"request_key", key}, {"text", text}};
  if (!node.is_null()) r["node_id"] = node;
  return r;
}

// Follows an instruction for an existing thread: the stored text, the change entry, the reopening,
// and the answer to a repeated key.
TEST(ThreadInstructions, QueuesReopensAndAnswersARepeatWithTheFirst) {
  InstructDb g;
  kavio::privacy::add_entity(g.con, "Anna Berg", "person", "contact");
  // The thread starts closed and its change already considered, so both effects of the instruction
  // can be seen.
  th::write_preferences(g.con, g.clock, g.node, {{"closed_at", "2025-02-01T00:00:00Z"}});
  g.con.exec("UPDATE graph_changes SET considered_at = '2025-03-01T09:00:00Z', outcome = 'no_action' WHERE node_id = ?",
             {g.node});
  g.con.commit();
  g.clock.advance({.minutes = 5});
  const auto reply = g.instruct(instruct_req(g.node, "ins-000001", "  Ask Anna Berg for the receipt  "));
  // The id is compared with itself, so this line fixes the reply's keys and the other values. The
  // id is tested by the query that follows.
  EXPECT_EQ(reply, (ordered_json{{"ok", true}, {"id", reply["id"]}, {"node_id", g.node},
                                 {"status", "Queued for consideration"}}));
  EXPECT_FALSE(g.con.in_transaction());
  const auto row = *g.con.query_one("SELECT * FROM thread_instructions WHERE id = ?", {reply["id"].get<std::int64_t>()});
  // The name is stored as an alias, and the padding is trimmed first. Restoring the alias gives
  // the owner's words back.
  EXPECT_EQ(row.get_text("body").find("Anna"), std::string::npos);
  EXPECT_EQ(row.get_text("body").rfind("Ask [[", 0), 0u);
  EXPECT_EQ(kavio::privacy::rehydrate(g.con, row.get_text("body")), "Ask Anna Berg for the receipt");
  EXPECT_EQ(row.get_text("created_at"), "2025-03-01T09:05:00Z");
  EXPECT_TRUE(row.is_null("consumed_at"));
  EXPECT_TRUE(row.is_null("target_draft_id"));
  const auto feed = *g.con.query_one("SELECT * FROM graph_changes WHERE node_id = ?", {g.node});
  EXPECT_EQ(feed.get_text("reason"), "owner_instruction");
  EXPECT_EQ(feed.get_text("at"), "2025-03-01T09:05:00Z");
  EXPECT_TRUE(feed.is_null("considered_at"));
  EXPECT_TRUE(feed.is_null("outcome"));
  EXPECT_TRUE(g.con.query_one("SELECT closed_at FROM thread_preferences WHERE source_node_id = ?", {g.node})
                  ->is_null("closed_at"));

  // The same key, even with other text or no thread, answers the first.
  EXPECT_EQ(g.instruct(instruct_req(nullptr, "ins-000001", "Something else")),
            (ordered_json{{"ok", true}, {"id", reply["id"]}, {"node_id", g.node}}));
  // The repeated request gets the first id and thread, without the status text, and adds no row.
  EXPECT_EQ(g.rows(), 1);
  // The consequence engine reads it back.
  const auto ctx = th::instruction_context(g.con, g.node);
  ASSERT_EQ(ctx.size(), 1u);
  EXPECT_EQ(ctx[0]["id"], reply["id"]);

  // A thread without a preference row gets none from a reopening.
  const auto other = kavio::graph::upsert_node(g.con, g.clock, "obligation", "obligation:tax", ordered_json::object(),
                                               kavio::graph::Fields{.label = "Tax"});
  g.instruct(instruct_req(other, "ins-000002"));
  // Reopening updates a preference row that exists and does not create one for a thread that never
  // had any.
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM thread_preferences WHERE source_node_id = " + std::to_string(other)), 0);
}

// An instruction without a node_id gets a new task node to hang on. Its key is derived from the
// request key, so two requests make two nodes.
TEST(ThreadInstructions, WithoutAThreadEachKeyMakesItsOwnTaskNode) {
  InstructDb g;
  const std::string long_text = std::string(200, 'w');
  const auto a = g.instruct(instruct_req(nullptr, "ins-task-1", long_text));
  // The second request sets preparation_only, which marks the new node with two more properties.
  const auto b = g.instruct(instruct_req(nullptr, "ins-task-2"), true);
  ASSERT_NE(a["node_id"], b["node_id"]);
  const auto na = *kavio::graph::get_node(g.con, a["node_id"].get<std::int64_t>());
  EXPECT_EQ(na.type, "task");
  // The hash is taken from the request key and not from the text, so the same words sent under
  // another key make another node.
  EXPECT_EQ(na.node_key, "owner_instruction:" + kavio::util::sha256_hex("ins-task-1"));
  // The 200-character text is cut to 180 for the label.
  EXPECT_EQ(na.label, std::string(180, 'w'));
  EXPECT_EQ(na.props(), (ordered_json{{"owner_instruction", true}}));
  // The owner's own request counts as confirmed, with full confidence and the owner as its
  // evidence.
  EXPECT_EQ(na.user_confirmed, 1);
  EXPECT_EQ(na.confidence, 1.0);
  EXPECT_EQ(na.evidence(), (ordered_json{"owner:instruction"}));
  const auto nb = *kavio::graph::get_node(g.con, b["node_id"].get<std::int64_t>());
  EXPECT_EQ(nb.props(),
            (ordered_json{{"owner_instruction", true}, {"deferred_talk_preparation", true}, {"local_only", true}}));
  for (const auto& r : {a, b})
    EXPECT_EQ(*g.con.scalar_text("SELECT reason FROM graph_changes WHERE node_id = ?", {r["node_id"].get<std::int64_t>()}),
              "owner_instruction");
}

// Checks each refusal by its message, then two accepted cases at the edges: the longest text, and
// a module choice on a thread that may already have one.
TEST(ThreadInstructions, RefusalsTable) {
  InstructDb g;
  const auto n = g.node;
  auto with = [](ordered_json r, const std::string& key, ordered_json v) {
    r[key] = v;
    return r;
  };
  const auto binned = kavio::graph::upsert_node(g.con, g.clock, "obligation", "obligation:old", ordered_json::object(),
                                                kavio::graph::Fields{.label = "Old"});
  th::write_preferences(g.con, g.clock, binned, {{"trashed_at", "2025-02-01T00:00:00Z"}});
  g.con.commit();
  struct Row {
    ordered_json req;
    std::string message;
  };
  // A key has 8 to 100 characters, so 7 and 101 both fail. Draft targets have two messages: a
  // malformed id or version, or a missing thread, asks for a selection, while a well-formed id
  // that matches no draft says the draft has changed.
  const std::vector<Row> rows = {
      {nullptr, "A request identity is required"},
      {ordered_json::array(), "A request identity is required"},
      {instruct_req(n, "ins-001"), "A request identity is required"},
      {instruct_req(n, std::string(101, 'k')), "A request identity is required"},
      {with(instruct_req(n), "request_key", 12345678), "A request identity is required"},
      {instruct_req(n, "ins-000001", "   \n "), "Write an instruction of up to 4000 characters"},
      {instruct_req(n, "ins-000001", std::string(4001, 't')), "Write an instruction of up to 4000 characters"},
      {with(instruct_req(n), "text", 5), "Write an instruction of up to 4000 characters"},
      {instruct_req(true), "Thread source unavailable"},
      {instruct_req(4.0), "Thread source unavailable"},
      {instruct_req("12"), "Thread source unavailable"},
      {instruct_req(n + 999), "Thread source unavailable"},
      {instruct_req(binned), "Restore this thread before adding an instruction"},
      {with(instruct_req(n), "module", "garden"), "Choose a recognised module"},
      {with(instruct_req(n), "module", 3), "Choose a recognised module"},
      {with(instruct_req(n), "target_draft_version", 2), "A target version needs a selected draft"},
      {with(with(instruct_req(n), "target_draft_id", 1), "target_draft_version", 0),
       "Select the current version of a draft in this thread"},
      {with(with(instruct_req(n), "target_draft_id", "1"), "target_draft_version", 1),
       "Select the current version of a draft in this thread"},
      {with(with(instruct_req(nullptr), "target_draft_id", 1), "target_draft_version", 1),
       "Select the current version of a draft in this thread"},
      {with(with(instruct_req(n), "target_draft_id", 999), "target_draft_version", 1),
       "That draft has changed; reopen its current version before requesting a change"},
      {with(instruct_req(nullptr), "comparison_id", 1), "Select a thread alternative"},
      {with(instruct_req(n), "comparison_id", true), "This alternative needs fresh assessment"},
      {with(instruct_req(n), "comparison_id", 999), "This alternative needs fresh assessment"},
  };
  for (const auto& r : rows) EXPECT_EQ(g.refusal(r.req), r.message) << r.req.dump();
  EXPECT_EQ(g.rows(), 0);
  // Some refused rows name no thread. They must fail without leaving behind a task node made for
  // them.
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_nodes WHERE type = 'task'"), 0);

  // 4,000 characters after trimming are accepted; disabled modules count.
  auto full = instruct_req(n, "ins-000002", "  " + std::string(4000, 't') + "  ");
  full["module"] = "recovery";
  EXPECT_EQ(g.instruct(full)["ok"], true);
  // The chosen module is saved as the thread's placement when it has none yet.
  EXPECT_EQ(*g.con.scalar_text("SELECT modules FROM thread_preferences WHERE source_node_id = ?", {n}),
            R"(["recovery"])");
  // An owner placement already made stands.
  g.con.exec("UPDATE thread_preferences SET modules = '[\"work\"]' WHERE source_node_id = ?", {n});
  g.con.commit();
  g.instruct(with(instruct_req(n, "ins-000003"), "module", "health"));
  EXPECT_EQ(*g.con.scalar_text("SELECT modules FROM thread_preferences WHERE source_node_id = ?", {n}), R"(["work"])");
}

// A thread holds at most twelve pending instructions. Consumed ones do not count, so considering
// one makes room for the next.
TEST(ThreadInstructions, TwelvePendingFillAThread) {
  InstructDb g;
  // Each needs its own key, or the repeats would answer with the first row and the thread would
  // never fill.
  for (int i = 0; i < 12; ++i) g.instruct(instruct_req(g.node, "ins-fill-" + std::to_string(i)));
  EXPECT_EQ(g.refusal(instruct_req(g.node, "ins-fill-12")),
            "This thread already has twelve instructions awaiting consideration");
  EXPECT_EQ(g.rows(), 12);
  g.con.exec("UPDATE thread_instructions SET consumed_at = '2025-03-01T10:00:00Z' WHERE id = (SELECT MIN(id) FROM "
             "thread_instructions)");
  g.con.commit();
  // The key refused above now works, since a refusal does not store it.
  EXPECT_EQ(g.instruct(instruct_req(g.node, "ins-fill-12"))["ok"], true);
}

// An alternative can be chosen only from a comparison made for the thread's current change
// revision, and only if it exists and is not excluded.
TEST(ThreadInstructions, ChoosingAnAlternativeNeedsTheCurrentComparison) {
  InstructDb g;
  // The revision the thread's change stands at now. A comparison is current when it was recorded
  // for this number.
  const auto rev = *g.con.scalar_int("SELECT revision FROM graph_changes WHERE node_id = ?", {g.node});
  ordered_json excluded = threads_alt("Skip it");
  excluded["excluded"] = true;
  const auto current = *th::record_comparison(g.con, g.clock, g.node, std::nullopt, rev,
                                              {{"alternatives", {threads_alt("Pay in two parts"), excluded}}},
                                              ordered_json{"messages:1"});
  // Recorded after the current one but for an earlier revision, so being the newest row does not
  // make a comparison current.
  const auto older = *th::record_comparison(g.con, g.clock, g.node, std::nullopt, rev - 1,
                                            {{"alternatives", {threads_alt("Pay late")}}}, ordered_json{"messages:1"});
  // The request has no text of its own. The instruction's body is built from the chosen
  // alternative.
  auto choose = [&](std::int64_t comparison, ordered_json option, const std::string& key) {
    return ordered_json{{"request_key", key}, {"node_id", g.node}, {"comparison_id", comparison}, {"option", option}};
  };
  struct Case {
    ordered_json req;
    std::string message;
  };
  // The current comparison has two alternatives. Option 0 is usable, 1 is excluded and 2 is past
  // the end. A boolean or a negative number is not an index.
  const std::vector<Case> cases = {
      {choose(older, 0, "alt-000001"), "This alternative needs fresh assessment"},
      {choose(current, 1, "alt-000002"), "This alternative needs fresh assessment"},
      {choose(current, 2, "alt-000003"), "This alternative needs fresh assessment"},
      {choose(current, true, "alt-000004"), "This alternative needs fresh assessment"},
      {choose(current, -1, "alt-000005"), "This alternative needs fresh assessment"},
  };
  for (const auto& c : cases) EXPECT_EQ(g.refusal(c.req), c.message) << c.req.dump();
  // The body repeats the label of option 0 behind a fixed opening, as the query below shows.
  const auto ok = g.instruct(choose(current, 0, "alt-000006"));
  EXPECT_EQ(*g.con.scalar_text("SELECT body FROM thread_instructions WHERE id = ?", {ok["id"].get<std::int64_t>()}),
            "Reconsider this alternative from the current situation: Pay in two parts");
  // The instruction itself moves the change revision: the comparison is no longer current.
  EXPECT_EQ(g.refusal(choose(current, 0, "alt-000007")), "This alternative needs fresh assessment");
}

// A draft can be targeted only at its present version, while it is still a draft, and while the
// installed check calls it current. Pending revisions of one thread must all concern the same
// draft.
TEST(ThreadInstructions, OnePendingDraftRevisionPerThread) {
  InstructDb g;
  const auto d2 = g.draft(2);
  const auto other = g.draft(1);
  const auto used = g.draft(1, "used");
  auto target = [&](std::int64_t draft, std::int64_t version, const std::string& key) {
    auto r = instruct_req(g.node, key, "Shorter, please");
    r["target_draft_id"] = draft;
    r["target_draft_version"] = version;
    return r;
  };
  // The draft stands at version 2, so a request for version 1 is out of date.
  EXPECT_EQ(g.refusal(target(d2, 1, "drf-000001")),
            "That draft has changed; reopen its current version before requesting a change");
  // The version matches here, but the draft's disposition is "used".
  EXPECT_EQ(g.refusal(target(used, 1, "drf-000002")),
            "That draft has changed; reopen its current version before requesting a change");
  const auto first = g.instruct(target(d2, 2, "drf-000003"));
  const auto row = *g.con.query_one("SELECT target_draft_id, target_draft_version FROM thread_instructions WHERE id = ?",
                                    {first["id"].get<std::int64_t>()});
  EXPECT_EQ(row.get_int("target_draft_id"), d2);
  EXPECT_EQ(row.get_int("target_draft_version"), 2);
  // A further request for the same draft and version is accepted while the first is pending.
  EXPECT_EQ(g.instruct(target(d2, 2, "drf-000004"))["ok"], true);
  // This draft is valid in itself. It is refused because a revision of the first draft is still
  // waiting.
  EXPECT_EQ(g.refusal(target(other, 1, "drf-000005")),
            "Another draft revision is already awaiting consideration in this thread");
  // Once version 2 is no longer current, the same target is refused too.
  g.drafts_current = false;
  // The same target was accepted twice above, so only the check's changed answer can refuse it
  // now.
  EXPECT_EQ(g.refusal(target(d2, 2, "drf-000006")),
            "That draft has changed; reopen its current version before requesting a change");
  // Without an installed check no draft counts as current.
  th::set_draft_current({});
  // Marks the pending instructions as consumed, so that the rule about another waiting draft
  // cannot be what refuses the next request.
  g.con.exec("UPDATE thread_instructions SET consumed_at = '2025-03-01T10:00:00Z'");
  g.con.commit();
  EXPECT_EQ(g.refusal(target(other, 1, "drf-000007")),
            "That draft has changed; reopen its current version before requesting a change");
}

}  // namespace
