/*
 * Runs the desktop shell; its result becomes the exit status.
 */
#include "lib/shell.hpp"

int main() { return kavio::desktop::run(); }
