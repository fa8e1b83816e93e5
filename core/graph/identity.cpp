/*
 * Groups message senders by normalised display name, stores each pair within a group as an
 * undecided row in identity_links, and looks up the name to show for an identity. Data runs from
 * messages through normalize_name into groups, then pairs, then an upsert that only refreshes rows
 * whose user_confirmed is 0. confirm_link sets that column to 1 or -1, and the readers split on
 * it: pending_links_for lists rows at 0, display_name borrows a name over rows at 1. Both readers
 * rely on captured_name and treat a missing identity_links table as no links.
 */
#include "graph/identity.hpp"

#include <map>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"

namespace kavio::graph::identity {

using nlohmann::ordered_json;
using Identity = std::pair<std::string, std::string>;

namespace {

// Parsing with exceptions off turns malformed text into a discarded value, which is not an array.
// Broken JSON and JSON of another shape both become an empty list, so one bad row does not fail
// the whole read.
ordered_json decoded_list(const std::string& text) {
  ordered_json v = ordered_json::parse(text, nullptr, false);
  return v.is_array() ? v : ordered_json::array();
}

// The relationship profile of each identity, where that later table exists.
std::map<Identity, std::int64_t> profile_ids(store::Db& con) {
  std::map<Identity, std::int64_t> out;
  if (!con.has_table("relationship_profiles")) return out;
  // MIN(id) gives one stable profile per identity: a later profile with a higher id leaves the
  // evidence text, and so the proposal, unchanged.
  for (const auto& r : con.query("SELECT source, sender_raw, MIN(id) AS id FROM relationship_profiles "
                                 "GROUP BY source, sender_raw"))
    if (auto s = r.opt_text("source"), h = r.opt_text("sender_raw"); s && h) out[{*s, *h}] = r.get_int("id");
  return out;
}

}  // namespace

std::string normalize_name(std::string_view name) {
  const std::string trimmed = privacy::strip(name);
  if (trimmed.find('@') != std::string::npos) return "";
  // Length is counted in code points, not bytes: a lone accented letter takes two bytes in UTF-8
  // but is still refused as one character.
  const auto cps = privacy::decode(trimmed);
  if (cps.size() < 2) return "";
  bool letter = false;
  for (char32_t c : cps)
    if (privacy::is_letter(c)) {
      letter = true;
      break;
    }
  if (!letter) return "";
  // Blanks are collapsed last because NFKC can itself produce them, for example from a no-break
  // space.
  return privacy::collapse_ws(privacy::casefold(privacy::nfkc(trimmed)));
}

std::vector<NamedGroup> named_identities(store::Db& con) {
  // One row per (identity, raw name) with its newest message; the owner's
  // own messages and WhatsApp group-like chats carry no one's identity.
  auto st = con.prepare(
      "SELECT source, sender_raw, sender_name, MAX(id) FROM messages "
      "WHERE is_from_me = 0 AND sender_name IS NOT NULL AND sender_name != '' "
      "AND (source != 'whatsapp' OR conversation_kind = 'direct' OR (conversation_kind = 'unknown' "
      "AND lower(COALESCE(chat_id, '')) NOT LIKE '%@g.us' AND lower(COALESCE(chat_id, '')) NOT LIKE '%@broadcast' "
      "AND lower(COALESCE(chat_id, '')) NOT LIKE '%@newsletter')) "
      "GROUP BY source, sender_raw, sender_name ORDER BY source, sender_raw");
  // Remembers the result per raw spelling, refusals included, since the same spelling can come
  // back for many identities.
  std::unordered_map<std::string, std::string> norms;
  // Ordered maps on both levels give the promised order of names and of identities; propose_links
  // depends on the latter.
  std::map<std::string, std::map<Identity, std::int64_t>> by_name;
  while (st.step()) {
    const std::string raw = st.get_text(2);
    auto it = norms.find(raw);
    if (it == norms.end()) it = norms.emplace(raw, normalize_name(raw)).first;
    if (it->second.empty()) continue;
    // Several raw spellings of one identity can fall together here. "Maria" at message 1 and
    // "Maria " at message 2 share a slot, which starts at 0 and ends at 2.
    auto& slot = by_name[it->second][{st.get_text(0), st.get_text(1)}];
    slot = std::max(slot, st.get_int(3));
  }
  std::vector<NamedGroup> out;
  out.reserve(by_name.size());
  for (auto& [name, ids] : by_name) {
    NamedGroup g{name, {}};
    g.identities.reserve(ids.size());
    for (const auto& [id, latest] : ids) g.identities.push_back({id.first, id.second, latest});
    out.push_back(std::move(g));
  }
  return out;
}

long long propose_links(store::Db& con, const util::Clock& clock) {
  const auto groups = named_identities(con);
  const auto profiles = profile_ids(con);
  const std::string now = util::iso_utc(clock.now());
  long long written = 0;
  // Prepared at the first pair, so a run without pairs does not need the identity_links table.
  std::optional<store::Stmt> st;
  for (const auto& g : groups) {
    if (g.identities.size() < 2) continue;
    // Blanks are already trimmed and collapsed, so a blank means at least two words: "jo marsh"
    // scores 0.75, "maria" 0.5.
    const bool multi = g.name_norm.find(' ') != std::string::npos;
    ordered_json reasons = ordered_json::array({"shared_display_name"});
    if (multi) reasons.push_back("multi_token_name");
    const std::string reasons_text = util::readable_json(reasons);
    for (std::size_t i = 0; i < g.identities.size(); ++i) {
      // Starting at i + 1 over sorted identities stores a pair in one direction only, smaller side
      // as a, so a rerun hits the same conflict key. Three identities give three pairs.
      for (std::size_t j = i + 1; j < g.identities.size(); ++j) {
        const auto& a = g.identities[i];
        const auto& b = g.identities[j];
        // The order is fixed, message of a, message of b, then profiles, because the upsert
        // compares this text to decide whether anything changed.
        ordered_json evidence = ordered_json::array(
            {"messages:" + std::to_string(a.latest_message_id), "messages:" + std::to_string(b.latest_message_id)});
        for (const auto* e : {&a, &b})
          if (auto p = profiles.find({e->source, e->handle}); p != profiles.end())
            evidence.push_back("relationship_profiles:" + std::to_string(p->second));
        if (!st)
          st = con.prepare(
              "INSERT INTO identity_links(source_a, sender_raw_a, source_b, sender_raw_b, basis, display_name_norm, "
              "confidence, evidence, reason_codes, user_confirmed, created_at, updated_at) "
              "VALUES (?1, ?2, ?3, ?4, 'shared_display_name', ?5, ?6, ?7, ?8, 0, ?9, ?9) "
              "ON CONFLICT(source_a, sender_raw_a, source_b, sender_raw_b) DO UPDATE SET "
              "display_name_norm = excluded.display_name_norm, confidence = excluded.confidence, "
              "evidence = excluded.evidence, reason_codes = excluded.reason_codes, updated_at = excluded.updated_at "
              "WHERE identity_links.user_confirmed = 0 AND (identity_links.display_name_norm IS NOT "
              "excluded.display_name_norm OR identity_links.confidence IS NOT excluded.confidence OR "
              "identity_links.evidence IS NOT excluded.evidence OR identity_links.reason_codes IS NOT "
              "excluded.reason_codes)");
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        st->reset();
        st->bind_all({a.source, a.handle, b.source, b.handle, g.name_norm,
                      multi ? MULTI_TOKEN_CONFIDENCE : SINGLE_TOKEN_CONFIDENCE, util::readable_json(evidence),
                      reasons_text, now});
        written += st->run();
      }
    }
  }
  // Destroys the statement before the commit, so it does not outlive the transaction it wrote in.
  st.reset();
  con.commit();
  return written;
}

bool confirm_link(store::Db& con, const util::Clock& clock, std::int64_t link_id, bool same_person) {
  const auto changed = con.exec("UPDATE identity_links SET user_confirmed = ?, updated_at = ? WHERE id = ?",
                                {same_person ? 1 : -1, util::iso_utc(clock.now()), link_id});
  con.commit();
  return changed == 1;
}

// Only the newest named message is judged, by time and then by id. If its name normalises to
// nothing, older names are not tried.
std::optional<std::string> captured_name(store::Db& con, const std::string& source, const std::string& sender_raw) {
  const auto name = con.scalar_text(
      "SELECT sender_name FROM messages WHERE source = ? AND sender_raw = ? AND trim(COALESCE(sender_name, '')) != '' "
      "ORDER BY ts DESC, id DESC LIMIT 1",
      {source, sender_raw});
  if (!name || normalize_name(*name).empty()) return std::nullopt;
  return privacy::cut_chars(privacy::strip(*name), CAPTURED_NAME_MAX);
}

ordered_json pending_links_for(store::Db& con, const std::string& source, const std::string& sender_raw) {
  ordered_json out = ordered_json::array();
  if (!con.has_table("identity_links")) return out;
  for (const auto& r : con.query(
           "SELECT id, source_a, sender_raw_a, source_b, sender_raw_b, display_name_norm, confidence, evidence, "
           "reason_codes FROM identity_links WHERE user_confirmed = 0 AND ((source_a = ?1 AND sender_raw_a = ?2) "
           "OR (source_b = ?1 AND sender_raw_b = ?2)) ORDER BY confidence DESC, id",
           {source, sender_raw})) {
    // The asked identity may sit on either side of the stored pair; this picks the side, and the
    // partner is read from the opposite columns.
    const bool this_a = r.get_text("source_a") == source && r.get_text("sender_raw_a") == sender_raw;
    const std::string other_source = r.get_text(this_a ? "source_b" : "source_a");
    const std::string other_handle = r.get_text(this_a ? "sender_raw_b" : "sender_raw_a");
    // Captured names keep their spelling, such as "Sam Reed", so they come before the stored
    // normalised "sam reed", which is the last resort.
    auto shared = captured_name(con, source, sender_raw);
    if (!shared) shared = captured_name(con, other_source, other_handle);
    out.push_back({{"id", r.get_int("id")},
                   {"this", {{"source", source}, {"handle", sender_raw}}},
                   {"other", {{"source", other_source}, {"handle", other_handle}}},
                   {"shared_name", shared.value_or(r.get_text("display_name_norm"))},
                   {"confidence", r.get_double("confidence")},
                   {"evidence", decoded_list(r.get_text("evidence"))},
                   {"reason_codes", decoded_list(r.get_text("reason_codes"))}});
  }
  return out;
}

// The handle comes before the source here, the reverse of captured_name. Both are strings, so the
// compiler does not notice a swap.
std::optional<std::string> display_name(store::Db& con, const std::string& sender_raw, const std::string& source) {
  if (auto own = captured_name(con, source, sender_raw)) return own;
  if (!con.has_table("identity_links")) return std::nullopt;
  // Partners are asked through captured_name, not display_name, so the search goes one link deep
  // and cannot run in a circle.
  for (const auto& r : con.query(
           "SELECT source_a, sender_raw_a, source_b, sender_raw_b FROM identity_links WHERE user_confirmed = 1 "
           "AND ((source_a = ?1 AND sender_raw_a = ?2) OR (source_b = ?1 AND sender_raw_b = ?2)) ORDER BY id",
           {source, sender_raw})) {
    const bool this_a = r.get_text("source_a") == source && r.get_text("sender_raw_a") == sender_raw;
    if (auto name = captured_name(con, r.get_text(this_a ? "source_b" : "source_a"),
                                  r.get_text(this_a ? "sender_raw_b" : "sender_raw_a")))
      return name;
  }
  return std::nullopt;
}

}  // namespace kavio::graph::identity
