/*
 * Gives the program periodic timers that call it back. timerStart asks the hook layer for a timer
 * slot with ClockCB as its handler, wraps a malloc'd TimerRec in an external value, and registers
 * that value in extroots under the module id and the slot. On each tick, ClockCB finds the value
 * again through that registration and calls the stored callback with the timer. timerStop removes
 * the registration and releases the value; only _mtimerKill deletes the hook slot. One
 * TimerModule, made by timerInit, is the user data of every native and timer.
 */
#include "host_unix_timer.h"

#include <cstdlib>

#include "extroots.h"
#include "host.h"
#include "host_unix_hook.h"
#include "memory.h"
#include "native.h"

struct TimerModule {
    // Lets ClockCB, which the hook hands only this pointer, reach the memory and the extroots id.
    Memory* memory;
    int id;   // callback registry id
};

// The C record behind a Timer value.
struct TimerRec {
    // The hook timer slot, also the key under which the Timer value is registered in extroots.
    int slot;
    TimerModule* module;
    Value callback;
};

static void _mtimerKill(Memory* m, void* pointer, int) {
    TimerRec* r = static_cast<TimerRec*>(pointer);
    unixhookTimer_delete(m, r->slot);
    std::free(r);
}

// Keeps the callback alive as long as the Timer value is.
static void _mtimerMark(Memory* m, void* pointer) { memoryMark(m, static_cast<TimerRec*>(pointer)->callback); }

static void timerRelease(void* data) { std::free(data); }

static int ClockCB(int slot, void* data) {
    TimerModule* module = static_cast<TimerModule*>(data);
    Memory* m = module->memory;
    // The registration is the only way back from the slot to the value; when the lookup gives no
    // Timer or the callback is nil, the tick calls nothing and returns 0.
    Value timer = extrootsSearch(m, module->id, slot);
    TimerRec* r = static_cast<TimerRec*>(valueExternal(timer, _mtimerKill));
    if (!r || r->callback == NIL) return 0;
    Thread* th = m->current;
    int depth = th->top;
    // The timer is pushed below the callback, and depth marks where the call begins for
    // hostCallback.
    stackPush(th, timer);
    stackPush(th, r->callback);
    return hostCallback(th, depth, 1);
}

// timerStart(period, callback): a periodic Timer, or nil.
static int timerStart(Thread* th, void* user) {
    TimerModule* module = static_cast<TimerModule*>(user);
    Memory* m = th->memory;
    // Index 0 is the last argument, so period is at 1 and the callback at 0.
    Value period = stackGet(th, 1);
    int slot = -1;
    if (period != NIL && valueToInt(period) > 0) slot = unixhookTimer_create(m, valueToInt(period), module, ClockCB);
    if (slot < 0) return stackResult(th, 2, NIL);
    TimerRec* r = static_cast<TimerRec*>(std::malloc(sizeof(TimerRec)));
    if (!r) {
        unixhookTimer_delete(m, slot);
        return stackResult(th, 2, NIL);
    }
    r->slot = slot;
    r->module = module;
    r->callback = stackGet(th, 0);
    // Only a value that reached the stack is registered for ClockCB to find.
    if (stackPushExternal(th, r, _mtimerKill, _mtimerMark) != NIL) extrootsRegister(th, module->id, slot);
    return stackResultTop(th, 2);
}

// timerStop(timer): stops and releases it; gives the argument back.
static int timerStop(Thread* th, void*) {
    Value timer = stackGet(th, 0);
    TimerRec* r = static_cast<TimerRec*>(valueExternal(timer, _mtimerKill));
    if (r) {
        extrootsRemove(th->memory, r->module->id, r->slot);
        memoryExternalRelease(th->memory, valueToBlock(timer), 0);
    }
    return 0;
}

// One row per native, in registration order.
static constexpr NativeRow timerrows[] = {
    {nullptr, 0, NATIVE_TYPE, "Timer",
     "a periodic timer of the event loop; it keeps the program running until stopped"},
    {"timerStart", timerStart, 2, "fun[I fun[Timer]I]Timer",
     "(period, callback): a Timer calling callback with itself every period ms (10 at least); nil when period <= 0 or no timer slot is free"},
    {"timerStop", timerStop, 1, "fun[Timer]Timer", "(timer): stops and releases the timer; the argument (nil for nil)"},
};

int timerInit(Memory* m) {
    TimerModule* module = static_cast<TimerModule*>(std::malloc(sizeof(TimerModule)));
    if (!module) return ERR_MEMORY;
    module->memory = m;
    module->id = extrootsGetavailableid(m);
    int k = memoryAddNativeTable(m, timerrows, module);
    return hostAddPackage(m, k, timerRelease, module);
}
