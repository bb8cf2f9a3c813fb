// Writes the seed corpora of the fuzz targets, the same bytes on every run:
//     build/fuzz/fuzz/make_fuzz_corpus fuzz/corpus
// fills fuzz/corpus/fuzz_line/ and fuzz/corpus/fuzz_options/ (existing seeds
// of the same names are overwritten; others are left alone).
// The line seeds walk the update cycle to each of its ends: identity,
// bridge mode, programming, commit, and each failure on the way.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "fuzz/line_script.h"
#include "sim/far_end.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string out_dir;
int written = 0;

void write_seed(const char* target, const char* name, const Bytes& bytes) {
    std::string dir = out_dir + "/" + target;
    mkdir(dir.c_str(), 0777);
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        exit(1);
    }
    if (!bytes.empty())
        fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    written++;
}

// --- Records of the line script.

struct Script {
    Bytes b;
    explicit Script(uint8_t config) { b.push_back(config); }
    Script& rec(LineOp op, uint8_t when, const Bytes& args = {}) {
        b.push_back(op);
        b.push_back(when);
        b.insert(b.end(), args.begin(), args.end());
        return *this;
    }
    Script& now(LineOp op, const Bytes& args = {}) {
        return rec(op, line_when(LINE_AT_PREVIOUS, 0), args);
    }
    Script& after_request(LineOp op, uint8_t delay, const Bytes& args = {}) {
        return rec(op, line_when(LINE_AT_REQUEST_END, delay), args);
    }
    Script& auto_answer(uint8_t count, uint8_t flags) { return now(LINE_AUTO, {count, flags}); }
    Script& ident(uint16_t h, uint16_t b_code, uint16_t s, uint16_t a = 7, uint16_t id_b = 99) {
        Bytes args;
        for (uint16_t v : {h, b_code, s, a, id_b}) {
            args.push_back(uint8_t(v));
            args.push_back(uint8_t(v >> 8));
        }
        return now(LINE_IDENT, args);
    }
    // Lets the next request go by without a word.
    Script& skip_request() { return after_request(LINE_PINGS, 0, {LINE_PINGS_ANSWER}); }
};

