// Chan<T>(n): a bounded queue; n == 0 is a rendezvous (a send completes only
// when a receiver took the value). Close and put decide under one lock, so a
// put after close reports closed and a value is never lost silently.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tobrin/util/rt/context.hpp"
#include "tobrin/util/rt/select.hpp"
#include "tobrin/util/rt/wait.hpp"

namespace tobrin::rt {

enum class SendResult { sent, closed, cancelled, full };

template <class T>
class Chan {
  struct Core;

 public:
  explicit Chan(std::size_t capacity = 0) : core_(std::make_shared<Core>(capacity)) {}

  // Blocks until the value is taken (rendezvous) or buffered, the channel is
  // closed, or ctx ends. On cancelled or closed the value was not delivered.
  SendResult send(const Ctx& ctx, T v) {
    std::shared_ptr<Sender> me;
    {
      std::lock_guard lk(core_->mu);
      if (core_->closed) return SendResult::closed;
      if (core_->senders.empty() && core_->buf.size() < core_->cap) {
        core_->buf.push_back(std::move(v));
      } else {
        me = std::make_shared<Sender>(std::move(v));
        core_->senders.push_back(me);
      }
    }
    core_->waiters.notify();
    if (!me) return SendResult::sent;
    auto w = std::make_shared<Waiter>();
    core_->waiters.add(w);
    ctx->done().subscribe(w);
    SendResult r;
    for (;;) {
      {
        std::lock_guard lk(core_->mu);
        if (me->state != Sender::pending) {
          r = me->state == Sender::taken ? SendResult::sent : SendResult::closed;
          break;
        }
        if (ctx->done().is_set()) {
          core_->senders.remove(me);
          r = SendResult::cancelled;
          break;
        }
      }
      w->wait();
    }
    ctx->done().unsubscribe(w);
    core_->waiters.remove(w);
    return r;
  }

  // Never blocks: the value is buffered, or waits as a blocked sender's
  // would until a receiver takes it. done is called once: sent (buffered or
  // taken), closed, or cancelled (ctx ended first; the value was not
  // delivered). It runs on the thread that decided (this caller, a receiver,
  // close(), or the one that ended ctx), outside every kit lock, and must
  // not block.
  void send_async(const Ctx& ctx, T v, std::function<void(SendResult)> done) {
    std::shared_ptr<Sender> me;
    SendResult now = SendResult::sent;
    {
      std::lock_guard lk(core_->mu);
      if (core_->closed) {
        now = SendResult::closed;
      } else if (core_->senders.empty() && core_->buf.size() < core_->cap) {
        core_->buf.push_back(std::move(v));
      } else {
        me = std::make_shared<Sender>(std::move(v));
        me->done = std::move(done);
        me->ctx = ctx;
        core_->senders.push_back(me);
      }
    }
    if (now == SendResult::closed) return done(now);
    core_->waiters.notify();
    if (!me) return done(now);
    // ctx's end withdraws a value still waiting; the state decides under the
    // channel's lock whether the taker, close() or this does.
    std::weak_ptr<Core> wc = core_;
    std::weak_ptr<Sender> ws = me;
    // Only ctx's own notify runs it (or this call, which holds ctx).
    const Event* ended = &ctx->done();
    auto w = std::make_shared<Waiter>([wc, ws, ended] {
      auto core = wc.lock();
      auto s = ws.lock();
      if (!core || !s || !ended->is_set()) return;
      Finish f;
      {
        std::lock_guard lk(core->mu);
        if (s->state != Sender::pending) return;
        core->senders.remove(s);
        s->state = Sender::refused;
        f = Finish::of(*s);
      }
      f.run(SendResult::cancelled);
    });
    {
      // Subscribed under the channel's lock: whoever decides later sees w
      // and unsubscribes it; one who decided already never saw it.
      std::lock_guard lk(core_->mu);
      if (me->state != Sender::pending) return;
      me->waiter = w;
      ctx->done().subscribe(w);
    }
    if (ctx->done().is_set()) w->wake();  // ended before w was there
  }

  // Values waiting to be received now: buffered ones and blocked senders'.
  std::size_t size() const {
    std::lock_guard lk(core_->mu);
    return core_->buf.size() + core_->senders.size();
  }

