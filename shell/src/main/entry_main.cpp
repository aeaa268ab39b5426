/*
 * Hands the command line and the desktop shell factory to entry_shim.
 */
#include "platform/shell.h"
#include "src/main/entry.h"

int main(int argc, char **argv) {
  return brindlemar::entry_shim(argc, argv, brindlemar::make_desktop_shell);
}
