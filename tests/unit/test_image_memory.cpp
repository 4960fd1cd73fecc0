// What reading a picture costs in memory: its pixels and little more, and a
// header's claims nothing beyond what the data can hold; a block kept from
// the last bitmap shows nothing of it.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "host_bitmap.h"
#include "host_image.h"
#include "host_mjpeg.h"
#include "host_mpng.h"

namespace {

typedef std::vector<uint8_t> Bytes;

int64_t statusKib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(field), field) == 0) return std::stoll(line.substr(std::strlen(field) + 1));
    return -1;
}

// The growth of the peak resident size, in KiB, while a child reads the bytes
// into a bitmap; -1 when the child cannot measure, -2 when it fails. The peak
// is reset in the child first, so that what the parent touched does not count.
int64_t peakGrowthKib(const Bytes& data, int expectWidth) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int64_t growth = -1;
        FILE* f = std::fopen("/proc/self/clear_refs", "w");
        if (f && std::fputs("5", f) >= 0 && std::fclose(f) == 0) {
            int64_t before = statusKib("VmRSS:");
            Bitmap* b = zlkbitmapFromImage(nullptr, data.data(), (int64_t)data.size());
            int width = b ? b->width : 0;
            zlkbitmapDelete(b);
            growth = width == expectWidth ? statusKib("VmHWM:") - before : -2;
        }
        if (write(fds[1], &growth, sizeof growth) != sizeof growth) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    int64_t growth = -2;
    if (pid < 0 || read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -2;
    close(fds[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    return growth;
}

void be32(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back((uint8_t)(v >> s));
}

void pngChunk(Bytes& out, const char* type, const Bytes& data) {
    be32(out, (uint32_t)data.size());
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, (uint32_t)crc32(0, body.data(), (uInt)body.size()));
}

Bytes pngHeader(uint32_t w, uint32_t h, uint8_t depth, uint8_t type) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr.insert(ihdr.end(), {depth, type, 0, 0, 0});
    pngChunk(png, "IHDR", ihdr);
    return png;
}

// A two-colour palette PNG of w x h black pixels: a few KiB for any size.
Bytes palettePng(uint32_t w, uint32_t h) {
    Bytes png = pngHeader(w, h, 1, 3), raw((size_t)(1 + (w + 7) / 8) * h, 0);
    pngChunk(png, "PLTE", {0, 0, 0, 255, 255, 255});
    Bytes z(compressBound((uLong)raw.size()));
    uLongf n = (uLongf)z.size();
    EXPECT_EQ(compress2(z.data(), &n, raw.data(), (uLong)raw.size(), 9), Z_OK);
    z.resize(n);
    pngChunk(png, "IDAT", z);
    pngChunk(png, "IEND", {});
    return png;
}

// A GIF screen with a colour table and no image: the screen is the picture.
Bytes gifScreen(int w, int h) {
    return {'G', 'I', 'F', '8', '9', 'a', (uint8_t)w, (uint8_t)(w >> 8), (uint8_t)h, (uint8_t)(h >> 8), 0x80, 0, 0,
            0, 0, 0, 255, 255, 255, ';'};
}

// The header of a small JPEG with its frame size raised and no scan data: the
// decoder makes the whole picture from nothing. Progressive: the frame marked
// SOF2 and its scan a first DC scan, so that the decoder keeps the whole
// picture's coefficients.
Bytes jpegHeader(int w, int h, bool progressive = false) {
    std::vector<uint8_t> pixels(8 * 8 * 4, 128);
    int64_t n = 0;
    uint8_t* j = stdmakeJpg(pixels.data(), 8, 8, 75, &n, 2, 1, 0, 4);
    Bytes out;
    for (int64_t i = 2; j && i + 9 < n; i++) {
        if (j[i - 2] == 0xFF && j[i - 1] == 0xC0) {   // SOF0: length, precision, height, width
            j[i + 3] = (uint8_t)(h >> 8), j[i + 4] = (uint8_t)h, j[i + 5] = (uint8_t)(w >> 8), j[i + 6] = (uint8_t)w;
            if (progressive) j[i - 1] = 0xC2;
        } else if (j[i - 2] == 0xFF && j[i - 1] == 0xDA) {   // SOS: its header, then the end marker
            int length = j[i] << 8 | j[i + 1];
            // The header ends with the spectral range (0..63 for a baseline
            // scan; a DC scan's is 0..0) and the approximation bits.
            if (progressive) j[i + length - 2] = 0;
            out.assign(j, j + i + length);
            out.insert(out.end(), {0xFF, 0xD9});
            break;
        }
    }
    stdmakeJpgRelease(j);
    return out;
}

