// The quick save and quick load, as the main loop's test switches reach them.
#pragma once

// Starts the save and returns once the writer runs.
void state_quick_save();
// Loads and returns when done.
void state_quick_load();
