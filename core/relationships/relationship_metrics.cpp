/*
 * Turns stored messages into per-handle contact statistics and a single tie strength between 0 and
 * 1. The sweep validates the settings, reads the window's messages once, files them in memory by
 * conversation, computes one row per handle that has enough messages, and upserts it with the
 * run's timestamp. Rows the run did not refresh are then deleted in the same transaction. The read
 * side fetches the stored rows for a set of handles, merges them into one record and picks out the
 * few values an edge carries.
 */
#include "relationships/relationship_metrics.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <map>
#include <stdexcept>

#include "config/config.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"

namespace kavio::relationships {

using nlohmann::ordered_json;

namespace {

// Halves to even at the given number of decimals.
double round_to(double v, int places) {
  // For example, 0.125 at two places becomes 12.5, then 12, and returns 0.12, while 0.375 becomes
  // 37.5, then 38, and returns 0.38.
  const double f = std::pow(10.0, places);
  return std::nearbyint(v * f) / f;   // the default rounding mode sends halves to even
}

// Copied once on first use. Without a relationships block it is an empty object, and a later
// lookup of a setting that nobody supplied throws.
const ordered_json& defaults() {
  static const ordered_json d = [] {
    const auto& all = config::DEFAULTS();
    return all.contains("relationships") ? all["relationships"] : ordered_json::object();
  }();
  return d;
}

// Both forms use at(), so a missing key throws rather than reading as zero. The settings check
// covers types but not presence.
double num(const ordered_json& st, const char* key) { return st.at(key).get<double>(); }
double num(const ordered_json& st, const char* block, const char* key) { return st.at(block).at(key).get<double>(); }

// An absent, empty or non-text timezone falls back to the built-in default, and to UTC if there is
// none.
std::string zone_of(const ordered_json& cfg) {
  if (cfg.is_object() && cfg.contains("timezone") && cfg["timezone"].is_string() &&
      !cfg["timezone"].get<std::string>().empty())
    return cfg["timezone"].get<std::string>();
  return config::DEFAULTS().value("timezone", std::string("UTC"));
}

// Takes its own copy because it sorts. An even count averages the middle two, so 2 and 10 give 6;
// an empty list gives no value, not zero.
std::optional<double> median(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Negative when the second instant is the earlier one, so callers that need an age must clamp it.
double days_between(util::Instant from, util::Instant to) {
  return std::chrono::duration<double>(to - from).count() / 86400.0;
}

// A LIKE pattern spliced directly into the SQL text. It must stay lower case, since it is compared
// with lower(chat_id), and must hold no quote.
constexpr const char* GROUP_SUFFIX = "%@g.us";

}  // namespace

// The sweep builds its column list and its bindings from this one list, so the order only has to
// agree with itself. Each name must be a table column and also a key that compute sets, because
// the sweep looks it up in a const object, where a missing key is undefined behaviour.
const std::vector<std::string>& METRIC_COLUMNS() {
  static const std::vector<std::string> v{"msg_count",
                                          "msgs_from_owner",
                                          "msgs_to_owner",
                                          "chars_from_owner",
                                          "chars_to_owner",
                                          "owner_opens",
                                          "other_opens",
                                          "episodes",
                                          "median_reply_minutes_owner",
                                          "median_reply_minutes_other",
                                          "night_share",
                                          "last_contact_at",
                                          "first_contact_at",
                                          "tie_strength"};
  return v;
}

const std::vector<std::string>& EDGE_PROPS() {
  static const std::vector<std::string> v{"tie_strength", "msg_count", "last_contact_at", "night_share"};
  return v;
}

// Lays the user's relationships block over the defaults and then checks the merged result,
// throwing std::invalid_argument at the first value of the wrong type. A null config, or one whose
// block isn't an object, gives the defaults.
ordered_json settings(const ordered_json* cfg) {
  ordered_json st = defaults();
  if (cfg && cfg->is_object() && cfg->contains("relationships") && (*cfg)["relationships"].is_object()) {
    for (const auto& [k, v] : (*cfg)["relationships"].items()) {
      // These two blocks merge key by key, so setting only the recency weight keeps the other
      // weights. A non-object value takes the other branch, replaces the block and is refused
      // below.
      if ((k == "weights" || k == "scales") && v.is_object() && st.contains(k) && st[k].is_object()) {
        for (const auto& [kk, vv] : v.items()) st[k][kk] = vv;
      } else {
        st[k] = v;
      }
    }
  }
  for (const auto& [k, v] : st.items()) {
    if (k == "weights" || k == "scales") {
      if (!v.is_object()) throw std::invalid_argument("relationships." + k + " must be a mapping");
      for (const auto& [kk, vv] : v.items())
        if (!vv.is_number()) throw std::invalid_argument("relationships." + k + "." + kk + " must be a number");
    } else if (!v.is_number()) {
      throw std::invalid_argument("relationships." + k + " must be a number");
    }
  }
  return st;
}

// Adds five weighted parts: volume, reciprocity, recency, opening share and reply speed. With the
// values compute produces, each part lies between 0 and 1. Missing counts are read as 0.
double tie_strength(const ordered_json& m, util::Instant now, const ordered_json& st) {
  const double count = m.value("msg_count", 0.0);
  const double from = m.value("msgs_from_owner", 0.0), to = m.value("msgs_to_owner", 0.0);
  const double scale = num(st, "scales", "volume_messages");
  // The logarithm makes early messages count most and the cap stops growth at the scale: with a
  // scale of 99, 9 messages give log 10 / log 100 = 0.5 and 99 or more give 1. A scale of zero or
  // less switches the part off.
  const double volume = scale > 0 ? std::min(1.0, std::log1p(count) / std::log1p(scale)) : 0.0;
  const double hi = std::max(from, to);
  // The smaller side over the larger, so 30 sent and 10 received give 0.33, and a one-sided
  // contact gives 0.
  const double reciprocity = hi > 0 ? std::min(from, to) / hi : 0.0;
  double recency = 0;
  if (m.contains("last_contact_at") && m["last_contact_at"].is_string())
    if (const auto last = util::parse_iso_instant(m["last_contact_at"].get<std::string>(), true)) {
      // A last contact later than now counts as age zero, which keeps recency from exceeding 1.
      const double age = std::max(0.0, days_between(*last, now));
      const double half = num(st, "scales", "recency_half_life_days");
      // Halves with each half-life: at 30 days, a contact 60 days old scores 0.25.
      recency = half > 0 ? std::pow(0.5, age / half) : 0.0;
    }
  const double episodes = m.value("episodes", 0.0);
  const double opens = episodes > 0 ? m.value("owner_opens", 0.0) / episodes : 0.0;
  double speed = 0;
  // Without any owner reply the median is null and speed stays 0, so silence isn't mistaken for an
  // instant answer.
  if (m.contains("median_reply_minutes_owner") && m["median_reply_minutes_owner"].is_number()) {
    const double minutes = num(st, "scales", "reply_minutes");
    // A median equal to the scale gives 0.5, and an immediate reply gives 1.
    if (minutes > 0) speed = 1.0 / (1.0 + m["median_reply_minutes_owner"].get<double>() / minutes);
  }
  const double sum = num(st, "weights", "volume") * volume + num(st, "weights", "reciprocity") * reciprocity +
                     num(st, "weights", "recency") * recency + num(st, "weights", "owner_opens") * opens +
                     num(st, "weights", "reply_speed") * speed;
  // Nothing requires the configured weights to add up to 1, so the sum is clamped before rounding.
  return round_to(std::clamp(sum, 0.0, 1.0), 4);
}

// Works on one handle's messages in any order. Rows whose timestamp doesn't parse are dropped, so
// msg_count can be lower than the number of rows passed in.
ordered_json compute(const std::vector<ConversationRow>& rows, const std::string& tz, util::Instant now,
                     const ordered_json& st) {
  struct Msg {
    util::Instant at;
    bool mine;
    long long len;
  };
  std::vector<Msg> msgs;
  msgs.reserve(rows.size());
  for (const auto& r : rows)
    if (const auto at = util::parse_iso_instant(r.ts, true)) msgs.push_back({*at, r.is_from_me, r.body_len});
  // Stability matters for equal instants: the incoming order then decides who opened an episode
  // and who replied.
  std::stable_sort(msgs.begin(), msgs.end(), [](const Msg& a, const Msg& b) { return a.at < b.at; });

  long long from = 0, to = 0, chars_from = 0, chars_to = 0, owner_opens = 0, other_opens = 0, episodes = 0, night = 0;
  std::vector<double> owner_replies, other_replies;
  // Fractional hours are cut to whole ones.
  const int start = static_cast<int>(num(st, "night_start_hour")), end = static_cast<int>(num(st, "night_end_hour"));
  const auto gap = std::chrono::duration<double>(num(st, "episode_gap_hours") * 3600.0);
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    (m.mine ? from : to) += 1;
    (m.mine ? chars_from : chars_to) += m.len;
    // The night test uses the hour in the given zone, while gaps and reply times use the absolute
    // instants and so aren't shifted by clock changes.
    const auto local = util::to_local(m.at, tz).wall;
    const auto day = std::chrono::floor<std::chrono::days>(local);
    const int h = static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(local - day).count());
    // A start later than the end wraps past midnight: with 22 and 7, hours 23 and 3 are night and
    // 7 is not. Equal hours mean no night at all.
    const bool is_night = start > end ? (h >= start || h < end) : (start < end && h >= start && h < end);
    if (is_night) ++night;
    // The first message opens an episode, and so does one after a silence strictly longer than the
    // gap; a silence of exactly the gap continues the episode.
    const bool opens = i == 0 || std::chrono::duration<double>(m.at - msgs[i - 1].at) > gap;
    if (opens) {
      ++episodes;
      ++(m.mine ? owner_opens : other_opens);
    } else if (m.mine != msgs[i - 1].mine) {
      // A reply is a change of side within an episode, timed from the message just before it. If
      // the owner writes at 10:00 and 10:05 and the other at 10:20, the other's reply took 15
      // minutes. Longer silences begin a new episode and never enter the medians.
      const double minutes = std::chrono::duration<double>(m.at - msgs[i - 1].at).count() / 60.0;
      (m.mine ? owner_replies : other_replies).push_back(minutes);
    }
  }
  ordered_json out = ordered_json::object();
  const long long count = static_cast<long long>(msgs.size());
  out["msg_count"] = count;
  out["msgs_from_owner"] = from;
  out["msgs_to_owner"] = to;
  out["chars_from_owner"] = chars_from;
  out["chars_to_owner"] = chars_to;
  out["owner_opens"] = owner_opens;
  out["other_opens"] = other_opens;
  out["episodes"] = episodes;
  const auto mo = median(owner_replies), mt = median(other_replies);
  out["median_reply_minutes_owner"] = mo ? ordered_json(round_to(*mo, 1)) : ordered_json(nullptr);
  out["median_reply_minutes_other"] = mt ? ordered_json(round_to(*mt, 1)) : ordered_json(nullptr);
  out["night_share"] = count ? round_to(static_cast<double>(night) / static_cast<double>(count), 4) : 0.0;
  out["last_contact_at"] = msgs.empty() ? ordered_json(nullptr) : ordered_json(util::iso_utc(msgs.back().at));
  out["first_contact_at"] = msgs.empty() ? ordered_json(nullptr) : ordered_json(util::iso_utc(msgs.front().at));
  // Has to come last, because it reads the counts, median and last contact already placed in the
  // record.
  out["tie_strength"] = tie_strength(out, now, st);
  return out;
}

