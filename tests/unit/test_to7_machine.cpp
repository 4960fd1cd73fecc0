// The Thomson machine: memory maps, keyboard, light pencil, border, video
// timing, timer interrupts; the picture checked against ImageMagick drawings
// of the colour rules and the sound against sox's frequency estimate.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "host_to7.h"
#include "to7_fixture.h"

namespace {

std::string shell(const std::string& command) {
    std::string out;
    if (std::FILE* p = popen((command + " 2>&1").c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

std::string tempPath(const char* suffix) {
    char name[] = "/tmp/zlk-to7-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    std::remove(name);
    return std::string(name) + suffix;
}

void writePpm(const std::string& path, const int32_t* frame, int scale = 1) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fprintf(f, "P6\n%d %d\n255\n", TO7_FRAME_W * scale, TO7_FRAME_H * scale);
    for (int y = 0; y < TO7_FRAME_H * scale; y++)
        for (int x = 0; x < TO7_FRAME_W * scale; x++) {
            int32_t c = frame[(y / scale) * TO7_FRAME_W + x / scale];
            std::fputc((c >> 16) & 0xFF, f);
            std::fputc((c >> 8) & 0xFF, f);
            std::fputc(c & 0xFF, f);
        }
    std::fclose(f);
}

}  // namespace

TEST(To7Machine, ColourBytes) {
    for (int machine : {TO7_MACHINE_TO7, TO7_MACHINE_TO770}) {
        Machine m(machine, RomImage(machine));
        stocs(m.e, 0xE7C3, 0x00);   // colour plane
        stocs(m.e, 0x4000, 0x07);
        EXPECT_EQ(m.e->mem[0x10000], machine == TO7_MACHINE_TO7 ? 0xC7 : 0x07);
        EXPECT_EQ(loads(m.e, 0x4000), machine == TO7_MACHINE_TO7 ? 0xC7 : 0x07);
        stocs(m.e, 0xE7C3, 0x01);   // form plane
        stocs(m.e, 0x4000, 0x07);
        EXPECT_EQ(m.e->mem[0x4000], 0x07);
    }
}

TEST(To7Machine, KeySlots) {
    Machine m(TO7_MACHINE_TO7, RomImage(TO7_MACHINE_TO7));
    for (int k = 0; k < 10; k++) emulatorKeyDown(m.e, 0x10000 + k);
    emulatorKeyDown(m.e, 0x10005);   // held already: nothing changes
    for (int k = 0; k < 10; k++) EXPECT_EQ(m.e->keys[k], k);
    emulatorKeyDown(m.e, 0x10077);   // an eleventh replaces slot 0
    EXPECT_EQ(m.e->keys[0], 0x77);
    emulatorKeyDown(m.e, 0x1234);    // not a key code
    emulatorKeyUp(m.e, 0x10003);
    EXPECT_EQ(m.e->keys[3], -1);
    emulatorKeyDown(m.e, 0);
    for (int k = 0; k < 10; k++) EXPECT_EQ(m.e->keys[k], -1);
}

// A (column 2, row 5) and S (column 3, row 3) held.
TEST(To7Machine, KeyboardColumns) {
    struct Case { int machine, portB, want; } cases[] = {
        {TO7_MACHINE_TO7, (uint8_t)~0x0C, 0xD7},     // both columns at once
        {TO7_MACHINE_TO7, (uint8_t)~0x04, 0xDF},
        {TO7_MACHINE_TO770, 5, 0xDF},                // column 7 - 5
        {TO7_MACHINE_TO770, 4, 0xF7},
        {TO7_MACHINE_TO770, 0, 0xFF},
    };
    for (const Case& c : cases) {
        Machine m(c.machine, RomImage(c.machine));
        emulatorKeyDown(m.e, 0x10025);
        emulatorKeyDown(m.e, 0x10033);
        stocs(m.e, 0xE7CA, 4);
        stocs(m.e, 0xE7CB, 4);
        stocs(m.e, 0xE7C9, c.portB);
        EXPECT_EQ(loads(m.e, 0xE7C8), c.want) << c.machine << " " << c.portB;
    }
    // MO5: port B selects column (bits 4-6) and row (bits 1-3); bit 7 clear is a key down.
    Machine mo5(TO7_MACHINE_MO5, RomImage(TO7_MACHINE_MO5));
    emulatorKeyDown(mo5.e, 0x10025);
    stocs(mo5.e, 0xA7C1, (5 << 4) | (5 << 1));   // column 7 - 5 = 2, row 5
    EXPECT_EQ(loads(mo5.e, 0xA7C1) & 0x80, 0);
    stocs(mo5.e, 0xA7C1, (5 << 4) | (4 << 1));
    EXPECT_EQ(loads(mo5.e, 0xA7C1) & 0x80, 0x80);
}

TEST(To7Machine, LostWrites) {
    Machine mo5(TO7_MACHINE_MO5, RomImage(TO7_MACHINE_MO5));
    mo5.e->mem[0xB000] = 0x11;
    stocs(mo5.e, 0xB000, 0x22);   // window on the address space: lost
    EXPECT_EQ(loads(mo5.e, 0xB000), 0x11);
    stocs(mo5.e, 0xA7CB, 0x05);   // bank 1, writes off
    stocs(mo5.e, 0xB000, 0x33);
    EXPECT_EQ(mo5.e->mem[0x16000], 0);
    stocs(mo5.e, 0xA7CB, 0x0D);   // bank 1, writes on
    stocs(mo5.e, 0xB000, 0x33);
    EXPECT_EQ(mo5.e->mem[0x16000], 0x33);
    EXPECT_EQ(loads(mo5.e, 0xB000), 0x33);

    Machine to770(TO7_MACHINE_TO770, RomImage(TO7_MACHINE_TO770));
    stocs(to770.e, 0xA000, 0x44);   // bits 3 and 4 of 0xE7C9 clear: lost
    EXPECT_EQ(to770.e->mem[0xA000], 0);
    EXPECT_EQ(to770.e->mem[0x12000], 0);
    stocs(to770.e, 0xE7C9, 0x18);
    stocs(to770.e, 0xA000, 0x55);
    EXPECT_EQ(to770.e->mem[0xA000], 0x55);
    EXPECT_EQ(to770.e->mem[0x12000], 0x55);
    stocs(to770.e, 0xE7C9, 0x08);
    EXPECT_EQ(loads(to770.e, 0xA000), 0x55);
}

TEST(To7Machine, Cartridge) {
    Machine m(TO7_MACHINE_TO7, RomImage(TO7_MACHINE_TO7));
    std::vector<uint8_t> cart(0x10000);
    for (int bank = 0; bank < 4; bank++) cart[bank * 0x4000 + 5] = (uint8_t)(0xA0 + bank);
    emulatorAddMemo7(m.e, cart.data(), 0x8000);
    EXPECT_EQ(m.e->cartLength, 0x8000);
    EXPECT_EQ(loads(m.e, 5), 0xA0);
    stocs(m.e, 0x0001, 0);   // bank 1
    EXPECT_EQ(loads(m.e, 5), 0xA1);
    stocs(m.e, 0x0003, 0);   // bank 3 cut to the 2 banks there are
    EXPECT_EQ(loads(m.e, 5), 0xA1);
    emulatorAddMemo7(m.e, cart.data(), 0x20000);   // longer than the cartridge area
    EXPECT_EQ(m.e->cartLength, 0x10000);
}

TEST(To7Machine, Pencil) {
    for (int machine : {TO7_MACHINE_TO7, TO7_MACHINE_MO5}) {
        Machine m(machine, RomImage(machine));
        emulatorSetPencil(m.e, 5, 50, 1);
        EXPECT_EQ(m.e->pencilX, -1);
        EXPECT_EQ(m.e->pencilY, 40);
        emulatorSetPencil(m.e, 50, 5, 0);
        EXPECT_EQ(m.e->pencilX, -1);
        EXPECT_EQ(m.e->pencilY, -1);
        emulatorSetPencil(m.e, 349, 229, 1);
        EXPECT_EQ(m.e->pencilX, 339);
        EXPECT_EQ(m.e->pencilY, 219);
        int button = machine == TO7_MACHINE_MO5 ? m.e->mo5PortA & 0x20 : m.e->mem[0xE7C3] & 0x02;
        EXPECT_NE(button, 0);
    }
}

TEST(To7Machine, BorderDrawnOnce) {
    Machine m(TO7_MACHINE_TO770, RomImage(TO7_MACHINE_TO770));
    stocs(m.e, 0xE7C3, 0x10);
    EXPECT_EQ(m.e->frame[0], 0xFF8080);   // pastel red
    m.e->frame[0] = 0x123456;
    stocs(m.e, 0xE7C3, 0x11);   // the same border value
    EXPECT_EQ(m.e->frame[0], 0x123456);
    stocs(m.e, 0xE7C3, 0x14);
    EXPECT_EQ(m.e->frame[0], 0xFF0000);
}

TEST(To7Machine, VideoTiming) {
    for (int machine : {TO7_MACHINE_TO770, TO7_MACHINE_MO5}) {
        Machine m(machine, RomImage(machine));
        int reg = machine == TO7_MACHINE_MO5 ? 0xA7E7 : 0xE7E7;
        for (int pos : {0, 2559, 2560, 15359, 15360, 19967}) {
            m.e->framePos = pos;
            EXPECT_EQ(loads(m.e, reg), pos >= 2560 && pos < 15360 ? 0x80 : 0) << pos;
        }
        m.e->framePos = 0;
        m.run(44100);
        EXPECT_GE(m.e->framePos, 0);
        EXPECT_LE(m.e->framePos, 19967);
        EXPECT_EQ((int64_t)m.e->framePos, (int64_t)m.e->totalCycles % 19968);
    }
}

// A loop of BRA * with an interrupt handler counting at 0x6000 (MO5: 0x2000).
TEST(To7Machine, TimerInterrupts) {
    struct Case { int machine, flagOp, samples; } cases[] = {
        // The runs end between two interrupts, so the last handler has run.
        {TO7_MACHINE_TO7, 0x1C, 450000},    // ANDCC #$EF: I clear
        {TO7_MACHINE_TO770, 0x1C, 450000},
        {TO7_MACHINE_MO5, 0x1C, 90000},
        {TO7_MACHINE_TO770, 0x1A, 450000},  // ORCC #$10: I set, nothing delivered
        {TO7_MACHINE_MO5, 0x12, 90000},     // the MO5 starts with I set
    };
    for (const Case& c : cases) {
        RomImage rom(c.machine);
        int counter = c.machine == TO7_MACHINE_MO5 ? 0x2000 : 0x6000;
        int start = startPc(c.machine);
        rom.at(start, {c.flagOp, c.flagOp == 0x1C ? 0xEF : 0x10,   // ANDCC/ORCC 3
                       0x20, 0xFE});                             // BRA *     3
        rom.at(0xF800, {0x7C, counter >> 8, 0x00,                // INC counter 7
                        0x3B});                                  // RTI        15
        rom.word(0xFFF8, 0xF800);
        Machine m(c.machine, rom);
        m.run(c.samples);
        int expected = c.flagOp == 0x1C ? (int)(m.e->totalCycles / (uint32_t)timerPeriod(m.e)) : 0;
        EXPECT_GT(m.e->totalCycles, 2u * timerPeriod(m.e));
        EXPECT_EQ(m.e->mem[counter], expected) << c.machine << " " << c.flagOp;
    }
}

// A square wave of 502 cycles a half period from a TO7/70 program.
TEST(To7Machine, SoundToggleLoop) {
    RomImage rom(TO7_MACHINE_TO770);
    rom.at(0xF98D, {0x1A, 0x50,         // F98D ORCC #$50      3
                    0x86, 0x08,         // F98F LDA #$08       2
                    0xB7, 0xE7, 0xC1,   // F991 STA $E7C1      5
                    0xC6, 98,           // F994 LDB #98        2
                    0x5A,               // F996 DECB           2
                    0x26, 0xFD,         // F997 BNE $F996      3
                    0x88, 0x08,         // F999 EORA #$08      2
                    0x20, 0xF4});       // F99B BRA $F991      3
    Machine m(TO7_MACHINE_TO770, rom);
    std::vector<uint8_t> sound(88200, 0x5A);
    emulatorPlayAudio(m.e, 44100, sound.data());
    // The first write comes at cycle 5 (level +16 from byte 0), the second
    // at cycle 507: 2 * (507 * 441 / 10000) = 44.
    EXPECT_EQ(sound[0], 16);
    int first = 0;
    while (first < (int)sound.size() && sound[first] == sound[0]) first++;
    EXPECT_EQ(first, 44);
    EXPECT_EQ(sound[first], (uint8_t)-16);
    for (size_t i = 0; i < sound.size(); i += 2) ASSERT_EQ(sound[i], sound[i + 1]) << i;
    EXPECT_EQ(m.e->audioData, nullptr);
    std::string raw = tempPath(".raw");
    std::FILE* f = std::fopen(raw.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(sound.data(), 1, sound.size(), f);
    std::fclose(f);
    // sox estimates the frequency from the signal's slope, which a square
    // wave's harmonics inflate: the low-pass leaves the fundamental.
    std::string stat = shell("sox -t raw -r 44100 -e signed-integer -b 16 -c 1 " + raw + " -n sinc -1500 stat");
    std::remove(raw.c_str());
    size_t at = stat.find("Rough   frequency:");
    ASSERT_NE(at, std::string::npos) << stat;
    double freq = std::atof(stat.c_str() + at + 18);
    double want = 1e6 / (2 * 502);
    EXPECT_NEAR(freq, want, want * 0.02) << stat;
}

// The whole frame against a drawing by ImageMagick of what the colour rules
// give: a border, then cells of 4 foreground and 4 background pixels.
TEST(To7Machine, ScreenMatchesDrawing) {
    struct Case {
        const char* what;
        int machine, colourSelect, formSelect, colourByte;
        const char *border, *background, *foreground;
    } cases[] = {
        {"TO7 0x07 is white on black", TO7_MACHINE_TO7, 0x10, 0x11, 0x07, "#FF0000", "#FFFFFF", "#000000"},
        {"TO7/70 0x07 is orange on grey", TO7_MACHINE_TO770, 0x10, 0x11, 0x07, "#FF8080", "#FF8000", "#808080"},
        {"MO5 0x9A is pastel green and red", TO7_MACHINE_MO5, 0x02, 0x03, 0x9A, "#FF0000", "#80FF80", "#FF8080"},
        {"MO5 0x70 is white on black, pastel border", TO7_MACHINE_MO5, 0x1A, 0x1B, 0x70, "#FF80FF", "#000000", "#FFFFFF"},
        {"MO5 pastel white border is orange", TO7_MACHINE_MO5, 0x1E, 0x1F, 0x70, "#FF8000", "#000000", "#FFFFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m(c.machine, RomImage(c.machine));
        bool mo5 = c.machine == TO7_MACHINE_MO5;
        int select = mo5 ? 0xA7C0 : 0xE7C3, video = mo5 ? 0x0000 : 0x4000;
        stocs(m.e, select, c.colourSelect);
        for (int i = 0; i < 8000; i++) stocs(m.e, video + i, c.colourByte);
        stocs(m.e, select, c.formSelect);
        for (int i = 0; i < 8000; i++) stocs(m.e, video + i, 0xF0);
        std::string got = tempPath(".ppm"), want = tempPath(".ppm");
        writePpm(got, emulatorGetImage(m.e));
        std::string draw = std::string("/usr/bin/convert -size 340x220 xc:'") + c.border + "' -fill '" + c.background +
                           "' -draw 'rectangle 10,10 329,209' -fill '" + c.foreground + "'";
        for (int x = 10; x < 330; x += 8) draw += " -draw 'rectangle " + std::to_string(x) + ",10 " + std::to_string(x + 3) + ",209'";
        shell(draw + " " + want);
        std::string ae = shell("/usr/bin/compare -metric AE " + got + " " + want + " null:");
        EXPECT_EQ(ae, "0") << draw;
        // The frame copied into a 680 x 440 bitmap is ImageMagick's doubling.
        std::vector<uint32_t> big(680 * 440, 0x12345678);
        ASSERT_EQ(to7CopyFrame(m.e, big.data(), 680, 440), 1);
        std::vector<int32_t> rgb(big.size());
        for (size_t i = 0; i < big.size(); i++) {
            ASSERT_EQ(big[i] >> 24, 0xFFu);
            rgb[i] = (int32_t)(big[i] & 0xFFFFFF);
        }
        std::string doubled = tempPath(".ppm"), scaled = tempPath(".ppm");
        std::FILE* f = std::fopen(doubled.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fprintf(f, "P6\n680 440\n255\n");
        for (int32_t c : rgb) {
            std::fputc((c >> 16) & 0xFF, f);
            std::fputc((c >> 8) & 0xFF, f);
            std::fputc(c & 0xFF, f);
        }
        std::fclose(f);
        shell("/usr/bin/convert " + got + " -scale 200% " + scaled);
        EXPECT_EQ(shell("/usr/bin/compare -metric AE " + doubled + " " + scaled + " null:"), "0");
        std::vector<uint32_t> odd(681 * 441, 7);
        EXPECT_EQ(to7CopyFrame(m.e, odd.data(), 681, 440), 0);
        EXPECT_EQ(to7CopyFrame(m.e, odd.data(), 680, 441), 0);
        EXPECT_EQ(odd[0], 7u);
        for (const std::string& p : {got, want, doubled, scaled}) std::remove(p.c_str());
    }
}
