#include "feedback/poll.hpp"

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "deliver/channels.hpp"
#include "deliver/ntfy.hpp"
#include "feedback/signals.hpp"
#include "intervene/feedback_actions.hpp"
#include "net/http_client.hpp"
#include "net/loopback.hpp"
#include "net/reply_caps.hpp"
#include "store/db.hpp"

namespace kavio::feedback {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* NEVER_OK = "1970-01-01T00:00:00Z";

std::string control_topic(const json& cfg) {
  if (!cfg.is_object()) return "";
  auto f = cfg.find("feedback");
  if (f == cfg.end() || !f->is_object()) return "";
  auto t = f->find("control_topic");
  return t != f->end() && t->is_string() ? t->get<std::string>() : "";
}

// The cursor is the server's text; it goes into the query escaped.
std::string query_escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Body {
  std::int64_t rec_id = 0;
  std::string signal, reason;
};

// "<id>:<signal>[:<reason>]", split at the first two colons.
std::optional<Body> parse_body(const std::string& text) {
  const auto first = text.find(':');
  if (first == std::string::npos) return std::nullopt;
  const std::string id = text.substr(0, first);
  const auto second = text.find(':', first + 1);
  Body b;
  b.signal = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  if (second != std::string::npos) b.reason = text.substr(second + 1);
  if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if (!valid_signal(b.signal) || !valid_reason(b.reason)) return std::nullopt;
  b.rec_id = std::stoll(id);
  return b;
}

void heartbeat(store::Db& con, const std::string& now, bool ok) {
  if (ok) {
    con.exec("INSERT INTO heartbeats (connector, last_ok, last_error) VALUES (?1, ?2, NULL)"
             " ON CONFLICT(connector) DO UPDATE SET last_ok = excluded.last_ok, last_error = NULL",
             {std::string(HEARTBEAT), now});
  } else {
    con.exec("INSERT INTO heartbeats (connector, last_ok, last_error) VALUES (?1, ?2, ?3)"
             " ON CONFLICT(connector) DO UPDATE SET last_error = excluded.last_error",
             {std::string(HEARTBEAT), std::string(NEVER_OK), std::string(POLL_FAILED)});
  }
}

int poll(store::Db& con, const json& cfg, const util::Clock& clock, const PollOptions& options) {
  const std::string base = deliver::read_delivery_settings(cfg).ntfy.url;
  if (base.empty()) throw std::runtime_error("ntfy has no server configured");
  const std::optional<std::string> key = options.key ? options.key() : intervene::button_key();
  // Without the key no event can be checked; failing keeps them for a later pass.
  if (!key || key->empty()) throw std::runtime_error("feedback key unavailable");

  std::optional<std::string> cursor = store::kv_get(con, CURSOR_KEY);
  net::HttpRequest req;
  req.method = "GET";
  req.url = intervene::control_url(cfg) + "/json?poll=1&since=" + query_escape(cursor ? *cursor : "24h");
  req.timeout_seconds = POLL_TIMEOUT_SECONDS;
  req.max_body_bytes = net::FEEDBACK_POLL_MAX_BYTES;
  if (auto token = deliver::ntfy::access_token()) req.headers.emplace_back("Authorization", "Bearer " + *token);
  net::HttpResponse reply;
  try {
    reply = net::http_request(req);
  } catch (const net::HttpError& e) {
    if (e.error_class() != "BodyTooLarge") throw;
    // The topic name is the control channel's secret; its host is not.
    throw std::runtime_error("control topic reply from " + net::loopback::parse(base).host.value_or("the ntfy server") +
                             " is larger than 1 MiB");
  }
  if (!reply.ok()) throw std::runtime_error("control topic answered HTTP " + std::to_string(reply.status));

  // The cursor's own time, to tell a replayed older event from a new one.
  std::optional<long long> cursor_time;
  if (auto t = store::kv_get(con, CURSOR_TIME_KEY)) {
    try {
      cursor_time = std::stoll(*t);
    } catch (const std::exception&) {
    }
  }
  struct Event {
    std::string id;
    std::optional<long long> time;
    json message;
  };
  std::vector<Event> events;
  std::optional<std::size_t> cursor_at;   // the cursor event's place in this reply
  {
    std::istringstream lines(reply.body);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      const json event = json::parse(line, nullptr, false);
      if (!event.is_object() || event.value("event", json()) != "message") continue;
      const json id = event.value("id", json());
      Event e;
      e.id = id.is_string() ? id.get<std::string>() : id.is_null() ? "" : id.dump();
      const json t = event.value("time", json());
      if (t.is_number_integer()) e.time = t.get<long long>();
      e.message = event.value("message", json());
      if (cursor && e.id == *cursor && !cursor_at) {
        cursor_at = events.size();
        if (!cursor_time) cursor_time = e.time;
      }
      events.push_back(std::move(e));
    }
  }
  // Later than the cursor by time, and at the same time by place in the
  // reply: a server that replays old events never moves the cursor back.
  auto after_cursor = [&](const Event& e, std::size_t at) {
    if (!cursor) return true;
    if (e.id == *cursor) return false;
    if (cursor_time && e.time && *e.time != *cursor_time) return *e.time > *cursor_time;
    return !cursor_at || at > *cursor_at;
  };

