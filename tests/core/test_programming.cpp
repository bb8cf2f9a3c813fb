// Identity, image selection, programming and the held-back commit, against
// the simulated ZT650; the device's flash is what counts.
#include "bundle/programming.h"
#include "sim_fixture.h"
#include "test_images.h"

using namespace test_images;

namespace {

// Adds to SimTest the bench start-up, identification and log helpers used by every device case
// below; each call of start replaces the bench, so one test may run several benches in turn.
struct DeviceTest : SimTest {
    // A bench from a profile, with faults, echo as given; adapter open.
    void start(const char* profile, bool echo, std::initializer_list<Zt650Fault> faults = {}) {
        // The plan is zero-initialised, so every field other than profile and echo keeps its zero
        // value.
        SimBenchPlan plan = {};
        plan.profile = profile;
        plan.echo = echo;
        // The faults are handed to the bench before anything is sent, so a fault counted from the
        // first frame of a command also covers the identification that follows.
        start_bench(plan, faults);
        // The adapter is opened before the break pulse and before any frame is exchanged.
        open_adapter();
        adapter_break_pulse();
    }
    // Detection and the identity read must both succeed; since ASSERT only returns from this
    // helper, a failure here marks the test failed but lets the caller's next lines run.
    void identify() {
        ASSERT_EQ(detect_device(10), LinkStatus::ok);
        ASSERT_EQ(read_device_ident(bundle.identity_record), LinkStatus::ok);
        // Clearing the log here means later checks of appended_lines and live_texts see only what
        // the code under test produced after identification.
        log_events.clear();
    }
    // Keeps only LOG_EVENT_LIVE entries, in the order they arrived; these carry the progress texts
    // checked below.
    static std::vector<std::string> live_texts() {
        std::vector<std::string> out;
        for (const LogEntry& e : log_events)
            if (e.event == LOG_EVENT_LIVE)
                out.push_back(e.text);
        return out;
    }
    static Bytes image_data(const uint8_t* image) {
        // Static so an array of ZT650_FLASH_SIZE bytes is not placed on the stack; every call
        // reuses the same buffer and returns a copy of its first n bytes.
        static uint8_t data[ZT650_FLASH_SIZE];
        uint32_t n = zt650_image_data(image, data, sizeof data);
        return Bytes(data, data + n);
    }
};

// Zero-initialised, so fields not set here (index, bytes, len) stay zero. nth counts occurrences
// of cmd from 1 and repeat how many in a row are hit: nth 3 with repeat 5 hits the 3rd to 7th
// frames of that command.
Zt650Fault fault(int kind, int cmd, uint32_t nth, uint32_t repeat = 1) {
    Zt650Fault f{};
    f.kind = kind;
    f.cmd = cmd;
    f.nth = nth;
    f.repeat = repeat;
    return f;
}

// The reply to the chosen command carries these bytes instead; an empty string gives a reply with
// no payload, as the refused commit below uses.
Zt650Fault replace(int cmd, uint32_t nth, const std::string& payload, uint32_t repeat = 1) {
    Zt650Fault f = fault(ZT650_FAULT_REPLACE, cmd, nth, repeat);
    memcpy(f.bytes, payload.data(), payload.size());
    f.len = uint32_t(payload.size());
    return f;
}

// Each pass starts a new bench, so the echo and no-echo runs share no device or link state.
TEST_F(DeviceTest, IdentityIsReadWithAndWithoutEcho) {
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo" : "no echo");
        start("en", echo);
        ASSERT_EQ(detect_device(10), LinkStatus::ok);
        ASSERT_EQ(read_device_ident(bundle.identity_record), LinkStatus::ok);
        EXPECT_EQ(frame_buffers.echo_absent, !echo);
        EXPECT_EQ(device_ident.h_code, 0x0A31);
        EXPECT_EQ(device_ident.b_code, 0x0235);
        EXPECT_EQ(device_ident.s_version, 0x013E);
        EXPECT_EQ(device_ident.id_a, zt650_bench.unit.ident.id_a);
        EXPECT_EQ(device_ident.id_b, zt650_bench.unit.ident.id_b);
        // Without echo the first attempt waited for an echo in vain.
        EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_IDENTIFY], echo ? 1u : 2u);
    }
}

