// The udev tests run under umockdev's preload library, which sends /sys,
// /dev and udev's events to the testbed of each test. Started without it,
// the binary starts itself again with it (and tells the address sanitizer,
// whose library then no longer comes first, that this is intended).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "fake_udev.h"

int main(int argc, char** argv) {
    if (!in_fake_udev()) {
        const char* preload = getenv("LD_PRELOAD");
        std::string with = "libumockdev-preload.so.0";
        if (preload && preload[0])
            with += std::string(":") + preload;
        setenv("LD_PRELOAD", with.c_str(), 1);
        const char* asan = getenv("ASAN_OPTIONS");
        std::string asan_options = "verify_asan_link_order=0";
        if (asan && asan[0])
            asan_options += std::string(":") + asan;
        setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
        execv("/proc/self/exe", argv);
        perror("udev_tests: cannot start again under umockdev");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
