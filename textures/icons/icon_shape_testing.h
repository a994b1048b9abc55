// What tests may reach of the stroke font.
#pragma once

// How many times the font table was made in this process (1 once used).
int icon_shape_test_builds();
