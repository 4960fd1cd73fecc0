/*
 * Drives ALSA playback and capture for the sound natives. Playback runs in one of two modes,
 * chosen when it starts. With a play callback set, a host timer (sysPlayTimer) asks the program
 * for each buffer through haudioPlayNextBuffer and writes it. Without one, a pthread (MyCallback)
 * mixes the Sound records that soundAdd queues into 16-bit stereo, and it closes the device by
 * itself once the queue has stayed empty for a while. Recording runs on a second timer that fills
 * recBuffer and hands each full buffer to the record callback. The mutex guards what the main
 * thread and the mixer share. Every device call goes through ops.
 */
#include "host_audio.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host.h"
#include "host_liblog.h"
#include "host_unix_hook.h"
#include "interpreter.h"
#include "memory.h"
#include "native.h"
#include "term.h"
#include "util.h"

namespace {

// ---------------------------------------------------------------- ALSA calls

int realSetup(snd_pcm_t* pcm, snd_pcm_format_t format, unsigned* rate, unsigned channels, unsigned periods,
              snd_pcm_uframes_t* frames, snd_pcm_uframes_t availMin, const char** step) {
    // The hardware steps run in a fixed order, and the first one that fails stores its message in
    // failed and skips the rest. The structure is freed at the end either way.
    snd_pcm_hw_params_t* hw = nullptr;
    int err;
    if ((err = snd_pcm_hw_params_malloc(&hw)) < 0) {
        *step = "#ALSA : cannot allocate hardware parameter structure (%s)\n";
        return err;
    }
    const char* failed = nullptr;
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) failed = "#ALSA : cannot initialize hardware parameter structure (%s)\n";
    else if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        failed = "#ALSA : cannot set access type (%s)\n";
    else if ((err = snd_pcm_hw_params_set_format(pcm, hw, format)) < 0) failed = "#ALSA : cannot set sample format (%s)\n";
    else if ((err = snd_pcm_hw_params_set_rate_near(pcm, hw, rate, nullptr)) < 0)
        failed = "#ALSA : cannot set sample rate (%s)\n";
    else if ((err = snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0)
        failed = "#ALSA : cannot set channel count (%s)\n";
    else if ((err = snd_pcm_hw_params_set_periods(pcm, hw, periods, 0)) < 0)
        failed = "#ALSA : cannot set periods (%s)\n";
    else if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, frames)) < 0)
        failed = "#ALSA : cannot set buffer size (%s)\n";
    else if ((err = snd_pcm_hw_params(pcm, hw)) < 0) failed = "#ALSA : cannot set parameters (%s)\n";
    snd_pcm_hw_params_free(hw);
    // A zero availMin (capture, or callback playback) skips the software parameters. err is then
    // the failing code, or the last hardware call's non-negative result, mapped to 0.
    if (failed || !availMin) {
        *step = failed;
        return err < 0 ? err : 0;
    }
    // The start threshold is 0, and avail_min is set to availMin frames, so the mixer thread's
    // wait wakes once that much room is free.
    snd_pcm_sw_params_t* sw = nullptr;
    if ((err = snd_pcm_sw_params_malloc(&sw)) < 0) {
        *step = "#ALSA : cannot allocate software parameter structure (%s)\n";
        return err;
    }
    if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0)
        failed = "#ALSA : cannot current software parameter structure (%s)\n";
    else if ((err = snd_pcm_sw_params_set_start_threshold(pcm, sw, 0)) < 0)
        failed = "#ALSA : cannot initialize software start threshold (%s)\n";
    else if ((err = snd_pcm_sw_params_set_avail_min(pcm, sw, availMin)) < 0)
        failed = "#ALSA : cannot initialize software available min (%s)\n";
    else if ((err = snd_pcm_sw_params(pcm, sw)) < 0) failed = "#ALSA : cannot initialize software parameter structure (%s)\n";
    snd_pcm_sw_params_free(sw);
    *step = failed;
    // A negative code is returned only together with a message in *step; success always gives 0.
    return failed ? err : 0;
}

// Each AudioOps slot holds the libasound function of the same role, in the struct's field order,
// with realSetup in the setup slot.
const AudioOps REAL_OPS = {snd_pcm_open,  snd_pcm_prepare, snd_pcm_start,   snd_pcm_avail_update, snd_pcm_wait,
                           snd_pcm_writei, snd_pcm_readi,  snd_pcm_recover, snd_pcm_close,        realSetup};
// Every device call in the package goes through this pointer; audioSetOps swaps it, and a null
// argument restores REAL_OPS.
const AudioOps* ops = &REAL_OPS;

// libasound's own messages ("ALSA lib pcm.c:...", the same text as its
// default handler writes on standard error) go through the log channel at
// level 2 (host_liblog.h). Those of the mixer thread, which must not touch
// the channel, wait in host_liblog's queue for the event loop's next step.
void alsaMessage(const char* file, int line, const char* function, int err, const char* format, ...) {
    // The message is formatted into a fixed 512-byte buffer, and vsnprintf cuts anything longer.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    va_end(args);
    // Null file or function names print as empty, and ": " plus snd_strerror's text is appended
    // only when err is non-zero.
    liblogPrintf("ALSA lib %s:%i:(%s) %s%s%s\n", file ? file : "", line, function ? function : "", text,
                 err ? ": " : "", err ? snd_strerror(err) : "");
}

