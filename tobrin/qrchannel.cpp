// The QR channel: the pairing events turned into one stream of items, each
// code with the time it stays valid, then one outcome.
//
// The event handler and the emitters share only the queues, the `closed`
// flag and `putMu`; whoever sets `closed` first puts the closing item (if
// any) and closes `output`. Every put tests `closed` and puts under `putMu`,
// and the closer sets it, puts and closes under `putMu`: nothing lands after
// the closing item, and a put that finds the stream closed is dropped.
#include <atomic>
#include <memory>
#include <mutex>

#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/store/store.h"
#include "tobrin/util/rt/select.hpp"
#include "tobrin/util/rt/task.hpp"

namespace tobrin {

namespace {

QRChannelItem qrc_named(std::string event) {
  QRChannelItem item;
  item.Event = std::move(event);
  return item;
}

struct qrChannel : std::enable_shared_from_this<qrChannel> {
  std::weak_ptr<Client> cli;
  log::LoggerPtr log;
  rt::Ctx ctx;
  std::atomic<uint32_t> handlerID{0};
  std::atomic<bool> closed{false};
  std::mutex putMu;
  rt::Chan<QRChannelItem> output{8};
  rt::Chan<bool> stopQRs{0};  // only ever closed
  rt::Chan<events::RotateADVSecret> rotateAdv{4};

