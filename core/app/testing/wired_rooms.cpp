// The rooms the chat's tests run with, wired by the app's own wiring.
#include "chat/verify/testing/chat_testing.hpp"

#include "app/wiring.hpp"
#include "chat/tools/read_tools.hpp"

namespace kavio::chat::testing {

void wire_memory_rooms() {
  app::wiring::memory_checks();
  app::wiring::memory_room();
}

void wire_chat_services() {
  app::wiring::chat_reads();
  read_tools::services().prepared = nullptr;
  app::wiring::chat_operator_services();
}

}  // namespace kavio::chat::testing