// ---------------------------------------------------------------- records

struct Sound {
    // Samples are owned by the record: soundAdd copies the program's string into them, and
    // freeSound releases them.
    int16_t* samples;   // stereo frames
    // The number of 4-byte frames, that is, the string's length divided by 4 and rounded down.
    int64_t frames;
    int64_t position;   // next frame to mix; -1 when aborted
    // The id comes from nextId under the mutex; soundAbort matches on it.
    int id;
    int32_t volume;     // 1/256 units
    // A non-zero loopEnd is the frame at which mixing jumps back to loopStart. soundAdd only
    // accepts 0 <= loopStart < loopEnd <= frames.
    int64_t loopEnd;    // 0: plays once
    int64_t loopStart;
    // A singly linked queue: soundAdd pushes at the head, and each mixPass rebuilds the list in
    // reversed order, which mixing does not depend on.
    Sound* next;
};

struct HaudioContext {
    // The interpreter memory, used for logging, timers and running callbacks.
    Memory* memory;
    // The playback device, null while stopped. In mixer mode it is set and cleared under the
    // mutex, and mixerClose may clear it from the mixer thread.
    snd_pcm_t* play;
    snd_pcm_t* rec;
    int mode;   // 0 stopped, 1 callback, 2 mixer
    // Host timer id in callback mode; -1 otherwise.
    int playTimer;
    // Bytes per play buffer, a whole number of frames; in mixer mode, a multiple of 4.
    int64_t playSize;
    char* playBuffer;
    // Volume 0..65535, applied by audioApplyVolume in callback mode only; the mixer uses each
    // sound's own volume.
    int volume;
    int channels, bits, periods;
    int recording, recChannels, recBits;
    // Bytes per record buffer. recFill counts how many of them the current buffer already holds.
    int64_t recSize;
    char* recBuffer;
    int64_t recFill;
    int recTimer;
    Block* roots;   // [play callback, record callback]
    // The mutex guards mode, queue, nextId, play, playBuffer, emptyPasses and stopRequest whenever
    // a mixer thread may be running.
    pthread_mutex_t mutex;
    Sound* queue;
    int nextId;
    // Counts consecutive mixer passes over an empty queue; on the 21st such pass the mixer closes
    // the device.
    int emptyPasses;
    // Counts playback starts: a callback that stopped and restarted playback
    // leaves the old step nothing to write.
    unsigned starts;
    int stopRequest;     // under the mutex
    // Valid only while mixerJoinable is true; joinMixer clears it after pthread_join.
    pthread_t mixer;
    bool mixerJoinable;  // main thread only
};

constexpr int MODE_STOPPED = 0, MODE_CALLBACK = 1, MODE_MIXER = 2;
// The largest buffer in bytes that checkStart accepts.
constexpr int64_t MAX_BUFFER = 1 << 20;
// The frame count soundAdd uses when it starts the mixer itself. 2205 frames of 4 bytes make 8820
// bytes, which is 50 ms at 44100 Hz.
constexpr int MIXER_FRAMES = 2205;

// Bytes per frame: 16 bits stereo gives 2 * 2 = 4, and 8 bits mono gives 1.
int frameBytes(int bits, int channels) { return bits / 8 * channels; }

int timerPeriod(int64_t size, int bytes, unsigned rate) {
    // The buffer's duration in ms, divided by 4, so the timer ticks about four times per buffer.
    // With 8820 bytes, 4 bytes per frame and 44100 Hz this is 2205 * 1000 / 176400 = 12 ms. The
    // result is clamped to 10..0x3FFFFFFF.
    int64_t ms = (size / bytes) * 1000 / ((int64_t)rate * 4);
    return ms < 10 ? 10 : ms > 0x3FFFFFFF ? 0x3FFFFFFF : (int)ms;
}

void freeSound(Sound* s) {
    std::free(s->samples);
    std::free(s);
}