  int applied = 0, unsigned_events = 0;
  for (std::size_t at = 0; at < events.size(); ++at) {
    const Event& e = events[at];
    if (cursor && e.id == *cursor) continue;
    const auto plain = e.message.is_string() ? intervene::verify_button_body(*key, e.message.get<std::string>())
                                             : std::nullopt;
    if (!plain) {
      ++unsigned_events;
      continue;
    }
    const auto body = parse_body(*plain);
    if (!body) continue;
    const bool newer = after_cursor(e, at);
    auto move_cursor = [&] {
      store::kv_set(con, CURSOR_KEY, e.id);
      if (e.time) store::kv_set(con, CURSOR_TIME_KEY, std::to_string(*e.time));
      else con.exec("DELETE FROM sys_kv WHERE key = ?", {std::string(CURSOR_TIME_KEY)});
      cursor = e.id;
      cursor_time = e.time;
      cursor_at = at;
    };
    // Applied once: a repeat of an applied event only passes the cursor on.
    if (!e.id.empty() && con.scalar_int("SELECT 1 FROM feedback WHERE event_id = ?", {e.id})) {
      if (newer) {
        move_cursor();
        con.commit();
      }
      continue;
    }
    // The cursor joins the event's own first commit (the ledger's decisions
    // commit on their own), so whatever of the event landed, it is passed.
    const auto kept_cursor = cursor;
    const auto kept_time = cursor_time;
    const auto kept_at = cursor_at;
    if (newer) move_cursor();
    if (!apply_signal(con, cfg, clock, body->rec_id, body->signal, body->reason, true, false, options.push,
                      e.id.empty() ? std::nullopt : std::optional<std::string>(e.id))) {
      con.rollback();   // refused: it wrote nothing
      // A tap on a notice whose actions another decision settled first is
      // answered for good: the cursor passes it. Any other refusal keeps it.
      if (valid_signal(body->signal) && valid_reason(body->reason) &&
          con.scalar_int("SELECT 1 FROM recommendations WHERE id = ?", {body->rec_id})) {
        if (newer) {
          move_cursor();
          con.commit();
        }
        continue;
      }
      cursor = kept_cursor;
      cursor_time = kept_time;
      cursor_at = kept_at;
      continue;
    }
    con.commit();
    ++applied;
  }
  if (unsigned_events > 0)
    std::cerr << "quendo: feedback: " << unsigned_events << " unsigned event(s) skipped" << std::endl;
  heartbeat(con, util::iso_utc(clock.now()), true);
  con.commit();
  refresh_outcomes(con, clock);
  return applied;
}

}  // namespace

int poll_feedback(store::Db& con, const json& cfg, const util::Clock& clock, const PollOptions& options) {
  if (deliver::read_delivery_settings(cfg).channel != "ntfy" || control_topic(cfg).empty()) return 0;
  try {
    return poll(con, cfg, clock, options);
  } catch (...) {
    if (con.in_transaction()) con.rollback();
    try {
      heartbeat(con, util::iso_utc(clock.now()), false);
      con.commit();
    } catch (...) {
      if (con.in_transaction()) con.rollback();
    }
    throw;
  }
}

}  // namespace kavio::feedback
