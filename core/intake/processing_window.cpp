/*
 * Decides whether material is recent enough by following references such as "message:12" to the
 * rows they name and comparing the times found there with a floor. source_times runs one Resolver
 * pass, in which resolve_list parses references and resolve_row loads a row, each calling the
 * other until a row has nothing further to follow. refs_admitted and node_admitted then need just
 * one time that passes admits. A node whose references give no time falls back on its own dates.
 */
#include "intake/processing_window.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/iso_time.hpp"
#include "util/json_values.hpp"

namespace kavio::intake::processing_window {

using nlohmann::ordered_json;

namespace {

struct TableOf {
  const char* table;
  const char* key;
  // Column with the row's own time, used when its references give none. Events are handled apart
  // because they may also have an end.
  const char* own;
};

// Singular and plural spellings lead to the same table. An unknown kind gives null, and its
// reference is skipped. resolve_row puts the table and key names into SQL text, so they must come
// from this fixed map and not from a reference.
const TableOf* table_of(const std::string& kind) {
  static const std::map<std::string, TableOf> kinds = {
      {"message", {"messages", "id", "ts"}},
      {"messages", {"messages", "id", "ts"}},
      {"event", {"events", "id", "ts"}},
      {"events", {"events", "id", "ts"}},
      {"promise", {"promises", "id", "made_on"}},
      {"promises", {"promises", "id", "made_on"}},
      {"obligation", {"obligations", "id", "created_at"}},
      {"obligations", {"obligations", "id", "created_at"}},
      {"memory", {"memory_items", "id", "valid_from"}},
      {"memory_items", {"memory_items", "id", "valid_from"}},
      {"intake_reasoning", {"intake_reasoning", "id", "created_at"}},
      {"browser_visits", {"browser_visits", "id", "ts"}},
      {"phone_conversations", {"phone_conversations", "rowid", "started_at"}},
  };
  auto it = kinds.find(kind);
  return it == kinds.end() ? nullptr : &it->second;
}

// One pass: resolved references and their times, shared by every list.
class Resolver {
 public:
  explicit Resolver(store::Db& con) : con_(con) {}

  // Appends to out, so a repeated reference adds its times again from the cache. Malformed
  // references are skipped without an error.
  void resolve_list(const std::vector<std::string>& refs, std::vector<std::string>& out) {
    for (const auto& ref : refs) {
      const auto colon = ref.find(':');
      if (colon == std::string::npos) continue;
      const std::string kind = ref.substr(0, colon), id = ref.substr(colon + 1);
      const TableOf* t = table_of(kind);
      // At most 18 digits fit a 64-bit integer, so stoll cannot overflow.
      if (!t || id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos) continue;
      // Going through a number makes spellings meet: "event:007" and "events:7" both become
      // "events:7".
      const std::string cache_key = std::string(t->table) + ":" + std::to_string(std::stoll(id));
      if (auto c = cache_.find(cache_key); c != cache_.end()) {
        out.insert(out.end(), c->second.begin(), c->second.end());
        continue;
      }
      if (active_.count(cache_key)) continue;   // a cycle ends here
      if (cache_.size() >= MAX_REFS) return;
      // Marked before the recursion and cleared after it, because resolve_row can come back here
      // with the same row.
      active_.insert(cache_key);
      auto times = resolve_row(*t, std::stoll(id));
      active_.erase(cache_key);
      out.insert(out.end(), times.begin(), times.end());
      cache_[cache_key] = std::move(times);
    }
  }

 private:
  bool has_table(const char* name) {
    auto it = tables_.find(name);
    if (it != tables_.end()) return it->second;
    // A missing table then yields no times instead of a failing query.
    const bool has = con_.scalar_int("SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?", {name}).has_value();
    tables_[name] = has;
    return has;
  }

  static std::vector<std::string> text_list(const std::optional<std::string>& json) {
    std::vector<std::string> out;
    if (!json) return out;
    // With exceptions off, bad JSON becomes a discarded value, which is not an array, so the list
    // stays empty.
    const auto v = ordered_json::parse(*json, nullptr, false);
    if (!v.is_array()) return out;
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
  }

