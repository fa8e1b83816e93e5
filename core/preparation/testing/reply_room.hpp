// Tests that run the reply room with its neighbours hand its offers over as
// the program does at start-up.
#pragma once

#include "actions/ledger.hpp"
#include "connectors/messages/imap/repair.hpp"
#include "preparation/attention.hpp"
#include "preparation/replies.hpp"
#include "responsibility/case_jobs.hpp"

namespace kavio::preparation::replies {

inline void hand_over_offers() {
  auto o = offers();
  actions::ledger::set_reply_check(std::move(o.reply_check));
  responsibility::set_stale_reply_retirement(std::move(o.stale_reply_retirement));
  connectors::messages::imap::repair::set_reply_invalidation(std::move(o.reply_invalidation));
  attention::set_reply_care(std::move(o.reply_care));
}

}  // namespace kavio::preparation::replies
