/*
 * Exposes a Vectrex emulator to scripts as a Vectrex value owned by the VM, which frees it through
 * vectrexForget. vectrexCreate resets a new machine from a ROM and an optional cartridge.
 * vectrexRun steps it and turns the beam lines it captured into a script list of [x0 y0 x1 y1]
 * tuples. The pad and joystick natives forward input and return the machine by dropping their
 * other arguments. vectrexImage and vectrexFromImage copy snapshots between native buffers and VM
 * strings.
 */
#include "host_vectrex.h"

#include <cstdint>

#include "memory.h"
#include "native.h"
#include "stdlib_core.h"
#include "vectrex_machine.h"

// Finalizer given to stackPushExternal. It logs, then releases the machine.
void vectrexForget(Memory* m, void* pointer, int) {
    memoryPrintf(m, LOG_DEBUG, "Forget Vectrex %d\n", (int)(intptr_t)pointer);
    vectrex_release(static_cast<VectrexState*>(pointer));
}

static VectrexState* _vectrexGet(Value v) { return static_cast<VectrexState*>(valueExternal(v, vectrexForget)); }

// A nil argument reads as 0. For example, a nil cycle count makes vectrexRun return nil.
static int32_t intArg(Value v) { return v == NIL ? 0 : valueToInt(v); }

// The heap owns the machine from here on, also when the push fails.
static Value pushMachine(Thread* th, VectrexState* s) {
    // A null machine pushes nil, so callers still find a value on top for stackResultTop.
    if (!s) return stackPush(th, NIL);
    return stackPushExternal(th, s, vectrexForget, nullptr);
}

// vectrexCreate(rom, cartridge): nil when the ROM is nil or shorter than 8 KB.
static int vectrexCreate(Thread* th, void*) {
    Block* rom = valueBinary(stackGet(th, 1));
    Block* cart = valueBinary(stackGet(th, 0));
    // The ROM length is checked before a machine is created, so a short ROM allocates nothing.
    if (!rom || binaryLength(rom) < VECTREX_ROM_SIZE) return stackResult(th, 2, NIL);
    VectrexState* s = vectrex_create();
    if (!s) return stackResult(th, 2, NIL);
    // Without a cartridge, vectrex_reset gets a null pointer and length 0.
    vectrex_reset(s, reinterpret_cast<const uint8_t*>(binaryBytes(rom)), binaryLength(rom),
                  cart ? reinterpret_cast<const uint8_t*>(binaryBytes(cart)) : nullptr, cart ? binaryLength(cart) : 0);
    pushMachine(th, s);
    return stackResultTop(th, 2);
}

static int vectrexGetFreq(Thread* th, void*) { return stackResult(th, 0, valueFromInt(vectrex_freq())); }

static int vectrexGetResolution(Thread* th, void*) {
    int32_t w, h;
    vectrex_resolution(&w, &h);
    stackPush(th, valueFromInt(w));
    stackPush(th, valueFromInt(h));
    stackDeftab(th, 2);
    return 0;
}

// vectrexRun(machine, cycles): the captured lines as a list of [x0 y0 x1 y1];
// nil when none was captured (or the list could not be made).
static int vectrexRun(Thread* th, void*) {
    VectrexState* s = _vectrexGet(stackGet(th, 1));
    int32_t cycles = intArg(stackGet(th, 0));
    if (!s || cycles <= 0) return stackResult(th, 2, NIL);
    const VectrexLine* lines;
    // lines points into storage the machine holds, and n is how many entries it has.
    int n = vectrex_emu(s, cycles, &lines);
    if (n == 0) return stackResult(th, 2, NIL);
    ListBuilder list;
    // A non-zero return from _listBegin means the list could not be started, so the result is nil.
    if (_listBegin(th, &list)) return stackResult(th, 2, NIL);
    bool failed = false;
    // The machine stays on the stack: its lines remain valid while cells are made.
    for (int i = 0; i < n && !failed; i++) {
        const VectrexLine& l = lines[i];
        // base records the stack top so that a push which adds nothing can be detected.
        int base = th->top;
        stackPush(th, valueFromInt(l.x0));
        stackPush(th, valueFromInt(l.y0));
        stackPush(th, valueFromInt(l.x1));
        stackPush(th, valueFromInt(l.y1));
        if (th->top != base + 4) {
            // Whatever part of the four values did get pushed is dropped, leaving the stack as it
            // was before this line.
            stackDrop(th, th->top - base);
            failed = true;
            break;
        }
        // When the tuple cannot be made, the single value left on top is dropped.
        if (stackDeftab(th, 4) == NIL) {
            stackDrop(th, 1);
            failed = true;
            break;
        }
        // A non-zero return from _listAppend ends the loop.
        failed = _listAppend(th, &list) != 0;
    }
    // The builder and failure flag go to _listResult, which replaces the two arguments with the
    // finished list.
    return _listResult(th, &list, 2, failed);
}

