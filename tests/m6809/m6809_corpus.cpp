// Runs every opcode that metadata.json marks `normal` through a 6809 core and
// compares registers, CC bit by bit, the cycle count and the RAM with the
// corpus. A difference passes only when a waiver of the core, matched on the
// test's initial state, excuses that field; a waiver that excuses nothing is
// itself a failure.
//
//   m6809_corpus --core NAME [DIR]    one core against the corpus
//   m6809_corpus --cross [DIR]        every pair of cores against each other:
//                                     each differing field must be excused by
//                                     a waiver of either core
//   --strict-waivers                  a waiver line that excuses nothing fails
//                                     the run (always so on the default corpus)
//   --show N                          print the first N failures (40)
//   m6809_corpus --bench [MILLIONS]   every core's instructions per second on
//                                     the same mixed loop, side by side
// Exit status 0 only when every test passes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cores.h"

#ifndef M6809_DEFAULT_DIR
#define M6809_DEFAULT_DIR "tests/data/m6809/v1"
#endif

static const Core* const cores[] = {&thomsonCore, &vectrexCore};

static const char* const fieldNames[FIELD_COUNT] = {"pc", "s", "u", "x", "y", "dp", "a", "b", "C", "V", "Z", "N",
                                                     "I", "H", "F", "E", "cycles", "ram"};

static std::string fieldList(uint32_t fields) {
    std::string s;
    for (uint32_t i = 0; i < FIELD_COUNT; i++)
        if (fields & bit(i)) s += (s.empty() ? "" : ",") + std::string(fieldNames[i]);
    return s;
}

// The stems of the opcodes marked normal, from metadata.json.
static bool normalStems(const std::string& dir, std::vector<std::string>& stems) {
    std::ifstream in(dir + "/metadata.json");
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    // Entries look like "10 8e": { "mnemonic": "LDY", "status": "normal" }.
    size_t from = s.find("\"opcodes\"");
    for (size_t at = from == std::string::npos ? from : s.find('{', from); at != std::string::npos;) {
        size_t open = s.find('{', at + 1), close = s.find('}', open == std::string::npos ? at : open);
        if (open == std::string::npos || close == std::string::npos) break;
        size_t keyEnd = s.rfind('"', open), keyStart = keyEnd == std::string::npos ? keyEnd : s.rfind('"', keyEnd - 1);
        std::string body = s.substr(open, close - open);
        if (keyStart != std::string::npos && keyStart > at) {
            std::string key = s.substr(keyStart + 1, keyEnd - keyStart - 1);
            size_t status = body.find("\"status\"");
            if (status != std::string::npos && body.find("\"normal\"", status) != std::string::npos) stems.push_back(key);
        }
        at = close;
    }
    return !stems.empty();
}

// The fields where the core's result differs from the test's final state.
static uint32_t differences(const MooTest& t, const CoreResult& r) {
    uint32_t d = 0;
    for (int i = 0; i < REG_CC; i++)
        if (r.regs[i] != t.fina.regs[i]) d |= bit(i);
    uint32_t cc = (r.regs[REG_CC] ^ t.fina.regs[REG_CC]) & 0xFF;
    d |= cc << REG_CC;
    if (r.cycles != t.cycles) d |= bit(FIELD_CYCLES);
    for (auto& [a, v] : t.fina.ram)
        if (r.memory[a] != v) d |= bit(FIELD_RAM);
    if (r.strayWrite) d |= bit(FIELD_RAM);
    return d;
}

static uint32_t between(const CoreResult& a, const CoreResult& b, const MooTest& t) {
    uint32_t d = 0;
    for (int i = 0; i < REG_CC; i++)
        if (a.regs[i] != b.regs[i]) d |= bit(i);
    d |= ((a.regs[REG_CC] ^ b.regs[REG_CC]) & 0xFF) << REG_CC;
    if (a.cycles != b.cycles) d |= bit(FIELD_CYCLES);
    for (auto& [addr, v] : t.fina.ram)
        if (a.memory[addr] != b.memory[addr]) d |= bit(FIELD_RAM);
    if (a.strayWrite != b.strayWrite) d |= bit(FIELD_RAM);
    return d;
}