// Both replies must count as failed attempts, and the retry that follows must yield the unit's
// real identity.
TEST_F(DeviceTest, ShortOrWrongIdentityRepliesAreFailedAttempts) {
    struct Case {
        const char* name;
        std::string payload;
    } cases[] = {
        {"R1 with a short payload", "R1H\x31\x0A"},
        {"another reply code", "R5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start("en", true, {replace(ZT650_IDENTIFY, 1, c.payload)});
        ASSERT_EQ(detect_device(10), LinkStatus::ok);
        // Fill the receive buffer with bytes that would make a false identity.
        memset(frame_buffers.rx_frame, 0x77, sizeof frame_buffers.rx_frame);
        ASSERT_EQ(read_device_ident(bundle.identity_record), LinkStatus::ok);
        EXPECT_EQ(device_ident.s_version, 0x013E);
        EXPECT_EQ(device_ident.id_b, zt650_bench.unit.ident.id_b);
        // At least two requests: the replaced first reply and the retry that succeeded.
        EXPECT_GE(zt650_bench.unit.frames_by_cmd[ZT650_IDENTIFY], 2u);
    }
}

TEST_F(DeviceTest, FiveFailedIdentityAttemptsClearTheIdentity) {
    start("en", true, {fault(ZT650_FAULT_IGNORE, ZT650_IDENTIFY, 1, 5)});
    ASSERT_EQ(detect_device(10), LinkStatus::ok);
    // Preset to non-zero values so the test shows that five failures clear the identity rather
    // than leave it unchanged.
    device_ident = {1, 2, 3, 4, 5};
    EXPECT_EQ(read_device_ident(bundle.identity_record), LinkStatus::ident_not_read);
    EXPECT_EQ(device_ident.h_code, 0);
    EXPECT_EQ(device_ident.id_b, 0);
    EXPECT_TRUE(frame_buffers.echo_absent);
    EXPECT_EQ(appended_lines().back(), "Error_GetDeviceInfo !!!");
    // Between attempts the device was pinged to resynchronise.
    EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_IDENTIFY], 5u);
}

// Plain TEST without the fixture, so device_ident is set to zero again at the end by hand. Ids
// print as five decimal digits, codes as four upper-case hex digits: 12 gives 00012, 0xFEED gives
// FEED.
TEST(DeviceIdentText, FiveDigitNumbersAndFourHexDigits) {
    char text[64];
    device_ident = {0x0A31, 0x0235, 0x013F, 12, 345};
    format_device_ident(text, sizeof text);
    EXPECT_STREQ(text, "(00012:00345) H:0A31 B:0235 S:013F");
    device_ident = {0xFFFF, 0, 0xFEED, 65535, 0};
    format_device_ident(text, sizeof text);
    EXPECT_STREQ(text, "(65535:00000) H:FFFF B:0000 S:FEED");
    device_ident = {};
}

// With h_code zero nothing is appended; once a hardware code is known the line is the formatted
// identity prefixed by "ID ".
TEST_F(DeviceTest, IdentityLineOnlyWhenAHardwareCodeIsKnown) {
    device_ident = {0, 0x0235, 0x013F, 1, 2};
    show_device_ident();
    EXPECT_TRUE(appended_lines().empty());
    device_ident.h_code = 0x0A31;
    show_device_ident();
    EXPECT_EQ(appended_lines(), std::vector<std::string>{"ID (00001:00002) H:0A31 B:0235 S:013F"});
}

TEST_F(DeviceTest, BridgeRequestIsAnsweredOnlyByAUnitWithAModule) {
    start("bridge", true);
    identify();
    EXPECT_EQ(request_bridge_mode(bundle.bridge_record), LinkStatus::ok);
    EXPECT_TRUE(zt650_bench.bridged);

    start("en", true);
    identify();
    // Simulated time is read before the requests so the waiting can be measured without real
    // delay.
    uint64_t before = sim_now_us();
    EXPECT_EQ(request_bridge_mode(bundle.bridge_record), LinkStatus::bridge_unanswered);
    EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_BRIDGE], 3u);
    // Three unanswered requests take at least 3 × 1520000 µs, that is 4.56 s of simulated time.
    EXPECT_GE(sim_now_us() - before, 3u * 1520000u);
}

