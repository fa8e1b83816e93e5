#include "onboarding/nugget_import.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "graph/knowledge.hpp"
#include "mcp/client.hpp"
#include "memory/memory.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/environment.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/interactive_child.hpp"
#include "util/json_indented.hpp"
#include "util/json_text.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace kavio::onboarding::nugget_import {

namespace {

namespace fs = std::filesystem;

std::mutex argv_mutex;
std::vector<std::string> reader_argv_override;

std::vector<std::string> reader_argv() {
  {
    std::lock_guard lock(argv_mutex);
    if (!reader_argv_override.empty()) return reader_argv_override;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw NuggetSourceUnavailable();
  return {self.string(), "mcp-nugget-serve"};
}

// A breach of the reader's contract; becomes NuggetSourceUnavailable.
struct Breach {};

void require(bool ok) {
  if (!ok) throw Breach{};
}

bool exact_keys(const Json& o, std::initializer_list<const char*> keys) {
  if (!o.is_object() || o.size() != keys.size()) return false;
  for (const char* k : keys)
    if (!o.contains(k)) return false;
  return true;
}

bool text_or_null(const Json& v) { return v.is_null() || v.is_string(); }

struct Item {
  std::int64_t id = 0;
  std::string content;
  Json category, confidence;
};

struct Corpus {
  Json metadata;
  std::vector<Item> items;   // only when pages were read
};

std::string checked_path(const std::string& given) {
  const std::string expanded = util::expand_user(given);
  struct stat st {};
  if (expanded.empty() || ::lstat(expanded.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
    throw util::ValueError(SOURCE_UNAVAILABLE);
  std::error_code ec;
  const fs::path resolved = fs::canonical(expanded, ec);
  if (ec || !resolved.is_absolute()) throw util::ValueError(SOURCE_UNAVAILABLE);
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
    throw util::ValueError(SOURCE_UNAVAILABLE);
  return resolved.string();
}

// One tool result's value, within the answer limit; anything else breaches.
Json tool_value(mcp::ClientSession& session, const std::string& name, const Json& args) {
  mcp::ToolCallResult result = session.call_tool(name, args);
  require(!result.is_error);
  Json value;
  if (!result.structured.is_null()) {
    value = std::move(result.structured);
  } else {
    std::string text;
    require(result.content.is_array());
    for (const auto& c : result.content) {
      require(c.is_object() && c.value("type", "") == "text" && c.contains("text") && c["text"].is_string());
      if (!text.empty()) text += "\n";
      text += c["text"].get<std::string>();
      require(text.size() <= MAX_REPLY_BYTES);
    }
    value = Json::parse(text, nullptr, false);
    require(!value.is_discarded());
  }
  require(value.is_object());
  require(util::json_text_size(value, util::JsonForm::Compact, util::NonAscii::Keep) <= MAX_REPLY_BYTES);
  return value;
}

bool decimal_id(const Json& v, const std::set<std::int64_t>& ids, std::int64_t& out) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  try {
    out = std::stoll(s);
  } catch (...) {
    return false;
  }
  return std::to_string(out) == s && ids.count(out);
}

void check_metadata(const Json& m) {
  require(exact_keys(m, {"snapshot_id", "nuggets", "events", "sources", "corrected_ids", "deleted_ids"}));
  require(m["snapshot_id"].is_string());
  const auto sid = m["snapshot_id"].get_ref<const std::string&>().size();
  require(sid >= 24 && sid <= 128);
  for (const char* k : {"nuggets", "events", "sources", "corrected_ids", "deleted_ids"}) require(m[k].is_array());
  require(m["nuggets"].size() <= MAX_ROWS && m["events"].size() <= MAX_ROWS);
  std::set<std::int64_t> ids;
  std::optional<std::int64_t> last;
  for (const auto& n : m["nuggets"]) {
    require(exact_keys(n, {"id", "category", "confidence"}));
    require(n["id"].is_number_integer() &&
            !(n["id"].is_number_unsigned() && n["id"].get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)));
    const std::int64_t id = n["id"].get<std::int64_t>();
    require(!last || id > *last);
    last = id;
    ids.insert(id);
    require(n["category"].is_string());
    const Json& c = n["confidence"];
    require(c.is_null() || (c.is_number() && std::isfinite(c.get<double>())));
  }
  for (const auto& e : m["events"]) {
    require(exact_keys(e, {"event_date", "date_precision"}));
    require(text_or_null(e["event_date"]) && text_or_null(e["date_precision"]));
  }
  std::set<std::string> types;
  for (const auto& s : m["sources"]) {
    require(exact_keys(s, {"type", "count"}));
    require(s["type"].is_string() && types.insert(s["type"].get<std::string>()).second);
    require(s["count"].is_number_integer() && (s["count"].is_number_unsigned() || s["count"].get<std::int64_t>() >= 0));
  }
  for (const char* k : {"corrected_ids", "deleted_ids"}) {
    std::set<std::int64_t> seen;
    for (const auto& v : m[k]) {
      std::int64_t id = 0;
      require(decimal_id(v, ids, id) && seen.insert(id).second);
    }
  }
}

void read_pages(mcp::ClientSession& session, const Json& metadata, std::vector<Item>& out) {
  const std::string sid = metadata["snapshot_id"].get<std::string>();
  const Json& nuggets = metadata["nuggets"];
  std::size_t next = 0, total = 0;
  std::int64_t after = 0;
  while (true) {
    const Json page = tool_value(session, "nugget_page", Json{{"snapshot_id", sid}, {"after_id", after}, {"limit", PAGE_SIZE}});
    require(exact_keys(page, {"snapshot_id", "after_id", "items", "next_after_id"}));
    require(page["snapshot_id"] == sid);
    require(page["after_id"].is_number_integer() && page["after_id"].get<std::int64_t>() == after);
    require(page["items"].is_array() && page["items"].size() <= static_cast<std::size_t>(PAGE_SIZE));
    for (const auto& it : page["items"]) {
      require(exact_keys(it, {"id", "content", "category", "confidence"}));
      require(next < nuggets.size());
      const Json& expected = nuggets[next];
      require(it["id"].is_number_integer() && it["id"] == expected["id"] && it["category"] == expected["category"] &&
              it["confidence"] == expected["confidence"]);
      require(text_or_null(it["content"]));
      std::string content = it["content"].is_null() ? std::string() : it["content"].get<std::string>();
      require(content.size() <= MAX_NUGGET_BYTES);
      total += content.size();
      require(total <= MAX_TOTAL_BYTES);
      out.push_back(Item{it["id"].get<std::int64_t>(), std::move(content), it["category"], it["confidence"]});
      ++next;
    }
    const Json& following = page["next_after_id"];
    if (following.is_null()) break;
    require(following.is_number_integer() && following.get<std::int64_t>() > after);
    if (!page["items"].empty()) require(following == page["items"].back()["id"]);
    after = following.get<std::int64_t>();
  }
  require(next == nuggets.size());
}

Corpus read_corpus(const std::string& given, bool pages) {
  const std::string path = checked_path(given);
  Corpus corpus;
  try {
    std::map<std::string, std::string> env{{"KAVIO_NUGGET_DB", path}};
    for (const char* name : {"HOME", "PATH", "LANG"})
      if (auto v = util::env_get(name)) env[name] = *v;
    const auto deadline = util::InteractiveChild::Clock::now() + std::chrono::seconds(SESSION_SECONDS);
    util::ignore_sigpipe();
    auto child = util::InteractiveChild::start(reader_argv(), env, deadline);
    if (!child) throw Breach{};
    mcp::ClientSession session(child->output(), child->input(), deadline);
    session.initialize();
    std::optional<std::string> snapshot;
    try {
      corpus.metadata = tool_value(session, "nugget_metadata", Json::object());
      if (corpus.metadata.contains("snapshot_id") && corpus.metadata["snapshot_id"].is_string())
        snapshot = corpus.metadata["snapshot_id"].get<std::string>();
      check_metadata(corpus.metadata);
      if (pages) read_pages(session, corpus.metadata, corpus.items);
    } catch (...) {
      // The snapshot is closed whichever way the read went.
      if (snapshot) {
        try {
          session.call_tool("nugget_close", Json{{"snapshot_id", *snapshot}});
        } catch (...) {
        }
      }
      throw;
    }
    if (snapshot) {
      bool refused = false;
      try {
        refused = session.call_tool("nugget_close", Json{{"snapshot_id", *snapshot}}).is_error;
      } catch (...) {
      }
      require(!refused);
    }
    child->finish();
  } catch (const util::ValueError&) {
    throw;
  } catch (...) {
    throw NuggetSourceUnavailable();
  }
  return corpus;
}

double confidence_or(const Json& v, double fallback) { return v.is_number() ? v.get<double>() : fallback; }

Json survey(const Json& m) {
  std::set<std::string> corrected, deleted;
  for (const auto& v : m["corrected_ids"]) corrected.insert(v.get<std::string>());
  for (const auto& v : m["deleted_ids"]) deleted.insert(v.get<std::string>());
  const auto& owner = OWNER_DESCRIPTIVE();
  std::int64_t total = 0, importable = 0, skipped = 0, confirmed1 = 0, confirmed0 = 0, descriptive = 0, q_all = 0,
               q_desc = 0;
  std::vector<std::pair<std::string, std::int64_t>> categories;
  for (const auto& n : m["nuggets"]) {
    ++total;
    const std::string id = std::to_string(n["id"].get<std::int64_t>());
    if (deleted.count(id)) {
      ++skipped;
      continue;
    }
    ++importable;
    const bool corr = corrected.count(id) > 0;
    corr ? ++confirmed1 : ++confirmed0;
    const std::string cat = n["category"].get<std::string>();
    auto it = std::find_if(categories.begin(), categories.end(), [&](const auto& p) { return p.first == cat; });
    if (it == categories.end()) categories.emplace_back(cat, 1);
    else ++it->second;
    const bool is_desc = std::find(owner.begin(), owner.end(), cat) != owner.end();
    if (is_desc) ++descriptive;
    if (!corr && confidence_or(n["confidence"], 0.0) < REVIEW_CONFIDENCE) {
      ++q_all;
      if (is_desc) ++q_desc;
    }
  }
  std::stable_sort(categories.begin(), categories.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json by_category = Json::object();
  for (const auto& [c, n] : categories) by_category[c] = n;
  std::int64_t dated = 0;
  std::map<std::string, std::int64_t> precision;
  for (const auto& e : m["events"]) {
    const Json& d = e["event_date"];
    if (d.is_string() && !d.get_ref<const std::string&>().empty() && d.get_ref<const std::string&>()[0] >= '0' &&
        d.get_ref<const std::string&>()[0] <= '9')
      ++dated;
    ++precision[e["date_precision"].is_string() ? e["date_precision"].get<std::string>() : "none"];
  }
  Json precision_json = Json::object();
  for (const auto& [k, v] : precision) precision_json[k] = v;
  Json sources = Json::object();
  for (const auto& s : m["sources"]) sources[s["type"].get<std::string>()] = s["count"];
  const auto events = static_cast<std::int64_t>(m["events"].size());
  return Json{{"ner_backstop_installed", ner_available()},
              {"nuggets_total", total},
              {"nuggets_importable", importable},
              {"nuggets_skipped_deleted", skipped},
              {"user_confirmed_1", confirmed1},
              {"user_confirmed_0", confirmed0},
              {"by_category", by_category},
              {"owner_descriptive_rows", descriptive},
              {"rule6_questions_all", q_all},
              {"rule6_questions_owner_descriptive", q_desc},
              {"events_total", events},
              {"events_dated", dated},
              {"events_undated", events - dated},
              {"event_precision", precision_json},
              {"sources", sources}};
}

std::string pairs(const Json& o, std::size_t limit = SIZE_MAX) {
  std::string out;
  std::size_t n = 0;
  for (auto it = o.begin(); it != o.end() && n < limit; ++it, ++n) {
    if (n) out += ", ";
    out += it.key() + ":" + std::to_string(it.value().get<std::int64_t>());
  }
  return out;
}

}  // namespace

const std::vector<std::string>& OWNER_DESCRIPTIVE() {
  static const std::vector<std::string> v = {"dream",        "memory",        "personal",       "life_event",
                                             "observation",  "relationship",  "psychological",  "self_knowledge"};
  return v;
}

namespace {
std::string backstop_missing_text() {
  std::string text = NER_PACKAGE;
  text += " is not installed; scrub would fall back to dictionary-only and pass unvaulted names through "
          "to graph labels and spoken questions";
  return text;
}
}  // namespace

BackstopMissing::BackstopMissing() : std::runtime_error(backstop_missing_text()) {}

void set_reader_argv(std::vector<std::string> argv) {
  std::lock_guard lock(argv_mutex);
  reader_argv_override = std::move(argv);
}

bool ner_available() {
  try {
    return privacy::ner_engine() != nullptr;
  } catch (...) {
    return false;
  }
}

Json plan(const std::string& nuggets_db) { return survey(read_corpus(nuggets_db, false).metadata); }

Json apply(const std::string& nuggets_db, store::Db& con, const util::Clock& clock, bool execute) {
  if (!ner_available()) throw BackstopMissing();
  Corpus corpus = read_corpus(nuggets_db, execute);
  Json report = survey(corpus.metadata);
  if (!execute) {
    report["executed"] = false;
    return report;
  }
  std::set<std::int64_t> corrected, deleted;
  for (const auto& v : corpus.metadata["corrected_ids"]) corrected.insert(std::stoll(v.get<std::string>()));
  for (const auto& v : corpus.metadata["deleted_ids"]) deleted.insert(std::stoll(v.get<std::string>()));
  const std::int64_t noted = con.scalar_int("SELECT max(id) FROM quarantine").value_or(0);
  std::int64_t written = 0;
  try {
    for (const auto& item : corpus.items) {
      if (deleted.count(item.id)) continue;
      const std::string value = privacy::scrub(con, item.content, true);
      if (util::trim(value).empty()) continue;
      const std::string category = item.category.is_string() ? util::trim(item.category.get<std::string>()) : "";
      const std::string key = privacy::scrub(con, category.empty() ? "nugget" : category, false);
      const double confidence = confidence_or(item.confidence, 0.7);
      const bool confirmed = corrected.count(item.id) > 0;
      const std::string ref = "tessary:nuggets:" + std::to_string(item.id);
      if (!con.scalar_int("SELECT 1 FROM memory_items WHERE source_ref = ? LIMIT 1", {ref})) {
        memory::RememberArgs args;
        args.key = key;
        args.value = value;
        args.kind = "nugget";
        args.confidence = confidence;
        args.user_confirmed = confirmed;
        args.evidence = {ref};
        args.source_ref = ref;
        args.commit = false;
        memory::remember(con, clock, args);
      } else {
        // Owner-confirmed rows stay; a corrected claim only yields to a nugget the owner corrected.
        const Json values{{"updated_at", util::iso_utc(clock.now())},
                          {"key", key},
                          {"kind", "nugget"},
                          {"value", value},
                          {"confidence", confidence},
                          {"user_confirmed", confirmed ? 1 : 0},
                          {"evidence", util::readable_json(Json::array({ref}))},
                          {"source_ref", ref},
                          {"valid_from", nullptr},
                          {"valid_until", nullptr},
                          {"status", "active"}};
        const Json match{{"source_ref", ref}};
        graph::put(con, "memory_items", values, &match, true);
      }
      ++written;
    }
    // The owner is asked only about names that recur.
    const auto groups = con.query(
        "SELECT q.surface_form AS surface_form, g.n AS n, q.guessed_kind AS guessed_kind, "
        "q.context_snippet AS context_snippet FROM (SELECT surface_form, count(*) AS n, min(id) AS first "
        "FROM quarantine WHERE resolved = 0 AND id > ? GROUP BY surface_form) g JOIN quarantine q ON q.id = g.first "
        "ORDER BY g.first",
        {noted});
    std::int64_t asked = 0, dropped = 0, spans = 0;
    con.exec("DELETE FROM quarantine WHERE resolved = 0 AND id > ?", {noted});
    for (const auto& g : groups) {
      const std::int64_t n = g.get_int("n");
      spans += n;
      if (n < RECURRENCE_MIN) {
        ++dropped;
        continue;
      }
      ++asked;
      con.exec("INSERT INTO quarantine (surface_form, guessed_kind, context_snippet, seen_count, resolved) "
               "VALUES (?, ?, ?, ?, 0)",
               {g.get_text("surface_form"), g.get_text("guessed_kind"), g.get_text("context_snippet"), n});
    }
    con.commit();
    report["executed"] = true;
    report["written"] = written;
    report["quarantine"] = Json{{"asked_about", asked}, {"dropped_as_one_off", dropped}, {"spans_seen", spans}};
  } catch (...) {
    if (con.in_transaction()) con.rollback();
    throw;
  }
  return report;
}

std::vector<std::string> blockers(const Json& report) {
  std::vector<std::string> out;
  if (!report.value("ner_backstop_installed", false))
    out.push_back(std::string("the NER backstop is not installed (") + NER_PACKAGE +
                  "); scrub would fall back to dictionary-only and pass unvaulted names through to graph labels and "
                  "spoken questions");
  out.push_back("the run is owner-attended against a quiesced database (quit Kavio first), per the migrate-home "
                "precedent");
  return out;
}

std::string format_report(const Json& r) {
  const auto n = [&](const char* k) { return std::to_string(r.value(k, std::int64_t{0})); };
  std::string out;
  const auto line = [&](const std::string& s) { out += s + "\n"; };
  line("tessary corpus \xE2\x80\x94 what an import WOULD write");
  line("");
  line("  nuggets in corpus        " + n("nuggets_total"));
  line("  would import             " + n("nuggets_importable") + "  (skipping " + n("nuggets_skipped_deleted") +
       " deleted at source)");
  line("    as user_confirmed=1    " + n("user_confirmed_1") + "   (corrected by the owner in the miner's dashboard)");
  line("    as user_confirmed=0    " + n("user_confirmed_0") +
       "   (imported as unverified claims; nothing is believed until the owner confirms it)");
  line("  owner-descriptive rows   " + n("owner_descriptive_rows") + "   (the narrow-import option)");
  line("");
  line("  new review questions     " + n("rule6_questions_all") + "  (all categories) / " +
       n("rule6_questions_owner_descriptive") + " (owner-descriptive only)");
  line("");
  line("  life events              " + n("events_total") + "  (" + n("events_dated") + " dated, " + n("events_undated") +
       " undated)");
  line("  date precision           " + pairs(r.value("event_precision", Json::object())));
  line("");
  line("  sources                  " + pairs(r.value("sources", Json::object())));
  const Json cats = r.value("by_category", Json::object());
  line("  categories               " + pairs(cats, 8) + (cats.size() > 8 ? ", ..." : ""));
  if (r.contains("quarantine") && r["quarantine"].is_object()) {
    const Json& q = r["quarantine"];
    line("  names to review          " + std::to_string(q.value("asked_about", std::int64_t{0})) + "   (" +
         std::to_string(q.value("dropped_as_one_off", std::int64_t{0})) + " one-off mentions dropped of " +
         std::to_string(q.value("spans_seen", std::int64_t{0})) + " spans)");
    line("");
  }
  line("before running:");
  for (const auto& b : blockers(r)) line("  - " + b);
  line("");
  if (r.value("executed", false) == true)
    line("IMPORTED: " + n("written") +
         " rows written as memory_items. Run `quendo run graph-sync` (or the next scheduled sync) to project them "
         "into the graph.");
  else
    line("Dry run: nothing was written. Pass --execute to import, with Kavio quit and a backup taken.");
  return out;
}

int cmd_nugget_import(const std::string& corpus, bool execute, bool json) {
  Json report;
  if (!execute) {
    report = plan(corpus);
  } else {
    store::Db con = store::open_db();
    util::SystemClock clock;
    report = apply(corpus, con, clock, true);
    con.close();
  }
  if (json) {
    const nlohmann::json sorted = report;
    std::cout << util::json_indented(Json(sorted), 2) << "\n";
  } else {
    std::cout << format_report(report);
  }
  return 0;
}

}  // namespace kavio::onboarding::nugget_import
