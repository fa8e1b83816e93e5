// Keepalive: a ping at random intervals while a connection is up; missed
// answers become events, and a long silence forces a reconnect.
#include <random>

#include "tobrin/client.h"
#include "tobrin/util/rt/select.hpp"

namespace tobrin {

namespace {

types::Time keepalive_time(rt::WallTime t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t sec = ns / 1000000000LL, rem = ns % 1000000000LL;
  if (rem < 0) {
    rem += 1000000000LL;
    --sec;
  }
  return types::Time::Unix(sec, rem);
}

}  // namespace

std::pair<bool, bool> Client::sendKeepAlive(const rt::Ctx& ctx) {
  infoQuery q;
  q.Namespace = "w:p";
  q.Type = "get";
  q.To = types::ServerJID();
  auto pending = sendIQAsyncAndGetData(ctx, q);
  if (ctx->done().is_set()) return {false, false};
  if (!pending) {
    log().Warnf("Failed to send keepalive: %v", pending.error());
    return {false, true};
  }
  std::optional<binary::Node> res;
  std::size_t hit;
  {
    rt::Timer timer(Clock, KeepAliveResponseDeadline);
    auto ended = rt::on_done(ctx);
    auto got = pending->waiter.on_recv(res);
    auto late = rt::on_timer(timer);
    hit = rt::select(ended, got, late);
  }
  if (hit == 0) return {false, false};
  if (hit == 2) {
    log().Warnf("Keepalive timed out");
    return {false, true};
  }
  // The end of the stream handed to every waiter is no answer: this connection is over.
  if (!res || res->Tag == "xmlstreamend" || res->Tag == "stream:error") return {false, false};
  return {true, true};
}

void Client::keepAliveLoop(const rt::Ctx& ctx, const rt::Ctx& connCtx) {
  rt::TimePoint lastSuccess = Clock->now();
  rt::WallTime lastSuccessWall = Clock->wall_now();
  int errorCount = 0;
  std::mt19937_64 rng(std::random_device{}());
  for (;;) {
    const int64_t minMs = std::chrono::duration_cast<std::chrono::milliseconds>(KeepAliveIntervalMin).count();
    const int64_t maxMs = std::chrono::duration_cast<std::chrono::milliseconds>(KeepAliveIntervalMax).count();
    int64_t waitMs = minMs;
    if (maxMs > minMs) waitMs += std::uniform_int_distribution<int64_t>(0, maxMs - minMs - 1)(rng);
    {
      rt::Timer timer(Clock, std::chrono::milliseconds(waitMs));
      auto ended = rt::on_done(connCtx);
      auto due = rt::on_timer(timer);
      if (rt::select(ended, due) == 0) return;
    }
    auto [ok, cont] = sendKeepAlive(connCtx);
    if (!cont) return;
    if (ok) {
      if (errorCount > 0) {
        dispatchInBackground(events::KeepAliveRestored{});
        errorCount = 0;
      }
      lastSuccess = Clock->now();
      lastSuccessWall = Clock->wall_now();
      continue;
    }
    ++errorCount;
    dispatchInBackground(events::KeepAliveTimeout{errorCount, keepalive_time(lastSuccessWall)});
    if (EnableAutoReconnect && Clock->now() - lastSuccess > KeepAliveMaxFailTime) {
      log().Debugf("Forcing reconnect due to keepalive failure");
      Disconnect();
      expectedDisconnect.clear();
      go("reconn", [ctx](Client& c) { c.autoReconnect(ctx); });
    }
  }
}

}  // namespace tobrin