// After three unanswered bridge requests, one identity request tells who
// holds the line: the unit itself, or (its "R7" lost) the module behind it.
TEST_F(DeviceTest, AfterUnansweredBridgeRequestsTheAnswerTellsWhoHoldsTheLine) {
    // Losing the unit's reply to the first bridge request leaves the module as the one holding the
    // line, which is how the "R7 lost" cases arise.
    Zt650Fault lost_r7 = fault(ZT650_FAULT_REPLY_LOST, ZT650_BRIDGE, 1);
    struct Case {
        const char* name;
        const char* profile;
        std::vector<Zt650Fault> faults;
        LinkStatus result;
        // Counted only after the first identification, so the requests made by identify() are left
        // out.
        uint32_t unit_identities, module_identities; // after the first identification
        std::vector<std::string> lines;
    } cases[] = {
        {"no module", "en", {}, LinkStatus::ok, 1, 0, {}},
        {"no module, the first answer lost",
         "en",
         {fault(ZT650_FAULT_REPLY_LOST, ZT650_IDENTIFY, 2)},
         LinkStatus::ok,
         2,
         0,
         {}},
        {"R7 lost", "bridge", {lost_r7}, LinkStatus::in_bridge_mode, 0, 1, {}},
        {"R7 lost, the module silent",
         "bridge",
         {lost_r7, fault(ZT650_FAULT_IGNORE, ZT650_IDENTIFY, 2, 5)},
         LinkStatus::ident_not_read,
         0,
         5,
         {"Error_GetDeviceInfo !!!"}},
    };
    for (const Case& c : cases) {
        for (bool echo : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (echo ? ", echo" : ", no echo"));
            std::vector<Zt650Fault> faults = c.faults;
            // Without echo the first identification takes two requests.
            for (Zt650Fault& f : faults) {
                // Without echo the first identification takes one request more, so a fault aimed
                // at the nth identity request moves to n+1 to hit the same exchange.
                if (f.cmd == ZT650_IDENTIFY && !echo)
                    f.nth++;
            }
            // The bench is built step by step instead of with start(), because the faults are
            // changed for each echo setting before being added.
            ASSERT_EQ(sim_setup(c.profile, echo), 0);
            for (const Zt650Fault& f : faults)
                ASSERT_EQ(zt650_add_fault(&zt650_bench.config, f), 0);
            Zt650Config cfg = zt650_bench.config;
            // The bench is reinitialised from a copy of the configuration that now holds the added
            // faults.
            zt650_bench_init(&zt650_bench, &cfg);
            reset_program();
            open_adapter();
            adapter_break_pulse();
            identify();
            // The unit's count before the bridge requests, so only the identity requests made
            // while checking who holds the line are compared.
            uint32_t unit_before = zt650_bench.unit.frames_by_cmd[ZT650_IDENTIFY];
            DeviceIdent unit = device_ident;
            ASSERT_EQ(request_bridge_mode(bundle.bridge_record), LinkStatus::bridge_unanswered);
            EXPECT_EQ(check_unanswered_bridge(bundle.identity_record), c.result);
            EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_IDENTIFY] - unit_before,
                      c.unit_identities);
            EXPECT_EQ(zt650_bench.module.frames_by_cmd[ZT650_IDENTIFY], c.module_identities);
            EXPECT_EQ(appended_lines(), c.lines);
            // The echo setting found by the first identification stays.
            EXPECT_EQ(frame_buffers.echo_absent, !echo);
            // The identity of the unit stands, unless nothing answered.
            EXPECT_EQ(device_ident.h_code,
                      c.result == LinkStatus::ident_not_read ? 0 : unit.h_code);
        }
    }
}

