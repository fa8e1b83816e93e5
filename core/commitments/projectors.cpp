#include "commitments/projectors.hpp"

#include <nlohmann/json.hpp>

#include <set>

#include "commitments/obligations.hpp"
#include "commitments/promises.hpp"
#include "graph/graph.hpp"
#include "intake/admission.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::commitments::projectors {

using nlohmann::ordered_json;
using store::Db;

namespace {

constexpr std::size_t LABEL_MAX = 120;

std::string text_of(const ordered_json& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string cut(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return s.substr(0, i);
}

bool confirmed_of(const ordered_json& r) {
  auto it = r.find("user_confirmed");
  return it != r.end() && it->is_number() && it->get<double>() != 0;
}

std::int64_t upsert(Db& con, const util::Clock& clock, const std::string& type, const std::string& key,
                    const ordered_json& props, const graph::Fields& f, Tally* tally) {
  const bool existed = graph::get_node_by_key(con, type, key).has_value();
  const auto id = graph::upsert_node(con, clock, type, key, props, f);
  if (tally) ++(existed ? tally->updated : tally->created);
  return id;
}

// Message ids behind the obligation: its opener and its promises' provenance.
std::vector<std::int64_t> source_messages(Db& con, const ordered_json& row, ordered_json* provenance) {
  std::vector<std::int64_t> ids;
  const ordered_json& opened = row.contains("opened_by") ? row["opened_by"] : ordered_json();
  if (opened.is_number_integer()) ids.push_back(opened.get<std::int64_t>());
  else if (opened.is_string() && !opened.get<std::string>().empty() &&
           opened.get<std::string>().find_first_not_of("0123456789") == std::string::npos &&
           opened.get<std::string>().size() <= 18)
    ids.push_back(std::stoll(opened.get<std::string>()));
  for (const auto& ref : row.value("evidence", ordered_json::array())) {
    if (!ref.is_string()) continue;
    const std::string r = ref.get<std::string>();
    if (r.rfind("promise:", 0) != 0) continue;
    const std::string n = r.substr(8);
    if (n.empty() || n.size() > 18 || n.find_first_not_of("0123456789") != std::string::npos) continue;
    auto prov = con.scalar_text("SELECT provenance FROM promises WHERE id = ?", {std::stoll(n)});
    if (!prov) continue;
    const ordered_json list = promises::provenance_list(*prov);
    if (provenance)
      for (const auto& p : list) provenance->push_back(p);
    for (auto id : promises::message_refs(list)) ids.push_back(id);
  }
  return ids;
}

}  // namespace

std::optional<std::int64_t> _entity_node_id_by_alias(Db& con, const std::string& alias) {
  if (alias.empty()) return std::nullopt;
  auto id = con.scalar_int("SELECT id FROM entities WHERE alias = ?", {alias});
  if (!id) return std::nullopt;
  return con.scalar_int("SELECT id FROM graph_nodes WHERE node_key = ? AND type != 'obligation' ORDER BY id LIMIT 1",
                        {"entity:" + std::to_string(*id)});
}

std::int64_t project_owner(Db& con, const util::Clock& clock, Tally& tally) {
  ordered_json props = ordered_json::object();
  std::vector<std::string> evidence;
  std::string label = "owner";
  for (const auto& r : con.query("SELECT key, value FROM person_profile WHERE user_confirmed = 1 ORDER BY key")) {
    const std::string key = r.opt_text("key").value_or("");
    if (key.empty()) continue;
    const auto& v = r["value"];
    if (std::holds_alternative<std::string>(v)) props[key] = std::get<std::string>(v);
    else if (std::holds_alternative<std::int64_t>(v)) props[key] = std::get<std::int64_t>(v);
    else if (std::holds_alternative<double>(v)) props[key] = std::get<double>(v);
    else props[key] = nullptr;
    evidence.push_back("person_profile:" + key);
    if (key == "preferred_name" && props[key].is_string()) {
      const std::string safe = cut(privacy::scrub(con, props[key].get<std::string>(), false), LABEL_MAX);
      if (!safe.empty()) label = safe;
    }
  }
  graph::Fields f;
  f.label = label;
  f.confidence = 1.0;
  f.evidence = evidence;
  f.user_confirmed = 1;
  return upsert(con, clock, "person", "owner", props, f, &tally);
}

bool opened_from_bulk(Db& con, const ordered_json& row) {
  const auto ids = source_messages(con, row, nullptr);
  bool found = false;
  for (auto id : ids) {
    auto msg = con.query_one("SELECT * FROM messages WHERE id = ?", {id});
    if (!msg) continue;
    found = true;
    if (!intake::admission::for_message(con, *msg).source_only) return false;
  }
  return found;
}

std::optional<std::int64_t> project_obligation(Db& con, const ordered_json& cfg, const util::Clock& clock,
                                               std::int64_t obligation_id, Tally* tally) {
  auto row = obligations::get(con, obligation_id);
  if (!row) return std::nullopt;
  const ordered_json& r = *row;
  const std::string key = "obligation:" + std::to_string(obligation_id);
  const std::string debtor = text_of(r, "debtor"), creditor = text_of(r, "creditor"), state = text_of(r, "state");
  std::vector<std::string> evidence;
  for (const auto& e : r.value("evidence", ordered_json::array()))
    if (e.is_string()) evidence.push_back(e.get<std::string>());
  if (evidence.empty()) evidence.push_back("obligations:" + std::to_string(obligation_id));
  const auto before = graph::get_node_by_key(con, "obligation", key);
  const bool corrected = before && before->owner_corrected();
  const bool confirmed = confirmed_of(r);
  const bool incoming = debtor != obligations::OWNER && creditor == obligations::OWNER;
  const bool confirmed_self = debtor == obligations::OWNER && creditor == obligations::OWNER && (confirmed || corrected);
  const std::string folded = privacy::casefold(creditor);
  const bool legacy_unknown = debtor == obligations::OWNER &&
                              (folded.empty() || folded == "i" || folded == "me" || folded == "you" ||
                               folded == "owner") &&
                              !confirmed_self;
  const std::string display_creditor = incoming || !legacy_unknown ? creditor : "";

  ordered_json labelled = r;
  labelled["creditor"] = display_creditor.empty() && legacy_unknown ? ordered_json("") : ordered_json(creditor);
  ordered_json props = ordered_json::object();
  props["state"] = state;
  props["debtor"] = debtor;
  props["creditor"] = display_creditor;
  props["tau"] = r.value("tau", ordered_json());
  props["tau_basis"] = r.value("tau_basis", ordered_json());
  props["source"] = r.value("source", ordered_json());
  props["opened_by"] = r.value("opened_by", ordered_json());
  props["closed_by"] = r.value("closed_by", ordered_json());
  props["tier0"] = ordered_json{{"what", r.value("what", ordered_json())}};
  const std::string role = obligations::temporal_role_of(r);
  if (role != "unknown") props["temporal_role"] = role;
  graph::Fields f;
  f.label = cut(obligations::label_fold(labelled, util::configured_zone(cfg)), LABEL_MAX);
  f.confidence = r.contains("confidence") && r["confidence"].is_number() ? r["confidence"].get<double>() : 0.5;
  f.evidence = evidence;
  f.user_confirmed = confirmed ? 1 : 0;
  if (r.contains("created_at") && r["created_at"].is_string()) f.valid_from = r["created_at"].get<std::string>();
  if (state != "requested" && state != "promised" && r.contains("updated_at") && r["updated_at"].is_string())
    f.valid_until = r["updated_at"].get<std::string>();
  const std::int64_t node_id = upsert(con, clock, "obligation", key, props, f, tally);

  const bool bulk = opened_from_bulk(con, r);
  ordered_json provenance = ordered_json::array();
  const auto ids = source_messages(con, r, &provenance);
  for (auto id : ids) provenance.push_back("message:" + std::to_string(id));
  const std::string counterparty = incoming ? debtor : creditor;
  const bool repudiated = promises::repudiated(con, provenance, counterparty);
  const std::string wanted = state == "dead" || bulk || repudiated ? "rejected" : "active";
  auto node = graph::get_node(con, node_id);
  const bool admission = node && node->props().contains("_admission");
  const bool locked = corrected || admission || (node && node->user_confirmed == 1);
  if (node && node->status != wanted && (!locked || repudiated)) graph::set_node_status(con, clock, node_id, wanted);
  if (state == "dead" || bulk || repudiated) {
    con.commit();
    return node_id;
  }

  graph::Fields ef;
  ef.confidence = f.confidence;
  ef.evidence = evidence;
  ef.user_confirmed = f.user_confirmed;
  auto owner_node = [&]() { return con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'person' AND node_key = 'owner'"); };
  std::optional<std::int64_t> from =
      debtor == obligations::OWNER ? owner_node() : _entity_node_id_by_alias(con, debtor);
  if (from) graph::add_edge(con, clock, *from, node_id, "owes", ordered_json::object(), ef);
  std::optional<std::int64_t> to;
  if (creditor == obligations::OWNER && (debtor != obligations::OWNER || confirmed_self)) to = owner_node();
  else if (!(debtor == obligations::OWNER && legacy_unknown)) to = _entity_node_id_by_alias(con, creditor);
  if (to) graph::add_edge(con, clock, node_id, *to, "owed_to", ordered_json::object(), ef);
  const ordered_json& opened = r.contains("opened_by") ? r["opened_by"] : ordered_json();
  if (opened.is_number_integer()) {
    auto m = con.query_one("SELECT source, chat_id FROM messages WHERE id = ?", {opened.get<std::int64_t>()});
    if (m && m->opt_text("chat_id")) {
      auto thread = graph::get_node_by_key(
          con, "thread", "thread:" + m->opt_text("source").value_or("") + ":" + *m->opt_text("chat_id"));
      if (thread) graph::add_edge(con, clock, node_id, thread->id, "about", ordered_json::object(), ef);
    }
  }
  con.commit();
  return node_id;
}

void project_obligations(Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& tally, std::int64_t) {
  obligations::sync_from_promises(con, clock);
  std::vector<std::int64_t> ids;
  for (const auto& r : con.query("SELECT id FROM obligations WHERE id IS NOT NULL ORDER BY id"))
    if (auto id = r.opt_int("id")) ids.push_back(*id);
  for (auto id : ids) project_obligation(con, cfg, clock, id, &tally);
  for (const auto& n : graph::find_nodes(con, std::string("promise"))) {
    graph::set_node_status(con, clock, n.id, "superseded");
    ++tally.updated;
  }
  for (const auto& e : graph::find_edges(con, std::string("promised_to"))) {
    graph::set_edge_status(con, clock, e.id, "superseded");
    ++tally.updated;
  }
  con.commit();
}

Tally project_promise(Db& con, const ordered_json& cfg, const util::Clock& clock, std::int64_t promise_id) {
  Tally tally;
  auto p = promises::get_promise(con, promise_id);
  if (!p) return tally;
  project_owner(con, clock, tally);
  obligations::SyncCounts counts;
  auto oid = obligations::sync_promise_row(con, clock, *p, counts);
  if (!oid) oid = obligations::obligation_for_promise(con, promise_id);
  if (!oid) {
    con.commit();
    return tally;
  }
  con.commit();
  project_obligation(con, cfg, clock, *oid, &tally);
  con.commit();
  return tally;
}

}  // namespace kavio::commitments::projectors
