// --simulate: the built-in simulated device, run on the real clock so that the
// update takes as long as on a real line.
#pragma once

// The profile names, k = 0, 1, ...; null past the last.
const char* simulate_profile_name(int k);
bool simulate_profile_known(const char* name);

// Puts the simulated adapter and device with `profile` in place of the tty
// backend. 0 on success.
int simulate_install(const char* profile);
