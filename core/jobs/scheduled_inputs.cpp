#include "jobs/scheduled_inputs.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "llm/inference.hpp"
#include "llm/model_connection.hpp"
#include "privacy/model_errors.hpp"
#include "store/db.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/yaml.hpp"

namespace kavio::jobs {

using nlohmann::ordered_json;

namespace {

class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 init");
  }
  void update(const std::string& bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    std::string h;
    char buf[3];
    for (unsigned int i = 0; i < n; ++i) {
      std::snprintf(buf, sizeof buf, "%02x", out[i]);
      h += buf;
    }
    return h;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// Keys sorted at every level (nlohmann::json keeps std::map order, which is
// byte order and so code-point order for UTF-8).
nlohmann::json sorted(const ordered_json& v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = sorted(it.value());
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(sorted(e));
    return out;
  }
  return nlohmann::json(v);
}

ordered_json config_value(const std::string& path) {
  std::optional<std::string> text;
  try {
    text = util::read_file(path);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!text || !util::is_valid_utf8(*text)) return nullptr;
  try {
    return util::yaml_load(*text);
  } catch (const std::exception&) {
    return *text;
  }
}

long long recovery_generation(store::Db& con) {
  auto path = llm::model_connection::connection_file(&con);
  if (!path) return 0;
  try {
    ordered_json state = llm::model_connection::read_connection_file(*path);
    if (state.is_object() && state.contains("recovery_generation") && state["recovery_generation"].is_number_integer())
      return state["recovery_generation"].get<long long>();
  } catch (const std::exception&) {
  }
  return 0;
}

// One result column as the compact JSON text of its value, appended to out:
// integers and floats as numbers, text that is not UTF-8 as null, blobs as
// lower-case hex text.
void append_cell(std::string& out, const store::Value& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) {
    out += "null";
  } else if (auto* i = std::get_if<std::int64_t>(&v)) {
    out += std::to_string(*i);
  } else if (auto* d = std::get_if<double>(&v)) {
    out += util::float_repr(*d);
  } else if (auto* t = std::get_if<std::string>(&v)) {
    if (util::is_valid_utf8(*t))
      util::append_json_string(out, *t);
    else
      out += "null";
  } else {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : std::get<store::Blob>(v).bytes) {
      hex += HEX[c >> 4];
      hex += HEX[c & 15];
    }
    util::append_json_string(out, hex);
  }
}

const char* Q_MESSAGES = "SELECT count(*), max(id) FROM messages";
const char* Q_EVENTS = "SELECT id, ts, ts_end, payload FROM events WHERE source = 'calendar' ORDER BY id";
// The same rows in the same order, read in id order instead of through the
// source index and a sort, which copied every payload into a sorter.
const char* Q_EVENTS_READ =
    "SELECT id, ts, ts_end, payload FROM events NOT INDEXED WHERE source = 'calendar' ORDER BY id";
const char* Q_INSTRUCTIONS =
    "SELECT id, source_node_id, created_at, request_key FROM thread_instructions ORDER BY id";
const char* Q_NODES =
    "SELECT id, type, label, props, valid_from, valid_until, status FROM graph_nodes WHERE user_confirmed = 1 "
    "ORDER BY id";
const char* Q_APPROVALS = "SELECT id, approved_at FROM action_outbox WHERE approved_by = 'owner' ORDER BY id";
const char* Q_DUTIES = "SELECT id, revision, enabled FROM duty_assignments ORDER BY id";

// count(*) of messages: the tally row while both of its triggers are in
// place, else the table counted.
std::int64_t message_count(store::Db& con) {
  const auto triggers = con.scalar_int(
      "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'messages'"
      " AND name IN ('message_tally_insert', 'message_tally_delete')");
  if (triggers.value_or(0) == 2)
    if (auto n = con.scalar_int("SELECT n FROM message_tally WHERE id = 1")) return *n;
  return *con.scalar_int("SELECT count(*) FROM messages");
}

std::vector<const char*> queries_for(const std::string& job) {
  std::vector<const char*> q = {Q_MESSAGES, Q_EVENTS, Q_INSTRUCTIONS};
  static const std::array<const char*, 5> graph_jobs = {"graph-sync", "gaps", "work", "duties", "worker"};
  for (const char* g : graph_jobs)
    if (job == g) {
      q.push_back(Q_NODES);
      q.push_back(Q_APPROVALS);
      break;
    }
  if (job == "duties") q.push_back(Q_DUTIES);
  return q;
}

}  // namespace

std::string version(store::Db& con, const std::string& job) {
  const std::string path = config::config_path();
  const ordered_json head = ordered_json::array(
      {job, ordered_json::array({path, config_value(path)}), recovery_generation(con)});
  Digest digest;
  digest.update(util::json_text(sorted(head), util::JsonForm::Readable));
  std::string rows;
  for (const char* sql : queries_for(job)) {
    digest.update(sql);
    if (sql == Q_MESSAGES) {
      // The same row, read the cheap way: the count from the tally its
      // triggers keep (counting walks an index of every message), max(id)
      // from one key.
      const store::Value count = message_count(con);
      const store::Value top = (*con.query_one("SELECT max(id) FROM messages"))[0];
      rows = "[";
      append_cell(rows, count);
      rows += ",";
      append_cell(rows, top);
      rows += "]";
      digest.update(rows);
      rows.clear();
      continue;
    }
    store::Stmt stmt = con.prepare(sql == Q_EVENTS ? Q_EVENTS_READ : sql);
    const int n = stmt.column_count();
    // Rows go to the digest as compact JSON arrays, written straight into
    // one buffer that is fed in pieces: the digest sees the same bytes.
    while (stmt.step()) {
      rows += '[';
      for (int i = 0; i < n; ++i) {
        if (i) rows += ',';
        append_cell(rows, stmt.value(i));
      }
      rows += ']';
      if (rows.size() >= 1 << 16) {
        digest.update(rows);
        rows.clear();
      }
    }
    digest.update(rows);
    rows.clear();
  }
  return digest.hex();
}

bool authentication_restored(store::Db& con, const util::Clock& clock) {
  auto path = llm::model_connection::connection_file(&con);
  if (!path) return false;
  ordered_json state;
  try {
    state = llm::model_connection::read_connection_file(*path);
  } catch (const std::exception&) {
    return false;
  }
  auto blocked = [](const ordered_json& s) {
    return s.is_object() && s.contains("blocked") && s["blocked"].is_boolean() && s["blocked"].get<bool>();
  };
  if (!blocked(state)) return false;
  ordered_json cfg = config::load_config();
  ordered_json seat = llm::inference::configured_model(cfg);
  if (!seat.is_object() || seat.value("provider", "") != "claude_cli") return false;
  ordered_json probe_cfg = cfg;
  probe_cfg["model"] = seat;
  try {
    llm::model_connection::check(con, probe_cfg, &clock);
  } catch (const privacy::ProviderAuthenticationRequired&) {
    return false;
  }
  return !blocked(llm::model_connection::read_connection_file(*path));
}

}  // namespace kavio::jobs
