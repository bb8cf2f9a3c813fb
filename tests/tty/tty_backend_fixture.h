// The tty backend installed as the process-wide adapter table, with every
// handle a test opened closed again afterwards.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "adapter/adapter_link.h"
#include "adapter/d2xx.h"
#include "adapter/d2xx_tty.h"

class TtyBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        d2xx_tty_set_port(nullptr);
        d2xx_tty_set_serial_filter(nullptr);
        d2xx_tty_install();
        adapter_open_hint[0] = 0;
    }
    void TearDown() override {
        for (FT_HANDLE h : opened)
            d2xx.FT_Close(h);
        d2xx = d2xx_absent;
        d2xx_tty_set_port(nullptr);
        d2xx_tty_set_serial_filter(nullptr);
    }

    // Opens by description, as the adapter link does; null on failure.
    FT_HANDLE open_adapter(FT_STATUS* status = nullptr) {
        static char description[] = "FT232R USB UART";
        FT_HANDLE h = nullptr;
        FT_STATUS s = d2xx.FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &h);
        if (status)
            *status = s;
        if (s == FT_OK && h)
            opened.push_back(h);
        return s == FT_OK ? h : nullptr;
    }

    std::vector<FT_HANDLE> opened;
};
