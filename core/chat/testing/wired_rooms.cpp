// The rooms the chat's tests run with, wired by the app's own wiring.
#include "chat/testing/chat_testing.hpp"

#include "app/wiring.hpp"

namespace kavio::chat::testing {

void wire_memory_rooms() {
  app::wiring::memory_checks();
  app::wiring::memory_room();
}

}  // namespace kavio::chat::testing
