// The libraries' own messages go through the VM's log channel at LOG_HOST:
// libpng's and libjpeg's from the image readers and writers, anyone's from
// another thread through a queue that only the VM's thread empties, and
// nowhere without a VM (the fuzz targets have none).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_liblog.h"
#include "host_mjpeg.h"
#include "host_mpng.h"
#include "vm_fixture.h"

namespace {

typedef std::vector<uint8_t> Bytes;

size_t count(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) n++;
    return n;
}

// A 16 x 16 picture as PNG or JPEG bytes.
Bytes encoded(bool png) {
    std::vector<uint8_t> pixels(16 * 16 * 4);
    for (size_t i = 0; i < pixels.size(); i++) pixels[i] = (uint8_t)(i * 7);
    int64_t n = 0;
    uint8_t* bytes =
        png ? stdmakePng(pixels.data(), &n, 16, 16, 0, 0) : stdmakeJpg(pixels.data(), 16, 16, 90, &n, 2, 1, 0, 4);
    Bytes out(bytes, bytes + (bytes ? n : 0));
    if (png) stdmakePngRelease(bytes);
    else stdmakeJpgRelease(bytes);
    return out;
}

// A PNG without its last 20 bytes: libpng's error, and no picture.
bool readCutPng() {
    Bytes png = encoded(true);
    int w = 0, h = 0;
    uint8_t* p = stdloadPng(png.data(), (int64_t)png.size() - 20, &w, &h);
    stdloadPngRelease(p);
    return p != nullptr;
}

size_t scanHeader(const Bytes& jpg) {
    size_t sos = 0;
    while (sos + 1 < jpg.size() && !(jpg[sos] == 0xFF && jpg[sos + 1] == 0xDA)) sos++;
    return sos;
}

// A JPEG cut a little after its scan header: libjpeg's premature end, and no
// picture.
bool readCutJpeg() {
    Bytes jpg = encoded(false);
    int w = 0, h = 0;
    uint8_t* p = stdloadJpg(jpg.data(), (int64_t)scanHeader(jpg) + 20, &w, &h);
    stdloadJpgRelease(p);
    return p != nullptr;
}

// Three stray bytes before the scan header: libjpeg's warning, and the
// picture all the same.
bool readStrayJpeg() {
    Bytes jpg = encoded(false);
    jpg.insert(jpg.begin() + (ptrdiff_t)scanHeader(jpg), {1, 2, 3});
    int w = 0, h = 0;
    uint8_t* p = stdloadJpg(jpg.data(), (int64_t)jpg.size(), &w, &h);
    stdloadJpgRelease(p);
    return p != nullptr;
}

const char PNG_LINE[] = "libpng error: read past the end of the data\n";
const char JPEG_LINE[] = "libjpeg error: Premature end of JPEG file\n";
const char STRAY_LINE[] = "libjpeg warning: Corrupt JPEG data: 3 extraneous bytes before marker 0xda\n";

}  // namespace

