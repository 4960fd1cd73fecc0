/*
 * Exposes a Thomson TO7, TO7/70 or MO5 emulator to scripts as a To7 value, and saves and restores
 * whole machines as "To7a" snapshots. A snapshot starts with a 4-byte tag and 54 little-endian
 * 32-bit fields, listed once in imageFields so that writing and reading share one order. Then come
 * memory, cartridge, cassette, drive 0 and drive 1. emulatorFromImage checks every field before
 * trusting a length, then redraws the screen from the restored memory. Each native finds its
 * machine on the VM stack, with index 0 as the last argument. Most of them return the machine by
 * dropping the other arguments, and to7Forget deletes the machine when the VM releases it.
 */
#include "host_to7.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "E6809.h"
#include "EmuTO.h"
#include "ansiMemory.h"
#include "host_bitmap.h"
#include "memory.h"
#include "native.h"

typedef EmulatorState E;

// ---------------------------------------------------------------- snapshot

// The 54 integers of the "To7a" header, in their order from offset 4.
static constexpr int IMAGE_INTS = 54;
// Fills f with the address of each header field, in snapshot order. emulatorImage reads through
// these pointers and emulatorFromImage writes through them, so reordering or inserting here
// changes the file format for both. The list must hold exactly IMAGE_INTS entries: extra entries
// fail to compile, and missing ones would be null pointers.
static void imageFields(E* e, int32_t* f[IMAGE_INTS]) {
    int32_t* list[IMAGE_INTS] = {
        &e->machine, &e->patches, &e->isTo770, &e->isMo5, &e->ramTop, &e->cartLength, &e->cartBank,
        &e->mo5Window, &e->PC, &e->X, &e->Y, &e->U, &e->S, &e->A, &e->B, &e->DP, &e->res, &e->m1, &e->m2,
        &e->sign, &e->ovfl, &e->h1, &e->h2, &e->ccrest, &e->irqCycles, &e->border, &e->k7Length, &e->k7Pos,
        &e->mo5Sync, &e->dskLength[0], &e->dskDensity[0], &e->dskProtect[0], &e->dskLength[1],
        &e->dskDensity[1], &e->dskProtect[1], &e->controller, &e->mo5PortA, &e->mo5PortB, &e->mo5Reg2,
        &e->mo5Reg3, &e->keyLatch, &e->sysOutA, &e->sysCraFlag, &e->sysInB, &e->sysOutB, &e->sysCrbFlag,
        &e->gameInA, &e->gameOutA, &e->gameCraFlags, &e->gameInB, &e->gameOutB, &e->gameCrbFlag,
        reinterpret_cast<int32_t*>(&e->totalCycles), &e->framePos};
    for (int i = 0; i < IMAGE_INTS; i++) f[i] = list[i];
}

// Stores v little-endian, low byte first. For example, 0x12345678 becomes 78 56 34 12 and -1
// becomes FF FF FF FF.
static void _putInt(uint8_t* p, int32_t v) {
    uint32_t u = (uint32_t)v;
    p[0] = u & 0xFF;
    p[1] = (u >> 8) & 0xFF;
    p[2] = (u >> 16) & 0xFF;
    p[3] = u >> 24;
}
// Inverse of _putInt. p[3] is widened to uint32_t first so that shifting it into the top bit does
// not overflow int. The final cast gives back negative values, so FF FF FF FF reads as -1.
static int32_t _getInt(const uint8_t* p) { return (int32_t)(p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24)); }

