// PC tuning at start: the shading-rate variables and the CPU governor.
#pragma once

void pc_clear_vrs();
bool pc_vrs_cleared();
void cpu_governor_start(bool full_cpu_speed);
int cpu_governor_available();
void cpu_governor_set(bool on);
void cpu_governor_restore();
