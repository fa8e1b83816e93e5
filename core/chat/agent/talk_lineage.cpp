#include "chat/agent/talk_lineage.hpp"

#include <algorithm>
#include <set>

#include "chat/agent/operator_store.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::chat::talk_lineage {

namespace {

using nlohmann::ordered_json;

std::string lineage_key(const std::string& request_key) { return LINEAGE_PREFIX + util::sha256_hex(request_key); }
std::string lineage_head_key(const std::string& outcome) { return HEAD_PREFIX + util::sha256_hex(outcome); }

std::size_t lineage_chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<Binding> lineage_parse(const std::string& text) {
  auto v = ordered_json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto outcome = v.find("outcome_id");
  auto list = v.find("ancestors");
  auto digest = v.find("question_digest");
  if (outcome == v.end() || !outcome->is_string() || list == v.end() || !list->is_array() || digest == v.end() ||
      !digest->is_string())
    return std::nullopt;
  Binding b;
  b.outcome_id = outcome->get<std::string>();
  for (const auto& a : *list)
    if (a.is_string()) b.ancestors.push_back(a.get<std::string>());
  b.question_digest = digest->get<std::string>();
  return b;
}

std::string lineage_text(const Binding& b) {
  const ordered_json v = {{"ancestors", b.ancestors}, {"outcome_id", b.outcome_id},
                          {"question_digest", b.question_digest}};
  return util::json_text(v, util::JsonForm::Canonical);
}

// The outcome's head record, adopted from the saved bindings when absent.
std::string lineage_adopt_head(store::Db& con, const std::string& outcome) {
  const auto head_key = lineage_head_key(outcome);
  if (auto head = store::kv_get(con, head_key)) return *head;
  std::vector<std::string> keys;
  std::set<std::string> named;
  for (const auto& [key, value] : store::kv_prefix(con, LINEAGE_PREFIX)) {
    const auto b = lineage_parse(value);
    if (!b || b->outcome_id != outcome) continue;
    keys.push_back(key);
    for (const auto& a : b->ancestors) named.insert(lineage_key(a));
  }
  std::string head = lineage_key(outcome);
  if (!keys.empty()) {
    std::vector<std::string> leaves;
    for (const auto& k : keys)
      if (!named.contains(k)) leaves.push_back(k);
    if (leaves.size() != 1) throw util::ValueError("Earlier steering has conflicting branches; check the saved turns");
    head = leaves.front();
  }
  store::kv_set(con, head_key, head);
  return head;
}

}  // namespace

std::optional<Binding> binding(store::Db& con, const std::string& request_key) {
  const auto value = store::kv_get(con, lineage_key(request_key));
  if (!value) return std::nullopt;
  return lineage_parse(*value);
}

std::vector<std::string> ancestors(store::Db& con, const std::string& request_key) {
  const auto b = binding(con, request_key);
  return b ? b->ancestors : std::vector<std::string>{};
}

std::string outcome_id(store::Db& con, const std::string& request_key) {
  const auto b = binding(con, request_key);
  return b ? b->outcome_id : request_key;
}

bool is_current(store::Db& con, const std::string& request_key, const std::string& outcome) {
  if (auto head = store::kv_get(con, lineage_head_key(outcome))) return *head == lineage_key(request_key);
  if (request_key != outcome) return false;
  for (const auto& [key, value] : store::kv_prefix(con, LINEAGE_PREFIX))
    if (const auto b = lineage_parse(value); b && b->outcome_id == outcome) return false;
  return true;
}

Binding bind(store::Db& con, const std::string& request_key, const std::string& parent, const std::string& question) {
  const bool own = !con.in_transaction();
  if (own) con.begin_immediate();
  con.exec("SAVEPOINT talk_lineage_bind");
  try {
    if (parent.empty() || lineage_chars(parent) > 120 || request_key.empty() || request_key == parent)
      throw util::ValueError("Invalid steering predecessor");
    const std::string digest = util::sha256_hex(question);
    if (auto existing = binding(con, request_key)) {
      if (existing->ancestors.empty() || existing->ancestors.front() != parent || existing->question_digest != digest)
        throw util::ValueError("This turn already belongs to another direction");
      lineage_adopt_head(con, existing->outcome_id);
      con.exec("RELEASE SAVEPOINT talk_lineage_bind");
      if (own) con.commit();
      return *existing;
    }
    if (operator_store::load(con, request_key))
      throw util::ValueError("An existing turn cannot be attached to different work");
    const auto parent_run = operator_store::load(con, parent);
    if (!parent_run || (parent_run->status != "finished" && parent_run->status != "cancelled"))
      throw util::ValueError("Wait for the previous turn to finish stopping");
    if (std::any_of(parent_run->steps.begin(), parent_run->steps.end(), [](const auto& s) { return s.uncertain(); }))
      throw util::ValueError("Check the previous turn\xe2\x80\x99s uncertain effect before steering");
    const auto progress = operator_store::checkpoint(con, parent);
    if (auto sel = progress.find("selection"); sel != progress.end() && !sel->is_null())
      throw util::ValueError("Selected work must keep its existing conversation context");
    std::vector<std::string> chain = {parent};
    for (const auto& a : ancestors(con, parent)) chain.push_back(a);
    if (chain.size() > MAX_CHAIN) throw util::ValueError("This conversation has reached its steering limit");
    Binding b{chain.back(), chain, digest};
    lineage_adopt_head(con, b.outcome_id);
    con.exec("UPDATE sys_kv SET value = ? WHERE key = ? AND value = ?",
             {lineage_key(request_key), lineage_head_key(b.outcome_id), lineage_key(parent)});
    if (con.changes() != 1)
      throw util::ValueError("A newer direction already owns this outcome; check the current turn");
    con.exec("INSERT INTO sys_kv(key, value) VALUES (?, ?)", {lineage_key(request_key), lineage_text(b)});
    con.exec("RELEASE SAVEPOINT talk_lineage_bind");
    if (own) con.commit();
    return b;
  } catch (const store::SqliteError& e) {
    con.exec("ROLLBACK TO SAVEPOINT talk_lineage_bind");
    con.exec("RELEASE SAVEPOINT talk_lineage_bind");
    if (own) con.rollback();
    if (e.is_busy())
      throw util::ValueError("Another steering request is being saved; check the current turn");
    throw;
  } catch (...) {
    con.exec("ROLLBACK TO SAVEPOINT talk_lineage_bind");
    con.exec("RELEASE SAVEPOINT talk_lineage_bind");
    if (own) con.rollback();
    throw;
  }
}

}  // namespace kavio::chat::talk_lineage