TEST(ImageMemory, PeakIsThePixelsAndAClaimCostsNothing) {
    // 4096 x 4096 pixels are 64 MiB: a reader's buffer copied into the bitmap
    // would double them. The slack covers the libraries' own working memory.
    const int64_t side = 4096, pixelsKib = side * side * 4 / 1024, slackKib = 24 * 1024;
    Bytes hugeChunk = pngHeader(1, 1, 8, 2);
    be32(hugeChunk, 0x7FFFFFF0);   // an ancillary chunk claiming 2 GiB, and nothing after
    hugeChunk.insert(hugeChunk.end(), {'t', 'E', 'X', 't'});
    ASSERT_EQ(hugeChunk.size(), 41u);
    struct Case {
        const char* name;
        Bytes data;
        int width;
        int64_t limitKib;
    } cases[] = {
        {"huge ancillary chunk", hugeChunk, 0, slackKib},
        {"palette PNG", palettePng(side, side), side, pixelsKib + slackKib},
        {"GIF screen", gifScreen(side, side), side, pixelsKib + slackKib},
        {"JPEG without scan data", jpegHeader(side, side), side, pixelsKib + slackKib},
        // The largest picture's pixels leave no room for the coefficients
        // libjpeg keeps of a progressive one (another 384 MiB here).
        {"progressive JPEG of the largest size", jpegHeader(16384, 8192, true), 0, slackKib},
        // One that fits costs its coefficients too: 2 bytes for each of 1.5
        // samples a pixel (chroma halved both ways).
        {"progressive JPEG", jpegHeader(side, side, true), side, pixelsKib + side * side * 3 / 1024 + slackKib},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.data.empty());
        int64_t growth = peakGrowthKib(c.data, c.width);
        if (growth == -1) GTEST_SKIP() << "the peak resident size cannot be reset here";
        ASSERT_GE(growth, 0);
        EXPECT_LE(growth, c.limitKib);
    }
}

TEST(ImageMemory, AKeptBlockShowsNothingOfItsLastPicture) {
    // A let-go bitmap's 4 MiB, a little larger than each picture's, go on to
    // the next picture read: what they held must not show through.
    const int side = 1024;
    struct Case {
        const char* name;
        Bytes data;
    } cases[] = {
        {"palette PNG", palettePng(side, side)},
        {"GIF screen", gifScreen(side, side)},
        {"JPEG without scan data", jpegHeader(side, side)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes seen[2];
        for (int k = 0; k < 2; k++) {
            Bitmap* last = zlkbitmapCreate(nullptr, side + 8, side);
            ASSERT_NE(last, nullptr);
            // Indices 0 and 1 of the GIF's two colours: an old block that
            // were not cleared would show black in one round, white in the other.
            std::memset(last->pixels, k, (size_t)(side + 8) * side * 4);
            zlkbitmapDelete(last);
            Bitmap* b = zlkbitmapFromImage(nullptr, c.data.data(), (int64_t)c.data.size());
            ASSERT_NE(b, nullptr);
            seen[k].assign(b->pixels, b->pixels + (size_t)side * side * 4);
            zlkbitmapDelete(b);
        }
        EXPECT_TRUE(seen[0] == seen[1]);
    }
}

TEST(ImageMemory, AKeptBlockTooSmallIsNotUsed) {
    // A let-go bitmap of a little over 1 MiB is kept; the next picture needs 4 MiB.
    const int side = 1024;
    Bitmap* source = zlkbitmapCreate(nullptr, side, side);
    ASSERT_NE(source, nullptr);
    for (int64_t i = 0; i < (int64_t)side * side; i++)
        std::memcpy(source->pixels + 4 * i, i == 0 ? "\x10\x20\x30\xFF" : "\x40\x50\x60\xFF", 4);
    int64_t n = 0;
    uint8_t* png = stdmakePng(source->pixels, &n, side, side, 0, 0);
    zlkbitmapDelete(source);
    ASSERT_NE(png, nullptr);
    Bitmap* small = zlkbitmapCreate(nullptr, 512, 520);
    ASSERT_NE(small, nullptr);
    zlkbitmapDelete(small);
    Bitmap* b = zlkbitmapFromImage(nullptr, png, n);
    stdmakePngRelease(png);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->width, side);
    ASSERT_EQ(b->height, side);
    EXPECT_EQ(Bytes(b->pixels, b->pixels + 4), Bytes({0x10, 0x20, 0x30, 0xFF}));
    const uint8_t* last = b->pixels + ((int64_t)side * side - 1) * 4;
    EXPECT_EQ(Bytes(last, last + 4), Bytes({0x40, 0x50, 0x60, 0xFF}));
    zlkbitmapDelete(b);
}

}   // namespace

namespace {

// The encoders' output stops at the longest string: an append that would
// pass 2^30 - 1 bytes is refused before anything grows. The appended bytes
// are pages never written (the zero page), so that nothing costs memory
// unless the output grows.
TEST(ImageMemory, EncodedOutputStopsAtTheLongestString) {
    const size_t span = (size_t)BINARY_MAX_LENGTH + 1;
    void* zeros = mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (zeros == MAP_FAILED) GTEST_SKIP() << "a gigabyte of address space cannot be had here";
    const uint8_t* bytes = static_cast<const uint8_t*>(zeros);
    for (bool doubling : {false, true}) {
        SCOPED_TRACE(doubling ? "doubling (JPEG, GIF)" : "growing to fit (PNG)");
        ImageOutput out;
        ASSERT_TRUE(imageOutputStart(&out, 16));
        ASSERT_TRUE(imageOutputAppend(&out, bytes, 10, doubling));
        int64_t capacity = out.capacity;
        EXPECT_FALSE(imageOutputAppend(&out, bytes, BINARY_MAX_LENGTH - 9, doubling));
        EXPECT_EQ(out.length, 10);
        EXPECT_EQ(out.capacity, capacity);
        int64_t length = -1;
        EXPECT_EQ(imageOutputFinish(&out, false, &length), nullptr);
    }
    munmap(zeros, span);
}

}   // namespace