static int vectrexPadDown(Thread* th, void*) {
    if (VectrexState* s = _vectrexGet(stackGet(th, 1))) vectrex_pad_down(s, intArg(stackGet(th, 0)));
    // Dropping the mask leaves the machine as the result.
    return stackDrop(th, 1);
}

static int vectrexPadUp(Thread* th, void*) {
    if (VectrexState* s = _vectrexGet(stackGet(th, 1))) vectrex_pad_up(s, intArg(stackGet(th, 0)));
    return stackDrop(th, 1);
}

static int vectrexJoystick(Thread* th, void*) {
    if (VectrexState* s = _vectrexGet(stackGet(th, 2))) {
        // X comes from index 1 and Y from index 0. Dropping both leaves the machine.
        vectrex_pad_X(s, intArg(stackGet(th, 1)));
        vectrex_pad_Y(s, intArg(stackGet(th, 0)));
    }
    return stackDrop(th, 2);
}

static int vectrexImage(Thread* th, void*) {
    VectrexState* s = _vectrexGet(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    int64_t size = 0;
    uint8_t* image = vectrexMakeImage(s, &size);
    if (!image) return stackResult(th, 1, NIL);
    // The snapshot is copied into a VM string, and the native block is released straight after.
    stackPushbinary(th, image, size);
    vectrexImageRelease(image);
    return stackResultTop(th, 1);
}

static int vectrexFromImage(Thread* th, void*) {
    Block* image = valueBinary(stackGet(th, 0));
    if (!image) return stackResult(th, 1, NIL);
    // A refused snapshot yields null, which pushMachine turns into nil.
    pushMachine(th, vectrexCreateFromImage(reinterpret_cast<const uint8_t*>(binaryBytes(image)), binaryLength(image)));
    return stackResultTop(th, 1);
}

// One row per native, in registration order.
static constexpr NativeRow vectrexrows[] = {
    {nullptr, 0, NATIVE_TYPE, "Vectrex", "a Vectrex machine whose runs capture the beam's lines"},
    {"vectrexCreate", vectrexCreate, 2, "fun[S S]Vectrex",
     "(rom, cartridge): a new machine, the cartridge optional; nil when rom is nil or shorter than 8192 bytes"},
    {"vectrexGetFreq", vectrexGetFreq, 0, "fun[]I", "(): the CPU clock, 1500000 Hz; never nil"},
    {"vectrexGetResolution", vectrexGetResolution, 0, "fun[][I I]",
     "(): [33000 41000], the extent of line coordinates; never nil"},
    {"vectrexRun", vectrexRun, 2, "fun[Vectrex I]list [I I I I]",
     "(machine, cycles): runs that many cycles; the lines drawn as [x0 y0 x1 y1], nil when none or cycles <= 0"},
    {"vectrexPadDown", vectrexPadDown, 2, "fun[Vectrex I]Vectrex",
     "(machine, mask): presses the buttons of mask (VECTREX_CLEAR releases all); machine (nil for a nil machine)"},
    {"vectrexPadUp", vectrexPadUp, 2, "fun[Vectrex I]Vectrex",
     "(machine, mask): releases the buttons of mask; machine (nil for a nil machine)"},
    {"vectrexJoystick", vectrexJoystick, 3, "fun[Vectrex I I]Vectrex",
     "(machine, x, y): sets the joystick position, 128 centred; machine (nil for a nil machine)"},
    {"vectrexImage", vectrexImage, 1, "fun[Vectrex]S", "(machine): the machine as a snapshot, its registers as the processor holds them (mask them: see above); nil for nil"},
    {"vectrexFromImage", vectrexFromImage, 1, "fun[S]Vectrex",
     "(s): a new machine from a vectrexImage snapshot; nil for nil or a refused snapshot"},
    {"VECTREX_CLEAR", 0, NATIVE_CONST, "I", "vectrexPadDown mask releasing all four buttons"},
    {"VECTREX_PAD1", 1, NATIVE_CONST, "I", "button 1 mask"},
    {"VECTREX_PAD2", 2, NATIVE_CONST, "I", "button 2 mask"},
    {"VECTREX_PAD3", 4, NATIVE_CONST, "I", "button 3 mask"},
    {"VECTREX_PAD4", 8, NATIVE_CONST, "I", "button 4 mask"},
};

// Registers every row of vectrexrows, with m passed as the natives' context.
int vectrexInit(Memory* m) { return memoryAddNativeTable(m, vectrexrows, m); }