// Builds a freshly allocated snapshot of the machine and stores its byte count in *size when size
// is given. Returns null when allocation fails. The caller must free the block with
// emulatorImageRelease.
uint8_t* emulatorImage(E* e, int64_t* size) {
    // A length with no data behind it is forced to 0. Otherwise the header would promise bytes
    // that are never copied, and emulatorFromImage would refuse the total.
    if (!e->k7Data) e->k7Length = 0;
    for (int d = 0; d < 2; d++)
        if (!e->dskData[d]) e->dskLength[d] = 0;
    // The variable lengths are added in 64 bits so that several large int32 lengths cannot
    // overflow the sum.
    int64_t n = TO7_IMAGE_FIXED + (int64_t)e->cartLength + e->k7Length + e->dskLength[0] + e->dskLength[1];
    // ansiAlloc zero-fills, so any header bytes past the last field (offset 220) up to
    // TO7_IMAGE_HEADER stay 0.
    uint8_t* p = static_cast<uint8_t*>(ansiAlloc(n));
    if (!p) return nullptr;
    p[0] = 'T';
    p[1] = 'o';
    p[2] = '7';
    p[3] = 'a';
    int32_t* f[IMAGE_INTS];
    imageFields(e, f);
    // Field i sits at offset 4 + 4i. machine is at 4, PC at 36 and framePos, the last field, at
    // 216.
    for (int i = 0; i < IMAGE_INTS; i++) _putInt(p + 4 + 4 * i, *f[i]);
    // The payload order here must match the reads in emulatorFromImage.
    uint8_t* q = p + TO7_IMAGE_HEADER;
    ansiMemcpy(q, e->mem, TO7_MEM_SIZE);
    q += TO7_MEM_SIZE;
    ansiMemcpy(q, cartOf(e), e->cartLength);
    q += e->cartLength;
    ansiMemcpy(q, e->k7Data, e->k7Length);
    q += e->k7Length;
    for (int d = 0; d < 2; d++) {
        ansiMemcpy(q, e->dskData[d], e->dskLength[d]);
        q += e->dskLength[d];
    }
    if (size) *size = n;
    return p;
}

// Frees with ansiFree to match the ansiAlloc in emulatorImage. The machine argument is not used.
void emulatorImageRelease(E*, uint8_t* block) { ansiFree(block); }

// Whether the header holds a state the machine can run from.
static bool imageFieldsValid(const E* e) {
    int mc = e->machine;
    // Machine numbers run from TO7 to MO5 (1 to 3 in the native table). Anything else refuses the
    // snapshot before any other field is trusted.
    if (mc < TO7_MACHINE_TO7 || mc > TO7_MACHINE_MO5) return false;
    // The flags must agree with the machine number. A TO7/70 needs isTo770 equal to 1 and isMo5
    // equal to 0, so a flag stored as 2 is refused.
    if (e->isTo770 != (mc == TO7_MACHINE_TO770) || e->isMo5 != (mc == TO7_MACHINE_MO5)) return false;
    if (e->ramTop != ramTopOf(mc)) return false;
    // 16-bit registers must lie in 0..0xFFFF, so 0x10000 or a negative value is refused. The 8-bit
    // ones below must lie in 0..0xFF.
    for (int32_t r : {e->PC, e->X, e->Y, e->U, e->S})
        if (r < 0 || r > 0xFFFF) return false;
    for (int32_t r : {e->A, e->B, e->DP})
        if (r < 0 || r > 0xFF) return false;
    // Only bits 14 and 15 may be set, so the bank is one of 0, 0x4000, 0x8000 or 0xC000.
    if (e->cartBank & ~0xC000) return false;
    // On an MO5 the window is either 0xB000 or one of 0x12000, 0x16000, 0x1A000 and 0x1E000. The
    // window is not checked for the other machines.
    if (mc == TO7_MACHINE_MO5 && e->mo5Window != 0xB000 &&
        (e->mo5Window < 0x12000 || e->mo5Window > 0x1E000 || (e->mo5Window - 0x12000) % 0x4000))
        return false;
    // These bounds keep the later copies inside the cartridge area. They also keep the cassette
    // position within the tape, so k7Pos equal to k7Length (at the end) is still allowed.
    if (e->cartLength < 0 || e->cartLength > TO7_CART_SIZE) return false;
    if (e->k7Length < 0 || e->k7Length > TO7_K7_MAX || e->k7Pos < 0 || e->k7Pos > e->k7Length) return false;
    for (int d = 0; d < 2; d++) {
        int32_t l = e->dskLength[d];
        // A drive is either empty (length 0) or holds exactly one size for its density: TO7_DSK_DD
        // for density 1 or TO7_DSK_SD for density 0. Any other density maps to -1, which no length
        // matches, so only an empty drive passes.
        if (l != 0 && l != (e->dskDensity[d] == 1 ? TO7_DSK_DD : (e->dskDensity[d] == 0 ? TO7_DSK_SD : -1))) return false;
    }
    if (e->controller < -1 || e->controller > 1) return false;
    // timerPeriod is read from the fields just loaded, so the bound depends on the snapshot's own
    // state.
    if (e->irqCycles < 0 || e->irqCycles >= timerPeriod(e)) return false;
    // The frame position must lie in 0..19967.
    if (e->framePos < 0 || e->framePos > 19967) return false;
    return true;
}

