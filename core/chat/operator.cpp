/*
 * Fingerprints the permissions in force and reads back which interaction a request was tied to.
 * The fingerprint gathers two inference settings and the rows of three permission tables into one
 * JSON document and hashes its canonical text, so a change in any of these values changes the
 * result. The saved interaction is looked up under a key derived from the request key.
 */
#include "chat/operator.hpp"

#include <nlohmann/json.hpp>

#include "chat/agent_runtime.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"

namespace kavio::chat::chat_operator {

namespace {

using nlohmann::ordered_json;

// NULL becomes JSON null, and so does any type not tested here.
ordered_json operator_value_json(const store::Value& v) {
  if (std::holds_alternative<std::int64_t>(v)) return std::get<std::int64_t>(v);
  if (std::holds_alternative<double>(v)) return std::get<double>(v);
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  return nullptr;
}

ordered_json operator_rows(store::Db& con, std::string_view table, std::string_view sql) {
  auto out = ordered_json::array();
  // A missing table counts as an empty one, so the signature can still be computed and is the same
  // in both cases.
  if (!con.has_table(table)) return out;
  for (const auto& row : con.query(sql)) {
    auto item = ordered_json::array();
    // Values are stored by position without names, so the column order of each SELECT is part of
    // the fingerprint.
    for (std::size_t i = 0; i < row.size(); ++i) item.push_back(operator_value_json(row[i]));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::string permission_signature(store::Db& con, const ordered_json& cfg) {
  // Both keys start as null, so an absent setting hashes the same as an explicit null.
  ordered_json inference = {{"mode", nullptr}, {"private_text_consent", nullptr}};
  if (cfg.is_object()) {
    auto it = cfg.find("inference");
    if (it != cfg.end() && it->is_object()) {
      for (const char* key : {"mode", "private_text_consent"}) {
        auto v = it->find(key);
        if (v != it->end()) inference[key] = *v;
      }
    }
  }
  const ordered_json doc = {
      {"inference", inference},
      {"sources", operator_rows(con, "source_permissions",
                                "SELECT source, collect, derive, proactive FROM source_permissions ORDER BY source")},
      {"modules", operator_rows(con, "advocate_modules", "SELECT id, enabled FROM advocate_modules ORDER BY id")},
      {"bindings", operator_rows(con, "module_sources",
                                 "SELECT module, source, enabled FROM module_sources ORDER BY module, source")}};
  return util::sha256_hex(agent_runtime::canonical_text(doc));
}

std::string _interaction_context_key(const std::string& request_key) {
  return "chat_interaction_context:" + util::sha256_hex(request_key);
}

std::optional<std::int64_t> saved_interaction(store::Db& con, const std::string& request_key) {
  const auto text = store::kv_get(con, _interaction_context_key(request_key));
  if (!text) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // ends as none.
  const auto v = ordered_json::parse(*text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find("interaction_id");
  if (it == v.end() || !it->is_number_integer() || it->get<std::int64_t>() < 1) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace kavio::chat::chat_operator
