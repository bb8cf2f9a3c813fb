#include "ui/terminal/adapter_list.h"

#include <cstring>

#include "adapter/d2xx_tty.h"
#include "ui/terminal/options.h"

// What the last column says about one adapter.
static void describe_opening(const TtyDevice* d, char* out, size_t size) {
    char why[200] = "";
    switch (d2xx_tty_check_open(d->dev_path, why, sizeof why)) {
    case PortCheck::usable:
        snprintf(out, size, "yes");
        break;
    case PortCheck::no_permission:
        snprintf(out, size, "no: permission denied (join the dialout group or install %s)",
                 D2XX_TTY_UDEV_RULE);
        break;
    default:
        snprintf(out, size, "no: %s", why[0] ? why : "cannot be opened");
        break;
    }
}

static int widest(int width, const char* text) {
    int n = int(strlen(text));
    return n > width ? n : width;
}

void print_adapter_list(FILE* out, const SerialFilter* filter) {
    static TtyDevice found[MAX_TTY_DEVICES];
    int n = ft232r_find(filter, found, MAX_TTY_DEVICES);
    if (n == 0) {
        fprintf(out, "No FT232R adapter found");
        for (int i = 0; filter && i < filter->count; i++) {
            char shown[64];
            make_printable(filter->prefixes[i], shown, sizeof shown);
            fprintf(out, "%s%s", i == 0 ? " with a serial number starting with " : " or ", shown);
        }
        fprintf(out, ".\n");
        return;
    }
    // The texts come from sysfs: shown, never obeyed by the terminal.
    struct Row {
        char device[256];
        char serial[64];
        char usb_path[128];
        char opens[256];
    };
    static Row rows[MAX_TTY_DEVICES];
    const char* headers[] = {"DEVICE", "SERIAL", "USB PORT"};
    int w_device = int(strlen(headers[0]));
    int w_serial = int(strlen(headers[1]));
    int w_usb = int(strlen(headers[2]));
    for (int i = 0; i < n; i++) {
        Row* r = &rows[i];
        make_printable(found[i].dev_path, r->device, sizeof r->device);
        make_printable(found[i].serial[0] ? found[i].serial : "-", r->serial, sizeof r->serial);
        make_printable(found[i].usb_path, r->usb_path, sizeof r->usb_path);
        describe_opening(&found[i], r->opens, sizeof r->opens);
        w_device = widest(w_device, r->device);
        w_serial = widest(w_serial, r->serial);
        w_usb = widest(w_usb, r->usb_path);
    }
    fprintf(out, "%-*s  %-*s  %-*s  %s\n", w_device, headers[0], w_serial, headers[1], w_usb,
            headers[2], "OPENS");
    for (int i = 0; i < n; i++)
        fprintf(out, "%-*s  %-*s  %-*s  %s\n", w_device, rows[i].device, w_serial, rows[i].serial,
                w_usb, rows[i].usb_path, rows[i].opens);
}
