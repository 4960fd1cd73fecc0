// Speed of the Thomson emulator:
//   frames: a busy hand-made ROM (screen fills, a sound toggle, PSHS/MUL/PULS,
//   timer interrupts) on the TO7/70 and the MO5, run as to7Run runs it, in
//   frames of 882 samples (1764 bytes, 20000 cycles, 1/50 s of the real
//   machine), without a picture and with the frame copied into a 340 x 220
//   bitmap; the goal is 300 times real time.
//   core: instructions per second of the processor alone on a mixed loop
//   (ALU, loads and stores, indexed modes, 16-bit arithmetic, branches).
// Usage: to7_bench [seconds per measure]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "E6809.h"
#include "EmuTO.h"
#include "host_to7.h"

static double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The busy loop, laid out alike on both models: screen start, its end, the
// sound register and its bit, the RAM counters and the start address.
static std::vector<uint8_t> busyRom(int machine) {
    bool mo5 = machine == TO7_MACHINE_MO5;
    int base = mo5 ? 0xF000 : 0xE800, start = mo5 ? 0xF003 : 0xF98D;
    int screen = mo5 ? 0x0000 : 0x4000, sound = mo5 ? 0xA7C1 : 0xE7C1, bit = mo5 ? 0x01 : 0x08;
    int ram = mo5 ? 0x2000 : 0x6000;
    std::vector<uint8_t> rom(0x10000 - base, 0x12);
    const int end = screen + 8000;
    const uint8_t code[] = {
        0x1C, 0xEF,                                       // ANDCC #$EF       3
        0x8E, (uint8_t)(screen >> 8), (uint8_t)screen,    // loop: LDX #screen 3
        0xCC, 0x55, 0xAA,                                 // LDD #$55AA       3
        0xED, 0x81,                                       // fill: STD ,X++   8
        0x8C, (uint8_t)(end >> 8), (uint8_t)end,          // CMPX #end        4
        0x25, 0xF9,                                       // BCS fill         3
        0xB6, (uint8_t)(sound >> 8), (uint8_t)sound,      // LDA sound        5
        0x88, (uint8_t)bit,                               // EORA #bit        2
        0xB7, (uint8_t)(sound >> 8), (uint8_t)sound,      // STA sound        5
        0x34, 0x16,                                       // PSHS X,B,A       10
        0x3D,                                             // MUL              11
        0x35, 0x16,                                       // PULS A,B,X       10
        0x7C, (uint8_t)(ram >> 8), 0x00,                  // INC ram          7
        0x20, 0xE1,                                       // BRA loop         3
    };
    for (size_t i = 0; i < sizeof code; i++) rom[start - base + i] = code[i];
    const uint8_t handler[] = {0x7C, (uint8_t)(ram >> 8), 0x01,   // INC ram+1  7
                               0x3B};                             // RTI        15
    for (size_t i = 0; i < sizeof handler; i++) rom[0xFF00 - base + i] = handler[i];
    rom[0xFFF8 - base] = 0xFF;
    rom[0xFFF9 - base] = 0x00;
    return rom;
}

static void frames(int machine, const char* name, bool picture, double seconds) {
    std::vector<uint8_t> rom = busyRom(machine);
    EmulatorState* e = emulatorCreate(rom.data(), (int64_t)rom.size(), machine);
    std::vector<uint8_t> sound(1764);
    std::vector<uint32_t> bitmap(340 * 220);
    long n = 0;
    double t0 = now(), t;
    do {
        for (int i = 0; i < 50; i++, n++) {
            emulatorPlayAudio(e, 882, sound.data());
            if (picture) to7CopyFrame(e, bitmap.data(), 340, 220);
        }
        t = now() - t0;
    } while (t < seconds);
    double fps = n / t;
    std::printf("%-7s %-16s %9.0f frames/s  %6.0fx real time  (interrupts %d, screens %d)\n", name,
                picture ? "340x220 bitmap" : "no bitmap", fps, fps / 50, e->mem[(machine == TO7_MACHINE_MO5 ? 0x2001 : 0x6001)],
                e->mem[(machine == TO7_MACHINE_MO5 ? 0x2000 : 0x6000)]);
    emulatorDelete(e);
}

// A mixed loop on the flat machine, counted by instructions.
static void core(double seconds) {
    EmulatorState* e = emulatorCreate(nullptr, 0, TO7_MACHINE_FLAT);
    const uint8_t loop[] = {
        0x8E, 0x20, 0x00,   // 1000: LDX #$2000
        0xC6, 0x40,         //       LDB #$40
        0xA6, 0x80,         // 1005: LDA ,X+
        0x8B, 0x11,         //       ADDA #$11
        0x84, 0x7F,         //       ANDA #$7F
        0xA7, 0x1F,         //       STA -1,X
        0xD3, 0x10,         //       ADDD <$10
        0xDD, 0x10,         //       STD <$10
        0x49,               //       ROLA
        0x1F, 0x89,         //       TFR A,B
        0x5A,               //       DECB
        0x26, 0xEE,         //       BNE $1005 (PC 0x1017 - 0x12)
        0x20, 0xE7,         //       BRA $1000 (PC 0x1019 - 0x19)
    };
    for (size_t i = 0; i < sizeof loop; i++) e->mem[0x1000 + i] = loop[i];
    e->PC = 0x1000;
    long n = 0;
    double t0 = now(), t;
    do {
        for (int i = 0; i < 1000000; i++) exe6809(e);
        n += 1000000;
        t = now() - t0;
    } while (t < seconds);
    std::printf("core    mixed loop       %9.1f M instructions/s\n", n / t / 1e6);
    emulatorDelete(e);
}

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    for (bool picture : {false, true}) {
        frames(TO7_MACHINE_TO770, "TO7/70", picture, seconds);
        frames(TO7_MACHINE_MO5, "MO5", picture, seconds);
    }
    core(seconds);
    return 0;
}
