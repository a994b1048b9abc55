// Tests only: the view adjustments' remembered world and printed
// sub-viewport keys back to none.
#pragma once

void pica_vk_view_test_reset();
