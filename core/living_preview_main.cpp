#include "assistant/handoff.hpp"
#include "engagement/engagement.hpp"
#include "webserver/living_preview_server.hpp"
#include "webserver/thread_routes.hpp"

int main(int argc, char** argv) {
  // The scene's matters read the thread index, which needs the seams the core installs.
  kavio::engagement::install_thread_care();
  kavio::assistant::handoff::install_care_hold();
  kavio::webserver::install_thread_seams();
  return kavio::webserver::living_preview::main(argc, argv);
}
