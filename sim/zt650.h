// The ZT650 as seen from the line: its receiver, commands, processing times,
// replies, flash and update sessions, bridge mode with an expansion module,
// the person at the bench who swaps units, and faults on demand.
//
// A Zt650Bench is one far end (sim/far_end.h): the unit that is plugged in
// now, its module if it has one, and the operator. Set a Zt650Config (most
// simply from a profile name), call zt650_bench_init, and plug the bench's
// far end into a harness.
#pragma once
#include <cstdint>

#include "sim/far_end.h"

// Commands.
constexpr uint8_t ZT650_IDENTIFY = 0x10;
constexpr uint8_t ZT650_BRIDGE = 0x1B;
constexpr uint8_t ZT650_BEGIN = 0x20;
constexpr uint8_t ZT650_WRITE = 0x21;
constexpr uint8_t ZT650_FINISH = 0x22;
constexpr uint8_t ZT650_COMMIT = 0x23;
constexpr uint8_t ZT650_CHECK = 0x25;

// Processing times, from the request's last byte to the reply's first, in ms.
constexpr uint32_t ZT650_PING_ANSWER_MS = 1;
constexpr uint32_t ZT650_IDENTIFY_MS = 2;
constexpr uint32_t ZT650_BRIDGE_MS = 5;
constexpr uint32_t ZT650_BEGIN_MS = 300;
constexpr uint32_t ZT650_WRITE_MS = 15;
constexpr uint32_t ZT650_FINISH_MS = 2500;
constexpr uint32_t ZT650_COMMIT_MS = 50;
constexpr uint32_t ZT650_OTHER_MS = 2;

// Receiver limits.
constexpr uint32_t ZT650_MAX_DATA = 4088;
constexpr uint32_t ZT650_MAX_FRAME = ZT650_MAX_DATA + 7;
constexpr uint32_t ZT650_FRAME_PAUSE_MS = 20; // a longer pause inside a frame drops it
constexpr uint32_t ZT650_BREAK_RESET_MS = 10; // a break this long resets the receiver
constexpr uint32_t ZT650_BRIDGE_SILENCE_MS = 150;

constexpr uint32_t ZT650_FLASH_SIZE = 262144;

struct Zt650Identity {
    uint16_t h_code, b_code, s_version, id_a, id_b;
};

// Faults. Frame faults pick the n-th valid request frame (pings are not
// frames) that the bench has received since the unit was plugged in,
// counted over all commands or over one command only; byte faults pick the
// k-th byte received or sent since then (1-based). `repeat` extends a fault
// to that many consecutive frames or bytes (0 counts as 1).
enum : int {
    ZT650_FAULT_NONE = 0,
    ZT650_FAULT_RX_LOSE,       // the k-th byte the device receives is lost
    ZT650_FAULT_RX_FLIP,       // ... arrives XOR mask
    ZT650_FAULT_TX_LOSE,       // the k-th byte the device sends is lost
    ZT650_FAULT_TX_FLIP,       // ... leaves XOR mask
    ZT650_FAULT_REPLY_LOST,    // the n-th frame is carried out, its reply never sent
    ZT650_FAULT_REPLY_CORRUPT, // the reply's byte at `index` (from 0; past the end: the
                               // last) goes out XOR mask
    ZT650_FAULT_REPLY_DELAY,   // the reply goes out delay_ms later than usual
    ZT650_FAULT_REPLY_NOISE,   // bytes[0..len) go out just before the reply
    ZT650_FAULT_REPLACE,       // the n-th frame is refused: the device does nothing and
                               // answers with payload bytes[0..len) (len 0: "R0" and the
                               // command's own refusal code, e.g. 0x04 for a commit)
    ZT650_FAULT_IGNORE,        // the n-th frame is received and ignored: no reply
    ZT650_FAULT_PING_SILENT,   // the n-th ping (counted over pings) is not answered
    ZT650_FAULT_NOISE_AT,      // bytes[0..len) sent at at_us (whether or not busy)
    ZT650_FAULT_VANISH_FRAME,  // the unit is unplugged on receiving the n-th frame
    ZT650_FAULT_VANISH_AT,     // the unit is unplugged at at_us
};

constexpr int ZT650_ANY_CMD = -1;
constexpr int ZT650_MAX_FAULTS = 16;

struct Zt650Fault {
    int kind;
    int cmd;         // frame faults: ZT650_ANY_CMD or the command counted
    uint32_t nth;    // frame faults: n-th frame (or ping); byte faults: k-th byte
    uint32_t repeat; // consecutive frames, pings or bytes affected (0 = 1)
    uint64_t at_us;  // time faults
    uint32_t delay_ms;
    uint32_t index; // REPLY_CORRUPT
    uint8_t mask;   // FLIP, CORRUPT: XOR mask (0 means 0xFF)
    uint8_t bytes[32];
    uint32_t len;
};

struct Zt650Config {
    Zt650Identity unit;
    bool has_module;
    Zt650Identity module;
    // A unit (or its module) that answers its commit "R6" and yet does not
    // activate the image: the flash holds it, finished, but the device keeps
    // running and reporting its old version, and a repeated commit gets "R6"
    // again.
    bool unit_no_activate;
    bool module_no_activate;
    // Behind a pseudo-terminal there is no break: bridge mode then also ends
    // when the line has been silent for 150 ms after the module's "R6".
    bool bridge_ends_on_silence;
    // The person at the bench. Off unless set. Unplugs a unit once it has
    // heard nothing but pings for unplug_after_ms (counted from the first ping
    // after its last other frame), and plugs in the next unit of the same kind
    // (the configuration afresh, id_a + the number of units swapped so far)
    // replug_after_ms later.
    bool operator_on;
    uint32_t unplug_after_ms;
    uint32_t replug_after_ms;
    Zt650Fault faults[ZT650_MAX_FAULTS];
    int fault_count;
};

