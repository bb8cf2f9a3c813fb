#include "tools/ftd2xx_standin/standin_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

StandinSettings standin = {"en", true, 1500, 60000, 0, -1, -1, 1, 0, "", ""};

static uint32_t number(const char* value) {
    return static_cast<uint32_t>(strtoul(value, nullptr, 10));
}

static void apply_setting(const char* key, const char* value) {
    if (strcmp(key, "profile") == 0)
        snprintf(standin.profile, sizeof standin.profile, "%s", value);
    else if (strcmp(key, "echo") == 0)
        standin.echo = atoi(value) != 0;
    else if (strcmp(key, "unplug_ms") == 0)
        standin.unplug_ms = number(value);
    else if (strcmp(key, "replug_ms") == 0)
        standin.replug_ms = number(value);
    else if (strcmp(key, "adapter_ms") == 0)
        standin.adapter_ms = number(value);
    else if (strcmp(key, "id_a") == 0)
        standin.id_a = atoi(value);
    else if (strcmp(key, "id_b") == 0)
        standin.id_b = atoi(value);
    else if (strcmp(key, "adapters") == 0)
        standin.adapters = number(value);
    else if (strcmp(key, "units") == 0)
        standin.units = number(value);
}

static void read_path(const char* variable, char* out, size_t size) {
    const char* path = getenv(variable);
    snprintf(out, size, "%s", path ? path : "");
}

void read_standin_settings() {
    const char* text = getenv("TAVORIN_STANDIN");
    char buffer[512];
    snprintf(buffer, sizeof buffer, "%s", text ? text : "");
    char* rest = buffer;
    while (rest && *rest) {
        char* pair = rest;
        rest = strchr(rest, ';');
        if (rest)
            *rest++ = 0;
        char* value = strchr(pair, '=');
        if (!value)
            continue;
        *value++ = 0;
        apply_setting(pair, value);
    }
    Zt650Config config;
    if (zt650_profile(standin.profile, &config) != 0)
        snprintf(standin.profile, sizeof standin.profile, "en");
    read_path("TAVORIN_STANDIN_STATE", standin.state_path, sizeof standin.state_path);
    read_path("TAVORIN_STANDIN_DIR", standin.folder, sizeof standin.folder);
}

Zt650Config standin_unit_config() {
    Zt650Config config;
    zt650_profile(standin.profile, &config);
    if (standin.id_a >= 0)
        config.unit.id_a = static_cast<uint16_t>(standin.id_a);
    if (standin.id_b >= 0)
        config.unit.id_b = static_cast<uint16_t>(standin.id_b);
    return config;
}