// Handles without a stored row are skipped, so the result may be shorter than the input and its
// positions don't match. A missing table gives an empty list.
std::vector<ordered_json> metrics_for(store::Db& con, const std::vector<Handle>& handles) {
  std::vector<ordered_json> out;
  if (!con.has_table("relationship_metrics")) return out;
  auto stmt = con.prepare("SELECT * FROM relationship_metrics WHERE source = ? AND sender_raw = ?");
  for (const auto& [source, sender] : handles) {
    // The statement is reused for each handle and must be reset before new values can be bound.
    stmt.reset();
    stmt.clear_bindings();
    stmt.bind(1, source).bind(2, sender);
    if (!stmt.step()) continue;
    out.push_back(store::row_json(stmt.row()));
  }
  return out;
}

std::optional<ordered_json> merge(const std::vector<ordered_json>& rows) {
  if (rows.empty()) return std::nullopt;
  ordered_json out = ordered_json::object();
  static const char* const summed[] = {"msg_count",        "msgs_from_owner", "msgs_to_owner", "chars_from_owner",
                                       "chars_to_owner",   "owner_opens",     "other_opens",   "episodes"};
  // Absent, null or non-numeric values count as zero.
  auto int_of = [](const ordered_json& r, const char* k) -> long long {
    return r.contains(k) && r[k].is_number() ? r[k].get<long long>() : 0;
  };
  for (const char* k : summed) {
    long long s = 0;
    for (const auto& r : rows) s += int_of(r, k);
    out[k] = s;
  }
  // The medians of several handles can't be combined without the single reply times, so they are
  // taken from the handle with the most messages, even if null there. On a tie the earlier row
  // wins.
  std::size_t busiest = 0;
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (int_of(rows[i], "msg_count") > int_of(rows[busiest], "msg_count")) busiest = i;
  for (const char* k : {"median_reply_minutes_owner", "median_reply_minutes_other"})
    out[k] = rows[busiest].contains(k) ? rows[busiest][k] : ordered_json(nullptr);
  const long long total = out["msg_count"].get<long long>();
  // Each share is weighted by its message count: 10 messages at 0.5 and 30 at 0.1 give 8 / 40 =
  // 0.2, where a plain average would give 0.3.
  double weighted = 0;
  for (const auto& r : rows)
    if (r.contains("night_share") && r["night_share"].is_number())
      weighted += r["night_share"].get<double>() * static_cast<double>(int_of(r, "msg_count"));
  out["night_share"] = total ? round_to(weighted / static_cast<double>(total), 4) : 0.0;
  // Compared as text, which gives time order only while the stored instants share one UTC format,
  // as those written by compute do.
  std::optional<std::string> last, first;
  double tie = 0;
  bool any_tie = false;
  for (const auto& r : rows) {
    if (r.contains("last_contact_at") && r["last_contact_at"].is_string()) {
      const auto v = r["last_contact_at"].get<std::string>();
      if (!v.empty() && (!last || v > *last)) last = v;
    }
    if (r.contains("first_contact_at") && r["first_contact_at"].is_string()) {
      const auto v = r["first_contact_at"].get<std::string>();
      if (!v.empty() && (!first || v < *first)) first = v;
    }
    if (r.contains("tie_strength") && r["tie_strength"].is_number()) {
      const double t = r["tie_strength"].get<double>();
      // The strongest handle's value is kept; it is not recomputed from the merged counts, and it
      // is 0 when no row has one.
      if (!any_tie || t > tie) tie = t;
      any_tie = true;
    }
  }
  out["last_contact_at"] = last ? ordered_json(*last) : ordered_json(nullptr);
  out["first_contact_at"] = first ? ordered_json(*first) : ordered_json(nullptr);
  out["tie_strength"] = tie;
  return out;
}