enum : int { ZT650_SESSION_NONE = 0, ZT650_SESSION_OPEN = 1, ZT650_SESSION_FINISHED = 2 };

// One received request frame, for tests that look at the order of things.
struct Zt650FrameRecord {
    uint64_t at_us;  // arrival of its last byte
    uint32_t number; // n-th frame since the unit was plugged in (1-based)
    uint16_t length;
    uint8_t cmd;
    uint8_t key;
    bool to_module; // heard by the module in bridge mode
};

constexpr uint32_t ZT650_FRAME_LOG = 8192;

// One ZT650 (a unit or a module).
struct Zt650Core {
    Zt650Identity ident; // what identify reports; s_version changes by a commit only

    // Update session and flash.
    int session;    // ZT650_SESSION_*
    bool committed; // the last session was committed; a repeated commit says "R6"
    uint32_t size;  // of the session's image
    uint32_t crc32; // expected CRC-32 of its data
    uint16_t new_version;
    uint16_t block;
    uint32_t commits;          // successful commits
    uint32_t inactive_commits; // commits answered "R6" without activating (no_activate)
    uint32_t active_size;      // size of the image the last commit activated
    uint8_t flash[ZT650_FLASH_SIZE];
    uint8_t written[ZT650_FLASH_SIZE / 8]; // one bit per flash byte written this session

    // Observation.
    uint32_t frames_by_cmd[256]; // valid request frames received, by command
    uint32_t frames;             // valid request frames (no pings)
    uint32_t pings, ping_answers;
    uint32_t dropped_crc, dropped_length, dropped_pause, dropped_break, dropped_busy;
    uint32_t refusals; // replies "R0", x sent

    // Receiver and request in progress (internal).
    uint8_t rx[ZT650_MAX_FRAME + 8];
    uint32_t rx_len;
    uint64_t rx_last_us;
    uint8_t request[ZT650_MAX_FRAME];
    uint32_t request_len;
    uint32_t request_number;  // bench frame number
    uint32_t request_cmd_nth; // n-th frame of its command
    uint64_t reply_at_us;     // SIM_NEVER when no request is being processed
    uint64_t busy_until_us;   // end of the reply on the line
};

struct Zt650Bench {
    Zt650Config config;
    Zt650Core unit;
    Zt650Core module;

    bool plugged;
    bool bridged;   // every byte, pings included, goes to the module
    uint32_t units; // units plugged in so far (1 after init)
    uint64_t unplugged_at_us, replug_at_us;

    // Observation.
    uint64_t bytes_heard, bytes_sent; // since the unit was plugged in
    uint32_t frames;                  // valid request frames, unit and module together
    uint32_t frames_by_cmd[256];
    uint32_t pings;
    uint32_t bridge_entries, bridge_exits;
    Zt650FrameRecord frame_log[ZT650_FRAME_LOG];
    uint32_t frame_log_count; // may exceed ZT650_FRAME_LOG; later frames are not stored
    uint32_t fault_hits[ZT650_MAX_FAULTS]; // frames, pings or bytes each fault has hit
    uint64_t last_fault_hit_us;            // SIM_NEVER until a fault hits

    // Internal.
    SimSink sink;
    uint64_t now_us;
    bool break_on;
    uint64_t break_start_us;
    bool break_reset_done;
    uint64_t quiet_since_us;   // first ping after the last other frame
    uint64_t module_r6_end_us; // bridge silence rule: the module's last "R6" ended
    uint64_t last_heard_us;
    bool fault_done[ZT650_MAX_FAULTS];
};

// The bench used by sim_setup and --simulate.
extern Zt650Bench zt650_bench;

// Names of the profiles: "en", "cz", "fr", "current", "newer", "foreign",
// "bridge", "bridge-current", "inactive" (an older EN unit that does not
// activate the image it says "R6" to), "bridge-inactive" (as "bridge", its
// module does not activate).
constexpr int ZT650_PROFILE_COUNT = 10;
extern const char* const zt650_profile_names[ZT650_PROFILE_COUNT];

// Fills cfg from a profile (operator off, no faults); 0, or -1 for an unknown name.
int zt650_profile(const char* name, Zt650Config* cfg);

// Adds a fault to cfg (before zt650_bench_init); 0, or -1 when the table is full.
int zt650_add_fault(Zt650Config* cfg, const Zt650Fault& fault);

// Starts a bench with a fresh unit from cfg, plugged in. Keeps the sink.
void zt650_bench_init(Zt650Bench* b, const Zt650Config* cfg);
SimFarEnd zt650_far_end(Zt650Bench* b);

// The operator's hands, on demand: unplug the unit now (it answers nothing),
// plug in the next unit of the same kind now.
void zt650_unplug(Zt650Bench* b);
void zt650_plug_next(Zt650Bench* b);

// True when the core holds data[0..size) in flash with every byte written.
bool zt650_flash_holds(const Zt650Core* c, const uint8_t* data, uint32_t size);

// Collects the data of every write frame (type-1 records with command 0x21)
// of a bundle image into out (cap bytes), at their addresses; returns the
// image size from its begin frame, or 0 when there is none or it exceeds cap.
uint32_t zt650_image_data(const uint8_t* image, uint8_t* out, uint32_t cap);