static void printState(const char* label, const uint16_t* regs, uint32_t cycles) {
    std::printf("    %s pc=%04x s=%04x u=%04x x=%04x y=%04x dp=%02x a=%02x b=%02x cc=%02x cycles=%u\n", label, regs[0],
                regs[1], regs[2], regs[3], regs[4], regs[5], regs[6], regs[7], regs[8], cycles);
}

static const Core* findCore(const char* name) {
    for (const Core* c : cores)
        if (std::strcmp(c->name, name) == 0) return c;
    return nullptr;
}

static bool loadFile(const std::string& dir, const std::string& stem, std::vector<MooTest>& tests) {
    std::string error;
    if (!mooRead(dir + "/" + stem + ".moo.gz", tests, error)) {
        std::printf("FAIL %s: %s\n", stem.c_str(), error.c_str());
        return false;
    }
    return true;
}

// Dead waivers fail the run when strict: another directory than the default
// may hold no test that a waiver is for.
static int runCore(const Core* core, const std::string& dir, const std::vector<std::string>& stems, bool strict,
                   long show) {
    const std::vector<Waiver>& waivers = *core->waivers;
    std::vector<long> used(waivers.size(), 0);
    auto result = std::make_unique<CoreResult>();
    long total = 0, failed = 0, shown = 0, excusedTests = 0;
    bool ok = true;
    for (const std::string& stem : stems) {
        std::vector<MooTest> tests;
        if (!loadFile(dir, stem, tests)) {
            ok = false;
            continue;
        }
        for (const MooTest& t : tests) {
            std::memset(result->memory, 0, sizeof result->memory);
            core->run(t, *result);
            total++;
            uint32_t diff = differences(t, *result), excused = 0;
            for (size_t i = 0; i < waivers.size(); i++) {
                if (!waivers[i].applies(t)) continue;
                excused |= waivers[i].fields;
                if (diff & waivers[i].fields) used[i]++;
            }
            if (!(diff & ~excused)) {
                if (diff) excusedTests++;
                continue;
            }
            failed++;
            if (shown++ < show) {
                std::printf("FAIL %s [%s]: %s\n", stem.c_str(), t.name.c_str(), fieldList(diff & ~excused).c_str());
                printState("init", t.init.regs, 0);
                printState("want", t.fina.regs, t.cycles);
                printState("got ", result->regs, result->cycles);
            }
        }
    }
    std::printf("core %s: %ld tests, %ld failed, %ld passed through waivers\n", core->name, total, failed,
                excusedTests);
    for (size_t i = 0; i < waivers.size(); i++) {
        std::printf("  waiver %zu excused %ld: %s\n", i + 1, used[i], waivers[i].reason);
        if (used[i] == 0 && strict) {
            std::printf("FAIL waiver %zu excuses nothing\n", i + 1);
            ok = false;
        }
    }
    return ok && failed == 0 && total > 0 ? 0 : 1;
}

static int runCross(const std::string& dir, const std::vector<std::string>& stems, long show) {
    constexpr size_t n = sizeof cores / sizeof cores[0];
    if (n < 2) {
        std::printf("FAIL: the cross test needs two cores\n");
        return 1;
    }
    std::vector<std::unique_ptr<CoreResult>> results;
    for (size_t i = 0; i < n; i++) results.push_back(std::make_unique<CoreResult>());
    long total = 0, failed = 0, excusedPairs = 0;
    bool ok = true;
    for (const std::string& stem : stems) {
        std::vector<MooTest> tests;
        if (!loadFile(dir, stem, tests)) {
            ok = false;
            continue;
        }
        for (const MooTest& t : tests) {
            total++;
            uint32_t excused = 0;
            for (size_t i = 0; i < n; i++) {
                std::memset(results[i]->memory, 0, sizeof results[i]->memory);
                cores[i]->run(t, *results[i]);
                for (const Waiver& w : *cores[i]->waivers)
                    if (w.applies(t)) excused |= w.fields;
            }
            for (size_t i = 0; i < n; i++)
                for (size_t j = i + 1; j < n; j++) {
                    uint32_t all = between(*results[i], *results[j], t), d = all & ~excused;
                    if (!d) {
                        if (all) excusedPairs++;
                        continue;
                    }
                    if (failed++ < show)
                        std::printf("FAIL %s [%s]: %s and %s differ in %s\n", stem.c_str(), t.name.c_str(),
                                    cores[i]->name, cores[j]->name, fieldList(d).c_str());
                }
        }
    }
    std::printf("cross: %ld tests, %ld unexcused differences, %ld excused\n", total, failed, excusedPairs);
    return ok && failed == 0 && total > 0 ? 0 : 1;
}

