// Is a device on the line? Pings, search passes with the reconnect prompt,
// and the detection that the update cycle runs first.
#pragma once

// Sends one ping; 0 when the device answered, 1 otherwise.
int ping_device();

// One search pass of up to 2.5 s; 0 after the fourth answer, 1 otherwise.
int search_device();

// Up to `attempts` search passes, with "Device searching..." before and
// "Device detected." or "Device not detected." after; 0 found, 1 not.
int detect_device(int attempts);

// Position of the reconnect prompt's spinner; kept from one search to the next.
extern int spinner_index;