// Opens and configures a device; logs at level 2 and closes it on failure.
snd_pcm_t* sysOpen(HaudioContext* c, bool playback, int channels, unsigned* rate, int bits, int periods,
                   int64_t size) {
    // Playback goes through the plug layer, which converts formats; capture opens the hardware
    // directly and non-blocking, so readi returns at once.
    const char* name = playback ? "plughw:0,0" : "hw:0,0";
    snd_pcm_t* pcm = nullptr;
    int err = ops->open(&pcm, name, playback ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE,
                        playback ? 0 : SND_PCM_NONBLOCK);
    if (err < 0) {
        memoryPrintf(c->memory, LOG_HOST,
                     playback ? "#ALSA : cannot open audio device %s (%s)\n" : "#ALSA : cannot open capture device %s (%s)\n",
                     name, snd_strerror(err));
        return nullptr;
    }
    const char* step = nullptr;
    // The device buffer is sized to hold periods program buffers. For example, 8820 bytes * 2 / 4
    // gives 4410 frames.
    snd_pcm_uframes_t frames = (snd_pcm_uframes_t)(size * periods / frameBytes(bits, channels));
    bool mixer = playback && c->mode == MODE_MIXER;
    // 8-bit audio is unsigned and 16-bit is signed little-endian. Only the mixer gets an availMin,
    // a quarter buffer's frames: 8820 / 4 / 4 = 551.
    err = ops->setup(pcm, bits == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE, rate, (unsigned)channels,
                     (unsigned)periods, &frames, mixer ? (snd_pcm_uframes_t)(size / frameBytes(bits, channels) / 4) : 0,
                     &step);
    if (err >= 0) {
        memoryPrintf(c->memory, LOG_DEBUG, "#ALSA : exact_rate=%d\n", (int)*rate);
        memoryPrintf(c->memory, LOG_DEBUG, "#ALSA : exact_buffersize=%d\n", (int)frames);
        // Capture is started at once because its timer reads from it; playback starts when data is
        // written.
        if ((err = ops->prepare(pcm)) < 0) step = "cannot prepare audio interface for use (%s)\n";
        else if (!playback && (err = ops->start(pcm)) < 0) step = "Go error: %s\n";
    }
    // On any failure the device is closed and null returned. A message is logged only when a step
    // named one, and each such message takes a single %s.
    if (err < 0) {
        if (step) memoryPrintf(c->memory, LOG_HOST, step, snd_strerror(err));
        ops->close(pcm);
        return nullptr;
    }
    return pcm;
}

// ---------------------------------------------------------------- mixing

int16_t mixAdd(int16_t out, int16_t sample, int32_t volume) {
    // The sample is scaled by volume / 256 (a shift by 8) and added. With out 30000, sample 10000
    // and volume 256 the sum 40000 clamps to 32767; at volume 128 only 5000 is added. The range is
    // kept symmetric, so -32768 is never produced.
    int64_t v = out + (((int64_t)sample * volume) >> 8);
    return (int16_t)(v > 32767 ? 32767 : v < -32767 ? -32767 : v);
}

// One pass of the mixer over the queue into the play buffer (under the mutex).
// False when the queue has been empty for too long: the mixer stops.
bool mixPass(HaudioContext* c) {
    // n is the number of frames per buffer at 4 bytes per 16-bit stereo frame.
    int64_t n = c->playSize / 4;
    int16_t* out = reinterpret_cast<int16_t*>(c->playBuffer);
    // The buffer starts as silence so that the sounds sum onto zero, and an empty queue writes
    // silence.
    std::memset(out, 0, (size_t)(n * 4));
    // An empty queue counts a silent pass. The 21st in a row returns false and stops the mixer,
    // about one second when soundAdd started it at 50 ms buffers.
    if (!c->queue) return ++c->emptyPasses <= 20;
    c->emptyPasses = 0;
    // Aborted sounds (position -1) are not mixed; the second walk below frees them.
    for (Sound* s = c->queue; s; s = s->next)
        if (s->position >= 0)
            audioMixSound(out, n, s->samples, s->frames, &s->position, s->volume, s->loopEnd, s->loopStart);
    Sound* kept = nullptr;
    // Only sounds still inside their frames are kept; finished or aborted ones are freed. A
    // looping sound wraps at loopEnd <= frames before its position can reach frames, so it stays
    // until aborted.
    for (Sound* s = c->queue; s;) {
        Sound* next = s->next;
        if (s->position >= 0 && s->position < s->frames) {
            s->next = kept;
            kept = s;
        } else {
            freeSound(s);
        }
        s = next;
    }
    c->queue = kept;
    return true;
}

// What the auto-stop and a stop request do, in the mixer thread, under the mutex.
void mixerClose(HaudioContext* c) {
    // Setting the mode to stopped lets playMode report stopped, so a new start can come in. The
    // thread is still joinable, and the main thread joins it in haudioPlayStart, haudioPlayStop or
    // audioRelease.
    c->mode = MODE_STOPPED;
    ops->close(c->play);
    c->play = nullptr;
    std::free(c->playBuffer);
    c->playBuffer = nullptr;
    c->stopRequest = 0;
}

