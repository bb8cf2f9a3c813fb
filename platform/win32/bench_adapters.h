// The adapters as the bench on Windows sees them: the driver's device list,
// read again every second and whenever the system says a device came or
// went. An adapter listed free, under its serial number, gets a station; one
// listed as open shows neither its serial number nor its description, and
// the bench's own stations' adapters are listed so too. So a station with a
// process learns that its cable was pulled from its own driver calls (it
// ends with STATION_ADAPTER_PULLED), and is started again only once its
// serial number is listed free again; a station without a process whose
// serial number is no longer listed free has lost its adapter too.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "stations/supervisor.h"

struct ListedAdapter {
    std::string serial;      // empty while it is open
    std::string description; // empty while it is open
    bool open = false;       // open, by a station of this bench or by another program
};

// The driver's list, through the D2XX table; false when it cannot be built.
bool list_adapters(std::vector<ListedAdapter>* out);

// An adapter the bench drives: an FT232R (by its product text, as the
// single-station program opens it) whose serial number one of `prefixes`
// begins (any, when there are none).
bool adapter_kept(const ListedAdapter& a, const std::vector<std::string>& prefixes);

// What the list showed.
struct AdapterSight {
    int free = 0;   // FT232Rs listed free that the bench keeps
    int open = 0;   // adapters listed as open (by stations of this bench or not)
    int in_use = 0; // of those, more than this bench's running stations hold
};

// What the bench remembers between two readings of the list: the stations
// without a process whose adapter the last reading did not show free. An
// adapter is taken for gone only when two readings in a row miss it, so that
// one a station that just ended has not quite let go of yet is not.
struct AdapterWatch {
    std::vector<std::string> missed;
};

// Adds a station for each kept adapter listed free that has none, starts
// again the station of one that was pulled out, and takes the adapter away
// from a station without a process whose serial number is not listed free.
AdapterSight follow_listed_adapters(Bench* b, AdapterWatch* watch,
                                    const std::vector<ListedAdapter>& listed,
                                    const std::vector<std::string>& prefixes, uint64_t now_ms);
