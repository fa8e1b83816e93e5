// pellis: one WhatsApp text message per run from a linked device of its own.
// Reads one JSON request on standard input, answers JSON lines on standard
// output, writes nothing on standard error and exits 0 once it answered.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "ops/loopback_chat.hpp"
#include "ops/pellis/sender.hpp"
#include "tobrin/types/constants_file.h"

namespace {

// At most one byte past the limit, so an oversized request is known as such.
bool read_request(std::string& out) {
  out.clear();
  char buf[8192];
  while (out.size() <= ops::pellis::MAX_REQUEST_BYTES) {
    const std::size_t want = std::min(sizeof buf, ops::pellis::MAX_REQUEST_BYTES + 1 - out.size());
    const ssize_t n = ::read(0, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out.size() <= ops::pellis::MAX_REQUEST_BYTES;
}

[[noreturn]] void finish() {
  std::fflush(stdout);
  // The client's tasks may still run: end without unwinding them.
  ::_exit(0);
}

}  // namespace

int main() {
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
  using ops::pellis::emit;
  const nlohmann::json invalid{{"accepted", false}, {"code", "invalid_request"}};
  const nlohmann::json unavailable{{"accepted", false}, {"code", "unavailable"}};
  try {
    std::string input;
    if (!read_request(input)) {
      emit(invalid);
      finish();
    }
    auto req = ops::pellis::decodeRequest(input);
    if (!req) {
      emit(invalid);
      finish();
    }
    // A refused override connects nowhere; its value is never shown.
    if (tobrin::types::ApplyServiceTestOverrides(ops::loopback_chat_url)) {
      emit(unavailable);
      finish();
    }
    // Read once, before anything reads the library's table; a file given and
    // not used is named in the answer with why.
    ops::pellis::connectRefusal =
        tobrin::types::ServiceConnectRefusalReason(tobrin::types::LoadProgramServiceConstants(ops::loopback_chat_url));
    ops::pellis::run(*req);
  } catch (...) {
    // Nothing foreseen ends here; what may have been sent is not confirmed.
    if (ops::pellis::linesWritten() == 0) emit(nlohmann::json{{"accepted", false}, {"code", "unknown_outcome"}});
  }
  finish();
}
