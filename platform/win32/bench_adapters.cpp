#include "platform/win32/bench_adapters.h"

#include <algorithm>
#include <cstring>

#include "adapter/d2xx.h"
#include "adapter/ft232r_finder.h"

bool list_adapters(std::vector<ListedAdapter>* out) {
    out->clear();
    FT_DWORD count = 0;
    if (d2xx.FT_CreateDeviceInfoList(&count) != FT_OK)
        return false;
    if (count == 0)
        return true;
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    FT_DWORD listed = count;
    if (d2xx.FT_GetDeviceInfoList(nodes.data(), &listed) != FT_OK)
        return false;
    for (FT_DWORD i = 0; i < std::min(listed, count); i++) {
        const FT_DEVICE_LIST_INFO_NODE& n = nodes[i];
        ListedAdapter a;
        a.open = (n.Flags & 1) != 0;
        a.serial.assign(n.SerialNumber, strnlen(n.SerialNumber, sizeof n.SerialNumber));
        a.description.assign(n.Description, strnlen(n.Description, sizeof n.Description));
        out->push_back(a);
    }
    return true;
}

bool adapter_kept(const ListedAdapter& a, const std::vector<std::string>& prefixes) {
    if (a.open || a.serial.empty() || a.description != FT232R_DESCRIPTION)
        return false;
    if (prefixes.empty())
        return true;
    for (const std::string& p : prefixes) {
        if (a.serial.compare(0, p.size(), p) == 0)
            return true;
    }
    return false;
}

static int station_of(const Bench& b, const std::string& serial) {
    for (size_t i = 0; i < b.stations.size(); i++) {
        if (b.stations[i].port == serial)
            return int(i);
    }
    return -1;
}

AdapterSight follow_listed_adapters(Bench* b, AdapterWatch* watch,
                                    const std::vector<ListedAdapter>& listed,
                                    const std::vector<std::string>& prefixes, uint64_t now_ms) {
    AdapterSight sight;
    std::vector<std::string> free;
    for (const ListedAdapter& a : listed) {
        sight.open += a.open;
        if (adapter_kept(a, prefixes))
            free.push_back(a.serial);
    }
    sight.free = int(free.size());
    for (const std::string& serial : free) {
        int i = station_of(*b, serial);
        // A new adapter, or one back after it was pulled out.
        if (i < 0 || b->stations[size_t(i)].life.state == StationState::removed)
            bench_add_station(b, serial, serial, serial, now_ms);
    }
    int holding = 0;
    std::vector<std::string> missed;
    for (size_t i = 0; i < b->stations.size(); i++) {
        const Station& s = b->stations[i];
        holding += s.life.process;
        if (s.life.process || s.life.state == StationState::removed ||
            std::find(free.begin(), free.end(), s.port) != free.end())
            continue;
        const std::vector<std::string>& before = watch->missed;
        if (std::find(before.begin(), before.end(), s.port) == before.end())
            missed.push_back(s.port);
        else
            bench_adapter_gone(b, s.port, now_ms);
    }
    watch->missed = missed;
    sight.in_use = std::max(0, sight.open - holding);
    return sight;
}