// Selection over a hand-made bundle: codes, versions, markers and slot order.
TEST_F(DeviceTest, SelectionPicksTheFirstFittingUsableSlot) {
    // Two version bytes shown second byte first: {0x09, 0x01} appears in the lines as "ver.
    // 01.09".
    static const uint8_t version[2] = {0x09, 0x01};
    // Four images for the same hardware: switched off, a bad marker 0x33, usable for 0x013F, and
    // usable for ANY_VERSION.
    Bytes off = header(IMAGE_SWITCHED_OFF, 0x0A31, 0x0235, 0x0200);
    Bytes bad = header(0x33, 0x0A31, 0x0235, 0x0200);
    Bytes v13f = header(IMAGE_USABLE, 0x0A31, 0x0235, 0x013F);
    Bytes any = header(IMAGE_USABLE, 0x0A31, 0x0235, ANY_VERSION);
    // Each image is its header followed only by an end record.
    for (Bytes* b : {&off, &bad, &v13f, &any})
        bare_record(*b, 0);
    struct Case {
        const char* name;
        DeviceIdent device;
        ImageChoice expect;
        std::vector<std::string> lines;
    } cases[] = {
        {"older",
         {0x0A31, 0x0235, 0x013E, 0, 0},
         {ImageFit::fits, 2},
         {"Error - pu[0]!=0x01 (33)", "C ver. 01.09"}},
        {"same version",
         {0x0A31, 0x0235, 0x013F, 0, 0},
         {ImageFit::up_to_date, 2},
         {"Error - pu[0]!=0x01 (33)", "C ver. 01.09"}},
        {"newer: only the any-version image fits",
         {0x0A31, 0x0235, 0x0140, 0, 0},
         {ImageFit::fits, 3},
         {"Error - pu[0]!=0x01 (33)", "D ver. 01.09"}},
        {"device reports FEED",
         {0x0A31, 0x0235, 0xFEED, 0, 0},
         {ImageFit::up_to_date, 3},
         {"Error - pu[0]!=0x01 (33)", "D ver. 01.09"}},
        {"other b_code",
         {0x0A31, 0x0236, 0x0100, 0, 0},
         {ImageFit::none_fits, -1},
         {"Error - pu[0]!=0x01 (33)"}},
        {"other h_code",
         {0x0B10, 0x0235, 0x0100, 0, 0},
         {ImageFit::none_fits, -1},
         {"Error - pu[0]!=0x01 (33)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The slots point into the local images above, which stay alive for the whole loop; they
        // are set again for each case.
        bundle.slots[0] = {"A", version, off.data()};
        bundle.slots[1] = {"B", version, bad.data()};
        bundle.slots[2] = {"C", version, v13f.data()};
        bundle.slots[3] = {"D", version, any.data()};
        log_events.clear();
        device_ident = c.device;
        EXPECT_EQ(select_image(), c.expect);
        // The marker error for slot B appears in every case, even when the codes do not match, so
        // the marker is checked before the codes.
        EXPECT_EQ(appended_lines(), c.lines);
    }
}

// Newer than the bundle: only usable images made for the device's hardware
// count, and none of them may fit.
TEST_F(DeviceTest, ADeviceIsNewerThanTheBundleOnlyWhenItsHardwareIsCarriedAndNothingFits) {
    static const uint8_t version[2] = {0x09, 0x01};
    Bytes off = header(IMAGE_SWITCHED_OFF, 0x0A31, 0x0235, 0x0200);
    Bytes bad = header(0x33, 0x0A31, 0x0235, 0x0200);
    Bytes v13f = header(IMAGE_USABLE, 0x0A31, 0x0235, 0x013F);
    Bytes any = header(IMAGE_USABLE, 0x0A31, 0x0235, ANY_VERSION);
    for (Bytes* b : {&off, &bad, &v13f, &any})
        bare_record(*b, 0);
    struct Case {
        const char* name;
        bool with_any;
        DeviceIdent device;
        bool newer;
    } cases[] = {
        {"newer than the usable image", false, {0x0A31, 0x0235, 0x0140, 0, 0}, true},
        {"below the switched-off and broken images too",
         false,
         {0x0A31, 0x0235, 0x0201, 0, 0},
         true},
        {"current", false, {0x0A31, 0x0235, 0x013F, 0, 0}, false},
        {"older", false, {0x0A31, 0x0235, 0x013E, 0, 0}, false},
        {"hardware not carried", false, {0x0B10, 0x0235, 0x0140, 0, 0}, false},
        {"other b_code", false, {0x0A31, 0x0236, 0x0140, 0, 0}, false},
        {"the any-version image fits", true, {0x0A31, 0x0235, 0x0140, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bundle.slots[0] = {"A", version, off.data()};
        bundle.slots[1] = {"B", version, bad.data()};
        bundle.slots[2] = {"C", version, v13f.data()};
        // A default BundleSlot leaves slot D empty unless the case wants the any-version image to
        // be carried.
        bundle.slots[3] = c.with_any ? BundleSlot{"D", version, any.data()} : BundleSlot{};
        log_events.clear();
        device_ident = c.device;
        EXPECT_EQ(device_newer_than_bundle(), c.newer);
        EXPECT_TRUE(appended_lines().empty());
    }
}

// Runs against the bundle the fixture provides; a device at 0x0140 on hardware 0x0A31 gets
// none_fits and no line at all.
TEST_F(DeviceTest, CarriedBundleSelection) {
    struct Case {
        DeviceIdent device;
        ImageChoice result;
        std::vector<std::string> lines;
    } cases[] = {
        {{0x0A32, 0x0235, 0x013E, 0, 0}, {ImageFit::fits, 1}, {"ZT650_CZ ver. 01.09"}},
        {{0x0A33, 0x0235, 0x0001, 0, 0}, {ImageFit::fits, 2}, {"ZT650_FR ver. 01.09"}},
        {{0x0A31, 0x0235, 0x0140, 0, 0}, {ImageFit::none_fits, -1}, {}},
        {{0x0A31, 0x0235, 0x013F, 0, 0}, {ImageFit::up_to_date, 0}, {"ZT650_EN ver. 01.09"}},
    };
    for (const Case& c : cases) {
        log_events.clear();
        device_ident = c.device;
        EXPECT_EQ(select_image(), c.result);
        EXPECT_EQ(appended_lines(), c.lines);
    }
}

TEST_F(DeviceTest, ProgrammingShowsEveryPercentOnceAndTheDeviceHoldsTheImage) {
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo" : "no echo");
        start("en", echo);
        identify();
        // Programming with this bench must succeed for both echo settings before progress and
        // flash contents are checked.
        ASSERT_EQ(program_image(), BundleStatus::ok);
        // 0% when programming starts, again with the first record (which also
        // reaches 1%), every value once after that, 99% with the last record,
        // then the closing 100%.
        std::vector<std::string> expect = {"Programming, please wait (  0%)"};
        char text[64];
        // Builds 0% followed by every value from 0 to 100, 102 texts in all, matching the order
        // explained above.
        for (int p = 0; p <= 100; p++) {
            snprintf(text, sizeof text, "Programming, please wait (%3d%%)", p);
            expect.push_back(text);
        }
        EXPECT_EQ(live_texts(), expect);
        // The empty line after the image name is appended when programming closes.
        EXPECT_EQ(appended_lines(), (std::vector<std::string>{"ZT650_EN ver. 01.09", ""}));

        Bytes data = image_data(bundle.slots[0].image);
        // 67 full blocks of 2048 bytes and a last one of 1168, 138384 bytes, sent as 68 writes.
        ASSERT_EQ(data.size(), 67u * 2048u + 1168u);
        EXPECT_TRUE(zt650_flash_holds(&zt650_bench.unit, data.data(), uint32_t(data.size())));
        EXPECT_EQ(zt650_bench.unit.session, ZT650_SESSION_FINISHED);
        // The commit is held back: nothing committed yet.
        EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_COMMIT], 0u);
        EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013E);
        // 170 bytes is the held-back commit frame: 163 zero data bytes plus the 7 bytes of
        // framing.
        EXPECT_EQ(frame_buffers.deferred_len, 170u);

        // Only after commit_deferred sends the held-back frame does the unit report the new
        // version and count one commit.
        ASSERT_EQ(commit_deferred(), BundleStatus::ok);
        EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013F);
        EXPECT_EQ(zt650_bench.unit.commits, 1u);
    }
}

