/*
 * Finds queued notifications whose title, body and two buttons match a fixed set of known values,
 * and cancels them when asked. The query narrows by state, kind and title, then the body must
 * equal a listed text exactly, and the buttons are checked last, so an ordinary notice that shares
 * just the title is left alone.
 */
#include "companion/maintenance.hpp"

#include <array>
#include <set>

#include "deliver/companion_queue.hpp"
#include "store/db.hpp"

namespace kavio::companion {

namespace queue = deliver::companion_queue;

using nlohmann::ordered_json;

namespace {

bool maintenance_fixture_actions(const std::string& actions_json) {
  static const std::set<std::string> bodies = {"1:reject", "2:reject", "1:confirm", "2:confirm"};
  // Parsing with exceptions off gives a discarded value on bad JSON; that is not an array, so the
  // next line answers false.
  const ordered_json actions = ordered_json::parse(actions_json, nullptr, false);
  if (!actions.is_array() || actions.size() != 2) return false;
  for (const auto& a : actions) {
    if (!a.is_object()) return false;
    auto url = a.find("url"), body = a.find("body");
    if (url == a.end() || !url->is_string() || url->get<std::string>() != FIXTURE_CONTROL_URL) return false;
    if (body == a.end() || !body->is_string() || !bodies.count(body->get<std::string>())) return false;
  }
  return true;
}

}  // namespace

ordered_json retire_test_notifications(store::Db& con, const util::Clock& clock, bool apply) {
  static const std::array<const char*, 4> texts = {
      "stmt for x1/y1\n(#1)", "stmt for x1/y1\n(#2)", "stmt for x2/y2\n(#2)",
      "On days with higher screen time, next-day sleep tends to be lower (n=29).\n(#1)"};
  // Ids are gathered first, so cancelling starts after the loop over the queue has ended.
  std::vector<std::string> ids;
  for (const auto& r : con.query(
           "SELECT id, body, actions_json FROM delivery_queue WHERE state = 'queued' AND kind = 'notification' "
           "AND title = 'Kavio noticed a pattern' ORDER BY id")) {
    const std::string& body = r.get_text("body");
    bool known = false;
    for (const char* t : texts) known = known || body == t;
    if (known && maintenance_fixture_actions(r.get_text("actions_json"))) ids.push_back(r.get_text("id"));
  }
  std::int64_t retired = 0;
  if (apply)
    for (const auto& id : ids) retired += queue::cancel(con, clock, id) ? 1 : 0;
  // retired counts the cancels that returned true, so it can be lower than matched even with apply
  // set.
  return ordered_json{{"matched", ids.size()}, {"retired", retired}};
}

}  // namespace kavio::companion
