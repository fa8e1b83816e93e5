#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/living_preview_scene.hpp"
#include "webserver/living_preview_server.hpp"

int main(int argc, char** argv) {
  // The scene's matters read the thread index, which needs the program assembled.
  if (auto status = kavio::app::build(kavio::app::Road{"living-preview", ""})) return *status;
  if (auto status = kavio::app::own_action_server(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)))
    return *status;
  return kavio::webserver::living_preview::main(argc, argv, kavio::app::living_preview_scene);
}
