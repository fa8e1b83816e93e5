// Chan<T>(n): a bounded queue; n == 0 is a rendezvous (a send completes only
// when a receiver took the value). Close and put decide under one lock, so a
// put after close reports closed and a value is never lost silently.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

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
    {
      std::lock_guard lk(core_->mu);
      if (core_->closed) return;
      core_->closed = true;
      for (auto& s : core_->senders) s->state = Sender::refused;
      core_->senders.clear();
    }
    core_->waiters.notify();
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
          woke_sender = true;
        }
      } else if (!core_->senders.empty()) {
        auto s = core_->senders.front();
        core_->senders.pop_front();
        out.emplace(std::move(s->value));
        s->state = Sender::taken;
        woke_sender = true;
      } else {
        closed = core_->closed;
        return false;
      }
    }
    if (woke_sender) core_->waiters.notify();
    return true;
  }

  std::shared_ptr<Core> core_;
};

}  // namespace tobrin::rt
