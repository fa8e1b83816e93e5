#include "jobs/messages_job.hpp"

#include "jobs/ingest_job.hpp"

#include <chrono>
#include <iostream>

#include <nlohmann/json.hpp>

#include "connectors/messages/imap/poll.hpp"
#include "connectors/messages/imap/repair.hpp"
#include "connectors/messages/resolve.hpp"
#include "connectors/messages/spool.hpp"
#include "mcp/ingress.hpp"
#include "mcp/native_sources.hpp"
#include "inbox/inbox.hpp"
#include "intake/bulk.hpp"
#include "deliver/channels.hpp"
#include "intake/decisions.hpp"
#include "intake/extract.hpp"
#include "intake/intake_state.hpp"
#include "jobs/module_read.hpp"
#include "responsibility/first_threads.hpp"
#include "llm/inference.hpp"
#include "scheduler/foreground_lease.hpp"
#include "state_views/arrival_profile.hpp"
#include "store/db.hpp"
#include "store/deferred_sync.hpp"
#include "store/one_transaction.hpp"
#include "util/errors.hpp"

namespace kavio::jobs {

using nlohmann::ordered_json;
namespace fg = scheduler::foreground;

connectors::messages::NativeCall native_mail_call() {
  return [](store::Db& c, const ordered_json& k, const util::Clock& t, const std::string& source, const std::string& tool,
            const ordered_json& args) { return mcp::native_sources::call(c, k, t, source, tool, args); };
}

MessagesLane built_messages_lane(const ordered_json& cfg, const util::Clock& clock) {
  MessagesLane lane;
  // Buffered source batches, retried with their delays; each applies with
  // the apply its room registered.
  lane.external_ingress = [cfg, &clock](store::Db& con) {
    const auto drained = mcp::ingress::drain(con, cfg, clock, mcp::ingress::DEFAULT_LIMIT);
    if (!drained.failed.empty()) throw std::runtime_error("one or more buffered source batches remain pending");
    return drained.completed;
  };
  // The spools are read through the native sources server; rows commit here.
  lane.spool = [cfg, &clock](store::Db& con) { return mcp::native_sources::ingest_messages(con, cfg, clock); };
  // Mail is read in the native sources server; cursors and proof commit here.
  lane.mail_poll_owed = [imap = connectors::messages::read_imap_settings(cfg), &clock](store::Db& con) {
    return connectors::messages::imap::mail_poll_owed(con, imap, module_read(clock, "mail"));
  };
  lane.poll_mail = [cfg, &clock](store::Db& con) {
    connectors::messages::imap::poll_imap(con, cfg, clock, native_mail_call());
  };
  // Older mail rows proved against the server and revised under audit.
  lane.source_repair = [cfg, &clock](store::Db& con) {
    return connectors::messages::imap::repair::pending(con, cfg, clock, native_mail_call());
  };
  // The first-impression shortcut's guesses, retired unless the owner's own work rests on them.
  lane.first_threads = [cfg, &clock](store::Db& con) -> long long {
    const auto withdraw = [](store::Db& c, const util::Clock& k, std::int64_t id, const std::string& reason) {
      return inbox::withdraw(c, k, id, reason);
    };
    return first_threads::withdraw_unsupported(con, cfg, clock, withdraw)["withdrawn"].get<long long>();
  };
  lane.resolve = [cfg, &clock](store::Db& con) {
    // WhatsApp names come from the native sources server; its failure is this stage's.
    const connectors::messages::NativeCall native = [](store::Db& c, const ordered_json& k, const util::Clock& t,
                                                       const std::string& source, const std::string& tool,
                                                       const ordered_json& args) {
      return mcp::native_sources::call(c, k, t, source, tool, args);
    };
    return connectors::messages::resolve::resolve_senders(con, &cfg, &clock, native);
  };
  lane.classify = [](store::Db& con) { return intake::bulk::recompute(con, util::SystemClock()); };
  lane.extract = [cfg, &clock](store::Db& con, int limit) {
    // Every answer's self-descriptions of the owner go to the arrival profile.
    const intake::extract::ProfileRead profile = [](store::Db& c, const util::Clock& k, const store::Row& msg,
                                                    const ordered_json& answer) {
      state_views::arrival_profile::promote(c, k, msg, answer);
      state_views::arrival_profile::record_read(c, k, msg);
    };
    return static_cast<long long>(intake::extract::extract_pending(con, cfg, clock, limit, profile));
  };
  lane.intake_recovery = [cfg, &clock](store::Db& con) {
    return static_cast<long long>(intake::intake_state::recover_false_closures(con, cfg, clock, 25));
  };
  lane.decide = [cfg, &clock](store::Db& con, int limit) {
    return static_cast<long long>(intake::decisions::decide_pending(con, cfg, clock, deliver::channel_router(), limit));
  };
  return lane;
}


namespace {

// The owner's messages.digest_from line; none when unset or empty.
std::optional<std::string> digest_from(const ordered_json& cfg) {
  if (!cfg.is_object()) return std::nullopt;
  auto m = cfg.find("messages");
  if (m == cfg.end() || !m->is_object()) return std::nullopt;
  auto d = m->find("digest_from");
  if (d == m->end() || !d->is_string() || d->get<std::string>().empty()) return std::nullopt;
  return d->get<std::string>();
}

}  // namespace

std::string processing_cutoff(const ordered_json& cfg, const util::Clock& clock) {
  if (!cfg.is_object()) return "";
  auto p = cfg.find("processing");
  if (p == cfg.end() || !p->is_object()) return "";
  auto h = p->find("lookback_hours");
  if (h == p->end() || h->is_null()) return "";
  if (!h->is_number_integer() || h->get<long long>() < 1 || h->get<long long>() > 8760)
    throw util::ValueError("Choose a whole number of hours between 1 and 8760.");
  return util::iso_utc(clock.now() - std::chrono::hours(h->get<long long>()));
}

std::string intake_floor(const ordered_json& cfg, const util::Clock& clock) {
  const std::string cutoff = processing_cutoff(cfg, clock);
  const std::optional<std::string> digest = digest_from(cfg);
  if (!digest) return cutoff;
  if (cutoff.empty()) return *digest;
  // Compared as instants; a digest line that is no time counts as the earliest.
  const auto d = util::parse_iso_instant(*digest, true);
  return d && *d > *util::parse_iso_utc(cutoff) ? *digest : cutoff;
}

bool messages_pending(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const std::string floor = intake_floor(cfg, clock);
  // The floor is bound only when there is one, so the (processed, ts) index
  // serves the range instead of every stored message being visited.
  const std::string after_floor = floor.empty() ? "" : " AND m.ts >= :floor";
  const std::string not_deferred =
      " AND NOT EXISTS (SELECT 1 FROM message_repair_status r WHERE r.message_id = m.id AND r.reason = 'content_deferred')";
  auto exists = [&](const std::string& sql, bool with_now) {
    store::Stmt st = con.prepare(sql);
    if (!floor.empty()) st.bind(":floor", floor);
    if (with_now) st.bind(":now", util::iso_utc(clock.now()));
    return st.step();
  };
  if (exists("SELECT 1 FROM messages m WHERE m.processed = 0" + after_floor + not_deferred + " LIMIT 1", false))
    return true;
  // Processed but undecided rows are due unless their source's permission
  // row withholds collect or derive, or their retry receipt for this very
  // revision holds a retry time still to come.
  std::string sql = "SELECT 1 FROM messages m WHERE m.processed = 1" + after_floor + not_deferred +
                    " AND NOT EXISTS (SELECT 1 FROM intake_decisions d WHERE d.source_ref = 'message:' || m.id)"
                    " AND NOT EXISTS (SELECT 1 FROM sys_kv k WHERE k.key = 'messages.intake.retry.' || m.id"
                    "  AND json_valid(k.value) AND json_type(k.value) = 'object'"
                    "  AND json_extract(k.value, '$.source_revision') = m.source_revision"
                    "  AND json_type(k.value, '$.retry_at') = 'text' AND json_extract(k.value, '$.retry_at') > :now)";
  if (con.has_table("source_permissions"))
    sql += " AND NOT EXISTS (SELECT 1 FROM source_permissions p WHERE p.source = m.source"
           " AND NOT (p.collect = 1 AND p.derive = 1))";
  sql += " LIMIT 1";
  return exists(sql, true);
}

int run_messages_job(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const MessagesLane& lane,
                     const RecordOutcome& record) {
  StageLedger ledger;
  auto stage = [&](const std::string& name, const StageBody& body) { return run_stage(con, "messages", {name, body}, ledger); };
  // The stages commit one after another; what acts outside the machine
  // (a spool file taken, a model call away, a send, a push) syncs first, and
  // the rest is synced once before the outcome is recorded.
  store::DeferredSync one_sync(con);
  // And in one transaction, which each of those acts commits first.
  store::OneTransaction one_tx(con);

  // 1. Buffered source batches.
  stage("external_ingress", lane.external_ingress);

  // 2. The owed mail poll: not a stage; back-off is silent.
  if (!lane.mail_poll_owed || !lane.poll_mail) {
    ledger.not_built.push_back("mail_poll");
  } else {
    try {
      if (lane.mail_poll_owed(con)) lane.poll_mail(con);
    } catch (const std::exception& e) {
      if (con.in_transaction()) con.rollback();
      if (std::string(e.what()) != "retry_pending") std::cerr << "quendo: mail poll failed: " << e.what() << std::endl;
    }
  }

  // 3-7.
  stage("spool", lane.spool);
  stage("source_repair", lane.source_repair);
  stage("first_threads", lane.first_threads);
  if (ledger.count("spool") != 0) mark_arrival(con, clock, "messages");
  stage("intake_recovery", lane.intake_recovery);

  // 8. Idle tests.
  bool lane_idle = ledger.count("spool") == 0 && ledger.failed.empty();
  if (lane_idle) lane_idle = !messages_pending(con, cfg, clock);
  const bool job_idle = lane_idle && ledger.count("external_ingress") == 0;

  bool yielded = false, resting = false;
  std::optional<std::string> rest;
  if (!lane_idle) {
    // 9. Asked once per run; the remote loop asks yield again per pair.
    yielded = fg::yield_text(con, cfg, clock);
    rest = fg::rest_line(con, cfg, clock);
    resting = rest.has_value();
    stage("resolve", lane.resolve);
    stage("classify", lane.classify);
    auto extract = [&](int limit) -> StageBody {
      if (!lane.extract) return {};
      return [&, limit](store::Db& c) { return lane.extract(c, limit); };
    };
    auto decide = [&](int limit) -> StageBody {
      if (!lane.decide) return {};
      return [&, limit](store::Db& c) { return lane.decide(c, limit); };
    };
    if (!yielded && !resting) {
      if (llm::inference::remote(cfg)) {
        const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(45);
        long long extracted = 0, decided = 0;
        StageLedger pair_ledger;
        for (int pair = 0; pair < 4; ++pair) {
          if (pair > 0 && std::chrono::steady_clock::now() >= budget_end) break;
          if (pair > 0 && fg::yield_text(con, cfg, clock)) {
            yielded = true;
            break;
          }
          const std::size_t failed_before = ledger.failed.size();
          const long long e0 = extracted, d0 = decided;
          StageLedger one;
          run_stage(con, "messages", {"extract", extract(1)}, one);
          run_stage(con, "messages", {"decide", decide(1)}, one);
          ledger.ran += one.ran;
          extracted += one.count("extract");
          decided += one.count("decide");
          for (const auto& f : one.failed) ledger.failed.push_back(f);
          if (pair == 0)
            for (const auto& n : one.not_built) ledger.not_built.push_back(n);
          if (ledger.failed.size() != failed_before || (extracted == e0 && decided == d0)) break;
        }
        ledger.counts["extract"] = extracted;
        ledger.counts["decide"] = decided;
      } else {
        stage("extract", extract(2));
        stage("decide", decide(2));
      }
    } else if (resting && !yielded) {
      std::cout << "messages: " << *rest << std::endl;
    }
  }

  one_tx.finish();
  one_sync.finish();
  record(staged_outcome(ledger, MESSAGES_STAGE_COUNT));

  std::string line;
  if (job_idle) {
    line = "messages: idle";
  } else if (lane_idle) {
    line = "messages: idle; " + std::to_string(ledger.count("external_ingress")) + " external ingress batch(es) committed";
  } else if (yielded) {
    line = "messages: " + std::to_string(ledger.count("spool")) + " spooled-in, " +
           std::to_string(ledger.count("resolve")) + " resolved — yielded the local model to the owner mid-turn";
  } else {
    line = "messages: " + std::to_string(ledger.count("spool")) + " spooled-in, " +
           std::to_string(ledger.count("resolve")) + " resolved, " + std::to_string(ledger.count("extract")) +
           " extracted, " + std::to_string(ledger.count("decide")) + " decided";
  }
  std::cout << line << ledger.not_built_suffix() << std::endl;
  return 0;
}

}  // namespace kavio::jobs
