// The two ready-made upscale packs the TEXTURES page offers: downloaded by
// the launcher's downloader on a worker, checked against their SHA-256,
// unpacked into the packs folder, then enabled at the page's next frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// 2. The first call in a process also removes what a killed run left.
int packdl_count();
// 1 for i = 0 or 1 with the pack's name, description, size in MiB and 1 when
// its folder exists; 0 otherwise.
int packdl_pack_info(int i, std::string *name, std::string *description, double *size_mib, int32_t *installed);
// The stage (0 none or finished, 1 downloading, 2 checking, 3 unpacking); the
// message is copied only when size is not 0, always terminated.
int packdl_status(int32_t *index, float *fraction, char *message, size_t size);
// Starts pack i unless i > 1 or a run is under way.
void packdl_start(uint32_t i);
void packdl_cancel();
// 1 once after a successful run: the other pack disabled, this one enabled.
int packdl_take_installed();