TEST_F(DeviceTest, LostOrCorruptedRepliesAreRetriedAndTheDataArrivesIntact) {
    Zt650Fault corrupt = fault(ZT650_FAULT_REPLY_CORRUPT, ZT650_WRITE, 30);
    corrupt.index = 4;
    Zt650Fault flipped_data = fault(ZT650_FAULT_RX_FLIP, ZT650_ANY_CMD, 50000);
    // Lost, corrupted and noisy replies to chosen writes and to the finish, plus a flipped
    // received byte, all in one run.
    start("en", true,
          {fault(ZT650_FAULT_REPLY_LOST, ZT650_WRITE, 5), corrupt,
           fault(ZT650_FAULT_REPLY_LOST, ZT650_FINISH, 1), flipped_data,
           fault(ZT650_FAULT_REPLY_NOISE, ZT650_WRITE, 40)});
    identify();
    ASSERT_EQ(program_image(), BundleStatus::ok);
    ASSERT_EQ(commit_deferred(), BundleStatus::ok);
    Bytes data = image_data(bundle.slots[0].image);
    EXPECT_TRUE(zt650_flash_holds(&zt650_bench.unit, data.data(), uint32_t(data.size())));
    EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013F);
    // Repeated writes and the repeated finish show the retries.
    EXPECT_GE(zt650_bench.unit.frames_by_cmd[ZT650_WRITE], 68u + 2u);
    // The lost finish reply is answered by exactly one repeat of the finish frame.
    EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_FINISH], 2u);
}

