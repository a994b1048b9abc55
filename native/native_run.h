// The run loop's start-up entry points.
#pragma once

// Where the list of entry points the module lacked is read and written.
void native_set_entry_list(const char *path);
