// Any 8 KB system ROM with any cartridge (the bytes after the first 8192, cut
// at 32 KB) runs 100000 cycles without fault, batched and plain alike: the
// same lines and the same snapshot. Notes are discarded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vectrex_machine.h"

// Builds a fresh machine, sets plainCycles from plain, runs four frames of 25000 cycles each and
// appends every frame's lines to out in order. The snapshot is taken before the machine is
// released, and the caller releases it with vectrexImageRelease.
static uint8_t* runOne(const std::vector<uint8_t>& rom, const uint8_t* cart, int64_t cartLength, int plain,
                       std::vector<VectrexLine>& out) {
    VectrexState* s = vectrex_create();
    if (!s || vectrex_reset(s, rom.data(), (int64_t)rom.size(), cart, cartLength) != 0) abort();
    s->plainCycles = plain;
    for (int frame = 0; frame < 4; frame++) {
        const VectrexLine* lines;
        int n = vectrex_emu(s, 25000, &lines);
        if (n < 0 || n > VECTREX_MAX_LINES) abort();
        out.insert(out.end(), lines, lines + n);
    }
    int64_t length = 0;
    uint8_t* image = vectrexMakeImage(s, &length);
    if (!image || length != VECTREX_IMAGE_SIZE) abort();
    vectrex_release(s);
    return image;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The null stream is opened once per process and given to e6809_notes on every input, so notes
    // never reach the output.
    static std::FILE* devnull = std::fopen("/dev/null", "w");
    e6809_notes(devnull);
    // An input shorter than the ROM is padded with zeros. Any bytes past VECTREX_ROM_SIZE become
    // the cartridge; with none, the cartridge is null with length 0.
    std::vector<uint8_t> rom(VECTREX_ROM_SIZE, 0);
    std::memcpy(rom.data(), data, size < rom.size() ? size : rom.size());
    const uint8_t* cart = size > rom.size() ? data + rom.size() : nullptr;
    int64_t cartLength = size > rom.size() ? (int64_t)(size - rom.size()) : 0;
    std::vector<VectrexLine> a, b;
    // The same ROM and cartridge run once with plainCycles 0 and once with 1, into separate line
    // lists.
    uint8_t* first = runOne(rom, cart, cartLength, 0, a);
    uint8_t* second = runOne(rom, cart, cartLength, 1, b);
    // Both snapshots must be equal byte for byte, and the lines must match in count and then one
    // by one on both ends and intensity.
    if (std::memcmp(first, second, VECTREX_IMAGE_SIZE) != 0 || a.size() != b.size()) abort();
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].x0 != b[i].x0 || a[i].y0 != b[i].y0 || a[i].x1 != b[i].x1 || a[i].y1 != b[i].y1 ||
            a[i].intensity != b[i].intensity)
            abort();
    vectrexImageRelease(first);
    vectrexImageRelease(second);
    return 0;
}
