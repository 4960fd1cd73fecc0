// The "To7a" reader on arbitrary bytes: it refuses or gives a machine that
// runs 20000 cycles and writes a snapshot that it reads back the same.
// Inputs shorter than a snapshot are made into one: their first 220 bytes
// are the header (with the magic), the rest is laid at the start of the
// memory image, and the media lengths of the header are zero-filled, so the
// fuzzer reaches the checks past the size and the machine behind them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "EmuTO.h"
#include "fuzz_to7.h"

static void check(EmulatorState* e) {
    std::vector<uint8_t> sound(1764);
    emulatorPlayAudio(e, 882, sound.data());
    fuzzTo7SnapshotSame(e);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EmulatorState* e = emulatorFromImage(data, (int64_t)size);
    if (e) {
        check(e);
        emulatorDelete(e);
    }
    if (size >= (size_t)TO7_IMAGE_FIXED) return 0;
    std::vector<uint8_t> s(TO7_IMAGE_HEADER);
    std::memcpy(s.data(), data, size < s.size() ? size : s.size());
    std::memcpy(s.data(), "To7a", 4);
    auto field = [&](int offset) {
        int32_t v;
        std::memcpy(&v, s.data() + offset, 4);
        return (int64_t)v;
    };
    int64_t media = 0;
    for (int offset : {24, 108, 120, 132}) media += field(offset) > 0 ? field(offset) : 0;
    if (media > (4 << 20)) return 0;
    s.resize((size_t)(TO7_IMAGE_FIXED + media));
    if (size > TO7_IMAGE_HEADER) std::memcpy(s.data() + TO7_IMAGE_HEADER, data + TO7_IMAGE_HEADER, size - TO7_IMAGE_HEADER);
    e = emulatorFromImage(s.data(), (int64_t)s.size());
    if (e) {
        check(e);
        emulatorDelete(e);
    }
    return 0;
}
