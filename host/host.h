// The host part of the VM context: the package chain, the release list and the
// state of the event loop (watched descriptors and periodic timers).
#pragma once
#include <cstdint>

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

void hostInit(Memory* memory, void* argument);
int hostStart(Memory* memory);
int hostRegister(Memory* memory, ReleaseFn release, void* data);
void hostDelete(Memory* memory);
int hostStop(Memory* memory);
HwindowContext* hostGetHWindow(Memory* memory);
int hostLoop(Memory* memory);
// Calls the program back from an event: runs the function on top of the stack
// with the nargs values below it, all pushed from depth, through
// interpreterCallback. When a push failed (the stack is at its cap) it drops
// what was pushed instead. Gives 1 when the function ran.
int hostCallback(Thread* thread, int depth, int nargs);