// The mixer thread: touches only C memory, and prints on standard output;
// libasound's messages in it are queued by host_liblog, never written here.
void* MyCallback(void* data) {
    // The device, buffer and frame count are read once under the mutex; they stay fixed until this
    // thread closes them in mixerClose.
    HaudioContext* c = static_cast<HaudioContext*>(data);
    pthread_mutex_lock(&c->mutex);
    snd_pcm_t* pcm = c->play;
    char* buffer = c->playBuffer;
    snd_pcm_sframes_t frames = (snd_pcm_sframes_t)(c->playSize / 4);
    pthread_mutex_unlock(&c->mutex);
    for (;;) {
        pthread_mutex_lock(&c->mutex);
        // A stop request is checked before every wait, so a stop is seen within about one 100 ms
        // wait.
        if (c->stopRequest) {
            mixerClose(c);
            pthread_mutex_unlock(&c->mutex);
            return nullptr;
        }
        pthread_mutex_unlock(&c->mutex);
        // Waits up to 100 ms for room. A poll error is recovered and the loop still goes on to
        // query avail.
        int err = ops->wait(pcm, 100);
        if (err < 0) {
            std::printf("poll failed (%s)\n", snd_strerror(err));
            ops->recover(pcm, err, 1);
        }
        snd_pcm_sframes_t avail = ops->avail(pcm);
        // A negative avail is an error code, such as an underrun; it is recovered and the round
        // starts over.
        if (avail < 0) {
            std::printf("err %s\n", snd_strerror((int)avail));
            ops->recover(pcm, (int)avail, 1);
            continue;
        }
        // Nothing is mixed until a whole buffer fits, so the writei below hands the device a full
        // buffer.
        if (avail < frames) continue;
        pthread_mutex_lock(&c->mutex);
        // Mixing happens under the mutex so that soundAdd and soundAbort never see the queue
        // halfway through a pass. A stop request that came during the wait is honoured here.
        if (c->stopRequest || !mixPass(c)) {
            mixerClose(c);
            pthread_mutex_unlock(&c->mutex);
            return nullptr;
        }
        pthread_mutex_unlock(&c->mutex);
        // The write runs with the mutex released, so the main thread is not held while the device
        // takes the data. A failed write is recovered, and that buffer is lost.
        snd_pcm_sframes_t w = ops->writei(pcm, buffer, (snd_pcm_uframes_t)frames);
        if (w < 0) ops->recover(pcm, (int)w, 1);
    }
}

void joinMixer(HaudioContext* c) {
    // Does nothing unless a thread was created and not yet joined, so repeated calls are harmless.
    if (!c->mixerJoinable) return;
    pthread_join(c->mixer, nullptr);
    c->mixerJoinable = false;
}

// ---------------------------------------------------------------- playback

int sysPlayTimer(int slot, void* data);

// Checked sizes: rate > 0, periods >= 1, one frame <= size <= 1 MiB (rounded
// down to whole frames).
bool checkStart(int rate, int periods, int64_t* size, int bits, int channels) {
    int bytes = frameBytes(bits, channels);
    // The size must hold at least one frame and at most MAX_BUFFER bytes; it is then rounded down,
    // for example 1001 bytes at 4 bytes per frame becomes 1000.
    if (rate <= 0 || periods < 1 || *size < bytes || *size > MAX_BUFFER) return false;
    *size -= *size % bytes;
    return true;
}

// The play mode as the main thread sees it: a mixer thread may change it.
int playMode(HaudioContext* c) {
    pthread_mutex_lock(&c->mutex);
    int mode = c->mode;
    pthread_mutex_unlock(&c->mutex);
    return mode;
}

bool haudioPlayStart(HaudioContext* c, int rate, int channels, int64_t size, int bits, int periods) {
    // A start while already playing returns false and leaves the current playback alone.
    if (playMode(c) != MODE_STOPPED) return false;
    // A mixer that stopped by itself is joined first: its state is ours again.
    joinMixer(c);
    // Any bits value other than 8 becomes 16, and any channel count other than 1 becomes 2.
    bits = bits == 8 ? 8 : 16;
    channels = channels == 1 ? 1 : 2;
    if (!checkStart(rate, periods, &size, bits, channels)) return false;
    // The mode is fixed by whether a play callback is set at this moment; setting or clearing the
    // callback later does not switch it.
    int mode = blockSlots(c->roots)[0] != NIL ? MODE_CALLBACK : MODE_MIXER;
    // The mixer always plays 16-bit stereo at 44100 Hz.
    if (mode == MODE_MIXER) {
        bits = 16;
        channels = 2;
        rate = 44100;
        // checkStart rounded for the frame size that was asked for, so the size is rounded again
        // to whole 4-byte mixer frames.
        size -= size % 4;
    }
    char* buffer = static_cast<char*>(std::malloc((size_t)size));
    if (!buffer) return false;
    // Silence is 127 for unsigned 8-bit audio and 0 for signed 16-bit.
    std::memset(buffer, bits == 8 ? 127 : 0, (size_t)size);
    unsigned granted = (unsigned)rate;
    pthread_mutex_lock(&c->mutex);
    // The mode is stored before sysOpen, which reads it to decide whether to set the mixer's
    // availMin.
    c->mode = mode;
    pthread_mutex_unlock(&c->mutex);
    snd_pcm_t* pcm = sysOpen(c, true, channels, &granted, bits, periods, size);
    if (!pcm) {
        // Written without the mutex, because no mixer thread exists at this point.
        c->mode = MODE_STOPPED;
        std::free(buffer);
        return false;
    }
    c->playSize = size;
    c->bits = bits;
    c->channels = channels;
    c->periods = periods;
    // Bumped on every start, so a haudioPlayNextBuffer whose callback restarted playback can tell
    // that its buffer belongs to a later start.
    c->starts++;
    if (mode == MODE_CALLBACK) {
        // A granted rate of 0 is replaced by 1 so that timerPeriod never divides by zero.
        c->playTimer = unixhookTimer_create(c->memory, timerPeriod(size, frameBytes(bits, channels), granted ? granted : 1),
                                            c, sysPlayTimer);
        // If the timer fails, the start is undone: the device is closed, the buffer freed and the
        // mode reset.
        if (c->playTimer < 0) {
            ops->close(pcm);
            std::free(buffer);
            c->mode = MODE_STOPPED;
            return false;
        }
        c->play = pcm;
        c->playBuffer = buffer;
        return true;
    }
    // The device and buffer are published under the mutex, and the new thread reads them under the
    // same mutex.
    pthread_mutex_lock(&c->mutex);
    c->play = pcm;
    c->playBuffer = buffer;
    c->emptyPasses = 0;
    c->stopRequest = 0;
    pthread_mutex_unlock(&c->mutex);
    // If the thread cannot be created, mixerClose releases the device and buffer as the thread
    // itself would have.
    if (pthread_create(&c->mixer, nullptr, MyCallback, c) != 0) {
        pthread_mutex_lock(&c->mutex);
        mixerClose(c);
        pthread_mutex_unlock(&c->mutex);
        return false;
    }
    c->mixerJoinable = true;
    return true;
}

