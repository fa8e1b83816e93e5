// The check every notice's title and body pass before they leave through
// deliver::push: the claims check of a chat reply, against the receipts of
// the owner's conversation (the outbox rows of its window). The delivery
// room has no database connection, so each call opens its own here.
#include "app/wiring.hpp"

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/talk/claims_check.hpp"
#include "deliver/channels.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"

namespace kavio::app::wiring {

namespace {

// The same database the companion channel writes to: its test override, else
// the profile's own.
std::optional<std::string> notice_db(const nlohmann::ordered_json& cfg) {
  if (!cfg.is_object()) return std::nullopt;
  const auto c = cfg.find("companion");
  if (c == cfg.end() || !c->is_object()) return std::nullopt;
  const auto p = c->find("db_path");
  if (p == c->end() || !p->is_string() || p->get<std::string>().empty()) return std::nullopt;
  return p->get<std::string>();
}

}  // namespace

std::string checked_push_text(const nlohmann::ordered_json& cfg, const std::string& text) {
  namespace cc = chat::claims_check;
  if (text.empty()) return text;
  std::vector<cc::Receipt> receipts;
  try {
    store::Db con = store::open_db(notice_db(cfg));
    receipts = cc::conversation_receipts(con, util::SystemClock());
    con.close();
  } catch (const std::exception&) {
    // Without the receipts nothing backs a claim: every claim is held back.
    std::cerr << "quendo: a notice's receipts could not be read; its claims are held back." << std::endl;
  }
  return cc::check(text, receipts).reply;
}

void push_text_check() { deliver::set_text_check(&checked_push_text); }

}  // namespace kavio::app::wiring