// Builds a new machine from a snapshot, or returns null when the tag, a field, the total size or
// an allocation is refused. The steps are: load the header fields, validate them, copy the
// payloads, then rebuild the screen and reset the input state that snapshots do not carry.
EmulatorState* emulatorFromImage(const uint8_t* bytes, int64_t size) {
    // The tag and minimum size are checked before any field is read, so a block shorter than
    // TO7_IMAGE_HEADER is refused.
    if (!bytes || size < TO7_IMAGE_HEADER || bytes[0] != 'T' || bytes[1] != 'o' || bytes[2] != '7' || bytes[3] != 'a')
        return nullptr;
    // The record is zero-filled, so k7Data and both dskData pointers stay null until they are
    // allocated below.
    E* e = static_cast<E*>(ansiAlloc(sizeof(E)));
    if (!e) return nullptr;
    // ini6809 runs before the fields are loaded, so any register it sets is then replaced by the
    // snapshot's value.
    ini6809(e);
    int32_t* f[IMAGE_INTS];
    imageFields(e, f);
    for (int i = 0; i < IMAGE_INTS; i++) *f[i] = _getInt(bytes + 4 + 4 * i);
    // The stored border is held aside and applied through settour at the end, after the screen has
    // been redrawn.
    int border = e->border;
    e->border = 0;
    // The size must match exactly, so a truncated block or one with trailing bytes is refused.
    int64_t total = TO7_IMAGE_FIXED + (int64_t)e->cartLength + (int64_t)e->k7Length + (int64_t)e->dskLength[0] +
                    (int64_t)e->dskLength[1];
    if (!imageFieldsValid(e) || total != size) {
        // Nothing but the record has been allocated yet, so a plain free is enough.
        ansiFree(e);
        return nullptr;
    }
    const uint8_t* q = bytes + TO7_IMAGE_HEADER;
    ansiMemcpy(e->mem, q, TO7_MEM_SIZE);
    q += TO7_MEM_SIZE;
    ansiMemcpy(cartOf(e), q, e->cartLength);
    q += e->cartLength;
    // A cassette buffer is made only when the tape is non-empty. Its capacity starts equal to its
    // length.
    if (e->k7Length > 0) {
        e->k7Data = static_cast<uint8_t*>(ansiAlloc(e->k7Length));
        if (!e->k7Data) {
            // emulatorDelete is used here, not ansiFree, because buffers may already hang off e.
            emulatorDelete(e);
            return nullptr;
        }
        ansiMemcpy(e->k7Data, q, e->k7Length);
        e->k7Capacity = e->k7Length;
        q += e->k7Length;
    }
    // A restored cassette counts as unwritten until it is changed again.
    e->k7Modified = 0;
    for (int d = 0; d < 2; d++) {
        // An empty drive keeps a null dskData.
        if (e->dskLength[d] <= 0) continue;
        e->dskData[d] = static_cast<uint8_t*>(ansiAlloc(e->dskLength[d]));
        if (!e->dskData[d]) {
            emulatorDelete(e);
            return nullptr;
        }
        ansiMemcpy(e->dskData[d], q, e->dskLength[d]);
        q += e->dskLength[d];
    }
    // Keys are not in the snapshot, so every entry is reset to -1.
    for (int& k : e->keys) k = -1;
    // initmap and initscreen run only after memory and all fields are in place.
    initmap(e);
    initscreen(e);
    // Screen memory starts at 0x0000 on an MO5 and at 0x4000 otherwise. affcur is called for each
    // of the 8000 addresses from there, for example 0x4000 through 0x5F3F on a TO7.
    int base = e->isMo5 ? 0x0000 : 0x4000;
    for (int i = 0; i < 8000; i++) affcur(e, base + i);
    // Drawn whatever the record held before.
    e->border = -1;
    settour(e, border);
    // Pencil position and audio level are not stored, so they restart at -1 and 0.
    e->pencilX = -1;
    e->audioLevel = 0;
    return e;
}

// ---------------------------------------------------------------- picture