void haudioPlayStop(HaudioContext* c) {
    // Callback mode lives entirely on the main thread, so the timer, buffer and device are torn
    // down directly.
    if (playMode(c) == MODE_CALLBACK) {
        unixhookTimer_delete(c->memory, c->playTimer);
        c->playTimer = -1;
        std::free(c->playBuffer);
        c->playBuffer = nullptr;
        ops->close(c->play);
        c->play = nullptr;
        c->mode = MODE_STOPPED;
        return;
    }
    // In mixer mode the thread is asked to stop and closes the device itself; joinMixer then waits
    // for it. The join also collects a mixer that had already stopped by itself.
    pthread_mutex_lock(&c->mutex);
    if (c->mode == MODE_MIXER) c->stopRequest = 1;
    pthread_mutex_unlock(&c->mutex);
    joinMixer(c);
}

// The play callback's next buffer into the play buffer; false when the
// callback stopped or restarted playback.
bool haudioPlayNextBuffer(HaudioContext* c) {
    Value fn = blockSlots(c->roots)[0];
    Thread* th = c->memory->current;
    // A snapshot of starts, compared after the callback has run.
    unsigned starts = c->starts;
    Value result = NIL;
    if (fn != NIL) {
        int depth = th->top;
        // The argument 0 is pushed, then the function. If the stack did not grow by two, what was
        // pushed is dropped and the result stays nil, which gives silence.
        stackPush(th, valueFromInt(0));
        stackPush(th, fn);
        if (th->top != depth + 2) {
            stackDrop(th, th->top - depth);
        } else if (interpreterCallback(th, 1, &result) != 0) {
            result = NIL;   // a failed callback gives silence
        }
    }
    // The callback may have stopped or restarted playback; then this buffer no longer belongs to
    // the current device, and nothing is written.
    if (c->starts != starts || c->mode != MODE_CALLBACK) return false;
    // The buffer is cleared to silence first, then at most playSize bytes of the string are
    // copied. A short result leaves a silent tail, a long one is cut, and a non-string gives
    // silence.
    std::memset(c->playBuffer, c->bits == 8 ? 127 : 0, (size_t)c->playSize);
    if (Block* b = valueBinary(result)) {
        int64_t n = binaryLength(b) < c->playSize ? binaryLength(b) : c->playSize;
        std::memcpy(c->playBuffer, binaryBytes(b), (size_t)n);
    }
    return true;
}

int sysPlayTimer(int, void* data) {
    HaudioContext* c = static_cast<HaudioContext*>(data);
    // The number of frames in one play buffer.
    snd_pcm_sframes_t frames = (snd_pcm_sframes_t)(c->playSize / frameBytes(c->bits, c->channels));
    // Up to periods buffers are written per tick, stopping early if a callback left callback mode.
    for (int k = 0; k < c->periods && c->mode == MODE_CALLBACK; k++) {
        snd_pcm_sframes_t avail = ops->avail(c->play);
        // An error from avail is recovered and counted as one of this tick's tries.
        if (avail < 0) {
            ops->recover(c->play, (int)avail, 1);
            memoryPrintf(c->memory, LOG_HOST, "#ALSA : Buffer Underrun\n");
            continue;
        }
        // Without room for a whole buffer the tick ends, and the next tick tries again.
        if (avail < frames) break;
        if (!haudioPlayNextBuffer(c)) break;
        // The volume is applied after the program's bytes are copied, so the callback always hands
        // over unscaled samples.
        audioApplyVolume(c->playBuffer, c->playSize, c->bits, c->volume);
        // One retry after recovering: a device that keeps failing loses the buffer.
        for (int tries = 0; tries < 2; tries++) {
            snd_pcm_sframes_t w = ops->writei(c->play, c->playBuffer, (snd_pcm_uframes_t)frames);
            if (w >= 0) break;
            ops->recover(c->play, (int)w, 1);
            memoryPrintf(c->memory, LOG_HOST, "#ALSA : Buffer Underrun\n");
        }
    }
    return 0;
}

// ---------------------------------------------------------------- recording

