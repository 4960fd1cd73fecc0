// The C side of bench/to7/run, the Thomson emulator driven directly:
//   to7_bench MACHINE FRAMES WARM PICTURE: a busy hand-made ROM (screen fills,
//   a sound toggle, PSHS/MUL/PULS, timer interrupts) on the TO7/70 (2) or the
//   MO5 (3), run as to7Run runs it, in frames of 882 samples (1764 bytes,
//   20000 cycles, 1/50 s of the real machine), without a picture or with the
//   frame copied into a 340 x 220 bitmap (PICTURE 1); WARM frames, then
//   FRAMES timed; prints their seconds and the checksum of one frame more.
//   to7_bench core [SECONDS]: instructions per second of the processor alone
//   on a mixed loop (ALU, loads and stores, indexed modes, 16-bit arithmetic,
//   branches).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The frame after the timed ones, drawn into a 340 x 220 picture: a checksum
// of its sound bytes and its pixels' colours, as frames.zlk makes it.
static int checksum(EmulatorState* e, std::vector<uint8_t>& sound, std::vector<uint32_t>& bitmap) {
    emulatorPlayAudio(e, 882, sound.data());
    to7CopyFrame(e, bitmap.data(), 340, 220);
    int s = 0;
    for (uint8_t b : sound) s = (s * 31 + b) & 0xFFFFFF;
    for (uint32_t p : bitmap) s = (s * 31 + (int)(p & 0xFFFFFF)) & 0xFFFFFF;
    return s;
}

// warm frames, then the frames timed alone: their seconds and the checksum.
static bool frames(int machine, long count, long warm, bool picture) {
    if (machine != TO7_MACHINE_TO770 && machine != TO7_MACHINE_MO5) return false;
    std::vector<uint8_t> rom = busyRom(machine);
    EmulatorState* e = emulatorCreate(rom.data(), (int64_t)rom.size(), machine);
    if (!e) return false;
    std::vector<uint8_t> sound(1764);
    std::vector<uint32_t> bitmap(340 * 220);
    auto run = [&](long n) {
        for (long i = 0; i < n; i++) {
            emulatorPlayAudio(e, 882, sound.data());
            if (picture) to7CopyFrame(e, bitmap.data(), 340, 220);
        }
    };
    run(warm);
    double t0 = now();
    run(count);
    double t = now() - t0;
    std::printf("%.6f %d\n", t, checksum(e, sound, bitmap));
    emulatorDelete(e);
    return true;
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
    if (argc == 5) {
        return frames(std::atoi(argv[1]), std::atol(argv[2]), std::atol(argv[3]), std::atoi(argv[4]) == 1) ? 0 : 2;
    }
    if (argc >= 2 && std::strcmp(argv[1], "core") == 0) {
        core(argc > 2 ? std::atof(argv[2]) : 2.0);
        return 0;
    }
    std::fprintf(stderr, "usage: to7_bench MACHINE FRAMES WARM PICTURE | core [SECONDS]\n");
    return 2;
}
