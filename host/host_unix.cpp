/*
 * Supplies the loop's wrapping millisecond clock and the guarded X event drain.
 */
#include "host_unix.h"

#include <sys/time.h>

#include "host.h"
#include "memory.h"

uint32_t unixhookTime(Memory* m) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The product wraps modulo 2^32; the time helpers compare only signed differences.
    uint32_t t = (uint32_t)tv.tv_sec * 1000u + (uint32_t)(tv.tv_usec / 1000);
    return m->host ? t + m->host->clockShift : t;
}

void unixhookXevents(Memory* m) {
    HostState* h = m->host;
    if (h && h->xevents && h->hwindow && !m->exitState) h->xevents(h->hwindow);
}