  std::vector<std::string> resolve_row(const TableOf& t, std::int64_t id) {
    std::vector<std::string> times;
    if (!has_table(t.table)) return times;
    const std::string table = t.table;
    auto row = con_.query_one("SELECT * FROM " + table + " WHERE " + t.key + " = ?", {id});
    if (!row) return times;
    auto text = [&](const char* col) -> std::optional<std::string> {
      if (!row->has(col)) return std::nullopt;
      return row->opt_text(col);
    };
    std::vector<std::string> further;
    if (table == "events") {
      further = text_list(text("provenance"));
      if (auto p = text("payload")) {
        const auto v = ordered_json::parse(*p, nullptr, false);
        if (v.is_object() && v.contains("source_ref") && v["source_ref"].is_string())
          further.push_back(v["source_ref"].get<std::string>());
      }
    } else if (table == "promises") {
      further = text_list(text("provenance"));
    } else if (table == "obligations") {
      further = text_list(text("evidence"));
    } else if (table == "memory_items") {
      further = text_list(text("evidence"));
      if (auto s = text("source_ref")) further.push_back(*s);
    } else if (table == "intake_reasoning") {
      if (auto s = text("source_ref")) further.push_back(*s);
    }
    // Sources come before the row's own time: a promise drawn from an old message gets that
    // message's time, not its made_on.
    resolve_list(further, times);
    if (table == "events") {
      const auto start = text("ts"), end = text("ts_end");
      // A calendar event adds its own time even when its sources gave some. The end is preferred,
      // so an event that began before the floor but ends after it can still be admitted.
      if (text("source") == std::optional<std::string>("calendar") && start && !start->empty())
        times.push_back(end && !end->empty() ? *end : *start);
      if (times.empty()) {
        if (end && !end->empty()) times.push_back(*end);
        else if (start) times.push_back(*start);
      }
    } else if (times.empty()) {
      if (auto own = text(t.own)) times.push_back(*own);
    }
    return times;
  }

  store::Db& con_;
  std::map<std::string, std::vector<std::string>> cache_;
  std::set<std::string> active_;
  std::map<std::string, bool> tables_;
};

}  // namespace

std::vector<std::string> source_times(store::Db& con, const std::vector<std::string>& refs) {
  Resolver r(con);
  std::vector<std::string> out;
  r.resolve_list(refs, out);
  return out;
}

bool refs_admitted(store::Db& con, const std::vector<std::string>& refs, const ordered_json& cfg,
                   const util::Clock& clock) {
  const std::string floor = cutoff(cfg, clock);
  if (floor.empty()) return true;
  // One admitted time is enough. With a floor set, references that lead to no time are refused.
  for (const auto& t : source_times(con, refs))
    if (admits(t, floor)) return true;
  return false;
}

namespace {

// An empty string reads like NULL, so the defaults and fallbacks in node_admitted cover both.
std::optional<std::string> column_text(const store::Row& row, const char* name) {
  if (!row.has(name)) return std::nullopt;
  const auto v = row.opt_text(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

bool node_admitted(store::Db& con, const store::Row& row, const std::string& floor, bool source_only) {
  if (floor.empty()) return true;
  const std::string type = column_text(row, "node_type").value_or("");
  ordered_json props = ordered_json::parse(column_text(row, "node_props").value_or("{}"), nullptr, false);
  if (!props.is_object()) props = ordered_json::object();

  // A thread is as recent as the newest message of its chat.
  const std::string source = util::text_of(props, "source"), chat_key = util::text_of(props, "chat_key");
  if (type == "thread" && !source.empty() && !chat_key.empty()) {
    // Two keyed reads: by chat, and by sender for messages stored without one.
    const auto by_chat = con.query_one("SELECT MAX(ts) AS ts FROM messages WHERE source = ?1 AND chat_id = ?2",
                                       {source, chat_key});
    const auto by_sender = con.query_one(
        "SELECT MAX(ts) AS ts FROM messages WHERE source = ?1 AND sender_raw = ?2 AND COALESCE(chat_id, '') = ''",
        {source, chat_key});
    // MAX over no messages gives a row holding NULL, which becomes "". std::max compares text, and
    // any time sorts after the empty string, so the read that found something wins.
    const std::string a = by_chat ? by_chat->opt_text("ts").value_or("") : "";
    const std::string b = by_sender ? by_sender->opt_text("ts").value_or("") : "";
    return admits(std::max(a, b), floor);
  }

  std::vector<std::string> refs;
  const auto evidence = ordered_json::parse(column_text(row, "node_evidence").value_or("[]"), nullptr, false);
  if (evidence.is_array())
    for (const auto& e : evidence)
      if (e.is_string()) refs.push_back(e.get<std::string>());
  if (const std::string ref = util::text_of(props, "source_ref"); !ref.empty()) refs.push_back(ref);
  const auto times = source_times(con, refs);
  // Once the sources give times, they alone decide, and the node's own dates are not consulted
  // even when no time passes.
  if (!times.empty()) {
    for (const auto& t : times)
      if (admits(t, floor)) return true;
    return false;
  }

  // Without a source, a fresh change alone must not make old people or goals new work.
  if (source_only && type != "event" && type != "period") return false;
  // The end is asked first, so a node that began long ago but still runs is judged by its end and
  // not its start.
  if (auto until = column_text(row, "node_valid_until")) return admits(*until, floor);
  if (auto from = column_text(row, "node_valid_from")) return admits(*from, floor);
  if (source_only) return false;
  return admits(column_text(row, "at").value_or(""), floor);
}

}  // namespace kavio::intake::processing_window
