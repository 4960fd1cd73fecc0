#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <unistd.h>

#include "stdlib_buf.h"
#include "test_stdlib_fixture.h"

namespace {

struct BufVm : NativeVm {
    BufVm() {
        EXPECT_EQ(stdlibBuf(m), 0);
        base = th()->top;
    }
    // A buffer of little-endian samples of the given width (2 or 4 bytes).
    Value samples(const std::vector<int32_t>& values, int width) {
        std::string bytes;
        for (int32_t v : values)
            for (int i = 0; i < width; i++) bytes += (char)(uint8_t)((uint32_t)v >> (8 * i));
        return str(bytes);
    }
};

Value I(int32_t n) { return valueFromInt(n); }

std::vector<int32_t> samplesOf(Value v, int width) {
    std::string bytes = bytesOf(v);
    std::vector<int32_t> out;
    for (size_t i = 0; i + width <= bytes.size(); i += width) {
        uint32_t x = 0;
        for (int k = 0; k < width; k++) x |= (uint32_t)(uint8_t)bytes[i + k] << (8 * k);
        out.push_back(width == 2 ? (int32_t)(int16_t)x : (int32_t)x);
    }
    return out;
}

bool isMixer(const std::string& native) {
    return native.rfind("bufMix", 0) == 0 && native.find("Volume") == std::string::npos &&
           native.find("Amp") == std::string::npos;
}

std::string scratchDir() {
    char dir[] = "/tmp/zlk-buf-XXXXXX";
    return mkdtemp(dir) ? dir : "";
}

// The bytes of a file (empty when it cannot be read).
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a shell command; its standard error (where sox writes its statistics).
std::string run(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

// A value of sox's stat: the number after the line "<name> ... amplitude:".
double statField(const std::string& stat, const char* name) {
    std::istringstream lines(stat);
    for (std::string line; std::getline(lines, line);) {
        size_t colon = line.find("amplitude:");
        if (line.rfind(name, 0) == 0 && colon != std::string::npos) return std::stod(line.substr(colon + 10));
    }
    ADD_FAILURE() << "no " << name << " amplitude in " << stat;
    return 0;
}

}  // namespace

// Every native against the reference written in Python from the natives'
// rules (gen_buf_vectors.py): mixers, measures, fade, overview and basics on
// random buffers with odd lengths, wrapping products, clamps, ramps, negative
// and huge positions.
TEST(StdlibBuf, MatchesPython) {
    BufVm vm;
    int seen = 0;
    for (const std::string& line : testDataLines("buf_vectors.txt")) {
        if (line.empty() || line[0] == '#') continue;
        VectorLine v = parseVectorLine(vm, line);
        const std::string& native = v.native;
        const std::vector<Value>& args = v.args;
        std::string before = args.empty() ? "" : bytesOf(args[0]);
        Value got = vm.call(native.c_str(), args);
        EXPECT_EQ(show(got), show(v.expected)) << line.substr(0, 400);
        // Mixers and the in-place natives give their buffer back; the measures
        // and strfusion leave theirs alone.
        if (isMixer(native) || native == "bufFade" || native == "bufSet" || native == "bufClear" ||
            native == "bufToS") {
            EXPECT_EQ(got, args[0]) << line.substr(0, 200);
        } else if (!args.empty() && args[0] != NIL) {
            EXPECT_EQ(bytesOf(args[0]), before) << line.substr(0, 200);
        }
        vm.reset();
        seen++;
    }
    EXPECT_GT(seen, 2500);
}

TEST(StdlibBuf, EdgeCases) {
    BufVm vm;
    auto w16 = [&](std::vector<int32_t> v) { return vm.samples(v, 2); };
    auto w32 = [&](std::vector<int32_t> v) { return vm.samples(v, 4); };
    struct Case {
        const char* native;
        std::function<std::vector<Value>()> args;
        std::vector<int32_t> expected;   // the first argument's samples after the call
        int width;
    };
    const std::vector<Case> cases = {
        // 256 passes a sample at its own level into the 32-bit format and back.
        {"bufMixStereo16to32", [&] { return std::vector<Value>{w32({1, 2}), I(0), w16({100, -200}), I(0), I(1), I(256), I(0), I(256), I(0)}; },
         {1 + 25600, 2 - 51200}, 4},
        {"bufMixStereo32to16", [&] { return std::vector<Value>{w16({5, 7}), I(0), w32({25600, -51200}), I(0), I(1), I(256), I(0), I(256), I(0)}; },
         {105, -193}, 2},
        // Sums beyond the 16-bit range clamp to +-32767, not -32768.
        {"bufMixStereo32to16", [&] { return std::vector<Value>{w16({32000, -32000}), I(0), w32({256 * 1000, -256 * 1000}), I(0), I(1), I(256), I(0), I(256), I(0)}; },
         {32767, -32767}, 2},
        // 16-bit adds wrap; the mono mixer overwrites both channels.
        {"bufMixStereo16", [&] { return std::vector<Value>{w16({1, 0}), I(0), w16({0x7FFF, 0}), I(0), I(1), I(0)}; },
         {-32768, 0}, 2},
        {"bufMixMono16", [&] { return std::vector<Value>{w16({9, 9, 9, 9}), I(0), w16({-8, 6}), I(0), I(2), I(1)}; },
         {-4, -4, 3, 3}, 2},
        // A count past both buffers mixes the frames present in both; a
        // negative position mixes nothing.
        {"bufMixStereo16", [&] { return std::vector<Value>{w16({1, 1, 1, 1, 1, 1}), I(1), w16({10, 20, 30, 40}), I(0), I(100), I(0)}; },
         {1, 1, 11, 21, 31, 41}, 2},
        {"bufMixStereo16", [&] { return std::vector<Value>{w16({1, 1}), I(-1), w16({10, 20}), I(0), I(1), I(0)}; },
         {1, 1}, 2},
        // Shifts are clamped into 0..31.
        {"bufMixStereo16", [&] { return std::vector<Value>{w16({0, 0}), I(0), w16({-32768, 32767}), I(0), I(1), I(40)}; },
         {-1, 0}, 2},
        {"bufMixMono16", [&] { return std::vector<Value>{w16({0, 0}), I(0), w16({-32768}), I(0), I(1), I(-3)}; },
         {-32768, -32768}, 2},
        // A partial last frame: only the samples whole inside both are mixed.
        {"bufMixStereo16", [&] { return std::vector<Value>{w16({1, 2, 3}), I(0), w16({10, 20, 30, 40}), I(0), I(5), I(0)}; },
         {11, 22, 33}, 2},
        {"bufMixStereo16", [&] { return std::vector<Value>{w16({1, 2, 3, 4}), I(0), w16({10, 20, 30}), I(0), I(5), I(0)}; },
         {11, 22, 33, 4}, 2},
        {"bufFade", [&] { return std::vector<Value>{w16({1000, 1000, 1000, 1000}), I(4), I(0)}; }, {0, 250, 500, 750}, 2},
        {"bufFade", [&] { return std::vector<Value>{w16({1000, 1000, 1000, 1000}), I(-4), I(0)}; }, {750, 500, 250, 0}, 2},
        {"bufFade", [&] { return std::vector<Value>{w16({1000, 1000, 1000, 1000}), I(4), I(4)}; }, {1000, 1000, 1000, 1000}, 2},
        {"bufFade", [&] { return std::vector<Value>{w16({-1000, 1000}), I(3), I(1)}; }, {-333, 666}, 2},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        std::vector<Value> args = c.args();
        Value got = vm.call(c.native, args);
        EXPECT_EQ(got, args[0]) << c.native << " case " << i;
        EXPECT_EQ(samplesOf(got, c.width), c.expected) << c.native << " case " << i;
        vm.reset();
    }
    // An odd trailing byte is never touched.
    Value odd = vm.str(std::string("\x01\x00\x02\x00\x03\x00\x05", 7));
    vm.call("bufMixStereo16", {odd, I(0), vm.samples({10, 20, 30, 40}, 2), I(0), I(5), I(0)});
    EXPECT_EQ(bytesOf(odd), std::string("\x0b\x00\x16\x00\x21\x00\x05", 7));
    vm.call("bufFade", {odd, I(-4), I(0)});
    EXPECT_EQ(bytesOf(odd), std::string("\x05\x00\x05\x00\x00\x00\x05", 7));
    vm.reset();

    // Measures and overviews.
    EXPECT_EQ(show(vm.call("bufMixStereo16Amp", {vm.samples({100, 0, -300, 0, 200, 0}, 2), I(0), I(3), NIL})), "300");
    EXPECT_EQ(show(vm.call("bufMixMono16Volume", {vm.samples({3, 4}, 2), I(0), I(2)})), "2");
    EXPECT_EQ(show(vm.call("bufMixStereo32Amp", {vm.samples({0, INT32_MIN}, 4), I(0), I(1), I(1)})), "0")
        << "2^31 as a VM integer wraps to 0";
    EXPECT_EQ(show(vm.call("bufMixStereo32Amp", {vm.samples({0, -5}, 4), I(0), I(1), I(1)})), "5");
    EXPECT_EQ(show(vm.call("bufMixStereo16Volume", {vm.samples({1, 2}, 2), I(1), I(1), I(0)})), "nil");
    std::string wave("\x80\x8a\x76\x80", 4);
    EXPECT_EQ(show(vm.call("strfusion", {vm.str(wave), I(0), I(1), I(2), I(0), I(128)})), "\"\\x05\\xfb\"");
    EXPECT_EQ(show(vm.call("strfusion", {vm.str(wave), I(0), I(1), I(2), I(2), I(128)})), "\"\\x0a\\x0a\"");
    EXPECT_EQ(show(vm.call("strfusion", {vm.str(wave), I(0), I(1), I(8), I(1), I(128)})),
              "\"\\x00\\x00\\x0a\\x0a\\x0a\\x0a\\x00\\x00\"");
    EXPECT_EQ(show(vm.call("strfusion", {vm.str(wave), I(-1), I(1), I(2), I(0), I(128)})), "nil");
    Value b = vm.call("bufNew", {I(3)});
    EXPECT_EQ(show(vm.call("bufSet", {b, I(3), I(7)})), "\"\\x00\\x00\\x00\"");
    EXPECT_EQ(show(vm.call("bufSet", {b, I(2), I(0x1FF)})), "\"\\x00\\x00\\xff\"");
    EXPECT_EQ(show(vm.call("bufNew", {I(0)})), "\"\"");
    EXPECT_EQ(show(vm.call("bufNew", {NIL})), "\"\"");
    EXPECT_EQ(show(vm.call("bufNew", {I(-1)})), "nil");
    EXPECT_EQ(show(vm.call("bufSubstr", {vm.str("hello"), I(-2), I(4)})), "\"he\"");
}

// The 16.16 ramps over thousands of frames: from 0 by 16 the multiplier
// reaches 1 after 4096 frames; a start of 5000 is used for the first frame
// only and clamped to 4096 from the second on; a falling ramp stops at 0.
TEST(StdlibBuf, RampsOverLongRuns) {
    BufVm vm;
    const int frames = 5000;
    std::vector<int32_t> ones(2 * frames, 1);
    Value src = vm.samples(ones, 2);
    Value dst = vm.call("bufNew", {I(8 * frames)});
    vm.call("bufMixStereo16to32", {dst, I(0), src, I(0), I(frames), I(0), I(16), I(5000), I(0)});
    std::vector<int32_t> got = samplesOf(dst, 4);
    ASSERT_EQ(got.size(), (size_t)2 * frames);
    for (int k = 0; k < frames; k++) {
        ASSERT_EQ(got[2 * k], (16 * k) >> 16) << "left frame " << k;
        ASSERT_EQ(got[2 * k + 1], k == 0 ? 5000 : 4096) << "right frame " << k;
    }
    EXPECT_EQ(got[2 * 4095], 0);
    EXPECT_EQ(got[2 * 4096], 1);
    vm.call("bufClear", {dst});
    vm.call("bufMixStereo16to32", {dst, I(0), src, I(0), I(frames), I(2), I(-65536), I(-1), I(65536)});
    got = samplesOf(dst, 4);
    EXPECT_EQ((std::vector<int32_t>{got[0], got[2], got[4], got[6]}), (std::vector<int32_t>{2, 1, 0, 0}));
    EXPECT_EQ((std::vector<int32_t>{got[1], got[3], got[5]}), (std::vector<int32_t>{-1, 0, 1}));
}

// Tones made by sox (no dither): the 16- to 32-bit mixer at 256 equals sox's
// 32-bit conversion shifted right by 8 and the 32- to 16-bit mixer brings it
// back exactly; the per-channel peak and measure agree with sox's stat; two
// loud tones mixed through a 32-bit buffer equal sox's own mix but at the
// negative limit.
TEST(StdlibBuf, AgreesWithSox) {
    std::string dir = scratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string raw16 = "-t raw -r 8000 -b 16 -e signed-integer -c 2";
    const std::string raw32 = "-t raw -r 8000 -b 32 -e signed-integer -c 2";
    int status = 0;
    std::string a = dir + "/a.raw", b = dir + "/b.raw", a32 = dir + "/a32.raw", mixed = dir + "/m.raw";
    std::string out = run("sox -D -n " + raw16 + " " + a + " synth 0.25 sine 440 sine 1250 vol 0.7", &status);
    ASSERT_EQ(status, 0) << "sox is needed (scripts/install-deps): " << out;
    run("sox -D -n " + raw16 + " " + b + " synth 0.25 square 300 sine 2000 vol 0.6", &status);
    ASSERT_EQ(status, 0);
    run("sox -D " + raw16 + " " + a + " " + raw32 + " " + a32, &status);
    ASSERT_EQ(status, 0);
    run("sox -D -m -v 1 " + raw16 + " " + a + " -v 1 " + raw16 + " " + b + " " + raw16 + " " + mixed, &status);
    ASSERT_EQ(status, 0);

    BufVm vm;
    std::string toneA = fileBytes(a), toneB = fileBytes(b);
    int frames = (int)toneA.size() / 4;
    ASSERT_EQ(frames, 2000);
    Value va = vm.str(toneA), vb = vm.str(toneB);

    Value wide = vm.call("bufNew", {I(8 * frames)});
    vm.call("bufMixStereo16to32", {wide, I(0), va, I(0), I(frames), I(256), I(0), I(256), I(0)});
    std::vector<int32_t> sox32 = samplesOf(vm.str(fileBytes(a32)), 4);
    std::vector<int32_t> ours32 = samplesOf(wide, 4);
    ASSERT_EQ(ours32.size(), sox32.size());
    for (size_t i = 0; i < sox32.size(); i++) ASSERT_EQ(ours32[i], sox32[i] >> 8) << "sample " << i;
    Value back = vm.call("bufNew", {I(4 * frames)});
    vm.call("bufMixStereo32to16", {back, I(0), wide, I(0), I(frames), I(256), I(0), I(256), I(0)});
    EXPECT_EQ(bytesOf(back), toneA);

    for (int channel = 0; channel < 2; channel++) {
        std::string stat = run("sox " + raw16 + " " + a + " -n remix " + std::to_string(channel + 1) + " stat", &status);
        ASSERT_EQ(status, 0) << stat;
        double peak = std::max(statField(stat, "Maximum"), -statField(stat, "Minimum")) * 32768;
        double rms = statField(stat, "RMS") * 32768;
        Value amp = vm.call("bufMixStereo16Amp", {va, I(0), I(frames), I(channel)});
        Value volume = vm.call("bufMixStereo16Volume", {va, I(0), I(frames), I(channel)});
        EXPECT_NEAR(valueToInt(amp), peak, 1) << "channel " << channel;
        EXPECT_NEAR(valueToInt(volume), rms / std::sqrt((double)frames), 1) << "channel " << channel;
    }

    Value sum32 = vm.call("bufNew", {I(8 * frames)});
    vm.call("bufMixStereo16to32", {sum32, I(0), va, I(0), I(frames), I(256), I(0), I(256), I(0)});
    vm.call("bufMixStereo16to32", {sum32, I(0), vb, I(0), I(frames), I(256), I(0), I(256), I(0)});
    Value sum16 = vm.call("bufNew", {I(4 * frames)});
    vm.call("bufMixStereo32to16", {sum16, I(0), sum32, I(0), I(frames), I(256), I(0), I(256), I(0)});
    std::vector<int32_t> soxMix = samplesOf(vm.str(fileBytes(mixed)), 2), ourMix = samplesOf(sum16, 2);
    ASSERT_EQ(ourMix.size(), soxMix.size());
    int clipped = 0;
    for (size_t i = 0; i < soxMix.size(); i++) {
        clipped += soxMix[i] == -32768 || soxMix[i] == 32767;
        ASSERT_EQ(ourMix[i], soxMix[i] == -32768 ? -32767 : soxMix[i]) << "sample " << i;
    }
    EXPECT_GT(clipped, 10) << "the tones must be loud enough to clip";
    run("rm -rf " + dir, &status);
}

// Long buffers under the collector: each allocating native keeps its source
// alive while it allocates (stress mode collects at every allocation).
TEST(StdlibBuf, LongInputsUnderCollection) {
    BufVm vm;
    const int n = 200000;
    std::string bytes(n, '\0');
    for (int i = 0; i < n; i++) bytes[i] = (char)(i * 7);
    for (int round = 0; round < 3; round++) {
        Value s = vm.str(bytes);
        Value b = vm.call("bufNew", {I(n)});
        EXPECT_EQ(bytesOf(b), std::string(n, '\0'));
        Value sub = vm.call("bufSubstr", {s, I(1000), I(n)});
        EXPECT_EQ(bytesOf(sub), bytes.substr(1000));
        Value f = vm.call("strfusion", {s, I(0), I(1), I(n / 3), I(2), I(0)});
        EXPECT_EQ(bytesOf(f).size(), (size_t)n / 3);
        Value g = vm.call("strfusion", {s, I(3), I(5), I(3 * n), I(1), I(128)});
        EXPECT_EQ(bytesOf(g).size(), (size_t)3 * n);
        vm.call("bufMixMono16", {b, I(0), sub, I(0), I(n), I(0)});
        EXPECT_EQ(memoryVerify(vm.m), nullptr);
        vm.reset();
    }
}
