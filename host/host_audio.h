// The sound package: ALSA playback (a program callback fed by a timer, or a
// mixer thread over queued sounds) and recording fed to a program callback.
#pragma once
#include <alsa/asoundlib.h>

#include <cstdint>

struct Memory;

int audioInit(Memory* memory);

// Every ALSA call the package makes, so that tests can put a fake device
// under it. audioSetOps(nullptr) restores the real library.
struct AudioOps {
    int (*open)(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode);
    int (*prepare)(snd_pcm_t* pcm);
    int (*start)(snd_pcm_t* pcm);
    snd_pcm_sframes_t (*avail)(snd_pcm_t* pcm);
    int (*wait)(snd_pcm_t* pcm, int timeout);
    snd_pcm_sframes_t (*writei)(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t frames);
    snd_pcm_sframes_t (*readi)(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t frames);
    int (*recover)(snd_pcm_t* pcm, int err, int silent);
    int (*close)(snd_pcm_t* pcm);
    // The hardware (and, when availMin > 0, software) parameters: the rate
    // and buffer frames granted come back; on failure *step names the step's
    // message. A fake gives the values asked for.
    int (*setup)(snd_pcm_t* pcm, snd_pcm_format_t format, unsigned* rate, unsigned channels, unsigned periods,
                 snd_pcm_uframes_t* frames, snd_pcm_uframes_t availMin, const char** step);
};
void audioSetOps(const AudioOps* ops);

// For tests: mixes one sound's frames into n stereo 16-bit frames at out,
// from *position, wrapping at loopEnd (0: none) to loopStart.
void audioMixSound(int16_t* out, int64_t n, const int16_t* samples, int64_t frames, int64_t* position,
                   int32_t volume, int64_t loopEnd, int64_t loopStart);
// For tests: applies the callback-mode volume (0..65535) to a buffer.
void audioApplyVolume(char* buffer, int64_t size, int bits, int volume);
