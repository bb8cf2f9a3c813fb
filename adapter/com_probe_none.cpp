#include "adapter/adapter_link.h"

// Serial ports need no nudging outside Windows: the kernel lists an adapter
// once its driver is bound.
int probe_com_ports() {
    return 0;
}
