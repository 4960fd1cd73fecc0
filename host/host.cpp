#include "host.h"

#include <cstdlib>

// Before Xlib, whose macros (None, Success) would rewrite its names.
#include "interpreter.h"

#include "host_liblog.h"
#include "host_unix_hook.h"
#include "host_unix_loop.h"
#include "memory.h"

void hostInit(Memory* m, void* argument) {
    HostState* h = static_cast<HostState*>(std::calloc(1, sizeof(HostState)));
    m->host = h;
    if (!h) return;
    h->argument = argument;
    // The libraries' own messages go to this VM's log channel (host_liblog.h).
    liblogAttach(m->term);
}

int hostStart(Memory* m) {
    if (!m->host) return ERR_MEMORY;
    m->host->started = 1;
    return unixhookStart(m);
}

int hostRegister(Memory* m, ReleaseFn release, void* data) {
    HostRelease* r = static_cast<HostRelease*>(std::malloc(sizeof(HostRelease)));
    if (!r || !m->host) {
        std::free(r);
        return -1;
    }
    r->release = release;
    r->data = data;
    r->next = m->host->releases;
    m->host->releases = r;
    return 0;
}

int hostAddPackage(Memory* m, int registered, ReleaseFn release, void* data) {
    int k = registered ? registered : hostRegister(m, release, data) ? ERR_MEMORY : 0;
    if (k && release) release(data);
    return k;
}

void hostDelete(Memory* m) {
    HostState* h = m->host;
    if (!h) return;
    while (HostRelease* r = h->releases) {
        if (r->release) r->release(r->data);
        h->releases = r->next;
        std::free(r);
    }
    hostStop(m);
    liblogDetach(m->term);
    std::free(h);
    m->host = nullptr;
}

int hostStop(Memory* m) {
    if (m->host && m->host->started) unixhookStop(m);
    return 0;
}

HwindowContext* hostGetHWindow(Memory* m) { return m->host ? m->host->hwindow : nullptr; }

int hostLoop(Memory* m) {
    memoryPrintf(m, LOG_SYSTEM, "entering loop\n");
    while (memoryAlive(m)) unixhookNextevents(m);
    liblogFlush();
    memoryPrintf(m, LOG_SYSTEM, "end of line\n");
    return 0;
}

int hostCallback(Thread* th, int depth, int nargs) {
    if (th->top != depth + nargs + 1) {
        stackDrop(th, th->top - depth);
        return 0;
    }
    // An error ends only this callback, reported as it would be had it ended
    // the entry function; the loop goes on.
    int k = interpreterCallback(th, nargs, nullptr);
    if (k) memoryPrintf(th->memory, LOG_SYSTEM, "%s (%d)\n", errorName(k), k);
    return 1;
}
