// The message source registry: the one place that names the concrete
// message sources. Plain functions over the configuration mapping and a
// connection handed in; none writes anything.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavio::store { class Db; }

namespace kavio::intake::sources {

struct MessageSource {
  std::string id;
  std::string label;
  std::vector<std::string> aliases;
  std::string connector;
  std::vector<std::string> config_flag;   // a path into the configuration mapping
  bool alive_in_fact = false;
  std::string switch_key;
  const std::string& heartbeat_key() const { return connector.empty() ? id : connector; }
};

const std::vector<MessageSource>& declared();
const MessageSource* by_id(const std::string& source_id);
std::string derived_label(const std::string& source_id);
std::string label(const std::string& source_id);
// Every alias, longest first, equal lengths in table order.
const std::vector<std::pair<std::string, std::string>>& alias_pairs();   // (alias, id)
std::vector<std::string> aliases();
std::string alias_pattern();
std::optional<std::pair<std::string, std::string>> match_text(const std::string& text);   // (id, alias)
std::string spool_dir(const nlohmann::ordered_json& cfg, const std::string& source_id);
bool switched_off(store::Db& con, const std::string& source_id);
bool is_configured(store::Db* con, const nlohmann::ordered_json& cfg, const std::string& source_id);
std::vector<MessageSource> discovered(store::Db* con);
std::vector<MessageSource> configured(store::Db* con, const nlohmann::ordered_json& cfg);

}  // namespace kavio::intake::sources