ordered_json edge_props(const ordered_json& m) {
  ordered_json out = ordered_json::object();
  // Absent values become null, so the result has the same keys for every record.
  for (const auto& k : EDGE_PROPS()) out[k] = m.contains(k) ? m[k] : ordered_json(nullptr);
  return out;
}

// Returns the number of rows written; deletions aren't counted. Bad settings throw before the
// database is touched.
long long sweep(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const ordered_json st = settings(&cfg);
  const std::string tz = zone_of(cfg);
  const auto now = clock.now();
  const std::string stamp = util::iso_utc(now);
  // Converted through microseconds so that a fractional window_days keeps its length here,
  // although the window_days column stores only the whole part.
  const std::string since =
      util::iso_utc(now - std::chrono::microseconds(static_cast<long long>(num(st, "window_days") * 86400e6)));
  const long long min_messages = static_cast<long long>(num(st, "min_messages"));
  const long long window_days = static_cast<long long>(num(st, "window_days"));

  // Ends whatever transaction the caller had open, since another can't begin inside it. The
  // caller's pending work is therefore kept even if the sweep fails later.
  con.commit();
  con.execute_script(
      "CREATE INDEX IF NOT EXISTS idx_messages_source_sender_ts ON messages(source, sender_raw, ts);"
      "CREATE INDEX IF NOT EXISTS idx_messages_source_chat_ts ON messages(source, chat_id, ts);");
  store::ImmediateTx tx(con);
  const bool classes = con.has_table("mail_sender_class");
  // Candidates are senders of received, non-group messages within the window; the upper bound
  // leaves out messages dated in the future. COALESCE is needed because comparing a null kind or
  // chat id would give null and drop the row.
  std::string handles_sql =
      "SELECT DISTINCT m.source, m.sender_raw FROM messages m WHERE m.is_from_me = 0 AND m.source <> 'manual' "
      "AND m.sender_raw IS NOT NULL AND m.ts >= ?1 AND m.ts <= ?2 AND COALESCE(m.conversation_kind, '') <> 'group' "
      "AND lower(COALESCE(m.chat_id, '')) NOT LIKE '" + std::string(GROUP_SUFFIX) + "'";
  // Broadcast mail senders are left out, and the owner's own classification takes precedence over
  // the stored class. The filter is added only when the table exists, as the query would otherwise
  // fail to prepare.
  if (classes)
    handles_sql +=
        " AND NOT (m.source = 'mail' AND EXISTS (SELECT 1 FROM mail_sender_class c WHERE c.sender = lower(m.sender_raw) "
        "AND COALESCE(c.owner_class, c.class) = 'broadcast'))";
  handles_sql += " ORDER BY m.source, m.sender_raw";
  // A handle's conversation keys (of all time) and the window's messages are
  // each read once and filed in memory: a query per handle would read every
  // message of every chat the handle writes in, once per handle.
  std::map<Handle, std::vector<std::string>> keys;
  {
    // An empty or null chat id falls back to the sender as the key. Inside this block, st is the
    // statement and hides the settings of the same name.
    auto st = con.prepare(
        "SELECT DISTINCT source, sender_raw, COALESCE(NULLIF(chat_id, ''), sender_raw) FROM messages "
        "WHERE is_from_me = 0 AND COALESCE(conversation_kind, '') <> 'group' "
        "AND lower(COALESCE(chat_id, '')) NOT LIKE '" + std::string(GROUP_SUFFIX) + "'");
    while (st.step())
      if (!st.is_null(0) && !st.is_null(1) && !st.is_null(2))
        keys[{st.get_text(0), st.get_text(1)}].push_back(st.get_text(2));
  }
  // A message is filed under its chat id, and one without a chat id also
  // under its sender; the owner's apart from the others' by sender.
  struct Filed {
    // Positions in the window vector rather than pointers, because the vector still grows while
    // they are filed.
    std::vector<std::size_t> owner;
    std::map<std::string, std::vector<std::size_t>> by_sender;
  };
  std::vector<ConversationRow> window;
  std::map<Handle, Filed> by_chat, by_sender_key;
  {
    auto st = con.prepare(
        "SELECT ts, is_from_me, COALESCE(length(body), 0), source, chat_id, sender_raw FROM messages "
        "WHERE ts >= ?1 AND ts <= ?2 ORDER BY ts, id");
    st.bind(1, since).bind(2, stamp);
    while (st.step()) {
      if (st.is_null(3)) continue;
      const bool owner = !st.is_null(1) && st.get_int(1) == 1;
      // A received message without a sender belongs to no handle. The owner's are kept, since a
      // chat id alone can place them.
      if (!owner && st.is_null(5)) continue;
      const std::size_t at = window.size();
      window.push_back({st.get_text(0), !st.is_null(1) && st.get_int(1) != 0, st.get_int(2)});
      auto file = [&](Filed& f) {
        if (owner) f.owner.push_back(at);
        else f.by_sender[st.get_text(5)].push_back(at);
      };
      const std::string source = st.get_text(3);
      // An empty chat id is not null, so such a message is filed here under the empty key and
      // again below under its sender, which is where the fallback key finds it.
      if (!st.is_null(4)) file(by_chat[{source, st.get_text(4)}]);
      if ((st.is_null(4) || st.get_text(4).empty()) && !st.is_null(5)) file(by_sender_key[{source, st.get_text(5)}]);
    }
  }
  // The window rows of one handle, in (ts, id) order: its own and the owner's
  // in each of its conversations.
  auto rows_of = [&](const std::string& source, const std::string& sender) {
    std::vector<std::size_t> at;
    auto k = keys.find({source, sender});
    if (k != keys.end())
      for (const auto& key : k->second)
        for (auto* filed : {&by_chat, &by_sender_key}) {
          auto f = filed->find({source, key});
          if (f == filed->end()) continue;
          // The owner's messages in a conversation go to each handle that writes there, but
          // another sender's do not: if A and B share a chat id, A gets the owner's rows and A's
          // own.
          at.insert(at.end(), f->second.owner.begin(), f->second.owner.end());
          auto own = f->second.by_sender.find(sender);
          if (own != f->second.by_sender.end()) at.insert(at.end(), own->second.begin(), own->second.end());
        }
    // Rows gathered from several conversations arrive in blocks, and sorting the positions
    // interleaves them by time again.
    std::sort(at.begin(), at.end());   // the window is in (ts, id) order
    std::vector<ConversationRow> rows;
    rows.reserve(at.size());
    for (const auto i : at) rows.push_back(window[i]);
    return rows;
  };
  std::string upsert_sql = "INSERT INTO relationship_metrics(source, sender_raw, window_days";
  std::string values = "VALUES (?, ?, ?";
  std::string updates = "window_days = excluded.window_days";
  for (const auto& c : METRIC_COLUMNS()) {
    upsert_sql += ", " + c;
    values += ", ?";
    updates += ", " + c + " = excluded." + c;
  }
  // The conflict target relies on a unique key over source and sender_raw, which keeps one row per
  // handle from run to run.
  upsert_sql += ", computed_at) " + values + ", ?) ON CONFLICT(source, sender_raw) DO UPDATE SET " + updates +
                ", computed_at = excluded.computed_at";
  auto upsert = con.prepare(upsert_sql);

  long long written = 0;
  for (const auto& h : con.query(handles_sql, {since, stamp})) {
    const std::string source = h.get_text("source"), sender = h.get_text("sender_raw");
    const auto rows = rows_of(source, sender);
    // A handle below the minimum is not written, so a row left by an earlier run keeps its old
    // stamp and is removed by the delete below.
    if (static_cast<long long>(rows.size()) < min_messages) continue;
    const auto m = compute(rows, tz, now, st);
    upsert.reset();
    upsert.clear_bindings();
    int i = 1;
    upsert.bind(i++, source);
    upsert.bind(i++, sender);
    upsert.bind(i++, window_days);
    for (const auto& c : METRIC_COLUMNS()) {
      const auto& v = m[c];
      // Null is stored as SQL NULL. Integers are tested before numbers because is_number also
      // accepts them, and counts would otherwise be bound as reals.
      if (v.is_null()) upsert.bind(i++, nullptr);
      else if (v.is_number_integer()) upsert.bind(i++, v.get<long long>());
      else if (v.is_number()) upsert.bind(i++, v.get<double>());
      else upsert.bind(i++, v.get<std::string>());
    }
    upsert.bind(i++, stamp);
    upsert.run();
    ++written;
  }
  // Rows written in this run carry exactly this stamp and survive. Older ones belong to handles
  // that left the window, fell below the minimum or are now filtered out.
  con.exec("DELETE FROM relationship_metrics WHERE computed_at IS NULL OR computed_at < ?", {stamp});
  tx.commit();
  return written;
}

}  // namespace kavio::relationships
