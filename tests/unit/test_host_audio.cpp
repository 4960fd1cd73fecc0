// The sound package below the language: the mixing of one sound (short
// loops, clamping), the callback-mode volume, and a fake ALSA device that
// fails with -EPIPE now and then, under which playback and recording go on.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "host_audio.h"
#include "host_fixture.h"
#include "host_unix_loop.h"

namespace {

// ---------------------------------------------------------------- mixing

struct MixCase {
    std::vector<int16_t> out;       // before, stereo
    std::vector<int16_t> samples;   // stereo
    int64_t position;
    int32_t volume;
    int64_t loopEnd, loopStart;
    std::vector<int16_t> want;
    int64_t wantPosition;
};

TEST(AudioMix, Table) {
    const MixCase cases[] = {
        // Plays once: fewer frames than the buffer, position at the end.
        {{0, 0, 0, 0, 0, 0}, {10, -10, 20, -20}, 0, 256, 0, 0, {10, -10, 20, -20, 0, 0}, 2},
        // Half volume, arithmetic shift.
        {{0, 0}, {-3, 3}, 0, 128, 0, 0, {-2, 1}, 1},
        // A loop of 2 frames from 1 wraps twice within 5 frames.
        {std::vector<int16_t>(10), {1, 1, 2, 2, 3, 3}, 0, 256, 3, 1, {1, 1, 2, 2, 3, 3, 2, 2, 3, 3}, 1},
        // A loop of one frame fills the rest.
        {std::vector<int16_t>(6), {5, 6, 7, 8}, 1, 256, 2, 1, {7, 8, 7, 8, 7, 8}, 1},
        // Sums clamp to +-32767, not wrap.
        {{30000, -30000}, {30000, -30000}, 0, 256, 0, 0, {32767, -32767}, 1},
        // The product of sample and volume in 64 bits.
        {{0, 0}, {-32768, 32767}, 0, 1 << 30, 0, 0, {-32767, 32767}, 1},
        {{100, 100}, {-32768, 32767}, 0, -(1 << 30), 0, 0, {32767, -32767}, 1},
    };
    for (const MixCase& c : cases) {
        std::vector<int16_t> out = c.out;
        int64_t position = c.position;
        audioMixSound(out.data(), (int64_t)out.size() / 2, c.samples.data(), (int64_t)c.samples.size() / 2, &position,
                      c.volume, c.loopEnd, c.loopStart);
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(position, c.wantPosition);
    }
}

TEST(AudioMix, CallbackVolume) {
    // 16-bit: s x v truncated toward zero.
    int16_t s[] = {32767, -32768, 100, -100, 1, -1};
    audioApplyVolume(reinterpret_cast<char*>(s), sizeof s, 16, 32767);
    float v = 32767 / 65535.f;
    const int16_t want[] = {(int16_t)(int)(32767 * v), (int16_t)(int)(-32768 * v), 49, -49, 0, 0};
    EXPECT_EQ(std::vector<int16_t>(s, s + 6), std::vector<int16_t>(want, want + 6));
    // 8-bit: 128 + trunc((u - 128) x v); full volume leaves the bytes alone.
    for (int volume : {0, 1, 32767, 65534, 65535}) {
        char u[256];
        for (int i = 0; i < 256; i++) u[i] = (char)i;
        audioApplyVolume(u, 256, 8, volume);
        for (int i = 0; i < 256; i++)
            EXPECT_EQ((uint8_t)u[i], (uint8_t)(128 + std::trunc((i - 128) * (double)volume / 65535)))
                << volume << " " << i;
    }
}

// ---------------------------------------------------------------- a fake device

struct Fake {
    std::mutex lock;
    std::vector<std::vector<char>> writes;   // successful writes
    int writeCalls = 0, availCalls = 0, readCalls = 0, recovers = 0, opens = 0, prepares = 0, starts = 0;
    std::atomic<int> closes{0};
    int64_t frameBytes = 4;
    uint8_t next = 0;   // the next captured byte
};
Fake* fake;
char handles[2];

snd_pcm_t* handle(int i) { return reinterpret_cast<snd_pcm_t*>(&handles[i]); }

int fakeOpen(snd_pcm_t** pcm, const char*, snd_pcm_stream_t stream, int) {
    std::lock_guard<std::mutex> g(fake->lock);
    fake->opens++;
    *pcm = handle(stream == SND_PCM_STREAM_PLAYBACK ? 0 : 1);
    return 0;
}
int fakeSetup(snd_pcm_t*, snd_pcm_format_t, unsigned*, unsigned, unsigned, snd_pcm_uframes_t*, snd_pcm_uframes_t,
              const char**) {
    return 0;
}
int fakePrepare(snd_pcm_t*) {
    std::lock_guard<std::mutex> g(fake->lock);
    fake->prepares++;
    return 0;
}
int fakeStart(snd_pcm_t*) {
    std::lock_guard<std::mutex> g(fake->lock);
    fake->starts++;
    return 0;
}
// Every third call fails.
snd_pcm_sframes_t fakeAvail(snd_pcm_t*) {
    std::lock_guard<std::mutex> g(fake->lock);
    return ++fake->availCalls % 3 == 0 ? -EPIPE : 1 << 20;
}
int fakeWait(snd_pcm_t*, int) { return 1; }
// Every fourth call fails.
snd_pcm_sframes_t fakeWritei(snd_pcm_t*, const void* buffer, snd_pcm_uframes_t frames) {
    std::lock_guard<std::mutex> g(fake->lock);
    if (++fake->writeCalls % 4 == 0) return -EPIPE;
    const char* p = static_cast<const char*>(buffer);
    fake->writes.emplace_back(p, p + frames * fake->frameBytes);
    return (snd_pcm_sframes_t)frames;
}
// Every other call fails; otherwise half of what is asked, counting bytes.
snd_pcm_sframes_t fakeReadi(snd_pcm_t*, void* buffer, snd_pcm_uframes_t frames) {
    std::lock_guard<std::mutex> g(fake->lock);
    if (++fake->readCalls % 2 == 0) return -EPIPE;
    snd_pcm_uframes_t n = frames > 1 ? frames / 2 : frames;
    for (snd_pcm_uframes_t i = 0; i < n * fake->frameBytes; i++) static_cast<char*>(buffer)[i] = (char)fake->next++;
    return (snd_pcm_sframes_t)n;
}
int fakeRecover(snd_pcm_t*, int, int) {
    std::lock_guard<std::mutex> g(fake->lock);
    fake->recovers++;
    return 0;
}
int fakeClose(snd_pcm_t*) {
    fake->closes++;
    return 0;
}

const AudioOps FAKE_OPS = {fakeOpen,   fakePrepare, fakeStart,   fakeAvail, fakeWait,
                           fakeWritei, fakeReadi,   fakeRecover, fakeClose, fakeSetup};

struct FakeDevice {
    Fake f;
    FakeDevice() {
        fake = &f;
        audioSetOps(&FAKE_OPS);
    }
    ~FakeDevice() {
        audioSetOps(nullptr);
        fake = nullptr;
    }
};

const char* noNames[] = {nullptr};
const intptr_t noValues[] = {0};
const int noCodes[] = {0};

struct SoundVm : HostVm {
    SoundVm() : HostVm(0, noNames, noValues, noCodes) { termSetmask(term, LOG_ALL); }
    Value call(const char* name, std::initializer_list<Value> args) {
        Native* n = interpreterFindNative(m->interpreter, name);
        EXPECT_NE(n, nullptr) << name;
        Thread* t = th();
        for (Value v : args) stackPush(t, v);
        EXPECT_EQ(n->fn(t, n->user), 0);
        return stackPull(t);
    }
};

Value num(int n) { return valueFromInt(n); }

TEST(AudioFake, MixerGoesOnThroughFailures) {
    FakeDevice device;
    SoundVm vm;
    // 10 buffers of 2205 frames, each frame holding its buffer number.
    std::vector<int16_t> pcm(2205 * 2 * 10);
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = (int16_t)(i / 4410 + 1);
    Value s = stackPushbinary(vm.th(), pcm.data(), (int64_t)pcm.size() * 2);
    EXPECT_EQ(vm.call("soundAdd", {s, num(256), num(0), num(0)}), num(0));
    for (int i = 0; i < 500 && fake->closes.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(fake->closes.load(), 1) << "the mixer stops after the silence";
    std::unique_lock<std::mutex> g(fake->lock);
    // 10 buffers of sound and 20 of silence were written or lost to a failure.
    EXPECT_EQ(fake->writeCalls, 30);
    EXPECT_EQ((int)fake->writes.size(), 30 - 30 / 4);
    EXPECT_GE(fake->recovers, 30 / 4 + 1);
    int last = 0;
    for (auto& w : fake->writes) {
        ASSERT_EQ(w.size(), 8820u);
        int16_t first;
        std::memcpy(&first, w.data(), 2);
        EXPECT_TRUE(first == 0 || first > last) << "buffers in order";
        if (first) last = first;
    }
    EXPECT_EQ(last, 10);
    g.unlock();
    // A later sound opens the device again.
    EXPECT_EQ(vm.call("soundAdd", {s, num(256), num(0), num(0)}), num(1));
}

TEST(AudioFake, StopDuringALoopAndRelease) {
    FakeDevice device;
    {
        SoundVm vm;
        std::vector<int16_t> pcm(4 * 3000, 7);
        Value s = stackPushbinary(vm.th(), pcm.data(), (int64_t)pcm.size() * 2);
        EXPECT_EQ(vm.call("soundAdd", {s, num(256), num(3000), num(1000)}), num(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(vm.call("soundPlayStop", {}), num(0));
        EXPECT_EQ(fake->closes.load(), 1);
        // Still queued: a start plays it again; the release stops it.
        EXPECT_EQ(vm.call("soundPlayStart", {num(2), num(44100), num(16), num(2), num(8820)}), num(0));
        EXPECT_EQ(vm.call("soundPlayStart", {num(2), num(44100), num(16), num(2), num(8820)}), NIL);
    }
    EXPECT_EQ(fake->closes.load(), 2);
}

TEST(AudioFake, RecordingGoesOnThroughFailures) {
    FakeDevice device;
    SoundVm vm;
    EXPECT_EQ(vm.call("soundRecStart", {num(2), num(44100), num(16), num(2), num(400)}), num(0));
    EXPECT_EQ(vm.call("soundRecStart", {num(2), num(44100), num(16), num(2), num(400)}), NIL);
    // Without a callback the buffers are read and dropped.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        unixhookNextevents(vm.m);
        std::lock_guard<std::mutex> g(fake->lock);
        if (fake->readCalls >= 40) break;
    }
    EXPECT_GE(fake->readCalls, 40);
    EXPECT_GT(fake->recovers, 10);
    EXPECT_NE(vm.logText().find("#ALSA : Buffer Overrun\n"), std::string::npos);
    EXPECT_EQ(vm.call("soundRecStop", {}), num(0));
    EXPECT_EQ(fake->closes.load(), 1);
}

}  // namespace
