// Is a device on the line? Pings, search passes with the reconnect prompt,
// and the detection that the update cycle runs first.
#pragma once

#include "link/link_status.h"

// Sends one ping; ok when the device answered, else no_answer.
LinkStatus ping_device();

// One search pass of up to 2.5 s; ok after the fourth answer, else no_answer.
LinkStatus search_device();

// Up to `attempts` search passes, with "Device searching..." before and
// "Device detected." or "Device not detected." after; ok or no_answer.
LinkStatus detect_device(int attempts);

// Position of the reconnect prompt's spinner; kept from one search to the next.
extern int spinner_index;
