// Hand-assembled 8 KB system ROMs for the Vectrex tests: code from 0xE000
// (ROM offset 0), the reset vector at offset 0x1FFE pointing at it.
#pragma once
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "test_data.h"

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

// The square of tests/data/vectrex/square.asm (hand-assembled; its comments
// give the timing): side (N + 5) x D from the centre, closed, beam on.
inline std::vector<uint8_t> squareRom(uint8_t d, uint8_t n) {
    std::vector<uint8_t> rom = vectrexRom({});
    for (const std::string& line : testDataLines("vectrex/square.asm")) {
        std::istringstream words(line.substr(0, line.find(';')));
        std::string word;
        if (!(words >> word)) continue;
        size_t at = std::stoul(word, nullptr, 16) - 0xE000;
        while (words >> word) {
            uint8_t v = word == "N" ? n : word == "D" ? d : word == "M" ? (uint8_t)(0x100 - d)
                                                                       : (uint8_t)std::stoul(word, nullptr, 16);
            rom.at(at++) = v;
        }
    }
    return rom;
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