int to7CopyFrame(E* e, uint32_t* pixels, int width, int height) {
    // The width must be a positive multiple of the frame width, and k is the scale. For example, a
    // width of 680 gives k = 2.
    if (width <= 0 || width % TO7_FRAME_W) return 0;
    int k = width / TO7_FRAME_W;
    // The height must be exactly k frames tall, for example 440 when k is 2. The product is taken
    // in 64 bits so it cannot overflow.
    if ((int64_t)height != (int64_t)k * TO7_FRAME_H) return 0;
    for (int y = 0; y < TO7_FRAME_H; y++) {
        const int32_t* src = e->frame + y * TO7_FRAME_W;
        // Frame row y fills output rows y*k to y*k+k-1, so its first output row starts at
        // y*k*width pixels.
        uint32_t* row = pixels + (int64_t)y * k * width;
        for (int x = 0; x < TO7_FRAME_W; x++) {
            // The OR forces alpha to 255 on top of the colour held in the frame entry.
            uint32_t c = 0xFF000000u | (uint32_t)src[x];
            // Each frame pixel is repeated k times across the row.
            for (int i = 0; i < k; i++) row[x * k + i] = c;
        }
        // The finished row is copied to the k-1 rows below it. That is width*4 bytes, as each
        // pixel is 4 bytes.
        for (int j = 1; j < k; j++) std::memcpy(row + (int64_t)j * width, row, (size_t)width * 4);
    }
    return 1;
}

// ---------------------------------------------------------------- natives

void to7Forget(Memory* m, void* pointer, int) {
    memoryPrintf(m, LOG_DEBUG, "Forget To7 %d\n", (int)(intptr_t)pointer);
    emulatorDelete(static_cast<E*>(pointer));
}

// Callers test the result for null before using it. Every native below ignores a missing machine
// or answers nil for it.
static E* _to7Get(Value v) { return static_cast<E*>(valueExternal(v, to7Forget)); }
static E* machineArg(Thread* th, int i) { return _to7Get(stackGet(th, i)); }
static int intArg(Thread* th, int i) { return valueToInt(stackGet(th, i)); }
// The To7 (the first of nargs arguments) as the result.
static int giveMachine(Thread* th, int nargs) { return stackDrop(th, nargs - 1); }

// Arguments are machine at index 0 and rom at index 1. A nil rom or unknown machine number
// replaces both with nil.
static int to7Create(Thread* th, void*) {
    Block* rom = valueBinary(stackGet(th, 1));
    int machine = intArg(th, 0);
    if (!rom || machine < TO7_MACHINE_TO7 || machine > TO7_MACHINE_MO5) return stackResult(th, 2, NIL);
    E* e = emulatorCreate(reinterpret_cast<uint8_t*>(binaryBytes(rom)), binaryLength(rom), machine);
    if (!e) return stackResult(th, 2, NIL);
    // From here the VM owns e, and to7Forget deletes it.
    stackPushExternal(th, e, to7Forget, nullptr);
    return stackResultTop(th, 2);
}

// Stack: patch at 0, address at 1, rom at 2 and machine at 3. emulatorAddRom takes bytes, address,
// length and patch, in that order.
static int to7AddRom(Thread* th, void*) {
    E* e = machineArg(th, 3);
    Block* rom = valueBinary(stackGet(th, 2));
    if (e && rom)
        emulatorAddRom(e, reinterpret_cast<uint8_t*>(binaryBytes(rom)), intArg(th, 1), binaryLength(rom), intArg(th, 0));
    return giveMachine(th, 4);
}

// The third argument (index 0) is accepted but never read.
static int to7AddMemo7(Thread* th, void*) {
    E* e = machineArg(th, 2);
    Block* image = valueBinary(stackGet(th, 1));
    if (e && image) emulatorAddMemo7(e, reinterpret_cast<uint8_t*>(binaryBytes(image)), binaryLength(image));
    return giveMachine(th, 3);
}

static int to7AddK7(Thread* th, void*) {
    E* e = machineArg(th, 1);
    Block* k7 = valueBinary(stackGet(th, 0));
    if (e && k7) emulatorAddK7(e, reinterpret_cast<uint8_t*>(binaryBytes(k7)), binaryLength(k7));
    return giveMachine(th, 2);
}

// Both rates are fixed values, not read from any machine.
static int to7GetFreq(Thread* th, void*) { return stackResult(th, 0, valueFromInt(1000000)); }
static int to7GetAudioFreq(Thread* th, void*) { return stackResult(th, 0, valueFromInt(44100)); }
// With no arguments, the tuple [340 220] built by stackDeftab is left on top as the result.
static int to7GetResolution(Thread* th, void*) {
    stackPush(th, valueFromInt(TO7_FRAME_W));
    stackPush(th, valueFromInt(TO7_FRAME_H));
    stackDeftab(th, 2);
    return 0;
}

