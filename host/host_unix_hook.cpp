/*
 * Owns the loop's fixed-size descriptor and timer tables, which unixhookStart allocates and
 * unixhookStop frees; the other calls fail or do nothing without them. Descriptors are keyed by fd
 * and found by linear scan, while timers are addressed by the slot index that creation returns.
 * Both tables reuse the lowest free entry and drop trailing free entries from their counts, so the
 * loop scans no further than needed.
 */
#include "host_unix_hook.h"

#include <cstdlib>
#include <poll.h>

#include "host.h"
#include "host_unix.h"
#include "memory.h"

int unixhookStart(Memory* m) {
    HostState* h = m->host;
    if (!h) return ERR_MEMORY;
    h->fds = static_cast<HookFd*>(std::calloc(HOOK_FD_MAX, sizeof(HookFd)));
    h->waits = static_cast<pollfd*>(std::calloc(HOOK_FD_MAX, sizeof(pollfd)));
    h->timers = static_cast<HookTimer*>(std::calloc(HOOK_TIMER_MAX, sizeof(HookTimer)));
    // unixhookStop releases a partial allocation; freeing the null pointers does nothing.
    if (!h->fds || !h->waits || !h->timers) {
        unixhookStop(m);
        return ERR_MEMORY;
    }
    // Nothing reads past fdCount: an entry is filled when it is taken.
    h->fdCount = 0;
    h->fdCapacity = HOOK_FD_MAX;
    h->timerCount = 0;
    h->timerCapacity = HOOK_TIMER_MAX;
    return 0;
}

void unixhookStop(Memory* m) {
    HostState* h = m->host;
    if (!h) return;
    std::free(h->fds);
    std::free(h->waits);
    std::free(h->timers);
    h->fds = nullptr;
    h->waits = nullptr;
    h->timers = nullptr;
    h->fdCount = h->fdCapacity = 0;
    h->timerCount = h->timerCapacity = 0;
}

// ---------------------------------------------------------------- descriptors

static HookFd* fdFind(HostState* h, int fd) {
    if (!h || fd < 0) return nullptr;
    for (int i = 0; i < h->fdCount; i++)
        if (h->fds[i].fd == fd) return &h->fds[i];
    return nullptr;
}

int unixhookFd_create(Memory* m, int fd, void* data, HookFdFn callback, int mask) {
    HostState* h = m->host;
    if (!h || !h->fds || fd < 0) return -1;
    int i = 0;
    while (i < h->fdCount && h->fds[i].fd != HOOK_FREE) i++;
    if (i == h->fdCount) {
        if (h->fdCount >= h->fdCapacity) return -1;
        h->fdCount++;
    }
    HookFd* e = &h->fds[i];
    e->fd = fd;
    e->data = data;
    e->callback = callback;
    e->mask = mask;
    // Inactive until the next prepareWait, so a round that is already dispatching skips it.
    e->active = HOOK_FREE;
    return 0;
}

int unixhookFd_delete(Memory* m, int fd) {
    HostState* h = m->host;
    HookFd* e = fdFind(h, fd);
    if (!e) return -1;
    e->fd = HOOK_FREE;
    // Clearing active stops dispatch from calling this entry later in the same round.
    e->active = HOOK_FREE;
    while (h->fdCount > 0 && h->fds[h->fdCount - 1].fd == HOOK_FREE) h->fdCount--;
    return 0;
}

int unixhookFd_update(Memory* m, int fd, int mask) {
    HookFd* e = fdFind(m->host, fd);
    if (!e) return -1;
    e->mask = mask;
    return 0;
}

// ---------------------------------------------------------------- timers

int unixhookTimer_create(Memory* m, int period, void* data, HookTimerFn callback) {
    HostState* h = m->host;
    if (!h || !h->timers || !callback || period <= 0) return -1;
    // Short periods are raised, e.g. 3 ms becomes 10.
    if (period < HOOK_TIMER_MIN_PERIOD) period = HOOK_TIMER_MIN_PERIOD;
    int slot = 0;
    while (slot < h->timerCount && h->timers[slot].period != 0) slot++;
    if (slot == h->timerCount) {
        if (h->timerCount >= h->timerCapacity) return -1;
        h->timerCount++;
    }
    HookTimer* t = &h->timers[slot];
    t->period = period;
    // First due one period from now, on the wrapping clock.
    t->due = unixhookTime(m) + (uint32_t)period;
    t->data = data;
    t->callback = callback;
    return slot;
}

int unixhookTimer_delete(Memory* m, int slot) {
    HostState* h = m->host;
    // Bounds against the table size, not timerCount.
    if (slot < 0 || slot >= HOOK_TIMER_MAX) return -1;
    if (!h || !h->timers) return 0;
    // Freeing is by zeroing period; doevents rechecks period after the callback, so a timer that
    // deletes itself is not rescheduled.
    h->timers[slot].period = 0;
    while (h->timerCount > 0 && h->timers[h->timerCount - 1].period == 0) h->timerCount--;
    return 0;
}
