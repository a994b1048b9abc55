// Tests only: the services' process-wide state as at start (no objects, no
// font, the New-3DS answer and the logged-once lines forgotten).
#pragma once

void services_test_reset();
void cfg_test_reset(); // the cfg and frd part of it
