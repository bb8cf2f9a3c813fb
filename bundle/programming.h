// Choosing the image that fits the device and programming it record by record.
#pragma once

constexpr int SLOT_NONE_FITS = -1;
constexpr int SLOT_UP_TO_DATE = -2;

constexpr int NO_IMAGE_FITS = 121;
constexpr int DEVICE_UP_TO_DATE = 122;
constexpr int FRAME_NOT_ACKNOWLEDGED = 201;

// Results of commit_deferred besides 0.
constexpr int COMMIT_NO_ECHO = 1;
constexpr int COMMIT_NOT_ACKNOWLEDGED = 2;

// First slot whose image fits the device: its index, -1 none, -2 up to date.
int select_image();

// True when no image fits the device only because its version is newer than
// that of every usable image made for its hardware. Logs nothing.
bool device_newer_than_bundle();

// Sends the fitting image's frames with a running percentage; the type-3
// frame is held back in deferred_frame. 0, 121, 122 or 201.
int program_image();

// Sends the held-back frame and wants "R6". 0 done (or nothing held back),
// 1 no echo on the last attempt, 2 no acknowledgement.
int commit_deferred();
