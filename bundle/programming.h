// Choosing the image that fits the device and programming it record by record.
#pragma once

// Outcomes of the bundle layer, numbered as the update cycle reports them.
enum class BundleStatus {
    ok = 0,
    no_image_fits = 121,          // no usable image is for this device
    up_to_date = 122,             // the fitting image is the one the device runs
    frame_not_acknowledged = 201, // a frame went unacknowledged five times
    commit_no_echo = 1,           // the commit's last attempt was not echoed
    commit_not_acknowledged = 2,  // the commit was answered, but not with "R6"
};

// What select_image found.
enum class ImageFit {
    fits,       // `slot` holds the image to program
    none_fits,  // no usable image is for this device
    up_to_date, // `slot` holds the device's own version
};

struct ImageChoice {
    ImageFit fit;
    int slot; // the bundle slot, or -1 when none fits

    bool operator==(const ImageChoice&) const = default;
};

// The first slot whose image fits the device. Logs the fitting image's About
// entry.
ImageChoice select_image();

// True when no image fits the device only because its version is newer than
// that of every usable image made for its hardware. Logs nothing.
bool device_newer_than_bundle();
// What the latest program_image chose, for the cycle's report.
extern ImageChoice image_chosen;

// Sends the fitting image's frames with a running percentage; the type-3
// frame is held back in deferred_frame. ok, no_image_fits, up_to_date or
// frame_not_acknowledged. `on_progress` (may be null) hears each new
// percentage right after the live line shows it.
BundleStatus program_image(void (*on_progress)(int percent) = nullptr);

// Sends the held-back frame and wants "R6". ok (or nothing held back),
// commit_no_echo or commit_not_acknowledged.
BundleStatus commit_deferred();
