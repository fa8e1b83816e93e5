// Info queries: request ids, the table of response waiters keyed by id, the
// query node and its answer, and the one resend after a disconnect.
#include <mutex>

#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/util/rt/errors.hpp"
#include "tobrin/util/rt/select.hpp"

namespace tobrin {

namespace {

// Both tags mean the connection ended before an answer came. The callers treat such a node as a
// lost request, not as a reply.
bool request_is_disconnect_node(const binary::Node& node) {
  return node.Tag == "xmlstreamend" || node.Tag == "stream:error";
}

// A missing attribute and one holding something other than a string both give an empty string, so
// callers can compare the result directly.
std::string request_text_attr(const binary::Node& node, std::string_view key) {
  if (const auto* v = node.Attrs.find(key))
    if (const auto* s = std::get_if<std::string>(v)) return *s;
  return {};
}

}  // namespace

// fetch_add returns the old value, hence the + 1: with the counter at 0 the first id ends in "1".
// The atomic step gives concurrent callers different numbers.
std::string Client::generateRequestID() { return uniqueID + std::to_string(idCounter.fetch_add(1) + 1); }

// Must run before the frame is sent, or a quick answer would find no entry. The one slot lets the
// answer be stored before anyone reads it. Registering an id again replaces its earlier waiter.
responseWaiter Client::waitResponse(const std::string& reqID) {
  responseWaiter ch(1);
  std::lock_guard lk(responseWaitersLock);
  responseWaiters.insert_or_assign(reqID, ch);
  return ch;
}

void Client::cancelResponse(const std::string& reqID, responseWaiter& waiter) {
  std::lock_guard lk(responseWaitersLock);
  waiter.close();
  responseWaiters.erase(reqID);
}

// True means the node was claimed by a waiting request. Because the entry is taken out here, a
// second node with the same id returns false.
bool Client::receiveResponse(const rt::Ctx& ctx, const binary::Node& node) {
  const auto* idv = node.Attrs.find("id");
  const auto* id = idv ? std::get_if<std::string>(idv) : nullptr;
  if (!id || (node.Tag != "iq" && node.Tag != "ack")) return false;
  std::optional<responseWaiter> waiter;
  {
    std::lock_guard lk(responseWaitersLock);
    auto it = responseWaiters.find(*id);
    if (it == responseWaiters.end()) return false;
    // Taking the waiter out under the lock lets the send below run without it, so a slow send
    // doesn't block other requests from registering.
    waiter = std::move(it->second);
    responseWaiters.erase(it);
  }
  // The entry left the table before its waiter is used, so the slot is free.
  waiter->send(ctx, node);
  return true;
}

void Client::clearResponseWaiters(const binary::Node& node) {
  std::lock_guard lk(responseWaitersLock);
  // The lock is held for the whole loop, so the node is offered with try_send, which doesn't wait
  // for room.
  for (auto& [id, waiter] : responseWaiters)
    if (waiter.try_send(node) == rt::SendResult::full) waiter.close();
  responseWaiters = {};
}

Result<pendingIQ> Client::sendIQAsyncAndGetData(const rt::Ctx& ctx, infoQuery& query) {
  // The generated id is written back into the caller's query, since sendIQ needs it again if the
  // frame has to be resent.
  if (query.ID.empty()) query.ID = generateRequestID();
  responseWaiter waiter = waitResponse(query.ID);
  binary::Attrs attrs{{"id", query.ID}, {"xmlns", query.Namespace}, {"type", query.Type}};
  if (!query.SMaxID.empty()) attrs.set("smax_id", query.SMaxID);
  if (!query.To.Server.empty()) attrs.set("to", query.To);
  if (!query.Target.Server.empty()) attrs.set("target", query.Target);
  binary::Node node{"iq", std::move(attrs), query.Content};
  // The returned data is kept in pendingIQ so that retryFrame can send the same frame again
  // without rebuilding it.
  auto sent = sendNodeAndGetData(ctx, node);
  if (!sent) {
    cancelResponse(query.ID, waiter);
    return sent.error();
  }
  return pendingIQ{std::move(waiter), std::move(*sent)};
}

Result<binary::Node> Client::sendIQ(const rt::Ctx& ctx, const infoQuery& query) {
  // A copy, because the default timeout and the generated id are both written into it.
  infoQuery q = query;
  if (q.Timeout.count() == 0) q.Timeout = defaultRequestTimeout;
  auto pending = sendIQAsyncAndGetData(ctx, q);
  if (!pending) return pending.error();
  std::optional<binary::Node> res;
  {
    rt::Timer timer(Clock, q.Timeout);
    auto got = pending->waiter.on_recv(res);
    auto ended = rt::on_done(ctx);
    auto late = rt::on_timer(timer);
    // The result is the position in the argument list: 0 for an answer, 1 for an ended context, 2
    // for the timer.
    switch (rt::select(got, ended, late)) {
      case 1:
        return rt::ctx_error(*ctx);
      case 2:
        return ErrIQTimedOut();
      default:
        break;
    }
  }
  // Closed without a node: the table was emptied with no room left.
  if (!res) res = xmlStreamEndNode();
  if (request_is_disconnect_node(*res)) {
    if (q.NoRetry) return MakeDisconnectedError(DisconnectedError{"info query", *res});
    // The resend gets the full timeout again, after the wait for a connection, so the whole call
    // can last longer than q.Timeout.
    auto retried = retryFrame(ctx, "info query", q.ID, pending->data, *res, q.Timeout);
    if (!retried) return retried.error();
    res = std::move(*retried);
  }
  const std::string type = request_text_attr(*res, "type");
  if (res->Tag == "iq" && type == "result") return std::move(*res);
  if (res->Tag == "iq" && type == "error") {
    Error err = parseIQError(*res);
    // The node is returned along with the error, so the caller can still read the server's reply.
    return Result<binary::Node>(std::move(*res), std::move(err));
  }
  // What is left, such as an ack or an iq of another type, becomes an error carrying the raw node.
  // It is copied because res is moved out next.
  IQError raw;
  raw.RawNode = *res;
  return Result<binary::Node>(std::move(*res), MakeIQError(std::move(raw)));
}

bool Client::isAuthErrorDisconnect(const binary::Node& node) {
  if (node.Tag != "stream:error") return false;
  if (request_text_attr(node, "code") == "401") return true;
  // With a conflict child, the type is read from that child; without one, from the stream:error
  // node itself.
  auto [conflict, hasConflict] = node.GetOptionalChildByTag({"conflict"});
  const std::string type = request_text_attr(hasConflict ? conflict : node, "type");
  return type == "replaced" || type == "device_removed";
}

Result<binary::Node> Client::retryFrame(const rt::Ctx& ctx, const std::string& reqType, const std::string& id,
                                        const binary::Bytes& data, const binary::Node& origResp,
                                        rt::Duration timeout) {
  if (isAuthErrorDisconnect(origResp)) {
    if (log().Enabled(log::Level::Debug))
      log().Debugf("%s (%s) was interrupted by websocket disconnection (%s), not retrying as it looks like an auth error",
                   id, reqType, origResp.String());
    return MakeDisconnectedError(DisconnectedError{reqType, origResp});
  }
  if (log().Enabled(log::Level::Debug))
    log().Debugf("%s (%s) was interrupted by websocket disconnection (%s), waiting for reconnect to retry...", id,
                 reqType, origResp.String());
  if (!WaitForConnection(std::chrono::seconds(5))) {
    log().Debugf("Websocket didn't reconnect within 5 seconds of failed %s (%s)", reqType, id);
    return MakeDisconnectedError(DisconnectedError{reqType, origResp});
  }
  std::shared_ptr<socket::NoiseSocket> sock;
  {
    // The copied pointer keeps the socket alive during the send, even if the member is replaced
    // once the lock is released.
    std::shared_lock lk(socketLock);
    sock = socket;
  }
  if (!sock) return ErrNotConnected();
  // The first waiter has already delivered the disconnect and left the table, so the same id needs
  // a new one, again before sending.
  responseWaiter waiter = waitResponse(id);
  if (Error err = sock->SendFrame(ctx, data)) {
    cancelResponse(id, waiter);
    return err;
  }
  std::optional<binary::Node> res;
  {
    auto got = waiter.on_recv(res);
    auto ended = rt::on_done(ctx);
    std::size_t hit;
    // Zero or less means no timer: the wait then ends with an answer or the context, and hit can't
    // be 2.
    if (timeout.count() > 0) {
      rt::Timer timer(Clock, timeout);
      auto late = rt::on_timer(timer);
      hit = rt::select(got, ended, late);
    } else {
      hit = rt::select(got, ended);
    }
    if (hit == 1) return rt::ctx_error(*ctx);
    if (hit == 2) return ErrIQTimedOut();
  }
  if (!res) res = xmlStreamEndNode();
  if (!request_is_disconnect_node(*res)) return std::move(*res);
  if (log().Enabled(log::Level::Debug))
    log().Debugf("Retrying %s %s was interrupted by websocket disconnection (%s), not retrying anymore", reqType, id,
                 res->String());
  // A second disconnect is returned as an error instead of starting another round, so a request is
  // resent at most once.
  return MakeDisconnectedError(DisconnectedError{reqType + " (retry)", *res});
}

}  // namespace tobrin
