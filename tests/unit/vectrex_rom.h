// Hand-assembled 8 KB system ROMs for the Vectrex tests: code from 0xE000
// (ROM offset 0), the reset vector at offset 0x1FFE pointing at it.
#pragma once
#include <cstdint>
#include <vector>

inline std::vector<uint8_t> vectrexRom(const std::vector<uint8_t>& code, uint16_t irq = 0) {
    std::vector<uint8_t> rom(8192, 0);
    for (size_t i = 0; i < code.size() && i < rom.size(); i++) rom[i] = code[i];
    rom[0x1FFE] = 0xE0;   // reset: 0xE000
    rom[0x1FFF] = 0x00;
    rom[0x1FF8] = (uint8_t)(irq >> 8);
    rom[0x1FF9] = (uint8_t)irq;
    return rom;
}

// Idles: BRA * (3 cycles).
inline std::vector<uint8_t> idleRom() { return vectrexRom({0x20, 0xFE}); }

// NOPs (2 cycles each) run on into the zeros that follow, which decode as NEG
// direct: only the first cycles are used.
inline std::vector<uint8_t> nopRom() { return vectrexRom(std::vector<uint8_t>(4096, 0x12)); }

// Draws a square of side (N + 5) x D from the centre with the beam on
// throughout: the DAC gives the rates, the reference stays 0x80, and timer 1's
// PB7 runs the ramp for the 5 cycles of the STA that starts it (timer 1 was
// stopped, so they count nothing) plus N counted cycles. Side table at 0xE080:
// (Y DAC, X DAC) per side.
inline std::vector<uint8_t> squareRom(uint8_t d, uint8_t n) {
    std::vector<uint8_t> code = {
        0x86, 0xCC,              // E000 LDA #$CC        (2)
        0xB7, 0xD0, 0x0C,        // E002 STA $D00C       (5) PCR: CA2 low, beam off: zero
        0x86, 0x80,              // E005 LDA #$80        (2)
        0xB7, 0xD0, 0x0B,        // E007 STA $D00B       (5) ACR: T1 one-shot, PB7 is the ramp
        0x86, 0x00,              // E00A LDA #$00        (2)
        0xB7, 0xD0, 0x01,        // E00C STA $D001       (5) DAC 0x80
        0x86, 0x02,              // E00F LDA #$02        (2)
        0xB7, 0xD0, 0x00,        // E011 STA $D000       (5) mux 1 held: reference 0x80
        0x86, 0x03,              // E014 LDA #$03        (2)
        0xB7, 0xD0, 0x00,        // E016 STA $D000       (5) hold off before the DAC changes
        0x86, 0x7F,              // E019 LDA #$7F        (2)
        0xB7, 0xD0, 0x01,        // E01B STA $D001       (5) DAC 0xFF
        0x86, 0x04,              // E01E LDA #$04        (2)
        0xB7, 0xD0, 0x00,        // E020 STA $D000       (5) mux 2 held: intensity 0x7F
        0x86, 0x01,              // E023 LDA #$01        (2)
        0xB7, 0xD0, 0x00,        // E025 STA $D000       (5) holds off
        0x86, 0xCE,              // E028 LDA #$CE        (2)
        0xB7, 0xD0, 0x0C,        // E02A STA $D00C       (5) CA2 high, beam off
        0x86, 0xEE,              // E02D LDA #$EE        (2)
        0xB7, 0xD0, 0x0C,        // E02F STA $D00C       (5) beam on
        0x8E, 0xE0, 0x80,        // E032 LDX #$E080      (3)
        0xC6, 0x04,              // E035 LDB #4          (2)
        0xA6, 0x80,              // E037 side: LDA ,X+   (6) Y DAC
        0xB7, 0xD0, 0x01,        // E039 STA $D001       (5)
        0x86, 0x00,              // E03C LDA #$00        (2)
        0xB7, 0xD0, 0x00,        // E03E STA $D000       (5) mux 0 held: Y
        0x86, 0x01,              // E041 LDA #$01        (2)
        0xB7, 0xD0, 0x00,        // E043 STA $D000       (5) holds off
        0xA6, 0x80,              // E046 LDA ,X+         (6) X DAC
        0xB7, 0xD0, 0x01,        // E048 STA $D001       (5)
        0x86, n,                 // E04B LDA #N          (2)
        0xB7, 0xD0, 0x04,        // E04D STA $D004       (5) T1 latch low
        0x4F,                    // E050 CLRA            (2)
        0xB7, 0xD0, 0x05,        // E051 STA $D005       (5) T1 high: start, PB7 low
        0xB6, 0xD0, 0x0D,        // E054 wait: LDA $D00D (5)
        0x84, 0x40,              // E057 ANDA #$40       (2)
        0x27, 0xF9,              // E059 BEQ wait        (3)
        0xB6, 0xD0, 0x04,        // E05B LDA $D004       (5) stop T1: the next STA $D005 counts nothing
        0x5A,                    // E05E DECB            (2)
        0x26, 0xD6,              // E05F BNE side        (3)
        0x86, 0xCE,              // E061 LDA #$CE        (2)
        0xB7, 0xD0, 0x0C,        // E063 STA $D00C       (5) beam off
        0x20, 0xFE,              // E066 BRA *           (3)
    };
    code.resize(0x80, 0x12);
    uint8_t m = (uint8_t)(0x100 - d);
    for (uint8_t v : {(uint8_t)0, d, m, (uint8_t)0, (uint8_t)0, m, d, (uint8_t)0}) code.push_back(v);
    return vectrexRom(code);
}

// Dots: the beam on for 3 cycles, off for 5, forever; each on-period is a
// zero-length line (the rates stay 0 with the ramp off).
inline std::vector<uint8_t> blinkRom() {
    return vectrexRom({
        0x86, 0xEE,            // E000 loop: LDA #$EE  (2)
        0xB7, 0xD0, 0x0C,      // E002 STA $D00C       (5) beam on
        0x86, 0xCE,            // E005 LDA #$CE        (2)
        0xB7, 0xD0, 0x0C,      // E007 STA $D00C       (5) beam off
        0x20, 0xF4,            // E00A BRA loop        (3)
    });
}