TEST_F(DeviceTest, AFrameFailingFiveTimesStopsProgramming) {
    // The 3rd write is ignored five times in a row, so the 3rd frame is sent once and repeated
    // four times: 3 + 4 = 7 writes.
    start("en", true, {fault(ZT650_FAULT_IGNORE, ZT650_WRITE, 3, 5)});
    identify();
    uint64_t before = sim_now_us();
    EXPECT_EQ(program_image(), BundleStatus::frame_not_acknowledged);
    EXPECT_EQ(appended_lines().back(), "Error_flash_prog_1 !!!");
    EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_WRITE], 3u + 4u);
    EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_FINISH], 0u);
    EXPECT_NE(zt650_bench.unit.session, ZT650_SESSION_FINISHED);
    // A failed run holds nothing back, so a later commit_deferred has nothing to send.
    EXPECT_EQ(frame_buffers.deferred_len, 0u);
    // Five attempts, each the time-out plus the 200 ms pause at least.
    EXPECT_GE(sim_now_us() - before, 5u * (1500000u + 200000u));
}

TEST_F(DeviceTest, ARefusedCommitIsNeverASuccess) {
    // Every one of five commit replies is replaced by an empty payload, so no attempt is
    // acknowledged.
    start("en", true, {replace(ZT650_COMMIT, 1, "", 5)});
    identify();
    ASSERT_EQ(program_image(), BundleStatus::ok);
    EXPECT_EQ(commit_deferred(), BundleStatus::commit_not_acknowledged);
    EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_COMMIT], 5u);
    EXPECT_EQ(zt650_bench.unit.commits, 0u);
    EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013E);
}

TEST_F(DeviceTest, CommitIsRetriedAfterALostReply) {
    // Without echo and with the first commit reply lost, the second commit frame succeeds.
    start("en", false, {fault(ZT650_FAULT_REPLY_LOST, ZT650_COMMIT, 1)});
    identify();
    ASSERT_EQ(program_image(), BundleStatus::ok);
    EXPECT_EQ(commit_deferred(), BundleStatus::ok);
    EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_COMMIT], 2u);
    EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013F);
}

// With deferred_len zero commit_deferred returns ok at once: no simulated time passes and no
// commit frame is sent.
TEST_F(DeviceTest, NothingHeldBackMeansNothingToCommit) {
    start("en", true);
    identify();
    frame_buffers.deferred_len = 0;
    uint64_t before = sim_now_us();
    EXPECT_EQ(commit_deferred(), BundleStatus::ok);
    EXPECT_EQ(sim_now_us(), before);
    // Bytes were written during identification, so the check shows the link was in use before the
    // commit call.
    EXPECT_TRUE(sim_written.size() > 0);
    EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_COMMIT], 0u);
}

