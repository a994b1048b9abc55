// Quick save and quick load: one state file per installation, written in the
// background and read back whole. The main loop's test switches,
// presentation's keys and the settings overlay start them; every outcome is a
// short status text that presentation shows as a toast.
#pragma once

#include <string>

// Freezes the guest, gathers memory and every section, and returns once the
// writer runs (or, when no thread can be made, once it has written).
void state_quick_save();
// Waits up to `ms` for a quick save's writer: 0 when none runs or it ended,
// else -1 after one line ("state: the quick save is still being written...").
int state_writer_wait(int ms);
// The shutdown's step: a quick save just made reaches the disk before the
// exit, waiting 10 s at most.
void state_writer_finish();
// Loads and returns when done. A file that cannot be used changes nothing.
void state_quick_load();

// The pending status, handed out once; null when none is pending. The text
// stays valid until the next call.
const char *state_take_status();
// Replaces the pending status (up to 159 characters) and logs "state: %s".
void state_set_status(const char *text);

// The folder of the settings file at `settings_path` (up to its last '/' or
// '\\') followed by "../states"; "../states" when it has no folder.
std::string state_folder_for(const char *settings_path);
// "<states folder>/native-quick.state" for this run's settings file; makes
// the folder (0755) on the way, a failure being left to the open.
std::string state_path();

// rename(2): 0, or -1. The last step of every writer that writes a
// temporary file first.
int rename_file(const char *from, const char *to);
