#include "host.h"

#include <cstdlib>

#include "memory.h"

void hostInit(Memory* m, void* argument) {
    HostState* h = static_cast<HostState*>(std::calloc(1, sizeof(HostState)));
    if (h) h->argument = argument;
    m->host = h;
}

int hostStart(Memory* m) {
    if (m->host) m->host->started = 1;
    return 0;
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

void hostDelete(Memory* m) {
    HostState* h = m->host;
    if (!h) return;
    while (HostRelease* r = h->releases) {
        if (r->release) r->release(r->data);
        h->releases = r->next;
        std::free(r);
    }
    std::free(h);
    m->host = nullptr;
}

int hostLoop(Memory* m) {
    memoryPrintf(m, LOG_SYSTEM, "entering loop\n");
    while (memoryAlive(m)) {
        // No event sources exist yet: nothing can keep the registry busy.
        break;
    }
    memoryPrintf(m, LOG_SYSTEM, "end of line\n");
    return 0;
}
