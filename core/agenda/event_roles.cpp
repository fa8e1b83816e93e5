#include "agenda/event_roles.hpp"

#include <algorithm>

#include "store/db.hpp"

namespace kavio::agenda::event_roles {

const std::vector<std::string>& SUBJECTS() {
  static const std::vector<std::string> v{"owner", "child", "other", "household"};
  return v;
}

const std::vector<std::string>& CLAIMS() {
  static const std::vector<std::string> v{"attend", "do", "notice"};
  return v;
}

Judgements stored(store::Db& con, const std::vector<std::string>& refs) {
  Judgements out;
  if (refs.empty()) return out;
  auto st = con.prepare(
      "SELECT role, subject, confidence, user_confirmed FROM agenda_event_roles WHERE event_ref = ?");
  for (const auto& ref : refs) {
    if (out.count(ref)) continue;
    st.reset();
    st.bind(1, ref);
    if (st.step()) {
      Judgement j;
      j.claim = st.get_text(0);
      if (!st.is_null(1)) j.subject = st.get_text(1);
      j.confidence = st.is_null(2) ? 0.0 : st.get_double(2);
      j.user_confirmed = !st.is_null(3) && st.get_int(3) != 0;
      out.emplace(ref, std::move(j));
    }
  }
  return out;
}

std::string claim_of(const Judgements& j, const std::string& ref) {
  auto it = j.find(ref);
  if (it == j.end()) return "attend";
  const auto& c = CLAIMS();
  return std::find(c.begin(), c.end(), it->second.claim) != c.end() ? it->second.claim : "attend";
}

std::optional<std::string> subject_of(const Judgements& j, const std::string& ref) {
  auto it = j.find(ref);
  return it == j.end() ? std::nullopt : it->second.subject;
}

bool occupies_time(const Judgements& j, const std::string& ref) { return claim_of(j, ref) == "attend"; }

bool is_his(const Judgements& j, const std::string& ref) { return subject_of(j, ref) != std::optional<std::string>("other"); }

void correct(store::Db& con, const std::string& event_ref, const std::string& claim, const std::string& judged_at) {
  con.exec(
      "INSERT INTO agenda_event_roles(event_ref, role, subject, rationale, confidence, judged_at, brain, user_confirmed) "
      "VALUES (?, ?, NULL, 'Owner corrected how this event uses their time.', 1.0, ?, 'local', 1) "
      "ON CONFLICT(event_ref) DO UPDATE SET role = excluded.role, rationale = excluded.rationale, "
      "confidence = 1.0, judged_at = excluded.judged_at, brain = 'local', user_confirmed = 1",
      {event_ref, claim, judged_at});
}

}  // namespace kavio::agenda::event_roles