  // Never blocks: sent only into a free buffer slot (full on a rendezvous).
  SendResult try_send(T v) {
    {
      std::lock_guard lk(core_->mu);
      if (core_->closed) return SendResult::closed;
      if (!core_->senders.empty() || core_->buf.size() >= core_->cap) return SendResult::full;
      core_->buf.push_back(std::move(v));
    }
    core_->waiters.notify();
    return SendResult::sent;
  }

  // nullopt when closed and drained, or when ctx ended first (see ctx->err()).
  std::optional<T> recv(const Ctx& ctx) {
    std::optional<T> out;
    auto c = on_recv(out);
    auto d = on_done(ctx);
    select(c, d);
    return out;
  }
  std::optional<T> try_recv() {
    std::optional<T> out;
    bool closed = false;
    take(out, closed);
    return out;
  }

  void close() {
    std::vector<Finish> refused;
    {
      std::lock_guard lk(core_->mu);
      if (core_->closed) return;
      core_->closed = true;
      for (auto& s : core_->senders) {
        s->state = Sender::refused;
        if (s->done) refused.push_back(Finish::of(*s));
      }
      core_->senders.clear();
    }
    core_->waiters.notify();
    for (auto& f : refused) f.run(SendResult::closed);
  }
  bool is_closed() const {
    std::lock_guard lk(core_->mu);
    return core_->closed;
  }

  // select arm: fires with a value, or with nullopt once closed and drained.
  class RecvCase final : public Case {
   public:
    RecvCase(Chan& ch, std::optional<T>& out) : ch_(ch), out_(out) {}
    bool try_fire() override {
      bool closed = false;
      return ch_.take(out_, closed) || closed;
    }
    void subscribe(const std::shared_ptr<Waiter>& w) override { ch_.core_->waiters.add(w); }
    void unsubscribe(const std::shared_ptr<Waiter>& w) override { ch_.core_->waiters.remove(w); }

   private:
    Chan& ch_;
    std::optional<T>& out_;
  };
  RecvCase on_recv(std::optional<T>& out) { return RecvCase(*this, out); }

 private:
  struct Sender {
    enum State { pending, taken, refused };
    explicit Sender(T v) : value(std::move(v)) {}
    T value;
    State state = pending;
    // send_async's: its result, and what watches its context.
    std::function<void(SendResult)> done;
    Ctx ctx;
    std::shared_ptr<Waiter> waiter;
  };
  // A decided send_async's callback, run once the channel's lock is released.
  struct Finish {
    std::function<void(SendResult)> done;
    Ctx ctx;
    std::shared_ptr<Waiter> waiter;
    // Under the channel's lock, once the sender's state is decided.
    static Finish of(Sender& s) { return Finish{std::move(s.done), std::move(s.ctx), std::move(s.waiter)}; }
    void run(SendResult r) {
      if (waiter) ctx->done().unsubscribe(waiter);
      if (done) done(r);
    }
  };
  struct Core {
    explicit Core(std::size_t c) : cap(c) {}
    std::mutex mu;
    std::size_t cap;
    std::deque<T> buf;
    std::list<std::shared_ptr<Sender>> senders;
    bool closed = false;
    WaiterList waiters;
  };

  bool take(std::optional<T>& out, bool& closed) {
    bool woke_sender = false;
    Finish taken;
    {
      std::lock_guard lk(core_->mu);
      if (!core_->buf.empty()) {
        out.emplace(std::move(core_->buf.front()));
        core_->buf.pop_front();
        if (!core_->senders.empty()) {
          auto s = core_->senders.front();
          core_->senders.pop_front();
          core_->buf.push_back(std::move(s->value));
          s->state = Sender::taken;
          taken = Finish::of(*s);
          woke_sender = true;
        }
      } else if (!core_->senders.empty()) {
        auto s = core_->senders.front();
        core_->senders.pop_front();
        out.emplace(std::move(s->value));
        s->state = Sender::taken;
        taken = Finish::of(*s);
        woke_sender = true;
      } else {
        closed = core_->closed;
        return false;
      }
    }
    if (woke_sender) {
      core_->waiters.notify();
      taken.run(SendResult::sent);  // a send_async's callback; nothing for a blocked sender
    }
    return true;
  }

  std::shared_ptr<Core> core_;
};

}  // namespace tobrin::rt