// With one argument, returning 0 leaves the machine itself as the result.
static int to7Reset(Thread* th, void*) {
    if (E* e = machineArg(th, 0)) emulatorReset(e);
    return 0;
}

// Runs the machine for as many samples as the sound buffer holds (two bytes
// each), then draws the frame into the bitmap when it is the frame scaled by
// a whole factor.
static int to7Run(Thread* th, void*) {
    E* e = machineArg(th, 2);
    Block* sound = valueBinary(stackGet(th, 1));
    if (e && sound) {
        // Each sample takes two bytes, so an odd last byte is ignored. For example, 1764 bytes run
        // 882 samples, which is 20 ms at 44100 Hz.
        emulatorPlayAudio(e, binaryLength(sound) / 2, reinterpret_cast<uint8_t*>(binaryBytes(sound)));
        // The bitmap is optional. A size that is not an exact multiple of the frame is skipped
        // silently, because to7CopyFrame's result is ignored.
        if (Bitmap* b = _bitmapGet(stackGet(th, 0)))
            if (b->pixels) to7CopyFrame(e, reinterpret_cast<uint32_t*>(b->pixels), b->width, b->height);
    }
    return giveMachine(th, 3);
}

static int to7Pencil(Thread* th, void*) {
    // Arguments are x at index 2, y at index 1 and button at index 0.
    if (E* e = machineArg(th, 3)) emulatorSetPencil(e, intArg(th, 2), intArg(th, 1), intArg(th, 0));
    return giveMachine(th, 4);
}

static int to7KeyDown(Thread* th, void*) {
    if (E* e = machineArg(th, 1)) emulatorKeyDown(e, intArg(th, 0));
    return giveMachine(th, 2);
}

static int to7KeyUp(Thread* th, void*) {
    if (E* e = machineArg(th, 1)) emulatorKeyUp(e, intArg(th, 0));
    return giveMachine(th, 2);
}

static int to7GetK7Count(Thread* th, void*) {
    E* e = machineArg(th, 0);
    return stackResult(th, 1, e ? valueFromInt(emulatorGetK7Count(e)) : NIL);
}

static int to7SetK7Count(Thread* th, void*) {
    if (E* e = machineArg(th, 1)) emulatorSetK7Count(e, intArg(th, 0));
    return giveMachine(th, 2);
}

static int to7Joystick(Thread* th, void*) {
    if (E* e = machineArg(th, 6)) {
        // d1 is the argument just after the joystick number, which sits at index 5.
        int d1 = intArg(th, 4), d2 = intArg(th, 3), d3 = intArg(th, 2), d4 = intArg(th, 1), button = intArg(th, 0);
        // A non-zero joystick number selects joystick 1, and 0 selects joystick 0.
        if (intArg(th, 5)) emulatorSetJoystick1(e, d1, d2, d3, d4, button);
        else emulatorSetJoystick0(e, d1, d2, d3, d4, button);
    }
    return giveMachine(th, 7);
}

static int to7AddDsk(Thread* th, void*) {
    E* e = machineArg(th, 3);
    Block* image = valueBinary(stackGet(th, 2));
    if (e && image)
        emulatorAddDsk(e, reinterpret_cast<uint8_t*>(binaryBytes(image)), binaryLength(image), intArg(th, 1), intArg(th, 0));
    return giveMachine(th, 4);
}

// Uses two calls: the first asks only for the size n, then an n-byte string is pushed and the
// second call fills it. The unsigned cast refuses negative drives along with those above 1.
static int to7GetDsk(Thread* th, void*) {
    E* e = machineArg(th, 1);
    int drive = intArg(th, 0);
    if (!e || (unsigned)drive > 1) return stackResult(th, 2, NIL);
    int64_t n = 0;
    emulatorGetDsk(e, nullptr, &n, drive);
    Value s = stackPushnosrc(th, n);
    // When the push gives no binary block, nothing is filled, but whatever was pushed is still
    // returned.
    if (Block* b = valueBinary(s)) emulatorGetDsk(e, reinterpret_cast<uint8_t*>(binaryBytes(b)), nullptr, drive);
    return stackResultTop(th, 2);
}

