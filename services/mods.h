// Game mods and texture-pack lists at start.
#pragma once

void mods_set_roots(const char *user_root, const char *settings_path, const char *program_folder);
void mods_start(bool texture_pack_given);
