/*
 * Implements the goal, learning and tidy commands as functions that write text to a stream and
 * return 0 or 1. The goal commands go through the generic record functions, with metrics checked
 * by goal_add, stored as JSON text and read back tolerantly by goal_list. The learning commands
 * delegate to the learning module and turn a refusal into exit status 1. graph_tidy either applies
 * accepted work or starts a run and prints its result. The goal writers commit themselves after a
 * successful change.
 */
#include "graph/commands.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "graph/knowledge.hpp"
#include "graph/learning.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"

namespace kavio::graph {

using nlohmann::ordered_json;

// Picks the delimiter first, then escapes: it's comes back in double quotes without a backslash,
// while a text holding both kinds of quote is put in single quotes with the inner single quotes
// escaped.
std::string quoted(const std::string& s) {
  const bool dq = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  const char q = dq ? '"' : '\'';
  std::string out(1, q);
  // The unsigned type matters: with a signed char, UTF-8 bytes above 0x7f would be negative and be
  // caught by the control-character test. As it is, they pass through unchanged.
  for (unsigned char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(q)) { out += '\\'; out += static_cast<char>(c); }
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      // Four characters and the terminator are needed, as in \x1b, so eight bytes are enough.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

namespace {

// Empty parts are kept, so the result always has one part more than there are colons: "a::b" gives
// "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> split_colons(const std::string& s) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == ':') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

// A decimal number as the command line accepts it; infinities and NaN are
// not targets.
std::optional<double> parse_number(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  if (b == e) return std::nullopt;
  // The character check that follows keeps out forms strtod would otherwise accept, such as "inf",
  // "nan" and the hexadecimal "0x10".
  const std::string t = s.substr(b, e - b);
  for (char c : t)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // The end pointer must reach the terminator, which refuses "1.2.3", "1e" and a lone "-". The
  // finite check is still needed after the character filter, because "1e999" passes it and
  // overflows to infinity.
  if (!end || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Targets are stored as doubles, so a whole value is printed without its fraction: 30.0 becomes
// "30", while 2.5 goes through float_repr. Below 1e15 whole doubles are exact and fit the buffer
// easily. A missing target arrives as null and prints as "null".
std::string fmt_target(const ordered_json& t) {
  if (t.is_number_float()) {
    const double d = t.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.0f", d);
      return buf;
    }
    return util::float_repr(d);
  }
  if (t.is_number()) return t.dump();
  if (t.is_string()) return t.get<std::string>();
  return t.dump();
}

// A value that is not text, an integer or a double, such as SQL NULL, prints as "None".
std::string value_text(const store::Value& v) {
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  if (std::holds_alternative<std::int64_t>(v)) return std::to_string(std::get<std::int64_t>(v));
  if (std::holds_alternative<double>(v)) return util::float_repr(std::get<double>(v));
  return "None";
}

// Shared by goal_done and goal_pause. When update reports no change, the command prints the
// missing id and returns 1 before the commit.
int set_status(store::Db& con, std::int64_t id, const char* status, std::ostream& out) {
  ordered_json values = {{"status", status}};
  if (!update(con, "goals", RecordKey(id), values)) {
    out << "no goal #" << id << "\n";
    return 1;
  }
  con.commit();
  out << "goal #" << id << ": " << status << "\n";
  return 0;
}

}  // namespace

// All metrics are checked before the insert, so one bad argument stores no goal at all. Error
// messages go to err and quote the argument as given; the success line goes to out.
int goal_add(store::Db& con, const util::Clock& clock, const std::string& title, const std::string& domain,
             const std::string& priority, const std::vector<std::string>& metrics, std::ostream& out,
             std::ostream& err) {
  ordered_json parsed = ordered_json::array();
  for (const auto& arg : metrics) {
    // Exactly three colons are required, so neither a feature name nor a window can contain one.
    // Empty feature and window parts are accepted.
    const auto parts = split_colons(arg);
    if (parts.size() != 4) {
      err << "quendo: invalid --metric " << quoted(arg) << " (expected feature:window:op:target)\n";
      return 1;
    }
    if (parts[2] != ">=" && parts[2] != "<=") {
      err << "quendo: invalid --metric op " << quoted(parts[2]) << " in " << quoted(arg)
          << " (expected >= or <=)\n";
      return 1;
    }
    const auto target = parse_number(parts[3]);
    if (!target) {
      err << "quendo: invalid --metric target " << quoted(parts[3]) << " in " << quoted(arg)
          << " (expected a number)\n";
      return 1;
    }
    // "sleep:7d:>=:7.5" becomes an object with feature "sleep", window "7d", op ">=" and target
    // 7.5. goal_list reads these same four keys, so a renamed key must change in both places.
    parsed.push_back({{"feature", parts[0]}, {"window", parts[1]}, {"op", parts[2]}, {"target", *target}});
  }
  ordered_json values = ordered_json::object();
  values["title"] = title;
  values["domain"] = domain;
  values["priority"] = priority;
  values["success_metrics"] = util::compact_json(parsed);
  values["created_at"] = util::iso_utc(clock.now());
  const RecordKey key = insert(con, "goals", values);
  con.commit();
  out << "goal #" << key_text(key) << " added\n";
  return 0;
}

int goal_list(store::Db& con, std::ostream& out, const ReadFeature& read_feature) {
  auto rows = select(con, "goals", "SELECT id, title, domain, status, success_metrics FROM goals ORDER BY id")
                  .fetchall();
  if (rows.empty()) {
    out << "no goals yet \xe2\x80\x94 quendo goal add \"title\" --domain DOMAIN --metric feature:window:op:target\n";
    return 0;
  }
  for (const auto& r : rows) {
    std::string metrics;
    ordered_json list = ordered_json::array();
    // Missing, malformed or non-list metric text leaves the list empty, so the goal is still
    // shown, with "(no metrics)".
    if (auto t = r.opt_text("success_metrics")) {
      auto v = ordered_json::parse(*t, nullptr, false);
      if (!v.is_discarded() && v.is_array()) list = v;
    }
    for (const auto& m : list) {
      if (!m.is_object()) continue;
      // A field of the wrong type is shown as an empty text rather than raising, so one odd metric
      // does not stop the listing.
      const std::string feature = m.value("feature", ordered_json("")).is_string() ? m.value("feature", "") : "";
      const std::string window = m.contains("window") && m["window"].is_string() ? m["window"].get<std::string>() : "";
      const std::string op = m.contains("op") && m["op"].is_string() ? m["op"].get<std::string>() : "";
      // The question mark stays both when no reader was passed and when the reader has no value
      // for this feature and window.
      std::string now = "?";
      if (read_feature) {
        if (auto cur = read_feature(con, feature, window)) {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%.2f", *cur);
          now = buf;
        }
      }
      if (!metrics.empty()) metrics += "; ";
      // The window and the operator are joined without a colon, unlike the input form: a current
      // value of 6.8 gives "sleep:7d>=7.5 (now=6.80)".
      metrics += feature + ":" + window + op + fmt_target(m.contains("target") ? m["target"] : ordered_json()) +
                 " (now=" + now + ")";
    }
    if (metrics.empty()) metrics = "(no metrics)";
    out << "#" << value_text(r["id"]) << " [" << value_text(r["status"]) << "] " << value_text(r["title"]) << " ("
        << value_text(r["domain"]) << ") \xe2\x80\x94 " << metrics << "\n";
  }
  return 0;
}

int goal_done(store::Db& con, std::int64_t goal_id, std::ostream& out) { return set_status(con, goal_id, "done", out); }
int goal_pause(store::Db& con, std::int64_t goal_id, std::ostream& out) {
  return set_status(con, goal_id, "paused", out);
}

// ---- learning ----

int learning_list(store::Db& con, int limit, std::ostream& out) {
  const auto questions = learning::open_questions(con, limit);
  if (questions.empty()) {
    out << "no open learning questions." << std::endl;
    return 0;
  }
  // The question and its reason are rehydrated only while printing, so the restored text goes to
  // the stream and is not written back.
  for (const auto& q : questions)
    out << "#" << q.id << " [" << q.domain << "] " << privacy::rehydrate(con, q.question) << "\n  why: "
        << privacy::rehydrate(con, q.why) << "\n";
  out.flush();
  return 0;
}

// The offer is tried first, and answer_question runs only if there is no offer or it returns
// false; an answer the offer takes is therefore not recorded a second time here. If both decline,
// the id is reported as not open.
int learning_answer(store::Db& con, std::int64_t question_id, const std::string& answer, std::ostream& out,
                    const std::function<bool(store::Db&, std::int64_t, const std::string&)>& offer) {
  // A gap question answered here is only closed: its sink belongs to the interview.
  const bool done = (offer && offer(con, question_id, answer)) || learning::answer_question(con, question_id, answer);
  if (!done) {
    out << "no open learning question #" << question_id << std::endl;
    return 1;
  }
  out << "learning question #" << question_id << " answered" << std::endl;
  return 0;
}

// A false result from dismiss_question is reported as no open question with that id, and the exit
// status is 1.
int learning_dismiss(store::Db& con, std::int64_t question_id, std::ostream& out) {
  if (!learning::dismiss_question(con, question_id)) {
    out << "no open learning question #" << question_id << std::endl;
    return 1;
  }
  out << "learning question #" << question_id << " dismissed" << std::endl;
  return 0;
}

// ---- the overnight tidy ----

int graph_tidy(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, bool apply,
               const tidy_night::Model& model, std::ostream& out, std::ostream& err) {
  // The apply branch returns early, so the model, the configuration and err are used only by a
  // normal run.
  if (apply) {
    out << "graph tidy: " << tidy_night::apply_accepted(con, clock) << " applied" << std::endl;
    return 0;
  }
  const nlohmann::ordered_json r = tidy_night::run(con, cfg, clock, model, err);
  // Lines follow the insertion order of the ordered JSON. Booleans print as True or False and
  // other values as JSON, which means a text value keeps its quotes.
  for (const auto& [key, value] : r.items())
    out << key << ": " << (value.is_boolean() ? (value.get<bool>() ? "True" : "False") : value.dump()) << "\n";
  out.flush();
  return 0;
}

}  // namespace kavio::graph
