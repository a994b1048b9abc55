// Tests only: the installed RomFS overlay, and its removal.
#pragma once

struct ModdedRomFS;

// Null when no overlay is installed.
ModdedRomFS *romfs_overlay_installed();
// Not safe while anything reads the overlay.
void romfs_overlay_test_reset();
