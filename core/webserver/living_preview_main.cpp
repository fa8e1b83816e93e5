/*
 * Hands the command line to the living preview and returns its status.
 */
#include "webserver/living_preview_server.hpp"

int main(int argc, char** argv) { return kavio::webserver::living_preview::main(argc, argv); }
