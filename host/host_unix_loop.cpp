#include "host_unix_loop.h"

#include <cstdio>
#include <poll.h>

#include "extroots.h"
#include "host.h"
#include "host_liblog.h"
#include "host_unix.h"
#include "host_unix_hook.h"
#include "memory.h"

// What select would report for these poll results: a hang-up reads as
// readable, an error as both.
constexpr short READY_READ = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr short READY_WRITE = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;

// Fills the wait list with the entries in use that watch something, in table
// order; gives the number of entries in use and sets *polled to the list's length.
static int prepareWait(HostState* h, int* polled) {
    int used = 0, n = 0;
    for (int i = 0; i < h->fdCount; i++) {
        HookFd* e = &h->fds[i];
        e->active = e->fd;
        e->asked = 0;
        e->ready = 0;
        if (e->fd == HOOK_FREE) continue;
        used++;
        if (e->mask & HOOK_READ) e->asked |= POLLIN;
        if (e->mask & HOOK_WRITE) e->asked |= POLLOUT;
        if (!e->asked) continue;
        h->waits[n].fd = e->fd;
        h->waits[n].events = e->asked;
        h->waits[n].revents = 0;
        n++;
    }
    *polled = n;
    return used;
}

// Hands the poll results back to their entries, before any callback runs.
static void collectReady(HostState* h, int count) {
    int k = 0;
    for (int i = 0; i < count; i++) {
        HookFd* e = &h->fds[i];
        if (e->active != HOOK_FREE && e->asked) e->ready = h->waits[k++].revents;
    }
}

// Runs the callbacks of the ready descriptors among the first count entries;
// gives false when an exit was requested.
static bool dispatch(Memory* m, int count) {
    HostState* h = m->host;
    for (int i = 0; i < count; i++) {
        HookFd* e = &h->fds[i];
        if (e->active != HOOK_FREE && (e->mask & HOOK_WRITE) && (e->asked & POLLOUT) && (e->ready & READY_WRITE)) {
            e->callback(e->active, e->data, HOOK_WRITE);
            if (m->exitState) return false;
        }
        // The write callback may have deleted or replaced the entry.
        if (e->active != HOOK_FREE && (e->mask & HOOK_READ) && (e->asked & POLLIN) && (e->ready & READY_READ))
            e->callback(e->active, e->data, HOOK_READ);
        if (m->exitState) return false;
    }
    return true;
}

int unixhookNextevents(Memory* m) {
    HostState* h = m->host;
    // What the sound mixer thread's library calls said since the last step.
    liblogFlush();
    bool registered = !extrootsEmpty(m);
    unixhookXevents(m);
    // The drain may have closed the last window: no wait then for events
    // that might never come.
    if (m->exitState || (registered && extrootsEmpty(m))) return 0;
    if (!h || !h->fds || !h->timers) return 0;

    int count = h->fdCount, polled = 0;
    bool watched = prepareWait(h, &polled) > 0;
    bool timers = false;
    uint32_t earliest = 0;
    for (int i = 0; i < h->timerCount; i++) {
        const HookTimer* t = &h->timers[i];
        if (!t->period) continue;
        if (!timers || timeLater(earliest, t->due)) earliest = t->due;
        timers = true;
    }
    if (!timers && !watched) return 0;

    int timeout = -1;
    if (timers) {
        h->earliest = earliest;
        int32_t wait = timeUntil(earliest, unixhookTime(m));
        timeout = wait < HOOK_TIMER_MIN_PERIOD ? HOOK_TIMER_MIN_PERIOD : wait;
    }
    // What was printed before a wait reaches a reader on a pipe (a supervisor,
    // tee) now, not once the buffer fills or zlk ends; steps that do not wait
    // leave the buffer to fill, so printing in a loop keeps its speed.
    std::fflush(stdout);
    int ready = poll(h->waits, (nfds_t)polled, timeout);
    // A failed wait (a signal) reports nothing ready; the timers still run.
    if (m->exitState) return 0;
    if (ready > 0) {
        collectReady(h, count);
        if (!dispatch(m, count)) return 0;
    }
    unixhookTimer_doevents(m);
    return 0;
}

void unixhookTimer_doevents(Memory* m) {
    HostState* h = m->host;
    if (!h || !h->timers) return;
    uint32_t now = unixhookTime(m);
    // The wait counts whole milliseconds and may end one early.
    if (timeUntil(h->earliest, now) == 1) now = h->earliest;
    for (int slot = 0; slot < h->timerCount; slot++) {
        HookTimer* t = &h->timers[slot];
        if (!t->period || !timeDue(t->due, now)) continue;
        t->callback(slot, t->data);
        if (m->exitState) return;
        // Missed periods are skipped; the due time stays on the period's grid.
        if (t->period && timeDue(t->due, now)) t->due = timeNextDue(t->due, (uint32_t)t->period, now);
    }
}