int sysRecTimer(int, void* data) {
    HaudioContext* c = static_cast<HaudioContext*>(data);
    // The size of one frame in bytes, used to turn byte counts into frame counts.
    int bytes = frameBytes(c->recBits, c->recChannels);
    snd_pcm_sframes_t avail = ops->avail(c->rec);
    // On a capture error the stream is recovered and explicitly restarted, since the capture
    // device was started by hand; the tick then ends.
    if (avail < 0) {
        ops->recover(c->rec, (int)avail, 1);
        ops->start(c->rec);
        memoryPrintf(c->memory, LOG_HOST, "#ALSA : Buffer Overrun\n");
        return 0;
    }
    // Reading waits until a whole buffer's frames are available, even though only the part still
    // missing from recFill is read.
    if (avail < c->recSize / bytes) return 0;
    // The read goes into the unfilled tail of recBuffer, (recSize - recFill) / bytes frames long.
    snd_pcm_sframes_t r = ops->readi(c->rec, c->recBuffer + c->recFill, (snd_pcm_uframes_t)((c->recSize - c->recFill) / bytes));
    // A read of zero frames re-prepares the stream; an error recovers it. Either way capture is
    // started again.
    if (r <= 0) {
        if (r < 0) {
            ops->recover(c->rec, (int)r, 1);
            memoryPrintf(c->memory, LOG_HOST, "#ALSA : Buffer Overrun\n");
        } else {
            ops->prepare(c->rec);
        }
        ops->start(c->rec);
        return 0;
    }
    c->recFill += (int64_t)r * bytes;
    // A partly filled buffer waits for the next tick.
    if (c->recFill < c->recSize) return 0;
    // recFill is reset before the callback runs, so the next tick starts a new buffer.
    c->recFill = 0;
    Value fn = blockSlots(c->roots)[1];
    // Without a record callback each full buffer is dropped.
    if (fn == NIL) return 0;
    Thread* th = c->memory->current;
    int depth = th->top;
    // The buffer is pushed as a string copy, then 0, then the function, and hostCallback runs it
    // with these two arguments above depth.
    stackPushbinary(th, c->recBuffer, c->recSize);
    stackPush(th, valueFromInt(0));
    stackPush(th, fn);
    hostCallback(th, depth, 2);
    return 0;
}

void recStop(HaudioContext* c) {
    // Does nothing when not recording, so it is harmless to call twice.
    if (!c->recording) return;
    ops->close(c->rec);
    c->rec = nullptr;
    unixhookTimer_delete(c->memory, c->recTimer);
    c->recTimer = -1;
    std::free(c->recBuffer);
    c->recBuffer = nullptr;
    c->recording = 0;
}

// ---------------------------------------------------------------- natives

int argInt(Thread* th, int i) { return valueToInt(stackGet(th, i)); }

// soundPlayStart(channels, rate, bits, periods, size)
int soundPlayStart(Thread* th, void* user) {
    HaudioContext* c = static_cast<HaudioContext*>(user);
    // Stack index 0 is the last argument: size 0, periods 1, bits 2, rate 3, channels 4. They are
    // reordered here into haudioPlayStart's parameter order.
    bool ok = haudioPlayStart(c, argInt(th, 3), argInt(th, 4), argInt(th, 0), argInt(th, 2), argInt(th, 1));
    return stackResult(th, 5, ok ? valueFromInt(0) : NIL);
}

int soundPlayStop(Thread* th, void* user) {
    haudioPlayStop(static_cast<HaudioContext*>(user));
    return stackResult(th, 0, valueFromInt(0));
}

int soundPlayCbData(Thread* th, void* user) {
    HaudioContext* c = static_cast<HaudioContext*>(user);
    // The callback is stored through memorySet into roots slot 0. haudioPlayStart reads that slot
    // to pick the mode, and so does each buffer request.
    memorySet(th->memory, c->roots, 0, stackGet(th, 0));
    return stackResult(th, 1, valueFromInt(0));
}

int soundRecCbData(Thread* th, void* user) {
    HaudioContext* c = static_cast<HaudioContext*>(user);
    // Slot 1 holds the record callback, which sysRecTimer reads after each full buffer.
    memorySet(th->memory, c->roots, 1, stackGet(th, 0));
    return stackResult(th, 1, valueFromInt(0));
}

// soundRecStart(channels, rate, bits, periods, size)
int soundRecStart(Thread* th, void* user) {
    HaudioContext* c = static_cast<HaudioContext*>(user);
    // Same argument order as soundPlayStart; bits and channels are normalised the same way as for
    // playback.
    int channels = argInt(th, 4) == 1 ? 1 : 2, rate = argInt(th, 3), bits = argInt(th, 2) == 8 ? 8 : 16;
    int periods = argInt(th, 1);
    int64_t size = argInt(th, 0);
    // A start while already recording, or with unusable sizes, gives nil and leaves the current
    // state alone.
    if (c->recording || !checkStart(rate, periods, &size, bits, channels)) return stackResult(th, 5, NIL);
    char* buffer = static_cast<char*>(std::malloc((size_t)size));
    if (!buffer) return stackResult(th, 5, NIL);
    unsigned granted = (unsigned)rate;
    snd_pcm_t* pcm = sysOpen(c, false, channels, &granted, bits, periods, size);
    if (!pcm) {
        std::free(buffer);
        return stackResult(th, 5, NIL);
    }
    int timer = unixhookTimer_create(th->memory, timerPeriod(size, frameBytes(bits, channels), granted ? granted : 1),
                                     c, sysRecTimer);
    if (timer < 0) {
        ops->close(pcm);
        std::free(buffer);
        return stackResult(th, 5, NIL);
    }
    // State is stored only after every step has succeeded; each earlier failure releases what it
    // had taken.
    c->rec = pcm;
    c->recBuffer = buffer;
    c->recSize = size;
    c->recFill = 0;
    c->recChannels = channels;
    c->recBits = bits;
    c->recTimer = timer;
    c->recording = 1;
    return stackResult(th, 5, valueFromInt(0));
}

