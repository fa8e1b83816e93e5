/*
 * Builds the JSON that explains one action to the owner. context() starts from the action's
 * references, follows graph nodes to the messages behind them in a bounded breadth-first walk,
 * turns the first few messages into source entries, and then picks a reason and an effect by
 * action kind. Aliases are replaced by real names while the output is built, so the result holds
 * personal text. Reads keeps two prepared statements that the walk reuses; the other lookups run
 * as single queries.
 */
#include "actions/action_evidence.hpp"

#include <chrono>
#include <cstdio>
#include <set>

#include "actions/ledger.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/json_values.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::action_evidence {

namespace {

// A column that was not selected and a null one both read as empty text, so callers need a single
// emptiness test.
std::string evidence_col(const store::Row& r, std::string_view name) {
  return r.has(name) ? r.opt_text(name).value_or("") : "";
}

// "%d %b %Y, %H:%M" in the zone; the stored text when it does not read.
std::string evidence_at(const std::string& stored, const std::string& zone) {
  static const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto at = util::parse_iso_instant(stored, true);
  if (!at) return stored;
  util::LocalTime local;
  // A zone that cannot be converted falls back to the stored text, so one bad setting does not
  // cost the owner the whole context.
  try {
    local = util::to_local(*at, zone);
  } catch (const std::exception&) {
    return stored;
  }
  // Wall time is split at midnight: 14:05 is 845 minutes into the day, and 845 / 60 and 845 % 60
  // give back 14 and 05.
  const auto day = std::chrono::floor<std::chrono::days>(local.wall);
  const std::chrono::year_month_day ymd{day};
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(local.wall - day).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02u %s %d, %02lld:%02lld", static_cast<unsigned>(ymd.day()),
                MONTHS[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<long long>(minutes / 60), static_cast<long long>(minutes % 60));
  return buf;
}

constexpr const char* EVIDENCE_MESSAGE_COLUMNS =
    "SELECT id, source, sender_raw, sender_name, sender_alias, ts, body, is_from_me, is_bulk FROM messages ";

// Digits after the first colon; none otherwise.
std::optional<std::pair<std::string, std::int64_t>> evidence_split(const std::string& ref) {
  const auto colon = ref.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string rest = ref.substr(colon + 1);
  // Eighteen digits fit a 64-bit integer, so stoll cannot overflow. "message:42" gives (message,
  // 42); "a:b:3" leaves "b:3" and is refused.
  if (rest.empty() || rest.size() > 18 || rest.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::make_pair(ref.substr(0, colon), std::stoll(rest));
}

}  // namespace

struct Reads::Statements {
  store::Stmt message, node_evidence;
  std::optional<store::Row> one(store::Stmt& st, std::int64_t id) {
    // A statement stepped before must be reset before it takes a new binding; the reset at the end
    // stops it from holding its read open between lookups.
    st.reset();
    st.clear_bindings();
    st.bind(1, id);
    std::optional<store::Row> row;
    if (st.step()) row = st.row();
    st.reset();
    return row;
  }
};

Reads::Reads(store::Db& con)
    : statements_(new Statements{con.prepare(std::string(EVIDENCE_MESSAGE_COLUMNS).append("WHERE id = ?")),
                                 con.prepare("SELECT evidence FROM graph_nodes WHERE id = ?")}) {}

// Defined here because unique_ptr needs the complete Statements type to delete it, and the header
// only declares that type.
Reads::~Reads() = default;

ordered_json context(store::Db& con, const std::string& kind, const ordered_json& params,
                     const std::vector<std::string>& refs, const std::string& timezone) {
  Reads reads(con);
  return context(con, kind, params, refs, timezone, reads);
}

ordered_json context(store::Db& con, const std::string& kind, const ordered_json& params,
                     const std::vector<std::string>& refs, const std::string& timezone, Reads& reads) {
  auto& st = reads.statements();
  std::vector<std::string> queue = refs;
  std::vector<store::Row> promises;
  if (kind == "promise.archive" && params.is_object() && params.contains("promise_ids") &&
      params["promise_ids"].is_array()) {
    for (const auto& v : params["promise_ids"]) {
      // Ids arrive as integers or as digit strings; anything else is skipped and does not fail the
      // action.
      std::optional<std::int64_t> id;
      if (v.is_number_integer()) id = v.get<std::int64_t>();
      else if (v.is_string()) {
        const auto s = v.get<std::string>();
        if (!s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos) id = std::stoll(s);
      }
      if (!id) continue;
      auto row = con.query_one("SELECT id, status, user_confirmed, provenance FROM promises WHERE id = ?", {*id});
      if (!row) continue;
      for (auto& ref : ledger::json_list(evidence_col(*row, "provenance"))) queue.push_back(std::move(ref));
      promises.push_back(std::move(*row));
    }
  }

  std::vector<store::Row> messages;
  std::set<std::int64_t> message_ids;
  std::set<std::string> visited;
  // Each pass reads the references the previous one found. With three passes node:5 to node:7 to
  // message:9 is still reached, while references found in the third pass are not read.
  for (int pass = 0; pass < PASSES && !queue.empty(); ++pass) {
    std::vector<std::string> next;
    // References past the limit are dropped, since queue is replaced by next after the pass.
    // Duplicates count towards the limit too.
    for (std::size_t i = 0; i < queue.size() && i < REFS_PER_PASS; ++i) {
      const std::string& ref = queue[i];
      // Compares the reference text, which also ends cycles between nodes.
      if (!visited.insert(ref).second) continue;
      const auto split = evidence_split(ref);
      if (!split) continue;
      const auto& [prefix, id] = *split;
      if (prefix == "graph_node" || prefix == "node") {
        if (auto node = st.one(st.node_evidence, id))
          for (auto& r : ledger::json_list(evidence_col(*node, "evidence"))) next.push_back(std::move(r));
      } else if (prefix == "message" || prefix == "messages" || prefix == "mail") {
        // The same message can come in as message:4 and as mail:4, which visited sees as two
        // references.
        if (message_ids.count(id)) continue;
        if (auto m = st.one(st.message, id)) {
          message_ids.insert(id);
          messages.push_back(std::move(*m));
        }
      }
    }
    queue = std::move(next);
  }

  // An unsubscribe without a linked message falls back to the newest mail from its sender, matched
  // as a raw address or as an alias.
  if (kind == "email.unsubscribe" && messages.empty()) {
    const std::string sender = util::optional_text(params, "sender").value_or("");
    if (!sender.empty())
      if (auto m = con.query_one(std::string(EVIDENCE_MESSAGE_COLUMNS) +
                                     "WHERE source = 'mail' AND (sender_raw = ? OR sender_alias = ?) "
                                     "ORDER BY ts DESC, id DESC LIMIT 1",
                                 {sender, sender}))
        messages.push_back(std::move(*m));
  }

  ordered_json sources = ordered_json::array();
  // Sources keep the order in which the walk found them; they are not sorted by date.
  for (std::size_t i = 0; i < messages.size() && i < MAX_SOURCES; ++i) {
    const auto& m = messages[i];
    std::string from;
    if (m.opt_int("is_from_me").value_or(0) != 0) from = "You";
    else if (auto a = evidence_col(m, "sender_alias"); !a.empty()) from = a;
    else if (auto n = evidence_col(m, "sender_name"); !n.empty()) from = n;
    else from = evidence_col(m, "sender_raw");
    ordered_json s = util::object_with_room(5);
    s["from"] = from == "You" ? from : privacy::rehydrate(con, from);
    s["channel"] = evidence_col(m, "source");
    s["at"] = evidence_at(evidence_col(m, "ts"), timezone);
    s["text"] = privacy::rehydrate(con, evidence_col(m, "body"));
    s["ref"] = "messages:" + std::to_string(m.get_int("id"));
    sources.push_back(std::move(s));
  }

  std::string reason, effect;
  bool effect_given = true;
  if (kind == "promise.archive") {
    // Without any promise read the loop below would leave a plain true standing and claim
    // completion, hence the start value.
    bool all_kept = !promises.empty();
    bool any_unconfirmed = false;
    for (const auto& p : promises) {
      all_kept = all_kept && evidence_col(p, "status") == "kept";
      // A null user_confirmed counts as unconfirmed. The text for kept promises is still chosen
      // first when every one is kept.
      any_unconfirmed = any_unconfirmed || p.opt_int("user_confirmed").value_or(0) == 0;
    }
    if (all_kept) reason = "These commitments are recorded as completed.";
    else if (any_unconfirmed)
      reason = "Kavio inferred this from a message. You have not confirmed it is a commitment; it is not recorded as "
               "completed.";
    else reason = "This is still recorded as open. No completion evidence is recorded.";
    effect = "Remove it from active commitments. Keep its history; do not mark it completed.";
  } else if (kind == "email.unsubscribe") {
    bool bulk = false;
    for (const auto& m : messages) bulk = bulk || m.opt_int("is_bulk").value_or(0) != 0;
    reason = bulk ? "The source email was classified as bulk mail."
                  : "No newsletter classification is recorded for this proposal.";
    effect = "Ask this mailing list to stop sending emails. Existing emails stay. This does not block the sender.";
  } else if (kind == "email.send") {
    effect = "Send the text shown above to the displayed recipient.";
  } else if (kind == "calendar.cancel") {
    effect = "Remove this event from its connected calendar.";
  } else if (kind == "calendar.update") {
    effect = "Save these changes to the connected calendar event.";
  } else if (kind == "calendar.create") {
    effect = "Add this event to the connected calendar.";
  } else {
    effect_given = false;
  }
  if (reason.empty()) {
    const std::string stated = util::optional_text(params, "reason").value_or("");
    // Names go in before the cut, so the limit counts the text the owner sees and no alias is
    // split.
    reason = privacy::cut_chars(privacy::rehydrate(con, stated), REASON_CHARS);
  }

  ordered_json out = util::object_with_room(4);
  out["sources"] = std::move(sources);
  out["reason"] = reason;
  out["effect"] = effect_given ? ordered_json(effect) : ordered_json();
  out["missing_source"] = messages.empty() && (kind == "email.unsubscribe" || kind == "promise.archive");
  return out;
}

}  // namespace kavio::actions::action_evidence