// Small hand-made images for the record types the carried ones do not use.
struct HandMadeImage : DeviceTest {
    // Puts the hand-made image in slot 0 and programs it; the expected status is set by the test
    // before calling, ok by default.
    void program(const Bytes& image) {
        static const uint8_t version[2] = {0x00, 0x02};
        bundle.slots[0] = {"TEST", version, image.data()};
        ASSERT_EQ(program_image(), expected);
    }
    BundleStatus expected = BundleStatus::ok;
};

// An image whose first record is the end record sends no frame, yet progress still shows 0% and
// 100%.
TEST_F(HandMadeImage, AStreamStartingWithItsEndRecordSendsNothingAndShows100) {
    start("en", true);
    identify();
    Bytes image = header(IMAGE_USABLE, 0x0A31, 0x0235, 0x0200);
    bare_record(image, 0);
    uint32_t frames = zt650_bench.unit.frames;
    program(image);
    EXPECT_EQ(zt650_bench.unit.frames, frames);
    EXPECT_EQ(live_texts(), (std::vector<std::string>{"Programming, please wait (  0%)",
                                                      "Programming, please wait (100%)"}));
}

TEST_F(HandMadeImage, TypeFourEndsProgrammingAtOnceWithoutTheClosingLine) {
    start("en", true);
    identify();
    Bytes data = data_bytes(300, 7);
    Bytes image = header(IMAGE_USABLE, 0x0A31, 0x0235, 0x0200);
    record(image, 1, begin_frame(0x41, 0x0A31, 0x0235, 0x0200, data, 256));
    // Type 4 stops programming here, so the write after it is never sent and no closing 100% line
    // appears.
    record(image, 4, Bytes(170, 0)); // stop here: the rest is never sent
    record(image, 1, write_frame(0x42, 0, data));
    bare_record(image, 0);
    program(image);
    EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_BEGIN], 1u);
    EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_WRITE], 0u);
    EXPECT_NE(live_texts().back(), "Programming, please wait (100%)");
}

TEST_F(HandMadeImage, TypeFiveWantsR5AndSkippedRecordsStillCount) {
    start("en", true);
    identify();
    Bytes data = data_bytes(300, 9);
    Bytes image = header(IMAGE_USABLE, 0x0A31, 0x0235, 0x0200);
    record(image, 5, frame(0x40, ZT650_CHECK, Bytes(4, 1)));
    // With type 9 and length bits 0x7FF the header bytes are 0x79 and 0xFF: (0x7FF >> 4) & 0xF0 is
    // 0x70, or-ed with 9.
    bare_record(image, 9, 0x7FF); // no payload, whatever its length bits say
    record(image, 1, begin_frame(0x41, 0x0A31, 0x0235, 0x0200, data, 256));
    record(image, 1, write_frame(0x42, 0, data));
    record(image, 2, zero_frame(0x43, ZT650_FINISH));
    record(image, 3, zero_frame(0x44, ZT650_COMMIT));
    bare_record(image, 0);
    program(image);
    EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_CHECK], 1u);
    EXPECT_EQ(zt650_bench.unit.session, ZT650_SESSION_FINISHED);
    EXPECT_EQ(live_texts().front(), "Programming, please wait (  0%)");
    EXPECT_EQ(live_texts().back(), "Programming, please wait (100%)");
    ASSERT_EQ(commit_deferred(), BundleStatus::ok);
    // After the commit the unit reports the version from the hand-made header, 0x0200.
    EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x0200);
    EXPECT_TRUE(zt650_flash_holds(&zt650_bench.unit, data.data(), uint32_t(data.size())));
}

TEST_F(HandMadeImage, AFrameTypeFiveAnsweredR8IsNotAcknowledged) {
    // Every one of five check replies is replaced by "R8", so the type 5 frame is never
    // acknowledged and programming stops after five check frames.
    start("en", true, {replace(ZT650_CHECK, 1, "R8", 5)});
    identify();
    Bytes image = header(IMAGE_USABLE, 0x0A31, 0x0235, 0x0200);
    record(image, 5, frame(0x40, ZT650_CHECK, Bytes(4, 1)));
    bare_record(image, 0);
    expected = BundleStatus::frame_not_acknowledged;
    program(image);
    EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_CHECK], 5u);
}

} // namespace
