// The vectrex natives called from C: nil cases, the lines as a list, pads and
// joystick through the snapshot, a cartridge beyond 32 KB, the release line,
// and a 50000-line list built while the collector runs.
#include <gtest/gtest.h>

#include <cstring>

#include "host_vectrex.h"
#include "test_stdlib_fixture.h"
#include "vectrex_machine.h"
#include "vectrex_rom.h"

namespace {

struct VectrexVm : NativeVm {
    VectrexVm() { EXPECT_EQ(vectrexInit(m), 0); }
    Value bytes(const std::vector<uint8_t>& b) { return str(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }
    Value machine(const std::vector<uint8_t>& rom, Value cart = NIL) { return keep(call("vectrexCreate", {bytes(rom), cart})); }
    int32_t imageInt(Value machine, size_t offset) {
        std::string img = bytesOf(call("vectrexImage", {machine}));
        stackDrop(th(), 1);
        if (img.size() < offset + 4) return -1;
        uint32_t v = 0;
        for (int i = 3; i >= 0; i--) v = v << 8 | (uint8_t)img[offset + i];
        return (int32_t)v;
    }
};

}  // namespace

TEST(HostVectrex, Constants) {
    VectrexVm vm;
    EXPECT_EQ(show(vm.call("vectrexGetFreq", {})), "1500000");
    EXPECT_EQ(show(vm.call("vectrexGetResolution", {})), "[33000 41000]");
}

TEST(HostVectrex, NilCases) {
    VectrexVm vm;
    std::vector<uint8_t> shortRom(8191, 0);
    EXPECT_EQ(vm.call("vectrexCreate", {NIL, NIL}), NIL);
    EXPECT_EQ(vm.call("vectrexCreate", {vm.bytes(shortRom), NIL}), NIL);
    Value v = vm.machine(idleRom());
    ASSERT_NE(v, NIL);
    for (int32_t cycles : {0, -1}) EXPECT_EQ(vm.call("vectrexRun", {v, vm.num(cycles)}), NIL);
    EXPECT_EQ(vm.call("vectrexRun", {v, NIL}), NIL);
    EXPECT_EQ(vm.call("vectrexRun", {v, vm.num(3000)}), NIL);   // nothing drawn
    EXPECT_EQ(vm.call("vectrexRun", {NIL, vm.num(3000)}), NIL);
    EXPECT_EQ(vm.call("vectrexImage", {NIL}), NIL);
    EXPECT_EQ(vm.call("vectrexPadDown", {NIL, vm.num(1)}), NIL);
    EXPECT_EQ(vm.call("vectrexJoystick", {NIL, vm.num(1), vm.num(2)}), NIL);
    EXPECT_EQ(vm.call("vectrexFromImage", {NIL}), NIL);
    EXPECT_EQ(vm.call("vectrexFromImage", {vm.str("Vect")}), NIL);
    // A released machine is like nil.
    memoryExternalRelease(vm.m, valueToBlock(v), 0);
    EXPECT_EQ(vm.call("vectrexRun", {v, vm.num(3000)}), NIL);
    EXPECT_EQ(vm.call("vectrexImage", {v}), NIL);
    EXPECT_EQ(vm.call("vectrexPadUp", {v, vm.num(1)}), v);
}

// The list holds the captured lines in order, as [x0 y0 x1 y1].
TEST(HostVectrex, RunGivesTheLines) {
    VectrexVm vm;
    Value v = vm.machine(squareRom(0x20, 0x40));
    std::string got = show(vm.call("vectrexRun", {v, vm.num(3000)}), 1);
    {
        VectrexState* s = vectrex_create();
        std::vector<uint8_t> rom = squareRom(0x20, 0x40);
        vectrex_reset(s, rom.data(), 8192, nullptr, 0);
        const VectrexLine* l;
        int n = vectrex_emu(s, 3000, &l);
        std::string want;
        for (int i = 0; i < n; i++)
            want += (i ? " [" : "[") + std::to_string(l[i].x0) + " " + std::to_string(l[i].y0) + " " +
                    std::to_string(l[i].x1) + " " + std::to_string(l[i].y1) + "]";
        vectrex_release(s);
        EXPECT_EQ(got, "(" + want + ")");
        EXPECT_GT(n, 4);
    }
}

TEST(HostVectrex, PadsAndJoystickInTheSnapshot) {
    VectrexVm vm;
    Value v = vm.machine(idleRom());
    EXPECT_EQ(vm.call("vectrexPadDown", {v, vm.num(1 | 4)}), v);
    EXPECT_EQ(vm.imageInt(v, 44 + 4 * 14), 0xFA);
    vm.call("vectrexPadUp", {v, vm.num(0)});
    EXPECT_EQ(vm.imageInt(v, 44 + 4 * 14), 0xFA);
    vm.call("vectrexPadUp", {v, vm.num(4)});
    EXPECT_EQ(vm.imageInt(v, 44 + 4 * 14), 0xFE);
    vm.call("vectrexPadDown", {v, NIL});   // nil is 0: all released
    EXPECT_EQ(vm.imageInt(v, 44 + 4 * 14), 0xFF);
    EXPECT_EQ(vm.call("vectrexJoystick", {v, vm.num(7), vm.num(-9)}), v);
    EXPECT_EQ(vm.imageInt(v, 108 + 4 * 30), 7);
    EXPECT_EQ(vm.imageInt(v, 108 + 4 * 31), -9);
}

// Only the first 32 KB of a longer cartridge are taken; RAM keeps its reset
// pattern.
TEST(HostVectrex, LongCartridge) {
    VectrexVm vm;
    std::vector<uint8_t> cart(40000, 0x5A);
    Value v = vm.machine(idleRom(), vm.bytes(cart));
    std::string img = bytesOf(vm.call("vectrexImage", {v}));
    ASSERT_EQ(img.size(), 42284u);
    for (int i = 0; i < 1024; i++) ASSERT_EQ((uint8_t)img[8492 + i], (uint8_t)i);
    EXPECT_EQ(img.substr(9516), std::string(32768, '\x5A'));
    Value copy = vm.keep(vm.call("vectrexFromImage", {vm.keep(vm.call("vectrexImage", {v}))}));
    EXPECT_NE(copy, NIL);
    EXPECT_EQ(bytesOf(vm.call("vectrexImage", {copy})), img);
}

TEST(HostVectrex, ForgetLine) {
    VectrexVm vm;
    vm.machine(idleRom());
    vm.reset();
    memoryFullGC(vm.m);
    memoryFullGC(vm.m);
    EXPECT_NE(vm.logText().find("Forget Vectrex "), std::string::npos);
}

// A full run of dots gives a 50000-line list; collections land inside its
// building (every 5000th allocation: a full collection per allocation over a
// heap of 100000 blocks would take hours).
TEST(HostVectrex, LongListUnderCollection) {
    VectrexVm vm;
    Value v = vm.machine(blinkRom());
    int saved = vm.m->stress;
    vm.m->stress = 5000;
    vm.m->stressCount = 0;
    Value list = vm.keep(vm.call("vectrexRun", {v, vm.num(1000000)}));
    vm.m->stress = saved;
    std::vector<Value> items = listItems(list);
    ASSERT_EQ(items.size(), 50000u);
    EXPECT_EQ(show(items[0]), "[16500 20500 16500 20500]");
    EXPECT_EQ(show(items[49999]), "[16500 20500 16500 20500]");
    EXPECT_EQ(memoryVerify(vm.m), nullptr);
}
