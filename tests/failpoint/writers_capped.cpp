// The picture writers short of memory: each gives nothing or the whole
// picture, never output cut short as if it were done, never a crash. Each
// writer runs in a child whose address space is capped at what it has plus a
// margin, the margin rising from nothing until the whole picture comes out.
// The pixels are random, so that the output grows with the picture and the
// cap falls in every stage of a writer along the way: its working memory, and
// each growth of its output.
//
// A program of its own: a fresh process, whose heap holds no free memory
// that a child could use beyond its margin. Exits 77 (skipped) where a cap
// on the address space cannot be set or has no effect.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "host_mgif.h"
#include "host_mjpeg.h"
#include "host_mpng.h"

namespace {

constexpr int SIDE = 512;
constexpr int64_t STEP_KIB = 64;
constexpr int64_t MAX_MARGIN_KIB = 64 * 1024;

int64_t addressSpaceKib() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmSize: %lld", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

// Caps the address space at what the process has plus marginKib (none when negative).
bool cap(int64_t marginKib) {
    if (marginKib < 0) return true;
    int64_t now = addressSpaceKib();
    if (now < 0) return false;
    rlimit r;
    r.rlim_cur = r.rlim_max = (rlim_t)((now + marginKib) * 1024);
    return setrlimit(RLIMIT_AS, &r) == 0;
}

struct Writer {
    const char* name;
    uint8_t* (*write)(const uint8_t* pixels, int64_t* length);
    void (*release)(uint8_t*);
};

const Writer writers[] = {
    {"PNG", [](const uint8_t* p, int64_t* n) { return stdmakePng(p, n, SIDE, SIDE, 0, 0); }, stdmakePngRelease},
    {"JPEG", [](const uint8_t* p, int64_t* n) { return stdmakeJpg(p, SIDE, SIDE, 100, n, 2, 1, 0, 4); },
     stdmakeJpgRelease},
    {"GIF", [](const uint8_t* p, int64_t* n) { return stdmakeGif(p, SIDE, SIDE, 8, 0, nullptr, n); },
     stdmakeGifRelease},
};

struct Encoded {
    int64_t length;   // -1: the writer gave nothing; -2: the cap could not be set; -3: the child died
    uint32_t crc;
};

Encoded encodeCapped(const Writer& w, const uint8_t* pixels, int64_t marginKib) {
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) return {-3, 0};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Encoded e = {-2, 0};
        if (cap(marginKib)) {
            uint8_t* bytes = w.write(pixels, &e.length);
            e = bytes ? Encoded{e.length, (uint32_t)crc32(0, bytes, (uInt)e.length)} : Encoded{-1, 0};
            w.release(bytes);
        }
        _exit(write(fds[1], &e, sizeof e) == sizeof e ? 0 : 1);
    }
    close(fds[1]);
    Encoded e = {-3, 0};
    if (pid < 0 || read(fds[0], &e, sizeof e) != sizeof e) e = {-3, 0};
    close(fds[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    return e;
}

// qemu-user takes the call and applies nothing: its own allocations are the guest's.
bool capHolds() {
    pid_t pid = fork();
    if (pid == 0) _exit(cap(1024) && !std::malloc(64 << 20) ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}   // namespace

int main() {
#if defined(__SANITIZE_ADDRESS__)
    std::puts("skipped: AddressSanitizer reserves terabytes of address space, which a cap would deny it");
    return 77;
#endif
    if (!capHolds()) {
        std::puts("skipped: a cap on the address space has no effect here (qemu-user ignores it)");
        return 77;
    }
    std::vector<uint8_t> pixels((size_t)SIDE * SIDE * 4);
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (size_t i = 0; i < pixels.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&pixels[i], &x, 8);
    }
    int failures = 0;
    for (const Writer& w : writers) {
        Encoded whole = encodeCapped(w, pixels.data(), -1);
        if (whole.length < 0) {
            std::printf("FAIL %s: no output without a cap (%lld)\n", w.name, (long long)whole.length);
            failures++;
            continue;
        }
        int64_t margin = 0;
        const char* wrong = nullptr;
        for (; margin < MAX_MARGIN_KIB && !wrong; margin += STEP_KIB) {
            Encoded e = encodeCapped(w, pixels.data(), margin);
            if (e.length == -1) continue;
            wrong = e.length == -3   ? "the child died"
                    : e.length == -2 ? "the cap could not be set"
                    : e.length != whole.length || e.crc != whole.crc ? "output that is not the whole picture"
                                                                       : "";
        }
        margin -= STEP_KIB;
        // Whatever the writer needs besides its output, the margins refused
        // must have cut the output itself short, or the test proved nothing.
        if (!wrong)
            std::printf("FAIL %s: never whole with up to %lld KiB to spare\n", w.name, (long long)margin);
        else if (*wrong)
            std::printf("FAIL %s with %lld KiB to spare: %s\n", w.name, (long long)margin, wrong);
        else if (margin * 1024 < whole.length)
            std::printf("FAIL %s: whole with %lld KiB to spare, less than its %lld bytes of output\n", w.name,
                        (long long)margin, (long long)whole.length);
        else
            std::printf("%s: %lld bytes, whole from %lld KiB to spare\n", w.name, (long long)whole.length,
                        (long long)margin);
        failures += !wrong || *wrong || margin * 1024 < whole.length;
    }
    return failures ? 1 : 0;
}