TEST(LibraryLog, ReadersAtLevelTwo) {
    TestVm vm;
    EXPECT_FALSE(readCutPng());
    EXPECT_FALSE(readCutJpeg());
    EXPECT_TRUE(readStrayJpeg());
    std::string log = vm.logText();
    EXPECT_EQ(count(log, PNG_LINE), 1u) << log;
    EXPECT_EQ(count(log, JPEG_LINE), 1u) << log;
    EXPECT_EQ(count(log, STRAY_LINE), 1u) << log;
    // Level 2 alone shows them.
    vm.clearLog();
    termSetmask(vm.term, LOG_HOST);
    readCutPng();
    readCutJpeg();
    readStrayJpeg();
    EXPECT_EQ(vm.logText(), std::string(PNG_LINE) + JPEG_LINE + STRAY_LINE);
    // Every level but 2, or the program's own only: nothing.
    vm.clearLog();
    for (int mask : {LOG_ALL & ~LOG_HOST, (int)LOG_USER}) {
        termSetmask(vm.term, mask);
        testing::internal::CaptureStderr();
        readCutPng();
        readCutJpeg();
        readStrayJpeg();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_EQ(vm.logText(), "");
}

TEST(LibraryLog, WritersAtLevelTwo) {
    TestVm vm;
    // libjpeg's limit is 65500 pixels a side.
    std::vector<uint8_t> row(65535 * 4, 0);
    int64_t n = 0;
    uint8_t* jpg = stdmakeJpg(row.data(), 65535, 1, 80, &n, 2, 1, 0, 4);
    EXPECT_EQ(jpg, nullptr);
    stdmakeJpgRelease(jpg);
    EXPECT_EQ(count(vm.logText(), "libjpeg error: Maximum supported image dimension is 65500 pixels\n"), 1u)
        << vm.logText();
}

// What libjpeg says of data that is no JPEG (the reading chain tries it last
// on everything) is its refusal, not a message.
TEST(LibraryLog, NoJpegSaysNothing) {
    TestVm vm;
    int w = 0, h = 0;
    const uint8_t one[] = {'x'}, text[] = "no picture here";
    EXPECT_EQ(stdloadJpg(one, 1, &w, &h), nullptr);
    EXPECT_EQ(stdloadJpg(text, sizeof text, &w, &h), nullptr);
    EXPECT_EQ(stdloadJpg(text, 0, &w, &h), nullptr);
    EXPECT_EQ(vm.logText(), "");
}

// Without a VM nothing is written anywhere, and the readers work as before.
TEST(LibraryLog, NoVmNoMessage) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(readCutPng());
    EXPECT_FALSE(readCutJpeg());
    EXPECT_TRUE(readStrayJpeg());
    liblogPrintf("nobody hears this\n");
    std::thread([] { liblogPrintf("nor this\n"); }).join();
    liblogFlush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A VM made later finds nothing queued.
    TestVm vm;
    liblogFlush();
    EXPECT_EQ(vm.logText(), "");
}

// Another thread never touches the channel: its lines wait for the VM's
// thread, which writes them at the mask of that moment.
TEST(LibraryLog, OtherThreadsQueue) {
    TestVm vm;
    std::thread([] { liblogPrintf("ALSA lib from a thread %d\n", 1); }).join();
    EXPECT_EQ(vm.logText(), "");
    liblogFlush();
    EXPECT_EQ(vm.logText(), "ALSA lib from a thread 1\n");
    liblogFlush();
    EXPECT_EQ(vm.logText(), "ALSA lib from a thread 1\n");
    // Written behind what was queued before it.
    vm.clearLog();
    std::thread([] { liblogPrintf("first\n"); }).join();
    liblogPrintf("second\n");
    EXPECT_EQ(vm.logText(), "first\nsecond\n");
    // Masked when emptied: gone.
    vm.clearLog();
    std::thread([] { liblogPrintf("masked\n"); }).join();
    termSetmask(vm.term, LOG_ALL & ~LOG_HOST);
    liblogFlush();
    termSetmask(vm.term, LOG_ALL);
    liblogFlush();
    EXPECT_EQ(vm.logText(), "");
    // Past 16 KiB lines are counted, not kept.
    std::thread([] {
        for (int i = 0; i < 1000; i++) liblogPrintf("line %04d of a thread that says a lot\n", i);
    }).join();
    liblogFlush();
    std::string log = vm.logText();
    EXPECT_EQ(count(log, "line 0000 "), 1u);
    EXPECT_EQ(count(log, "line 0999 "), 0u);
    size_t kept = count(log, " of a thread that says a lot\n");
    EXPECT_GT(kept, 300u);
    EXPECT_LE(kept * 38, 16u * 1024);
    EXPECT_EQ(count(log, std::to_string(1000 - kept) + " more library messages dropped\n"), 1u) << log;
}
