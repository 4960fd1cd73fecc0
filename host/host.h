// The host part of the VM context: the package chain, the release list and the
// state of the event loop (watched descriptors and periodic timers).
#pragma once
#include <cstdint>

#include "packages.h"

struct Memory;
struct Thread;
struct HookFd;
struct HookTimer;
struct HwindowContext;
struct pollfd;

typedef void (*ReleaseFn)(void* data);

struct HostRelease {
    ReleaseFn release;
    void* data;
    HostRelease* next;
};

// Drains the pending events of the X connection; installed by the window package.
typedef void (*HostXEvents)(HwindowContext* context);

struct HostState {
    uint32_t started;          // the tables exist
    HookFd* fds;
    int fdCount;               // one past the highest entry in use
    int fdCapacity;
    HookTimer* timers;
    int timerCount;            // one past the highest entry in use
    int timerCapacity;
    uint32_t earliest;         // due time of the earliest timer, noted by the last wait
    HwindowContext* hwindow;
    HostRelease* releases;
    void* argument;            // kept, not read

    // Not part of the language's view.
    pollfd* waits;             // one per descriptor entry, filled by each step
    HostXEvents xevents;
    uint32_t clockShift;       // added to the clock (tests move it across the wrap)
};

// hostInit, hostDelete and hostLoop are declared in packages.h, for core.
// Makes the event loop's tables, which the host packages after it in the
// registry need; 0 or ERR_MEMORY.
int hostStart(Memory* memory);
// Puts data on the release list; -1 without memory.
int hostRegister(Memory* memory, ReleaseFn release, void* data);
// Ends a package's registration: registered is the result of registering its
// table with data as user data. On success data goes on the release list; when
// the registration or the list fails, release(data) runs and the code comes
// back, so that nothing of the package is left behind.
int hostAddPackage(Memory* memory, int registered, ReleaseFn release, void* data);
int hostStop(Memory* memory);
HwindowContext* hostGetHWindow(Memory* memory);
// Calls the program back from an event: runs the function on top of the stack
// with the nargs values below it, all pushed from depth, through
// interpreterCallback. When a push failed (the stack is at its cap) it drops
// what was pushed instead. Gives 1 when the function ran.
int hostCallback(Thread* thread, int depth, int nargs);
