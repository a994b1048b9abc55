// An open game dump, read at offsets of the uncompressed image.
#pragma once

struct GameFile;

// nullptr when the file cannot be opened.
GameFile *gamefile_open(const char *path);
void gamefile_close(GameFile *file);
