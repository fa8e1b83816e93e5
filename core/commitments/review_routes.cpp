/*
 * Builds the cards for promises awaiting the owner's verdict and applies that verdict once it is
 * posted. pending turns each waiting promise into a card through _review_item, which joins the
 * promise to its source message and puts names back in place of aliases. decide checks the body,
 * then the action, then the id, and answers 400 at the first failure, before anything is written.
 * Replies to a decision carry the number still waiting, counted after the change.
 */
#include "commitments/review_routes.hpp"

#include "commitments/projectors.hpp"
#include "promises/promises.hpp"
#include "intake/sources.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"

namespace kavio::commitments::review {

using nlohmann::ordered_json;
using store::Db;

namespace {

Answer refuse(const std::string& text) { return Answer{400, ordered_json(), text}; }

}  // namespace

ordered_json _review_item(Db& con, const ordered_json& cfg, const ordered_json& p) {
  ordered_json card = ordered_json::object();
  card["id"] = p.at("id");
  const std::string what = p.value("what", std::string());
  const std::string made_to = p.value("made_to", std::string());
  card["phrase"] = privacy::rehydrate(con, promises::promise_phrase(what, made_to, promises::direction_of(p)));
  // The message fields start as null so that both early returns below still give a card with the
  // same keys. A promise typed in by hand, with no provenance, ends here.
  card["body"] = nullptr;
  card["sender_display"] = nullptr;
  card["when_local"] = nullptr;
  card["source"] = nullptr;
  card["is_from_me"] = nullptr;
  // Provenance may list references that lead to no stored message; the first one that does
  // supplies the card's text, sender and time.
  auto id = promises::first_existing_message(con, promises::provenance_list(p.value("provenance", ordered_json())));
  if (!id) return card;
  auto m = con.query_one("SELECT source, sender_raw, sender_alias, ts, body, is_from_me FROM messages WHERE id = ?", {*id});
  if (!m) return card;
  card["body"] = privacy::rehydrate(con, m->opt_text("body").value_or(""));
  const std::string alias = m->opt_text("sender_alias").value_or("");
  const std::string raw = m->opt_text("sender_raw").value_or("");
  std::string who;
  // The alias wins over the raw sender. A raw value shaped like a phone number is shortened for
  // display, such as "a number ending 4567"; other raw text is shown unchanged, and with neither
  // present the name is an empty string, not null.
  if (!alias.empty()) who = privacy::rehydrate(con, alias);
  else if (!raw.empty()) who = promises::phone_shape(raw) ? promises::sender_display(std::nullopt, raw) : raw;
  card["sender_display"] = who;
  card["when_local"] = promises::local_day_text(m->opt_text("ts").value_or(""), util::configured_zone(cfg), true).value_or("");
  card["source"] = intake::sources::label(m->opt_text("source").value_or(""));
  card["is_from_me"] = m->opt_int("is_from_me").value_or(0) != 0;
  return card;
}

Answer pending(Db& con, const ordered_json& cfg, const std::optional<std::string>& resting) {
  ordered_json cards = ordered_json::array();
  privacy::DisplayBatch display;
  for (const auto& p : promises::pending_promises(con)) cards.push_back(_review_item(con, cfg, p));
  return Answer{200,
                ordered_json{{"pending", cards},
                             {"resting", resting ? ordered_json(*resting) : ordered_json(nullptr)}},
                ""};
}

Answer decide(Db& con, const ordered_json& cfg, const util::Clock& clock, std::string_view raw_body) {
  // With exceptions turned off, malformed text comes back as a discarded value and is answered
  // with 400 instead of throwing.
  const ordered_json body = ordered_json::parse(raw_body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return refuse("expected JSON {id, action}");
  // A missing or non-string action becomes the empty string, which the list of accepted actions
  // then refuses.
  const ordered_json action = body.value("action", ordered_json());
  const std::string act = action.is_string() ? action.get<std::string>() : "";
  if (act != "keep" && act != "ignore" && act != "ignore_all")
    return refuse("action must be keep, ignore, or ignore_all");
  // Handled before the id is read, so this action needs none.
  if (act == "ignore_all") {
    for (const auto& p : promises::pending_promises(con))
      promises::set_status(con, p["id"].get<std::int64_t>(), "rejected", &clock);
    return Answer{200, ordered_json{{"ok", true}, {"remaining", promises::pending_promise_count(con)}}, ""};
  }
  const ordered_json id = body.value("id", ordered_json());
  // The check is on the JSON type: true, "1" and 1.5 are all refused, with no conversion to a
  // number.
  if (id.is_boolean() || !(id.is_number_integer() || id.is_number_unsigned())) return refuse("id must be a number");
  const std::int64_t pid = id.get<std::int64_t>();
  // The row must still be open and unconfirmed, so a second click on a promise already kept or
  // ignored gets a 400 and cannot reverse the first verdict.
  if (!con.scalar_int("SELECT 1 FROM promises WHERE id = ? AND status = 'open' AND user_confirmed = 0", {pid}))
    return refuse("nothing is waiting under that number");
  if (act == "keep") {
    if (!promises::confirm_promise(con, pid)) {
      // The owner ruled that the source holds no such commitment: the
      // candidate stays pending and the page is told so.
      return Answer{409,
                    ordered_json{{"ok", false},
                                 {"reason", "repudiated"},
                                 {"remaining", promises::pending_promise_count(con)}},
                    ""};
    }
  } else {
    promises::set_status(con, pid, "rejected", &clock);
  }
  // Runs after the promise row has changed, for keep and ignore alike, so the projection reads the
  // new state.
  projectors::project_promise(con, cfg, clock, pid);
  return Answer{200, ordered_json{{"ok", true}, {"remaining", promises::pending_promise_count(con)}}, ""};
}

}  // namespace kavio::commitments::review