Bytes sized(const Bytes& bytes) {
    Bytes out = {uint8_t(bytes.size())};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

uint8_t identity_key() {
    return bundle_carried.identity_record[2 + 1];
}

void line_seeds() {
    const char* T = "fuzz_line";
    write_seed(T, "empty", Script(0).b);
    write_seed(T, "auto-small-fast", Script(0).auto_answer(255, LINE_AUTO_FAST).b);
    write_seed(T, "auto-small-device-times", Script(0).auto_answer(255, 0).b);
    write_seed(T, "auto-small-bridge", Script(0).auto_answer(255, LINE_AUTO_BRIDGE).b);
    write_seed(T, "auto-carried", Script(LINE_CONFIG_CARRIED).auto_answer(255, LINE_AUTO_FAST).b);
    write_seed(T, "auto-carried-bridge",
               Script(LINE_CONFIG_CARRIED).auto_answer(255, LINE_AUTO_FAST | LINE_AUTO_BRIDGE).b);
    write_seed(T, "auto-no-echo", Script(LINE_CONFIG_NO_ECHO).auto_answer(255, LINE_AUTO_FAST).b);
    write_seed(T, "auto-tick-wrap", Script(1 << 2).auto_answer(255, LINE_AUTO_FAST).b);
    write_seed(T, "auto-tick-wrap-late", Script(2 << 2).auto_answer(255, 0).b);
    write_seed(T, "adapter-late",
               Script(LINE_CONFIG_ADAPTER_LATE).auto_answer(255, LINE_AUTO_FAST).b);
    write_seed(
        T, "adapter-list-trouble",
        Script(LINE_CONFIG_LIST_FAILS | LINE_CONFIG_ID_ZERO).auto_answer(255, LINE_AUTO_FAST).b);
    write_seed(T, "adapter-refusing",
               Script(LINE_CONFIG_REFUSING).auto_answer(255, LINE_AUTO_FAST).b);
    write_seed(T, "up-to-date",
               Script(0).ident(0x0A31, 0x0235, 0x013F).auto_answer(255, LINE_AUTO_FAST).b);
    write_seed(T, "unsupported",
               Script(0).ident(0x0B10, 0x0235, 0x0101).auto_answer(255, LINE_AUTO_FAST).b);
    write_seed(T, "newer", Script(0).ident(0x0A31, 0x0235, 0x0140).auto_answer(255, 0).b);
    write_seed(T, "switched-off-slot",
               Script(0).ident(0x0A33, 0x0235, 0x0100).auto_answer(255, LINE_AUTO_FAST).b);
    write_seed(T, "mixed-records",
               Script(0).ident(0x0A32, 0x0235, 0x0200).auto_answer(255, LINE_AUTO_FAST).b);
    write_seed(T, "mixed-records-current",
               Script(0).ident(0x0A32, 0x0235, 0xFEED).auto_answer(255, LINE_AUTO_FAST).b);
    write_seed(T, "module-current",
               Script(0)
                   .ident(0x0A31, 0x0235, 0x013F)
                   .auto_answer(255, LINE_AUTO_FAST | LINE_AUTO_BRIDGE)
                   .b);
    write_seed(T, "commit-refused",
               Script(0).auto_answer(255, LINE_AUTO_FAST | LINE_AUTO_REFUSE).b);
    write_seed(T, "wrong-key", Script(0).auto_answer(255, LINE_AUTO_FAST | LINE_AUTO_WRONG_KEY).b);
    write_seed(T, "bad-crc", Script(0).auto_answer(255, LINE_AUTO_FAST | LINE_AUTO_BAD_CRC).b);
    write_seed(T, "pings-silent", Script(0).now(LINE_PINGS, {LINE_PINGS_SILENT}).b);
    write_seed(
        T, "pings-every-2nd",
        Script(0).now(LINE_PINGS, {LINE_PINGS_EVERY_2ND}).auto_answer(255, LINE_AUTO_FAST).b);
    write_seed(T, "pings-double",
               Script(0).now(LINE_PINGS, {LINE_PINGS_DOUBLE}).auto_answer(255, LINE_AUTO_FAST).b);
    write_seed(T, "pings-noisy",
               Script(0).now(LINE_PINGS, {LINE_PINGS_NOISY}).auto_answer(255, LINE_AUTO_FAST).b);

    // Every answer given by hand: identity, three bridge requests unanswered,
    // identity, begin, two writes, finish, identity, commit.
    {
        Script s(0);
        s.after_request(LINE_CODE, 8, {'1'});
        for (int i = 0; i < 3; i++)
            s.skip_request();
        s.after_request(LINE_CODE, 8, {'1'});
        for (int i = 0; i < 4; i++)
            s.after_request(LINE_CODE, 4, {'8'});
        s.after_request(LINE_CODE, 8, {'1'});
        s.after_request(LINE_CODE, 8, {'6'});
        write_seed(T, "by-hand-small", s.b);
    }
    // The identity reply as raw bytes after noise, in two pieces.
    {
        uint8_t payload[17] = {'R',  '1',  'H', 0x31, 0x0A, 'B', 0x35, 0x02, 'S',
                               0x3E, 0x01, 'a', 1,    0,    'b', 2,    0};
        uint8_t reply[32];
        uint32_t n = sim_build_reply(identity_key(), payload, 17, reply);
        Bytes first = {0x00, 0x12, 0xAC};
        first.insert(first.end(), reply, reply + 9);
        Bytes second(reply + 9, reply + n);
        Script s(0);
        s.after_request(LINE_RAW, 4, sized(first));
        s.rec(LINE_RAW, line_when(LINE_AT_PREVIOUS, 8), sized(second));
        s.auto_answer(255, LINE_AUTO_FAST);
        write_seed(T, "raw-identity", s.b);
    }
    // A reply that starts while the request is still going out.
    write_seed(T, "reply-during-echo",
               Script(0).rec(LINE_CODE, line_when(LINE_AT_REQUEST_START, 2), {'1'}).b);
    // Replies around the 1500 ms time-out.
    write_seed(T, "late-identity",
               Script(0)
                   .after_request(LINE_CODE, 50, {'1'})
                   .after_request(LINE_CODE, 54, {'1'})
                   .after_request(LINE_CODE, 47, {'1'})
                   .b);
    // An "R1" too short to hold the identity.
    write_seed(T, "short-identity",
               Script(0).after_request(LINE_REPLY, 8, sized({'R', '1', 'H', 0x31, 0x0A})).b);
    // The cable stops echoing after the first identity.
    write_seed(T, "echo-lost",
               Script(0).auto_answer(255, LINE_AUTO_FAST).after_request(LINE_ECHO, 0, {0}).b);
    // The adapter is pulled out at the first write.
    {
        Script s(0);
        s.auto_answer(255, LINE_AUTO_FAST);
        for (int i = 0; i < 6; i++)
            s.skip_request();
        s.after_request(LINE_VANISH, 1);
        write_seed(T, "vanish-programming", s.b);
    }
}

// The arguments joined with NUL bytes, as the target splits them.
Bytes args(std::initializer_list<const char*> list) {
    Bytes out;
    for (const char* a : list) {
        if (!out.empty())
            out.push_back(0);
        out.insert(out.end(), a, a + strlen(a));
    }
    return out;
}

void options_seeds() {
    const char* T = "fuzz_options";
    write_seed(T, "none", {});
    write_seed(T, "help", args({"--help"}));
    write_seed(T, "h", args({"-h"}));
    write_seed(T, "version", args({"--version"}));
    write_seed(T, "about", args({"--about"}));
    write_seed(T, "port", args({"--port", "/dev/ttyUSB0"}));
    write_seed(T, "port-equals", args({"--port=/dev/ttyUSB1"}));
    write_seed(T, "port-missing", args({"--port"}));
    write_seed(T, "port-empty", args({"--port="}));
    write_seed(T, "port-empty-next", args({"--port", ""}));
    write_seed(T, "simulate", args({"--simulate"}));
    write_seed(T, "simulate-fr", args({"--simulate=fr"}));
    write_seed(T, "simulate-unknown", args({"--simulate=xx"}));
    write_seed(T, "port-and-simulate", args({"--port", "/dev/x", "--simulate"}));
    write_seed(T, "port-simulate-help", args({"--port=/dev/x", "--simulate=cz", "--help"}));
    write_seed(T, "unknown-option", args({"-x"}));
    write_seed(T, "stray", args({"stray"}));
    write_seed(T, "near-miss", args({"--simulatex", "--portx", "--versions"}));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_fuzz_corpus DIR   (normally fuzz/corpus)\n");
        return 2;
    }
    out_dir = argv[1];
    mkdir(out_dir.c_str(), 0777);
    line_seeds();
    options_seeds();
    printf("%d seeds written under %s\n", written, out_dir.c_str());
    return 0;
}