// A loop mixing the corpus's families: immediate, direct, indexed and
// extended accesses, 8- and 16-bit arithmetic, shifts, stack, subroutine and
// branches. Hand-assembled at 0x1000 (cycles in brackets).
static const std::vector<uint8_t> mixedLoop = {
    0x8E, 0x20, 0x00,        // 1000 LDX #$2000      [3]
    0x10, 0x8E, 0x30, 0x00,  // 1003 LDY #$3000      [4]
    0x86, 0x05,              // 1007 loop: LDA #5    [2]
    0xC6, 0x09,              // 1009 LDB #9          [2]
    0x3D,                    // 100B MUL             [11]
    0xED, 0x81,              // 100C STD ,X++        [8]
    0xE3, 0x1E,              // 100E ADDD -2,X       [6+1]
    0x97, 0x40,              // 1010 STA <$40        [4]
    0x9B, 0x40,              // 1012 ADDA <$40       [4]
    0x48,                    // 1014 ASLA            [2]
    0x56,                    // 1015 RORB            [2]
    0xA7, 0xA5,              // 1016 STA B,Y         [4+1]
    0x34, 0x16,              // 1018 PSHS X,B,A      [5+4]
    0x8D, 0x11,              // 101A BSR sub         [7]
    0x35, 0x16,              // 101C PULS A,B,X      [5+4]
    0x30, 0x88, 0xF0,        // 101E LEAX -16,X      [4+1]
    0x8C, 0x20, 0x40,        // 1021 CMPX #$2040     [4]
    0x25, 0x03,              // 1024 BLO next        [3]
    0x8E, 0x20, 0x00,        // 1026 LDX #$2000      [3]
    0x20, 0xDC,              // 1029 next: BRA loop  [3]
    0x00, 0x00,              // 102B (unused)
    0xB6, 0x20, 0x00,        // 102D sub: LDA $2000  [5]
    0x84, 0x7F,              // 1030 ANDA #$7F       [2]
    0x1F, 0x89,              // 1032 TFR A,B         [6]
    0x39,                    // 1034 RTS             [5]
};

static int runBench(long millions) {
    long count = millions * 1000000;
    for (const Core* c : cores) {
        if (!c->loop) continue;
        auto start = std::chrono::steady_clock::now();
        long n = c->loop(mixedLoop, count);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%-10s %8.1f M instructions/s\n", c->name, n / seconds / 1e6);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--bench") == 0) return runBench(argc >= 3 ? std::atol(argv[2]) : 100);
    const Core* core = nullptr;
    bool cross = false, strict = false;
    long show = 40;
    std::string dir = M6809_DEFAULT_DIR;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--core") == 0 && i + 1 < argc) {
            core = findCore(argv[++i]);
            if (!core) {
                std::printf("unknown core %s\n", argv[i]);
                return 2;
            }
        } else if (std::strcmp(argv[i], "--cross") == 0) {
            cross = true;
        } else if (std::strcmp(argv[i], "--strict-waivers") == 0) {
            strict = true;
        } else if (std::strcmp(argv[i], "--show") == 0 && i + 1 < argc) {
            show = std::atol(argv[++i]);
        } else if (argv[i][0] != '-') {
            dir = argv[i];
        } else {
            std::printf("usage: m6809_corpus (--core NAME | --cross) [--strict-waivers] [--show N] [DIR]\n");
            return 2;
        }
    }
    if (!core && !cross) {
        std::printf("usage: m6809_corpus (--core NAME | --cross) [--strict-waivers] [--show N] [DIR]\n");
        return 2;
    }
    std::vector<std::string> stems;
    if (!normalStems(dir, stems)) {
        std::printf("FAIL: no metadata.json with normal opcodes in %s\n", dir.c_str());
        return 1;
    }
    return cross ? runCross(dir, stems, show) : runCore(core, dir, stems, strict || dir == M6809_DEFAULT_DIR, show);
}
