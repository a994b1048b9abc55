// The launcher's fixed shell commands (the file-dialog test and the dialogs),
// run through the one child starter without LD_LIBRARY_PATH. No text from the
// user or the outside ever enters these commands.
#pragma once

#include <string>

// The command's exit status (128 + n for a signal); -1 when no shell started.
int launcher_shell_status(const char *command);
// Everything the command wrote on its standard output (errors go with it
// unless it sends them away), read until it ends; empty when no shell started.
std::string launcher_shell_output(const char *command);