static int to7Image(Thread* th, void*) {
    E* e = machineArg(th, 0);
    if (!e) return stackResult(th, 1, NIL);
    int64_t n = 0;
    // The native block is copied into a VM string and then freed at once.
    uint8_t* image = emulatorImage(e, &n);
    if (!image) return stackResult(th, 1, NIL);
    stackPushbinary(th, image, n);
    emulatorImageRelease(e, image);
    return stackResultTop(th, 1);
}

static int to7FromImage(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    // A refused snapshot gives null here, and the result becomes nil.
    E* e = s ? emulatorFromImage(reinterpret_cast<uint8_t*>(binaryBytes(s)), binaryLength(s)) : nullptr;
    if (!e) return stackResult(th, 1, NIL);
    stackPushExternal(th, e, to7Forget, nullptr);
    return stackResultTop(th, 1);
}

static int to7GetK7(Thread* th, void*) {
    E* e = machineArg(th, 0);
    if (!e) return stackResult(th, 1, NIL);
    int64_t n = 0;
    // Same two-call size-then-fill pattern as to7GetDsk.
    emulatorGetK7(e, nullptr, &n);
    Value s = stackPushnosrc(th, n);
    if (Block* b = valueBinary(s)) emulatorGetK7(e, reinterpret_cast<uint8_t*>(binaryBytes(b)), nullptr);
    return stackResultTop(th, 1);
}

static int to7GetVersion(Thread* th, void*) {
    E* e = machineArg(th, 0);
    if (!e) return stackResult(th, 1, NIL);
    // Machine number and patches become a two-element tuple, which replaces the machine argument.
    stackPush(th, valueFromInt(emulatorGetVersion(e)));
    stackPush(th, valueFromInt(emulatorGetPatches(e)));
    stackDeftab(th, 2);
    return stackResultTop(th, 1);
}

static int to7CheckK7(Thread* th, void*) {
    E* e = machineArg(th, 0);
    // With both buffers null, emulatorGetK7 is called only for its return value.
    return stackResult(th, 1, e ? valueFromInt(emulatorGetK7(e, nullptr, nullptr)) : NIL);
}

static int to7CheckDsk(Thread* th, void*) {
    E* e = machineArg(th, 1);
    int drive = intArg(th, 0);
    if (!e || (unsigned)drive > 1) return stackResult(th, 2, NIL);
    return stackResult(th, 2, valueFromInt(emulatorGetDsk(e, nullptr, nullptr, drive)));
}

static int to7GetLed(Thread* th, void*) {
    E* e = machineArg(th, 0);
    return stackResult(th, 1, e ? valueFromInt(emulatorGetLed(e)) : NIL);
}

// A key code: 0x10000 above the key's column and row in the keyboard matrix.
static constexpr int32_t to7Key(int column, int row) { return 0x10000 + column * 16 + row; }

