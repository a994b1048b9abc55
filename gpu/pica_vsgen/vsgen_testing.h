// What tests may reach of the translator.
#pragma once

// Forgets the key's memory hash, for tests that reset the register file and
// with it the shader generation.
void vsgen_key_test_reset();
