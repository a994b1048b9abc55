// What the local-wireless tests may reach of the nwm::UDS service.
#pragma once

// The service's waits (a connect's 100 ms passes, a scan's 150 ms) go
// through `fn` instead of sleeping (null: sleep again). Tests drive the
// network on an injected clock from there.
void uds_service_test_set_sleep(void (*fn)(double seconds));