// One row per native, in registration order.
static constexpr NativeRow to7rows[] = {
    {nullptr, 0, NATIVE_TYPE, "To7", "a Thomson TO7, TO7/70 or MO5 machine with its cartridge, cassette and disks"},
    {"to7Create", to7Create, 2, "fun[S I]To7",
     "(rom, machine): a new machine (TO7, TO770 or MO5) booting from rom; nil when rom is nil or machine unknown"},
    {"to7AddRom", to7AddRom, 4, "fun[To7 S I I]To7",
     "(machine, rom, address, patch): copies rom to address, patching a disk ROM by PATCH_TO7SD or PATCH_TO7DD; machine (nil for a nil machine)"},
    {"to7AddMemo7", to7AddMemo7, 3, "fun[To7 S I]To7", "(machine, image, unused): inserts a cartridge image; machine (nil for a nil machine)"},
    {"to7AddK7", to7AddK7, 2, "fun[To7 S]To7", "(machine, image): inserts a cassette image; machine (nil for a nil machine)"},
    {"to7GetFreq", to7GetFreq, 0, "fun[]I", "(): the CPU clock, 1000000 Hz; never nil"},
    {"to7GetAudioFreq", to7GetAudioFreq, 0, "fun[]I", "(): the sample rate of to7Run's sound, 44100 Hz; never nil"},
    {"to7GetResolution", to7GetResolution, 0, "fun[][I I]", "(): [340 220], the frame size with its border; never nil"},
    {"to7Reset", to7Reset, 1, "fun[To7]To7", "(machine): restarts the program at the machine's start address; machine (nil for a nil machine)"},
    {"to7Run", to7Run, 3, "fun[To7 B Bitmap]To7",
     "(machine, sound, bitmap): runs a 44100 Hz sample per 2 bytes of sound, filling it; draws into a k*340 x k*220 bitmap; machine (nil for a nil machine)"},
    {"to7Pencil", to7Pencil, 4, "fun[To7 I I I]To7",
     "(machine, x, y, button): places the light pencil at (x, y) of the frame and sets its button; machine (nil for a nil machine)"},
    {"to7KeyDown", to7KeyDown, 2, "fun[To7 I]To7",
     "(machine, key): presses an EMUKEY_ key (0 or nil releases every key); machine"},
    {"to7KeyUp", to7KeyUp, 2, "fun[To7 I]To7", "(machine, key): releases an EMUKEY_ key; machine (nil for a nil machine)"},
    {"to7GetK7Count", to7GetK7Count, 1, "fun[To7]I", "(machine): the cassette position; nil for nil"},
    {"to7SetK7Count", to7SetK7Count, 2, "fun[To7 I]To7", "(machine, pos): moves the cassette; machine (nil for a nil machine)"},
    {"to7Joystick", to7Joystick, 7, "fun[To7 I I I I I I]To7",
     "(machine, joystick, d1, d2, d3, d4, button): sets joystick 1 (joystick not 0) or 0: d1 to d4 are the four direction lines of the game port, bits 0 to 3 (4 to 7 for joystick 1), which Thomson software reads as up, down, left and right; a non-zero value is pushed, as is a non-zero button; machine (nil for a nil machine)"},
    {"to7AddDsk", to7AddDsk, 4, "fun[To7 S I I]To7",
     "(machine, image, drive, protect): inserts a disk image; machine (a refused image leaves the drive empty; nil for a nil machine)"},
    {"to7GetDsk", to7GetDsk, 2, "fun[To7 I]S",
     "(machine, drive): the disk image of drive 0 or 1 ('' when none), clearing its written flag; nil for nil or other drive"},
    {"TO7", 1, NATIVE_CONST, "I", "machine number of the TO7, for to7Create"},
    {"TO770", 2, NATIVE_CONST, "I", "machine number of the TO7/70"},
    {"MO5", 3, NATIVE_CONST, "I", "machine number of the MO5"},
    {"to7Image", to7Image, 1, "fun[To7]S", "(machine): the whole machine as a To7a snapshot; nil for nil"},
    {"to7FromImage", to7FromImage, 1, "fun[S]To7",
     "(s): a new machine from a to7Image snapshot; nil for nil or a refused snapshot"},
    {"to7GetK7", to7GetK7, 1, "fun[To7]S",
     "(machine): the cassette image, empty when none, clearing its written flag; nil for nil"},
    {"PATCH_TO7SD", 1, NATIVE_CONST, "I", "to7AddRom patch for the single-density disk ROM"},
    {"PATCH_TO7DD", 2, NATIVE_CONST, "I", "to7AddRom patch for the double-density disk ROM"},
    {"to7GetVersion", to7GetVersion, 1, "fun[To7][I I]", "(machine): [machine number, patches]; nil for nil"},
    {"to7CheckK7", to7CheckK7, 1, "fun[To7]I",
     "(machine): 1 when the cassette was written since the last check, else 0, clearing the flag; nil for nil"},
    {"to7CheckDsk", to7CheckDsk, 2, "fun[To7 I]I",
     "(machine, drive): 1 when the disk was written since the last check (flag cleared), else 0; nil for nil or a drive not 0/1"},
    {"to7GetLed", to7GetLed, 1, "fun[To7]I", "(machine): the disk drive light, 0 or 1; nil for nil"},
    {"EMUKEY_STOP", to7Key(1, 7), NATIVE_CONST, "I", "the STOP key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_1", to7Key(2, 7), NATIVE_CONST, "I", "the 1 key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_2", to7Key(3, 7), NATIVE_CONST, "I", "the 2 key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_3", to7Key(4, 7), NATIVE_CONST, "I", "the 3 key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_4", to7Key(5, 7), NATIVE_CONST, "I", "the 4 key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_5", to7Key(6, 7), NATIVE_CONST, "I", "the 5 key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_6", to7Key(7, 7), NATIVE_CONST, "I", "the 6 key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_7", to7Key(7, 6), NATIVE_CONST, "I", "the 7 key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_8", to7Key(6, 6), NATIVE_CONST, "I", "the 8 key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_9", to7Key(5, 6), NATIVE_CONST, "I", "the 9 key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_0", to7Key(4, 6), NATIVE_CONST, "I", "the 0 key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_MINUS", to7Key(3, 6), NATIVE_CONST, "I", "the - key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_PLUS", to7Key(2, 6), NATIVE_CONST, "I", "the + key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_ACC", to7Key(1, 6), NATIVE_CONST, "I", "the accent (ACC) key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_UP", to7Key(1, 1), NATIVE_CONST, "I", "the cursor up key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_DOWN", to7Key(3, 1), NATIVE_CONST, "I", "the cursor down key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_CNT", to7Key(1, 5), NATIVE_CONST, "I", "the control (CNT) key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_A", to7Key(2, 5), NATIVE_CONST, "I", "the A key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_Z", to7Key(3, 5), NATIVE_CONST, "I", "the Z key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_E", to7Key(4, 5), NATIVE_CONST, "I", "the E key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_R", to7Key(5, 5), NATIVE_CONST, "I", "the R key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_T", to7Key(6, 5), NATIVE_CONST, "I", "the T key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_Y", to7Key(7, 5), NATIVE_CONST, "I", "the Y key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_U", to7Key(7, 4), NATIVE_CONST, "I", "the U key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_I", to7Key(6, 4), NATIVE_CONST, "I", "the I key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_O", to7Key(5, 4), NATIVE_CONST, "I", "the O key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_P", to7Key(4, 4), NATIVE_CONST, "I", "the P key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_DIV", to7Key(3, 4), NATIVE_CONST, "I", "the / key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_MUL", to7Key(2, 4), NATIVE_CONST, "I", "the * key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_LEFT", to7Key(2, 1), NATIVE_CONST, "I", "the cursor left key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_RIGHT", to7Key(4, 1), NATIVE_CONST, "I", "the cursor right key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_RAZ", to7Key(1, 3), NATIVE_CONST, "I", "the clear screen (RAZ) key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_Q", to7Key(2, 3), NATIVE_CONST, "I", "the Q key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_S", to7Key(3, 3), NATIVE_CONST, "I", "the S key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_D", to7Key(4, 3), NATIVE_CONST, "I", "the D key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_F", to7Key(5, 3), NATIVE_CONST, "I", "the F key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_G", to7Key(6, 3), NATIVE_CONST, "I", "the G key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_H", to7Key(7, 3), NATIVE_CONST, "I", "the H key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_J", to7Key(7, 2), NATIVE_CONST, "I", "the J key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_K", to7Key(6, 2), NATIVE_CONST, "I", "the K key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_L", to7Key(5, 2), NATIVE_CONST, "I", "the L key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_M", to7Key(4, 2), NATIVE_CONST, "I", "the M key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_RETURN", to7Key(1, 4), NATIVE_CONST, "I", "the ENTREE (return) key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_HOME", to7Key(5, 1), NATIVE_CONST, "I", "the HOME key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_SHIFT", to7Key(0, 0), NATIVE_CONST, "I", "the SHIFT key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_W", to7Key(1, 0), NATIVE_CONST, "I", "the W key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_X", to7Key(2, 0), NATIVE_CONST, "I", "the X key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_C", to7Key(1, 2), NATIVE_CONST, "I", "the C key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_V", to7Key(2, 2), NATIVE_CONST, "I", "the V key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_B", to7Key(3, 2), NATIVE_CONST, "I", "the B key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_N", to7Key(7, 0), NATIVE_CONST, "I", "the N key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_COMMA", to7Key(6, 0), NATIVE_CONST, "I", "the , key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_DOT", to7Key(5, 0), NATIVE_CONST, "I", "the . key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_AT", to7Key(4, 0), NATIVE_CONST, "I", "the @ key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_INS", to7Key(6, 1), NATIVE_CONST, "I", "the insert (INS) key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_EFF", to7Key(7, 1), NATIVE_CONST, "I", "the delete (EFF) key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_SPACE", to7Key(3, 0), NATIVE_CONST, "I", "the SPACE key, for to7KeyDown and to7KeyUp"},
    {"EMUKEY_BASIC", to7Key(0, 1), NATIVE_CONST, "I", "the BASIC key, for to7KeyDown and to7KeyUp"},
};

// Registers every row of to7rows, with m passed along as the natives' context.
int to7Init(Memory* m) { return memoryAddNativeTable(m, to7rows, m); }