int soundRecStop(Thread* th, void* user) {
    recStop(static_cast<HaudioContext*>(user));
    return stackResult(th, 0, valueFromInt(0));
}

int soundPlayVolume(Thread* th, void* user) {
    HaudioContext* c = static_cast<HaudioContext*>(user);
    // The volume is the first argument, at index 1; the second argument is not read.
    int v = argInt(th, 1);
    c->volume = v < 0 ? 0 : v > 65535 ? 65535 : v;
    // The result is the volume argument as given, not the clamped value.
    return stackResult(th, 2, stackGet(th, 1));
}

// soundAdd(samples, volume, loop end, loop start)
int soundAdd(Thread* th, void* user) {
    HaudioContext* c = static_cast<HaudioContext*>(user);
    // The arguments sit at these indexes: samples 3, volume 2, loop end 1, loop start 0.
    Block* b = valueBinary(stackGet(th, 3));
    int64_t loopEnd = argInt(th, 1), loopStart = argInt(th, 0);
    if (!b) return stackResult(th, 4, NIL);
    // Only whole frames are kept: a 10-byte string gives 2 frames, and its last 2 bytes are
    // ignored.
    int64_t frames = binaryLength(b) / 4;
    // A loop must lie inside the sound. With 100 frames, loop end 100 and loop start 0 is
    // accepted, while loop end 101 gives nil.
    if (loopEnd != 0 && !(loopStart >= 0 && loopStart < loopEnd && loopEnd <= frames)) return stackResult(th, 4, NIL);
    Sound* s = static_cast<Sound*>(std::calloc(1, sizeof(Sound)));
    // At least one byte is allocated even for an empty sound, so a null result can only mean the
    // allocation failed.
    int16_t* samples = static_cast<int16_t*>(std::malloc(frames ? (size_t)frames * 4 : 1));
    if (!s || !samples) {
        std::free(s);
        std::free(samples);
        return stackResult(th, 4, NIL);
    }
    std::memcpy(samples, binaryBytes(b), (size_t)frames * 4);
    s->samples = samples;
    s->frames = frames;
    // The volume is not clamped; mixAdd scales by volume / 256 and clamps the sum.
    s->volume = argInt(th, 2);
    s->loopEnd = loopEnd;
    s->loopStart = loopStart;
    pthread_mutex_lock(&c->mutex);
    // The id is taken and the sound linked at the head in one locked step, together with reading
    // the queue's and the mode's previous state.
    int id = s->id = c->nextId++;
    bool wasEmpty = !c->queue;
    s->next = c->queue;
    c->queue = s;
    int mode = c->mode;
    pthread_mutex_unlock(&c->mutex);
    // The first sound in an empty queue, with nothing playing, starts playback at 44100 Hz stereo
    // with 8820-byte buffers and 2 periods.
    if (wasEmpty && mode == MODE_STOPPED && !haudioPlayStart(c, 44100, 2, MIXER_FRAMES * 4, 16, 2)) {
        // Nothing runs: the queue is the main thread's alone.
        pthread_mutex_lock(&c->mutex);
        // The new sound is still at the head: with no thread running, nothing else has touched the
        // queue.
        c->queue = s->next;
        pthread_mutex_unlock(&c->mutex);
        freeSound(s);
        return stackResult(th, 4, NIL);
    }
    // Once linked the sound is the mixer's: it may be freed by now.
    return stackResult(th, 4, valueFromInt(id));
}

int soundAbort(Thread* th, void* user) {
    HaudioContext* c = static_cast<HaudioContext*>(user);
    int id = argInt(th, 0);
    pthread_mutex_lock(&c->mutex);
    // Every sound carrying the id is marked; the mixer frees it on its next pass.
    for (Sound* s = c->queue; s; s = s->next)
        if (s->id == id) s->position = -1;
    pthread_mutex_unlock(&c->mutex);
    // Returns 0 and leaves the stack alone, so the id argument stays as the result.
    return 0;
}

void audioRelease(void* data) {
    HaudioContext* c = static_cast<HaudioContext*>(data);
    // Order matters here. Playback stops first, which joins the mixer; recording stops next; then
    // any mixer that stopped on its own is joined. Only after that are libasound's queued messages
    // flushed and its handler removed.
    haudioPlayStop(c);
    recStop(c);
    joinMixer(c);
    // No thread of ours calls libasound any more.
    liblogFlush();
    snd_lib_error_set_handler(nullptr);
    // No other thread remains, so the queue is freed without the mutex, and the mutex is destroyed
    // after it.
    while (Sound* s = c->queue) {
        c->queue = s->next;
        freeSound(s);
    }
    pthread_mutex_destroy(&c->mutex);
    std::free(c);
}

