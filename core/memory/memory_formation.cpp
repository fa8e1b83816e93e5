#include "memory/memory_formation.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "actions/executors/internal.hpp"
#include "actions/ledger.hpp"
#include "actions/memory_policy.hpp"
#include "graph/graph.hpp"
#include "graph/knowledge.hpp"
#include "intake/admission.hpp"
#include "intake/decisions.hpp"
#include "intake/reason.hpp"
#include "memory/behavior.hpp"
#include "memory/memory.hpp"
#include "memory/playbooks.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "responsibility/local_message_context.hpp"
#include "util/json_text.hpp"

namespace kavio::memory::memory_formation {

using nlohmann::ordered_json;

namespace {

constexpr std::size_t MAX_PROOF_REFS = 64;
constexpr std::size_t MAX_PROOF_MESSAGES = 20;

bool mf_starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string mf_text(const store::Row& r, std::string_view col) {
  if (!r.has(col) || r.is_null(col)) return "";
  const auto& v = r[col];
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return "";
}

std::string mf_json_text(const ordered_json& row, const char* key) {
  if (!row.contains(key) || row[key].is_null()) return "";
  if (row[key].is_string()) return row[key].get<std::string>();
  return row[key].dump();
}

// A positive decimal without a leading zero that fits an int64.
std::optional<std::int64_t> mf_positive(std::string_view digits) {
  if (digits.empty() || digits.size() > 18 || digits[0] == '0') return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(std::string(digits));
}

std::optional<store::Row> mf_message(store::Db& con, std::int64_t id) {
  return con.query_one("SELECT * FROM messages WHERE id = ?", {id});
}

// The support set of a memory: message id -> recorded revision.
std::map<std::int64_t, std::int64_t> mf_support(store::Db& con, std::int64_t memory_id) {
  std::map<std::int64_t, std::int64_t> out;
  for (const auto& r : con.query("SELECT message_id, source_revision FROM memory_support WHERE memory_id = ?",
                                 {memory_id}))
    out[r.get_int("message_id")] = r.get_int("source_revision");
  return out;
}

void mf_write_support(store::Db& con, std::int64_t memory_id, const std::map<std::int64_t, std::int64_t>& set) {
  con.exec("DELETE FROM memory_support WHERE memory_id = ?", {memory_id});
  for (const auto& [message_id, revision] : set)
    con.exec("INSERT INTO memory_support VALUES (?, ?, ?)", {memory_id, message_id, revision});
}

bool mf_node_corrected(store::Db& con, std::int64_t memory_id) {
  const auto node = graph::get_node_by_key(con, "claim", "claim:memory:" + std::to_string(memory_id));
  return node && node->owner_corrected();
}

// A savepoint inside the caller's transaction, else BEGIN IMMEDIATE.
class Scope {
 public:
  Scope(store::Db& con, std::string name) : con_(con), name_(std::move(name)), nested_(con.in_transaction()) {
    if (nested_) con_.exec("SAVEPOINT " + name_);
    else con_.begin_immediate();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() {
    if (open_) {
      try {
        undo();
      } catch (...) {
      }
    }
  }
  // Keeps the writes: the savepoint is released, or the own transaction
  // committed unless it is left open for the caller.
  void keep(bool commit_own = true) {
    open_ = false;
    if (nested_) con_.exec("RELEASE " + name_);
    else if (commit_own) con_.commit();
  }
  void undo() {
    open_ = false;
    if (nested_) {
      con_.exec("ROLLBACK TO " + name_);
      con_.exec("RELEASE " + name_);
    } else if (con_.in_transaction()) {
      con_.rollback();
    }
  }

 private:
  store::Db& con_;
  std::string name_;
  bool nested_;
  bool open_ = true;
};

std::optional<std::vector<std::string>> mf_string_list(const std::string& text) {
  const auto v = ordered_json::parse(text, nullptr, false);
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

ordered_json mf_without_confirmation(ordered_json params) {
  if (params.is_object()) params.erase("user_confirmed");
  return params;
}

struct Proof {
  ordered_json params;
  std::vector<std::string> evidence;
  std::vector<store::Row> messages;
};

[[noreturn]] void refuse(const char* code) { throw MemoryProvenanceError(code); }

// The provenance chain of a tainted note, from the action down to the
// messages it came from; each broken link raises its own code.
Proof mf_action_support(store::Db& con, const util::Clock& clock, const ordered_json& row) {
  const std::string now = util::iso_utc(clock.now());
  const auto refs = mf_string_list(mf_json_text(row, "source_refs"));
  const auto params = ordered_json::parse(mf_json_text(row, "params"), nullptr, false);
  if (!refs || refs->empty() || refs->size() > MAX_PROOF_REFS || !params.is_object())
    refuse("memory_source_proof_missing");
  const auto action_id = row.value("id", std::int64_t{0});

  // The change-feed version the proposal answered.
  std::vector<std::string> changes;
  for (const auto& r : *refs)
    if (mf_starts(r, "graph_change:")) changes.push_back(r);
  if (changes.size() != 1) refuse("memory_graph_proof_missing");
  const std::string body = changes[0].substr(13);
  const auto at_pos = body.find('@');
  const auto hash_pos = body.rfind('#');
  if (at_pos == std::string::npos || hash_pos == std::string::npos || hash_pos < at_pos)
    refuse("memory_graph_proof_missing");
  const auto node_id = mf_positive(std::string_view(body).substr(0, at_pos));
  const std::string at = body.substr(at_pos + 1, hash_pos - at_pos - 1);
  const auto revision = mf_positive(std::string_view(body).substr(hash_pos + 1));
  if (!node_id || at.empty() || !revision) refuse("memory_graph_proof_missing");
  const auto change = con.query_one("SELECT node_id, at, revision FROM graph_changes WHERE node_id = ?", {*node_id});
  if (!change || change->get_int("node_id") != *node_id || mf_text(*change, "at") != at ||
      change->get_int("revision") != *revision)
    refuse("memory_graph_basis_changed");
  const auto node = graph::get_node(con, *node_id);
  if (!node || node->status != "active") refuse("memory_graph_basis_changed");
  if (node->valid_from && !node->valid_from->empty() && *node->valid_from > now) refuse("memory_graph_basis_changed");
  if (node->valid_until && !node->valid_until->empty() && !(*node->valid_until > now))
    refuse("memory_graph_basis_changed");

  // The responsibility case that proposed the note.
  std::vector<std::string> cases;
  for (const auto& r : *refs)
    if (mf_starts(r, "responsibility:")) cases.push_back(r);
  if (cases.size() != 1) refuse("memory_responsibility_proof_missing");
  const auto case_id = mf_positive(std::string_view(cases[0]).substr(15));
  if (!case_id) refuse("memory_responsibility_proof_missing");
  const auto rc = con.query_one(
      "SELECT action_id, operation, state, source_node_id, source_changed_at, source_revision, operation_payload,"
      " module FROM responsibilities WHERE id = ?",
      {*case_id});
  if (!rc) refuse("memory_responsibility_basis_changed");
  const auto case_action = rc->opt_int("action_id");
  const std::string state = mf_text(*rc, "state");
  if ((case_action && *case_action != action_id) || mf_text(*rc, "operation") != "propose_action" ||
      state == "blocked" || state == "cancelled" || rc->get_int("source_node_id") != *node_id ||
      mf_text(*rc, "source_changed_at") != at || rc->opt_int("source_revision").value_or(1) != *revision)
    refuse("memory_responsibility_basis_changed");
  const auto payload = ordered_json::parse(mf_text(*rc, "operation_payload"), nullptr, false);
  if (!payload.is_object() || payload.value("action_type", std::string()) != "memory.note" ||
      !payload.contains("params") || mf_without_confirmation(payload["params"]) != mf_without_confirmation(params))
    refuse("memory_original_parameters_changed");

  Proof proof;
  proof.params = params;
  std::set<std::string> seen;
  for (const auto& r : *refs)
    if (r != cases[0] && seen.insert(r).second) proof.evidence.push_back(r);
  std::optional<std::string> module;
  if (auto m = mf_text(*rc, "module"); !m.empty()) module = m;
  if (!seams().refs_allowed || !seams().refs_allowed(con, clock, proof.evidence, module))
    refuse("memory_source_permission_or_provenance_denied");

  const auto message_refs = local_message_context::message_refs(con, proof.evidence);
  if (message_refs.empty() || message_refs.size() > MAX_PROOF_MESSAGES) refuse("memory_original_message_proof_missing");
  const std::string created = mf_json_text(row, "created_at");
  const auto created_at = util::parse_iso_instant(created, false);
  for (const auto& ref : message_refs) {
    if (!mf_starts(ref, "messages:")) refuse("memory_original_message_proof_missing");
    const auto id = mf_positive(std::string_view(ref).substr(9));
    if (!id) refuse("memory_original_message_proof_missing");
    const auto msg = mf_message(con, *id);
    if (!msg || !permitted(con, *msg)) refuse("memory_personal_source_denied");
    const auto stamp = seams().engagement_stamp ? seams().engagement_stamp(con, *msg) : std::nullopt;
    const auto stamped = stamp ? util::parse_iso_instant(*stamp, false) : std::nullopt;
    if (!stamped || !created_at || *stamped > *created_at) refuse("memory_original_source_snapshot_changed");
    proof.messages.push_back(*msg);
  }
  return proof;
}

// An integer JSON value of at least 1 (a boolean is not one).
bool mf_json_id(const ordered_json& v) {
  return !v.is_boolean() && v.is_number_integer() && v.get<std::int64_t>() >= 1;
}

}  // namespace

Seams& seams() {
  static Seams s;
  return s;
}
void set_seams(Seams s) { seams() = std::move(s); }

bool permitted(store::Db& con, const store::Row& msg) {
  const std::string source = mf_text(msg, "source");
  if (const auto perm = con.query_one("SELECT collect, derive FROM source_permissions WHERE source = ?", {source}))
    if (perm->opt_int("collect").value_or(0) == 0 || perm->opt_int("derive").value_or(0) == 0) return false;
  return intake::admission::for_message(con, msg).personal_memory;
}

std::optional<bool> support_rows_hold(store::Db& con, std::int64_t memory_id) {
  const auto rows = con.query(
      "SELECT s.message_id, s.source_revision AS recorded, m.id AS present, m.source_revision AS current"
      " FROM memory_support s LEFT JOIN messages m ON m.id = s.message_id WHERE s.memory_id = ?",
      {memory_id});
  if (rows.empty()) return std::nullopt;
  for (const auto& r : rows) {
    if (r.is_null("present") || r.opt_int("current") != r.opt_int("recorded")) return false;
    const auto msg = mf_message(con, r.get_int("message_id"));
    if (!msg || !permitted(con, *msg)) return false;
  }
  return true;
}

bool supported(store::Db& con, std::int64_t memory_id) {
  if (const auto held = support_rows_hold(con, memory_id)) return *held;
  // A tainted note must carry support; without it the note is unproven.
  if (!con.has_table("action_outbox")) return true;
  return !con.scalar_int(
      "SELECT 1 FROM action_outbox WHERE action_type = 'memory.note' AND tainted = 1"
      " AND (result = ?1 OR result = ?2) LIMIT 1",
      {"memory:" + std::to_string(memory_id), "\"memory:" + std::to_string(memory_id) + "\""});
}

std::optional<std::int64_t> form(store::Db& con, const util::Clock& clock, const std::string& key,
                                 const std::string& value, const std::string& kind, const ordered_json& confidence,
                                 const std::vector<store::Row>& observations) {
  if (kind != "message_context" && kind != "observed_pattern") return std::nullopt;
  const std::string k = privacy::strip(privacy::valid_utf8(key));
  const std::string v = privacy::strip(privacy::valid_utf8(value));
  if (k.empty() || privacy::char_count(k) > MAX_KEY || v.empty() || privacy::char_count(v) > MAX_VALUE)
    return std::nullopt;
  if (confidence.is_boolean() || !confidence.is_number()) return std::nullopt;
  const double c = confidence.get<double>();
  if (!std::isfinite(c) || c < MIN_CONFIDENCE || c > 1.0) return std::nullopt;
  if (observations.empty() || observations.size() > static_cast<std::size_t>(MAX_OBSERVATIONS)) return std::nullopt;

  const util::Instant now = clock.now();
  std::map<std::int64_t, std::int64_t> captured;   // message id -> revision as reasoned over
  std::set<std::string> days;
  for (const auto& o : observations) {
    if (!o.has("id") || o.is_null("id")) return std::nullopt;
    const auto ts = util::parse_iso_instant(mf_text(o, "ts"), false);
    if (!ts || *ts > now) return std::nullopt;
    captured.emplace(o.get_int("id"), o.opt_int("source_revision").value_or(1));
    days.insert(util::iso_utc(*ts).substr(0, 10));
  }
  if (kind == "observed_pattern" && (captured.size() < 3 || days.size() < 2)) return std::nullopt;

  Scope scope(con, "memory_formation");
  try {
    for (const auto& [id, revision] : captured) {
      const auto msg = mf_message(con, id);
      if (!msg || msg->opt_int("source_revision").value_or(1) != revision || !permitted(con, *msg)) {
        scope.undo();
        return std::nullopt;
      }
    }
    const std::string stored_key = "inferred:" + privacy::scrub(con, k, false);
    const auto existing = con.query_one("SELECT * FROM memory_items WHERE key = ? ORDER BY id DESC LIMIT 1", {stored_key});
    if (existing) {
      const MemoryRow r = row_from(*existing);
      // Retired, confirmed or corrected: formation never writes the key again.
      if (r.status != "active" || r.confirmed() || mf_node_corrected(con, r.id)) {
        scope.undo();
        return std::nullopt;
      }
    }
    ordered_json evidence = ordered_json::array();
    for (const auto& [id, revision] : captured) evidence.push_back("message:" + std::to_string(id));
    const std::string source_ref = evidence.back().get<std::string>();
    const std::string scrubbed_value = privacy::scrub(con, v, false);
    std::int64_t memory_id = 0;
    if (existing) {
      const MemoryRow r = row_from(*existing);
      memory_id = r.id;
      const auto stored_evidence = ordered_json::parse(r.evidence, nullptr, false);
      const bool same = r.value == scrubbed_value && r.kind == kind && r.confidence_value() == c &&
                        stored_evidence == evidence && r.source_ref == source_ref && !r.from() && !r.until() &&
                        mf_support(con, r.id) == captured;
      if (same) {
        scope.keep();
        return memory_id;
      }
      ordered_json values = ordered_json::object();
      values["updated_at"] = util::iso_utc(now);
      values["value"] = scrubbed_value;
      values["kind"] = kind;
      values["confidence"] = c;
      values["user_confirmed"] = 0;
      values["evidence"] = util::readable_json(evidence);
      values["source_ref"] = source_ref;
      values["status"] = "active";
      graph::update(con, "memory_items", graph::RecordKey(memory_id), values);
    } else {
      RememberArgs a;
      a.key = stored_key;
      a.value = scrubbed_value;
      a.kind = kind;
      a.confidence = c;
      a.user_confirmed = false;
      for (const auto& e : evidence) a.evidence.push_back(e.get<std::string>());
      a.source_ref = source_ref;
      a.commit = false;
      memory_id = remember(con, clock, a);
    }
    mf_write_support(con, memory_id, captured);
    scope.keep();
    return memory_id;
  } catch (...) {
    scope.undo();
    throw;
  }
}

std::int64_t from_action(store::Db& con, const util::Clock& clock, std::int64_t action_id) {
  // Inside the executor's write the savepoint nests; alone, the write is
  // committed here.
  Scope scope(con, "memory_action_write");
  try {
    const auto row = actions::ledger::get_action(con, action_id);
    if (!row || row->value("action_type", std::string()) != "memory.note" ||
        row->value("status", std::string()) != "executing")
      refuse("memory_executing_action_missing");
    auto params = ordered_json::parse(mf_json_text(*row, "params"), nullptr, false);
    if (!params.is_object()) params = ordered_json::object();
    const std::string kind = params.contains("kind") && params["kind"].is_string() ? params["kind"].get<std::string>()
                                                                                   : std::string();
    std::int64_t id = 0;
    if (kind == "playbook_suggestion") {
      id = playbooks::from_action(con, clock, *row, params);
    } else if (kind == "playbook_owner") {
      refuse("owner_playbook_requires_owner_save");
    } else if (params.contains("memory_operation")) {
      id = actions::memory_policy::owner_change(con, clock, *row, params);
    } else {
      const auto refs = mf_string_list(mf_json_text(*row, "source_refs")).value_or(std::vector<std::string>{});
      const bool tainted = row->contains("tainted") && (*row)["tainted"].is_number() && (*row)["tainted"] != 0;
      const bool owner_only = std::all_of(refs.begin(), refs.end(), [](const std::string& r) { return mf_starts(r, "owner:"); });
      std::vector<std::string> evidence = refs;
      std::vector<store::Row> messages;
      if (tainted || !owner_only) {
        Proof proof = mf_action_support(con, clock, *row);
        evidence = std::move(proof.evidence);
        messages = std::move(proof.messages);
      }
      RememberArgs a;
      std::string key = params.contains("key") && params["key"].is_string()
                            ? privacy::strip(params["key"].get<std::string>())
                            : std::string();
      a.key = key.empty() ? "note:" + util::iso_utc(clock.now()) : key;
      if (params.contains("body") && params["body"].is_string()) a.value = params["body"].get<std::string>();
      else if (params.contains("body") && !params["body"].is_null()) a.value = params["body"].dump();
      a.kind = kind.empty() ? "fact" : kind;
      a.confidence = 0.8;
      a.user_confirmed = false;
      a.evidence = evidence;
      a.source_ref = messages.empty() ? "" : "message:" + std::to_string(messages.front().get_int("id"));
      a.commit = false;
      id = remember(con, clock, a);
      std::map<std::int64_t, std::int64_t> support;
      for (const auto& m : messages) support[m.get_int("id")] = m.opt_int("source_revision").value_or(1);
      if (!support.empty()) mf_write_support(con, id, support);
    }
    scope.keep();
    return id;
  } catch (...) {
    scope.undo();
    throw;
  }
}

std::vector<ordered_json> attach_action_support(store::Db& con, const util::Clock& clock, const ordered_json& action_ids,
                                                const ordered_json& apply) {
  if (!action_ids.is_array() || action_ids.size() > 20 || !apply.is_boolean() ||
      !std::all_of(action_ids.begin(), action_ids.end(), mf_json_id))
    throw util::ValueError("Provide up to twenty action IDs");
  const bool applying = apply.get<bool>();
  std::vector<ordered_json> out;
  std::set<std::int64_t> done;
  for (const auto& j : action_ids) {
    const std::int64_t action_id = j.get<std::int64_t>();
    if (!done.insert(action_id).second) continue;
    Scope scope(con, "memory_support_attachment");
    try {
      const auto row = actions::ledger::get_action(con, action_id);
      std::string result = row ? mf_json_text(*row, "result") : "";
      const auto memory_id = mf_starts(result, "memory:") ? mf_positive(std::string_view(result).substr(7)) : std::nullopt;
      const bool tainted = row && row->contains("tainted") && (*row)["tainted"].is_number() && (*row)["tainted"] != 0;
      if (!row || row->value("action_type", std::string()) != "memory.note" ||
          row->value("status", std::string()) != "executed" || !tainted || !memory_id)
        refuse("executed_memory_binding_unproven");
      const Proof proof = mf_action_support(con, clock, *row);
      const auto mem = con.query_one("SELECT * FROM memory_items WHERE id = ?", {*memory_id});
      bool matches = false;
      if (mem) {
        const MemoryRow m = row_from(*mem);
        const auto& p = proof.params;
        const std::string body = p.contains("body") && p["body"].is_string() ? p["body"].get<std::string>() : "";
        const std::string pkey = p.contains("key") && p["key"].is_string() ? privacy::strip(p["key"].get<std::string>()) : "";
        const std::string pkind = p.contains("kind") && p["kind"].is_string() ? p["kind"].get<std::string>() : "fact";
        const std::string want_key = pkey.empty() ? "note:" + m.created_at : privacy::scrub(con, pkey, false);
        matches = m.status == "active" && !m.confirmed() && !mf_node_corrected(con, m.id) &&
                  m.value == privacy::scrub(con, body, false) && m.key == want_key && m.kind == pkind;
      }
      if (!matches) refuse("memory_content_or_owner_correction_changed");
      const MemoryRow m = row_from(*mem);
      std::map<std::int64_t, std::int64_t> proven;
      for (const auto& msg : proof.messages) proven[msg.get_int("id")] = msg.opt_int("source_revision").value_or(1);
      ordered_json evidence = ordered_json::array();
      for (const auto& e : proof.evidence) evidence.push_back(e);
      const auto support = mf_support(con, m.id);
      const auto stored_evidence = ordered_json::parse(m.evidence, nullptr, false);
      const bool has_evidence = stored_evidence.is_array() && !stored_evidence.empty();
      std::string status;
      if (!support.empty() || has_evidence) {
        if (support != proven || stored_evidence != evidence) refuse("existing_memory_support_differs");
        status = "already_bound";
      } else if (applying) {
        ordered_json values = ordered_json::object();
        values["evidence"] = util::readable_json(evidence);
        values["source_ref"] = "message:" + std::to_string(proof.messages.front().get_int("id"));
        values["updated_at"] = util::iso_utc(clock.now());
        graph::update(con, "memory_items", graph::RecordKey(m.id), values);
        mf_write_support(con, m.id, proven);
        status = "attached";
      } else {
        status = "eligible";
      }
      if (applying) scope.keep();
      else scope.undo();
      out.push_back(ordered_json{{"action_id", action_id}, {"memory_id", m.id}, {"status", status},
                                 {"reason", "canonical_action_support"}});
    } catch (const MemoryProvenanceError& e) {
      scope.undo();
      out.push_back(ordered_json{{"action_id", action_id}, {"status", "held"}, {"reason", e.code()}});
    } catch (...) {
      scope.undo();
      throw;
    }
  }
  return out;
}

void install() {
  auto lanes = intake::decisions::seams();
  lanes.form = [](store::Db& con, const util::Clock& clock, const intake::reason::MessageReasoning& r,
                  const store::Row& msg, const ordered_json& proposal) -> std::optional<std::int64_t> {
    std::vector<store::Row> observations = r.memory_observations;
    if (observations.empty()) observations.push_back(msg);
    auto text = [&](const char* k) {
      return proposal.contains(k) && proposal[k].is_string() ? proposal[k].get<std::string>() : std::string();
    };
    return form(con, clock, text("key"), text("value"), text("kind"), ordered_json(r.confidence), observations);
  };
  intake::decisions::set_seams(std::move(lanes));
  intake::reason::set_behavior_lessons([](store::Db& con, int limit) {
    ordered_json out = ordered_json::array();
    for (const auto& l : behavior::active_changes(con, limit))
      out.push_back({{"cue", l.cue}, {"desired_behavior", l.desired_behavior}, {"why", l.why}, {"status", l.status}});
    return out;
  });
  playbooks::install();
  actions::executors::internal::set_note_writer(
      [](store::Db& con, const util::Clock& clock, std::int64_t action_id) { return from_action(con, clock, action_id); });
}

}  // namespace kavio::memory::memory_formation
