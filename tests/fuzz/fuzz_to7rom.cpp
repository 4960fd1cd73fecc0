// A random ROM, cassette and disk on each model, run for 100000 cycles: the
// machine ends without fault, and its snapshot reads back the same.
// Input: model, disk ROM type, ROM length (2 bytes), ROM, then the rest as
// the cassette and the start of the disk image.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "EmuTO.h"
#include "fuzz_to7.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    int machine = 1 + data[0] % 3;
    int diskRom = data[1] % 3;
    size_t romMax = machine == TO7_MACHINE_MO5 ? 4096 : 0x1800;
    size_t romLength = (size_t)((data[2] << 8) | data[3]) % (romMax + 1);
    data += 4;
    size -= 4;
    if (romLength > size) romLength = size;
    EmulatorState* e = emulatorCreate(data, (int64_t)romLength, machine);
    if (!e) abort();
    data += romLength;
    size -= romLength;
    emulatorAddK7(e, data, (int64_t)size);
    int base = machine == TO7_MACHINE_MO5 ? 0xA000 : 0xE000;
    std::vector<uint8_t> rom(0x7C0, 0x39);
    emulatorAddRom(e, rom.data(), base, (int64_t)rom.size(), diskRom);
    std::vector<uint8_t> disk(diskRom == 2 ? 163840 : 81920);
    std::memcpy(disk.data(), data, size < disk.size() ? size : disk.size());
    emulatorAddDsk(e, disk.data(), (int64_t)disk.size(), 0, 0);
    emulatorAddMemo7(e, data, (int64_t)size);
    std::vector<uint8_t> sound(8820);
    emulatorPlayAudio(e, 4410, sound.data());
    for (uint8_t b : sound)
        if (b != 0 && b != 16 && b != 0xF0) abort();
    fuzzTo7SnapshotSame(e);
    emulatorDelete(e);
    return 0;
}
