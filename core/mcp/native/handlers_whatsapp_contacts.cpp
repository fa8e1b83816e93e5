#include <sqlite3.h>
#include <sys/stat.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "mcp/native/handlers.hpp"
#include "config/profile_paths.hpp"
#include "tobrin/types/constants.h"
#include "util/files.hpp"

namespace kavio::mcp::native_server::handlers {

namespace {

constexpr const char* UNAVAILABLE = "WhatsApp contact data unavailable";

struct DbError {};

class Reader {
 public:
  explicit Reader(const std::string& path) {
    const std::string uri = "file:" + uri_path(path) + "?mode=ro";
    if (sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
      throw ToolRefusal(UNAVAILABLE);
    }
    sqlite3_busy_timeout(db_, 1000);
  }
  ~Reader() { sqlite3_close(db_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Rows of a query with one optional bound text; DbError on any failure.
  template <typename Row>
  void each(const char* sql, const std::string* bound, Row&& row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) throw DbError{};
    struct Finalizer {
      sqlite3_stmt* st;
      ~Finalizer() { sqlite3_finalize(st); }
    } fin{st};
    if (bound) sqlite3_bind_text(st, 1, bound->data(), static_cast<int>(bound->size()), SQLITE_TRANSIENT);
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) return;
      if (rc != SQLITE_ROW) throw DbError{};
      row(st);
    }
  }

 private:
  static std::string uri_path(const std::string& path) {
    std::string out;
    for (char c : path) {
      if (c == '%' || c == '?' || c == '#') {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
        out += buf;
      } else {
        out += c;
      }
    }
    return out;
  }
  sqlite3* db_ = nullptr;
};

Json column(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return nullptr;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}

std::string before_at(const Json& v) {
  if (!v.is_string()) return "";
  const auto& s = v.get_ref<const std::string&>();
  return s.substr(0, s.find('@'));
}

std::string session_path() {
  if (auto env = util::env_nonempty("KAVIO_NATIVE_WA_SESSION")) return util::expand_user(*env);
  try {
    return paths::session();
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

Json whatsapp_contacts(const Json&) {
  const std::string path = session_path();
  struct stat st {};
  if (path.empty() || path[0] != '/' || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Json{{"contacts", Json::array()}, {"lid_to_pn", Json::object()}};

  Reader db(path);
  std::vector<std::string> devices;
  try {
    db.each("SELECT jid FROM tobrin_device WHERE jid IS NOT NULL LIMIT 2", nullptr, [&](sqlite3_stmt* s) {
      Json jid = column(s, 0);
      devices.push_back(jid.is_string() ? jid.get<std::string>() : "");
    });
  } catch (const DbError&) {
    devices.clear();
  }
  if (devices.size() > 1) throw ToolRefusal("Ambiguous WhatsApp reader account");

  const std::string phone_server =
      tobrin::types::service_constant(tobrin::types::ServiceRole::PhoneServer);
  std::string account_id;
  if (!devices.empty()) {
    static const std::regex device_jid(R"(^([0-9]+)(:[0-9]+)?@(.*)$)");
    std::smatch m;
    if (std::regex_match(devices[0], m, device_jid) && m[3] == phone_server) account_id = m[1].str() + "@" + phone_server;
  }

  Json contacts = Json::array();
  try {
    auto add = [&](sqlite3_stmt* s) {
      contacts.push_back(Json{{"their_jid", column(s, 0)},
                              {"first_name", column(s, 1)},
                              {"full_name", column(s, 2)},
                              {"push_name", column(s, 3)},
                              {"business_name", column(s, 4)}});
    };
    if (devices.empty())
      db.each("SELECT their_jid, first_name, full_name, push_name, business_name FROM tobrin_contacts", nullptr, add);
    else
      db.each("SELECT their_jid, first_name, full_name, push_name, business_name FROM tobrin_contacts "
              "WHERE our_jid = ?1",
              &devices[0], add);
  } catch (const DbError&) {
    throw ToolRefusal(UNAVAILABLE);
  }

  Json lid_to_pn = Json::object();
  try {
    db.each("SELECT lid, pn FROM tobrin_lid_map", nullptr,
            [&](sqlite3_stmt* s) { lid_to_pn[before_at(column(s, 0))] = before_at(column(s, 1)); });
  } catch (const DbError&) {
    lid_to_pn = Json::object();
  }
  return Json{{"contacts", std::move(contacts)}, {"lid_to_pn", std::move(lid_to_pn)}, {"account_id", account_id}};
}

}  // namespace kavio::mcp::native_server::handlers