// One row per native, in registration order.
static constexpr NativeRow soundrows[] = {
    {"soundPlayStart", soundPlayStart, 5, "fun[I I I I I]I",
     "(channels, rate, bits, periods, size): starts playback of size-byte buffers, from the play callback when set, else the mixer; 0, nil when it cannot start or already plays"},
    {"soundPlayStop", soundPlayStop, 0, "fun[]I", "(): stops playback; 0, never nil"},
    {"soundPlayCbData", soundPlayCbData, 1, "fun[fun[I]S]I",
     "(callback): sets the play callback, called with 0 for each buffer's bytes (nil clears it); 0"},
    {"soundRecCbData", soundRecCbData, 1, "fun[fun[S I]I]I",
     "(callback): sets the record callback, called with each full buffer and 0 (nil clears it); 0"},
    {"soundRecStart", soundRecStart, 5, "fun[I I I I I]I",
     "(channels, rate, bits, periods, size): starts recording size-byte buffers; 0, nil when it cannot start or already records"},
    {"soundRecStop", soundRecStop, 0, "fun[]I", "(): stops recording; 0, never nil"},
    {"soundPlayVolume", soundPlayVolume, 2, "fun[I I]I",
     "(volume, unused): sets the callback-mode volume, clamped to 0..65535; volume (nil for nil)"},
    {"soundAdd", soundAdd, 4, "fun[S I I I]I",
     "(samples, volume, loopend, loopstart): queues 16-bit stereo 44.1 kHz samples for the mixer at volume/256; its id, nil for nil samples or a loop outside them"},
    {"soundAbort", soundAbort, 1, "fun[I]I", "(id): stops every queued sound with that id; the argument (nil for nil)"},
};

}  // namespace

void audioSetOps(const AudioOps* o) { ops = o ? o : &REAL_OPS; }

void audioMixSound(int16_t* out, int64_t n, const int16_t* samples, int64_t frames, int64_t* position,
                   int32_t volume, int64_t loopEnd, int64_t loopStart) {
    // Mixing stops at loopEnd when there is a loop, otherwise at the last frame.
    int64_t end = loopEnd ? loopEnd : frames;
    int64_t k = 0, pos = *position;
    while (k < n && pos < end) {
        // m is the smaller of the room left in out and the frames left before end.
        int64_t m = n - k < end - pos ? n - k : end - pos;
        for (int64_t i = 0; i < 2 * m; i++) out[2 * k + i] = mixAdd(out[2 * k + i], samples[2 * pos + i], volume);
        pos += m;
        k += m;
        // At loopEnd the position wraps and filling goes on. With loop 20..100, position 95 and n
        // = 10, five frames are mixed, the position wraps to 20, and five more bring it to 25.
        // Without a loop, 95 of 100 mixes 5 frames and stops at 100.
        if (loopEnd && pos == loopEnd) pos = loopStart;
        else break;
    }
    *position = pos;
}

void audioApplyVolume(char* buffer, int64_t size, int bits, int volume) {
    // The volume becomes a factor from 0 to 1.
    float v = volume / 65535.f;
    if (bits == 8) {
        for (int64_t i = 0; i < size; i++) {
            int u = (uint8_t)buffer[i];
            // 8-bit samples are scaled around 128. With u = 200 and volume 32767 (about 0.5), the
            // result is 128 + 35 = 163.
            buffer[i] = (char)(uint8_t)(128 + (int)((float)(u - 128) * v));
        }
        return;
    }
    // 16-bit samples go through memcpy, so the buffer needs no alignment; results are truncated
    // toward zero, and an odd trailing byte is left alone.
    for (int64_t i = 0; i + 1 < size; i += 2) {
        int16_t s;
        std::memcpy(&s, buffer + i, 2);
        s = (int16_t)(int)((float)s * v);
        std::memcpy(buffer + i, &s, 2);
    }
}

int audioInit(Memory* m) {
    // calloc zeroes every field, so the mode starts stopped, nextId starts at 0 and the pointers
    // are null.
    HaudioContext* c = static_cast<HaudioContext*>(std::calloc(1, sizeof(HaudioContext)));
    if (!c) return ERR_MEMORY;
    c->memory = m;
    c->volume = 65535;
    c->playTimer = -1;
    c->recTimer = -1;
    pthread_mutex_init(&c->mutex, nullptr);
    // A two-slot table holds both callbacks. It is registered as a root so that it is kept through
    // collections.
    c->roots = memoryMalloc(m, 2, BlockKind::Table);
    if (!c->roots) {
        pthread_mutex_destroy(&c->mutex);
        std::free(c);
        return ERR_MEMORY;
    }
    blockSlots(c->roots)[0] = NIL;
    blockSlots(c->roots)[1] = NIL;
    memoryAddroot(m, c->roots);
    // From here on, libasound's messages go to alsaMessage; audioRelease removes the handler
    // again.
    snd_lib_error_set_handler(alsaMessage);
    int k = memoryAddNativeTable(m, soundrows, c);
    // The package is registered with the native table's result and with audioRelease, which tears
    // the context down.
    return hostAddPackage(m, k, audioRelease, c);
}
