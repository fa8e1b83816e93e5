// tarvel: the background reader of the owner's WhatsApp. One linked-device
// session; every text message that reaches the device goes into the spool
// folder as one NDJSON file, and `.heartbeat` and `.needs-pairing` tell the
// core whether it is reading. With -pair and no paired device it prints the
// pairing codes on standard output instead.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ops/loopback_chat.hpp"
#include "ops/tarvel/bridge.hpp"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/types/constants_file.h"
#include "tobrin/util/sqldb/sqldb.h"

namespace {

constexpr auto HEARTBEAT_TICK = std::chrono::seconds(60);
constexpr int64_t STALE_PART_SECONDS = 10 * 60;

[[noreturn]] void abort_startup(const std::string& text) {
  tarvel::errLine(text);
  std::fflush(stdout);
  ::_exit(2);
}

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Why this run may not connect, from the service constants; none when it may.
std::optional<std::string> connect_refusal;

// Nothing is dialled without the service's constants: placeholders name no service.
void refuse_unless_connectable() {
  if (connect_refusal) abort_startup("tarvel: unavailable: " + *connect_refusal);
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

[[noreturn]] void pairing_mode(const std::shared_ptr<tobrin::Client>& client, const std::string& spool) {
  refuse_unless_connectable();
  auto feed = client->GetQRChannel(tobrin::rt::Context::background());
  if (auto err = client->ConnectContext(client->BackgroundEventCtx)) abort_startup(err.message());
  if (!feed) {
    std::fflush(stdout);
    ::_exit(0);
  }
  auto ch = *feed;
  while (auto item = ch.recv(tobrin::rt::Context::background())) {
    if (item->Event == tobrin::QRChannelEventCode) {
      out("Scan with WhatsApp > Linked Devices:\n" + item->Code + "\n");
      std::string why;
      if (auto drawing = tarvel::drawQR(item->Code, &why)) out(*drawing);
      else tarvel::errLine("tarvel: " + why);
    } else {
      out("pairing: " + item->Event + "\n");
      if (item->Event == "success") {
        out("paired \xE2\x80\x94 the background bridge will pick this up\n");
        std::fflush(stdout);
        tarvel::clearPairingMarker(spool);
        // The client's tasks are still running: end without unwinding them.
        ::_exit(0);
      }
    }
    // The core reads the codes from a pipe.
    std::fflush(stdout);
  }
  std::fflush(stdout);
  ::_exit(0);
}

[[noreturn]] void reader_mode(const std::shared_ptr<tobrin::Client>& client, const std::string& spool) {
  tarvel::removeStaleParts(spool, STALE_PART_SECONDS);
  if (!client->Store->ID) {
    tarvel::errLine("tarvel: no WhatsApp session \xE2\x80\x94 run with -pair and scan the QR");
    tarvel::writePairingMarker(spool);
    wait_forever();
  }
  refuse_unless_connectable();
  if (auto err = client->ConnectContext(client->BackgroundEventCtx)) abort_startup(err.message());
  for (;;) {
    std::this_thread::sleep_for(HEARTBEAT_TICK);
    if (client->IsConnected() && client->IsLoggedIn()) {
      if (auto err = tarvel::touchHeartbeat(spool)) tarvel::errLine("heartbeat failed: " + *err);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // A refused override stops start-up before anything connects; its value is never shown.
  if (auto refused = tobrin::types::ApplyServiceTestOverrides(ops::loopback_chat_url)) {
    abort_startup("tarvel: " + *refused + " refused: " +
                  (*refused == "TOBRIN_TEST_SERVER_URL"
                       ? "not a ws or wss address of this machine"
                       : *refused == "TOBRIN_TEST_ROOT_KEY" ? "64 hexadecimal digits, beside a loopback test server only"
                                                            : "beside a loopback test server only"));
  }

  // Read once, before anything reads the library's table; a changed file counts from the next start.
  const auto constants = tobrin::types::LoadProgramServiceConstants(ops::loopback_chat_url);
  connect_refusal = tobrin::types::ServiceConnectRefusal(constants);
  if (constants.state == tobrin::types::ConstantsFileState::Refused ||
      constants.state == tobrin::types::ConstantsFileState::Unreadable)
    tarvel::errLine("tarvel: service constants refused: " + constants.detail);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = tarvel::parseCommandLine(args, [](const std::string& text) {
    tarvel::errLine(text.substr(0, text.size() - (!text.empty() && text.back() == '\n')));
  });
  if (parsed.exit_status) return *parsed.exit_status;
  const tarvel::Options& opt = parsed.options;

  if (auto err = tarvel::makeFolders(parent_of(opt.session))) abort_startup(*err);
  auto bg = tobrin::rt::Context::background();
  // A busy time-out and WAL: the core reads the same file while we commit.
  auto container = tobrin::sqlstore::Container::New(
      *bg, "sqlite3", tobrin::sqldb::FileAddress(opt.session, {.busy_timeout_ms = 5000, .wal = true}));
  if (!container) abort_startup(container.error().message());
  auto device = (*container)->GetFirstDevice(*bg);
  if (!device) abort_startup(device.error().message());

  auto client = tobrin::NewClient(*device, nullptr);
  // A message whose record was not written is served again from the buffer.
  client->EnableDecryptedEventBuffer = true;
  client->AddEventHandlerWithSuccessStatus(tarvel::handleBridgeEvent(client, opt.spool));

  if (opt.pair && !(*device)->ID) pairing_mode(client, opt.spool);
  reader_mode(client, opt.spool);
}
