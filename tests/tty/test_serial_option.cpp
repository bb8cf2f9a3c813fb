// tavorin --serial PREFIX on umockdev's fake udev: of two FT232R adapters
// the program talks only to the one whose serial number the prefix keeps.
#include <gtest/gtest.h>

#include "fake_udev.h"
#include "tools/child_process/child_process.h"

// What reached each pseudo-terminal's far end: waits (with a generous limit)
// for the first bytes anywhere, then a little longer, so that a wrong second
// adapter in use would show as well.
static std::vector<std::vector<uint8_t>> bytes_written(const std::vector<PtyPair*>& ptys,
                                                       int limit_ms) {
    std::vector<std::vector<uint8_t>> got(ptys.size());
    auto any = [&] {
        for (const std::vector<uint8_t>& g : got)
            if (!g.empty())
                return true;
        return false;
    };
    long long end = monotonic_ms() + limit_ms;
    while (!any() && monotonic_ms() < end)
        for (size_t i = 0; i < ptys.size(); i++)
            got[i] = ptys[i]->read_bytes(1, 20);
    for (size_t i = 0; i < ptys.size(); i++) {
        std::vector<uint8_t> more = ptys[i]->drain(i == 0 ? 500 : 0);
        got[i].insert(got[i].end(), more.begin(), more.end());
    }
    return got;
}

struct SerialOptionCase {
    const char* label;
    std::vector<std::string> serials; // --serial values
    int talked_to;                    // index of the adapter the program uses
};

static void PrintTo(const SerialOptionCase& c, std::ostream* os) {
    *os << c.label;
}

class SerialOption : public ::testing::TestWithParam<SerialOptionCase> {};

TEST_P(SerialOption, ProgramUsesOnlyTheAdapterThePrefixKeeps) {
    const SerialOptionCase& c = GetParam();
    FakeUdev udev;
    FakeTty first = udev.add({"ttyUSB0", 0x0403, 0x6001, "FT232R USB UART", "A10K0001"}, "1-1");
    FakeTty second = udev.add({"ttyUSB1", 0x0403, 0x6001, "FT232R USB UART", "B20K0002"}, "1-2");

    std::vector<std::string> argv = {TAVORIN_PATH};
    for (const std::string& s : c.serials)
        argv.push_back("--serial=" + s);
    ChildProcess child;
    ASSERT_EQ(child_start(&child, argv, false), 0);
    std::vector<std::vector<uint8_t>> got = bytes_written({first.pty, second.pty}, 10000);
    child_stop(&child);

    for (int i = 0; i < 2; i++) {
        if (i == c.talked_to)
            EXPECT_FALSE(got[i].empty()) << "adapter " << i << " was not used";
        else
            EXPECT_TRUE(got[i].empty()) << "adapter " << i << " was written to";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialOption,
                         ::testing::Values(SerialOptionCase{"NoFilterTakesTheFirst", {}, 0},
                                           SerialOptionCase{"PrefixSkipsTheFirst", {"B2"}, 1},
                                           SerialOptionCase{"AnyOfSeveral", {"Z", "A10K"}, 0}),
                         [](const ::testing::TestParamInfo<SerialOptionCase>& p) {
                             return std::string(p.param.label);
                         });
