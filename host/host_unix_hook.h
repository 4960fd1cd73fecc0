// The event loop's two tables: watched descriptors and periodic timers.
#pragma once
#include <cstdint>

struct Memory;

constexpr int HOOK_FD_MAX = 4096;
constexpr int HOOK_TIMER_MAX = 128;
constexpr int HOOK_TIMER_MIN_PERIOD = 10;
// Descriptor 0 is a valid descriptor, so free entries carry this instead.
constexpr int HOOK_FREE = -1;

enum HookMask { HOOK_READ = 1, HOOK_WRITE = 2 };

// kind: HOOK_READ when readable, HOOK_WRITE when writable.
typedef int (*HookFdFn)(int fd, void* data, int kind);
typedef int (*HookTimerFn)(int slot, void* data);

struct HookFd {
    int fd;            // HOOK_FREE for a free entry
    int mask;          // HookMask bits
    void* data;
    HookFdFn callback;
    int active;        // fd as it stood when the current wait was prepared, else HOOK_FREE
    short asked;       // poll events asked for in the current wait
    short ready;       // poll events reported by the current wait
};

struct HookTimer {
    int period;        // ms, 0 for a free entry, else at least HOOK_TIMER_MIN_PERIOD
    uint32_t due;      // ms
    void* data;
    HookTimerFn callback;
};

int unixhookStart(Memory* memory);
void unixhookStop(Memory* memory);

int unixhookFd_create(Memory* memory, int fd, void* data, HookFdFn callback, int mask);
int unixhookFd_delete(Memory* memory, int fd);
int unixhookFd_update(Memory* memory, int fd, int mask);

int unixhookTimer_create(Memory* memory, int period, void* data, HookTimerFn callback);
int unixhookTimer_delete(Memory* memory, int slot);
