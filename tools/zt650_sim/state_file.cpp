#include "tools/zt650_sim/state_file.h"

#include <cstdio>
#include <cstring>

static const char* session_name(int session) {
    switch (session) {
    case ZT650_SESSION_OPEN:
        return "open";
    case ZT650_SESSION_FINISHED:
        return "finished";
    default:
        return "none";
    }
}

static void write_core(FILE* f, const char* who, const Zt650Core* c) {
    const Zt650Identity& id = c->ident;
    fprintf(f, "%s.h_code=0x%04X\n%s.b_code=0x%04X\n%s.s_version=0x%04X\n", who, id.h_code, who,
            id.b_code, who, id.s_version);
    fprintf(f, "%s.id_a=%u\n%s.id_b=%u\n", who, id.id_a, who, id.id_b);
    // The flash holds a finished and committed image while the last session
    // was committed; a new begin erases it.
    bool holds_image = c->committed && c->active_size > 0;
    uint32_t size = holds_image ? c->active_size : 0;
    fprintf(f, "%s.image_committed=%d\n%s.image_size=%u\n%s.image_crc32=0x%08X\n", who,
            holds_image ? 1 : 0, who, size, who,
            holds_image ? sim_crc32(0, c->flash, c->active_size) : 0u);
    fprintf(f, "%s.commits=%u\n%s.session=%s\n", who, c->commits, who, session_name(c->session));
    // Commits answered "R6" that left the old image running (--no-activate).
    fprintf(f, "%s.inactive_commits=%u\n", who, c->inactive_commits);
    static const struct {
        const char* name;
        uint8_t cmd;
    } commands[] = {{"identify", ZT650_IDENTIFY}, {"bridge", ZT650_BRIDGE},
                    {"begin", ZT650_BEGIN},       {"write", ZT650_WRITE},
                    {"finish", ZT650_FINISH},     {"commit", ZT650_COMMIT},
                    {"check", ZT650_CHECK}};
    uint32_t known = 0;
    for (const auto& cmd : commands) {
        fprintf(f, "%s.frames.%s=%u\n", who, cmd.name, c->frames_by_cmd[cmd.cmd]);
        known += c->frames_by_cmd[cmd.cmd];
    }
    fprintf(f, "%s.frames.other=%u\n%s.frames=%u\n", who, c->frames - known, who, c->frames);
    fprintf(f, "%s.pings=%u\n%s.refusals=%u\n", who, c->pings, who, c->refusals);
}

void write_state_file(const char* path, const char* profile, const Zt650Bench& bench,
                      uint32_t units_updated) {
    char temp[4200];
    snprintf(temp, sizeof temp, "%s.tmp", path);
    FILE* f = fopen(temp, "w");
    if (!f) {
        perror("zt650-sim: state file");
        return;
    }
    fprintf(f, "profile=%s\nplugged=%d\nunits=%u\nunits_updated=%u\nbridged=%d\n", profile,
            bench.plugged ? 1 : 0, bench.units, units_updated, bench.bridged ? 1 : 0);
    fprintf(f, "bridge_entries=%u\nbridge_exits=%u\n", bench.bridge_entries, bench.bridge_exits);
    write_core(f, "unit", &bench.unit);
    if (bench.config.has_module)
        write_core(f, "module", &bench.module);
    bool ok = fflush(f) == 0;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(temp, path) != 0)
        perror("zt650-sim: state file");
}

StateFingerprint state_fingerprint(const Zt650Bench& bench, uint32_t units_updated) {
    StateFingerprint p = {};
    p.plugged = bench.plugged;
    p.bridged = bench.bridged;
    p.units = bench.units;
    p.units_updated = units_updated;
    const Zt650Core* cores[2] = {&bench.unit, &bench.module};
    for (int i = 0; i < 2; i++) {
        p.frames[i] = cores[i]->frames;
        p.commits[i] = cores[i]->commits;
        p.sessions[i] = uint32_t(cores[i]->session);
        p.versions[i] = cores[i]->ident.s_version;
        p.refusals[i] = cores[i]->refusals;
    }
    return p;
}

bool same_state(const StateFingerprint& a, const StateFingerprint& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}