  void handleEvent(const events::Event& evt);
  void emitQRs(const std::shared_ptr<Client>& c, std::vector<std::string> codes);
  void put(const QRChannelItem& item);
  void removeHandler();
};

void qrChannel::put(const QRChannelItem& item) {
  std::lock_guard lk(putMu);
  if (closed.load() || output.send(ctx, item) == rt::SendResult::closed)
    log->Debugf("Dropping %s item, channel is closed", item.Event);
}

void qrChannel::removeHandler() {
  // Off the dispatching task: removal takes the handler list exclusively.
  rt::spawn("qrrm", [w = cli, self = shared_from_this()] {
    if (auto c = w.lock()) c->RemoveEventHandler(self->handlerID.load());
  });
}

void qrChannel::handleEvent(const events::Event& evt) {
  if (closed.load()) {
    log->Debugf("Dropping event of type %T, channel is closed", evt);
    return;
  }
  std::optional<QRChannelItem> closing;
  if (const auto* qr = evt.As<events::QR>()) {
    log->Debugf("Received QR code event, starting to emit codes to channel");
    auto c = cli.lock();
    if (!c) return;
    rt::spawn("qremit", [self = shared_from_this(), c, codes = qr->Codes]() mutable {
      self->emitQRs(c, std::move(codes));
    });
    return;
  } else if (evt.Is<events::QRScannedWithoutMultidevice>()) {
    log->Debugf("QR code scanned without multidevice enabled");
    put(QRChannelScannedWithoutMultidevice());
    return;
  } else if (const auto* pr = evt.As<events::PairPasskeyRequest>()) {
    QRChannelItem item = qrc_named(std::string(QRChannelEventPasskeyRequest));
    item.PasskeyRequest = *pr;
    put(item);
    return;
  } else if (const auto* pe = evt.As<events::PairPasskeyError>()) {
    QRChannelItem item = qrc_named(std::string(QRChannelEventError));
    item.Error = pe->Error;
    put(item);
    return;
  } else if (const auto* rot = evt.As<events::RotateADVSecret>()) {
    if (rotateAdv.try_send(*rot) != rt::SendResult::sent) log->Warnf("Rotate ADV channel didn't accept event");
    return;
  } else if (evt.Is<events::PairSuccess>()) {
    closing = QRChannelSuccess();
  } else if (const auto* err = evt.As<events::PairError>()) {
    closing = qrc_named(std::string(QRChannelEventError));
    closing->Error = err->Error;
  } else if (evt.Is<events::Disconnected>()) {
    closing = QRChannelTimeout();
  } else if (evt.Is<events::Connected>() || evt.Is<events::LoggedOut>() || evt.Is<events::TemporaryBan>() ||
             evt.Is<events::ConnectFailure>()) {
    closing = QRChannelErrUnexpectedEvent();
  } else if (evt.Is<events::ClientOutdated>()) {
    closing = QRChannelClientOutdated();
  } else {
    return;
  }
  stopQRs.close();
  {
    std::lock_guard lk(putMu);
    if (!closed.exchange(true)) {
      log->Debugf("Closing channel with status %+v", *closing);
      output.send(ctx, *closing);
      output.close();
    } else {
      log->Debugf("Got status %+v, but channel is already closed", *closing);
    }
  }
  removeHandler();
}

void qrChannel::emitQRs(const std::shared_ptr<Client>& c, std::vector<std::string> codes) {
  using namespace std::chrono_literals;
  // Ends the stream from the emitter's side, unless the handler already did.
  auto give_up = [&] {
    bool mine;
    {
      std::lock_guard lk(putMu);
      mine = !closed.exchange(true);
      if (mine) output.close();
    }
    if (mine) {
      removeHandler();
      c->Disconnect();
    }
  };
  std::size_t next = 0;
  while (next < codes.size()) {
    if (closed.load()) {
      log->Debugf("QR code channel is closed, exiting QR emitter");
      return;
    }
    const std::size_t remaining = codes.size() - next;
    const rt::Duration timeout = remaining == 6 ? rt::Duration(60s) : rt::Duration(20s);
    log->Debugf("Emitting QR code %d of %d, valid for %s", next + 1, codes.size(), events::FormatDuration(timeout));
    // Armed before the code is offered: whoever reads the code finds its time-out running.
    rt::Timer timer(c->Clock, timeout);
    QRChannelItem item = qrc_named(std::string(QRChannelEventCode));
    item.Code = codes[next];
    item.Timeout = timeout;
    rt::SendResult offered;
    {
      std::lock_guard lk(putMu);
      offered = closed.load() ? rt::SendResult::closed : output.try_send(std::move(item));
    }
    if (offered == rt::SendResult::closed) {
      log->Debugf("QR code channel is closed, exiting QR emitter");
      return;
    }
    if (offered != rt::SendResult::sent) {
      log->Debugf("Output channel didn't accept code, exiting QR emitter");
      give_up();
      return;
    }
    std::optional<events::RotateADVSecret> rotation;
    std::optional<bool> stop;
    std::size_t hit;
    {
      auto cancelled = rt::on_done(ctx);
      auto rotated = rotateAdv.on_recv(rotation);
      auto expected = rt::on_event(c->expectedDisconnect);
      auto stopped = stopQRs.on_recv(stop);
      auto due = rt::on_timer(timer);
      hit = rt::select(cancelled, rotated, expected, stopped, due);
    }
    switch (hit) {
      case 0:
        log->Debugf("Context is done, stopping QR emitter");
        give_up();
        return;
      case 1:
        if (!rotation) break;
        log->Debugf("Rotating ADV secrets in remaining QR codes");
        for (std::size_t k = next; k < codes.size(); ++k) {
          auto at = codes[k].find(rotation->OldSecret);
          if (at != std::string::npos) codes[k].replace(at, rotation->OldSecret.size(), rotation->NewSecret);
        }
        continue;  // the rewritten code again, with a fresh time-out
      case 2:
        log->Debugf("Client is expected to disconnect, stopping QR emitter");
        return;
      case 3:
        log->Debugf("Got signal to stop QR emitter");
        return;
      default:
        ++next;
        continue;
    }
  }
  {
    std::lock_guard lk(putMu);
    if (closed.exchange(true)) {
      log->Debugf("Ran out of QR codes, but channel is already closed");
      return;
    }
    log->Debugf("Ran out of QR codes, closing channel with status %s and disconnecting client", "timeout");
    output.send(ctx, QRChannelTimeout());
    output.close();
  }
  removeHandler();
  c->Disconnect();
}

}  // namespace

const QRChannelItem& QRChannelSuccess() {
  static const QRChannelItem v = qrc_named("success");
  return v;
}
const QRChannelItem& QRChannelTimeout() {
  static const QRChannelItem v = qrc_named("timeout");
  return v;
}
const QRChannelItem& QRChannelErrUnexpectedEvent() {
  static const QRChannelItem v = qrc_named("err-unexpected-state");
  return v;
}
const QRChannelItem& QRChannelClientOutdated() {
  static const QRChannelItem v = qrc_named("err-client-outdated");
  return v;
}
const QRChannelItem& QRChannelScannedWithoutMultidevice() {
  static const QRChannelItem v = qrc_named("err-scanned-without-multidevice");
  return v;
}

FmtArg fmt_arg(const QRChannelItem& item) {
  const std::string code = item.Code.empty() ? "" : Format("<%d characters>", item.Code.size());
  const std::string err = item.Error ? item.Error.message() : "<nil>";
  const std::string timeout = events::FormatDuration(item.Timeout);
  const char* passkey = item.PasskeyRequest ? "&{...}" : "<nil>";
  const char* confirmation = item.PasskeyConfirmation ? "&{...}" : "<nil>";
  std::string plain = "{" + item.Event + " " + err + " " + code + " " + timeout + " " + passkey + " " + confirmation + "}";
  std::string detail = "{Event:" + item.Event + " Error:" + err + " Code:" + code + " Timeout:" + timeout +
                       " PasskeyRequest:" + passkey + " PasskeyConfirmation:" + confirmation + "}";
  return FmtArg::other("tobrin.QRChannelItem", std::move(plain), std::move(detail));
}

Result<rt::Chan<QRChannelItem>> Client::GetQRChannel(const rt::Ctx& ctx) {
  if (IsConnected()) return ErrQRAlreadyConnected();
  if (Store && Store->ID) return ErrQRStoreContainsID();
  auto qc = std::make_shared<qrChannel>();
  qc->cli = weak_from_this();
  qc->log = log().Sub("QRChannel");
  qc->ctx = ctx;
  qc->handlerID = AddEventHandlerWithSuccessStatus([qc](const events::Event& evt) {
    qc->handleEvent(evt);
    return true;
  });
  return qc->output;
}

Result<rt::Chan<QRChannelItem>> GetQRChannel(const std::shared_ptr<Client>& cli, const rt::Ctx& ctx) {
  if (!cli) return ErrClientIsNil();
  return cli->GetQRChannel(ctx);
}

}  // namespace tobrin
