// The images this build carries. Their bytes come from bundle/images and are
// compiled in; only the slot names and display versions are written here.
#include "bundle/bundle.h"

extern const uint8_t image_zt650_en[];
extern const uint8_t image_zt650_cz[];
extern const uint8_t image_zt650_fr[];
extern const uint8_t identity_request_record[];
extern const uint8_t bridge_request_record[];

static const uint8_t VERSION_01_09[2] = {0x09, 0x01}; // minor, major

const Bundle bundle_carried = {
    {
        {"ZT650_EN", VERSION_01_09, image_zt650_en},
        {"ZT650_CZ", VERSION_01_09, image_zt650_cz},
        {"ZT650_FR", VERSION_01_09, image_zt650_fr},
        {nullptr, nullptr, nullptr},
    },
    identity_request_record,
    bridge_request_record,
};

// Defined here, after the table it copies, so it starts out as the carried bundle.
Bundle bundle = bundle_carried;
