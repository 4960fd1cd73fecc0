/*
 * Decodes an Ogg Vorbis file held in memory and encodes 16-bit PCM into an Ogg Vorbis stream, both
 * as natives of the VM. oggCreate copies the string into an OggSource and opens it through
 * CALLBACKS, which read and seek in that copy. oggRead then pulls interleaved signed 16-bit
 * little-endian samples from it. oggeCreate sets up a two-channel VBR encoder and writes its
 * header pages into a ByteBuffer. Each oggeProcess call pushes PCM through oggencodeEncode and
 * drainBlocks, then hands that buffer to hostOutputResult. A zero-length chunk or oggeDestroy ends
 * the stream. Each record is freed by its forget function when its external value is released.
 */
#include "host_oggvorbis.h"

#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <cstdlib>
#include <cstring>

#include "buffer.h"
#include "host_adpcm.h"
#include "memory.h"
#include "native.h"
#include "term.h"

namespace {

// The file bytes are a private copy; position is a cursor that the callbacks keep within 0..size.
// channels, rate and total are read from the stream once, at open.
struct OggSource {
    Memory* memory;
    char* data;
    int64_t size;
    int64_t position;
    OggVorbis_File file;
    int channels;
    int64_t total;
    int rate;
};

// A stereo frame is 4 bytes, so one chunk holds 1024 frames, the count each chunk asks of
// vorbis_analysis_buffer; a mono chunk takes 2048 input bytes, which widen to the same 4096.
constexpr int STAGE_BYTES = 4096;

// Always encodes two channels: mono input is duplicated into both. The libvorbis and libogg states
// are set up in oggeCreate and cleared in oggeForget.
struct OggEncoder {
    char stage[STAGE_BYTES];
    ogg_stream_state stream;
    ogg_page page;
    ogg_packet packet;
    vorbis_info info;
    vorbis_comment comment;
    vorbis_dsp_state dsp;
    vorbis_block block;
    int stereo;
    int ended;   // the end-of-stream page is out: no more library calls
    ByteBuffer* out;
};

// The largest VM integer, and the longest S one read may give.
constexpr int64_t VM_INT_MAX = 0x3FFFFFFF;
// Caps the bytes of one oggRead result.
constexpr int64_t READ_LIMIT = (int64_t(1) << 30) - 64;

// ---------------------------------------------------------------- vorbisfile callbacks

size_t sourceRead(void* destination, size_t size, size_t count, void* data) {
    // Gives the byte count copied, 0 at the end of the data.
    OggSource* s = static_cast<OggSource*>(data);
    uint64_t want = (uint64_t)size * count;
    // An overflowing size * count saturates, and is then cut down to the bytes left.
    if (size && want / size != count) want = UINT64_MAX;
    uint64_t left = (uint64_t)(s->size - s->position);
    if (want > left) want = left;
    std::memcpy(destination, s->data + s->position, (size_t)want);
    s->position += (int64_t)want;
    return (size_t)want;
}

int sourceSeek(void* data, ogg_int64_t offset, int whence) {
    OggSource* s = static_cast<OggSource*>(data);
    // An unknown whence gives base -1, which leaves the position where it was.
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->position : whence == SEEK_END ? s->size : -1;
    int64_t p = s->position;
    if (base >= 0) {
        // Saturating: an offset near the 64-bit limits must not overflow.
        if (offset > 0 && offset > INT64_MAX - base) p = s->size;
        else p = base + offset;
    }
    // The result is clamped into the data: an offset of -10 from SEEK_SET lands on 0, one past the
    // end lands on size. The seek always reports success.
    s->position = p < 0 ? 0 : p > s->size ? s->size : p;
    return 0;
}

// Nothing to close here: the data is freed by oggForget.
int sourceClose(void*) { return 0; }

long sourceTell(void* data) { return (long)static_cast<OggSource*>(data)->position; }

const ov_callbacks CALLBACKS = {sourceRead, sourceSeek, sourceClose, sourceTell};

// ov_clear runs before the data is freed, because the vorbisfile state reads through this record.
void oggForget(Memory* m, void* pointer, int n) {
    memoryPrintf(m, LOG_DEBUG, "Forget ogg %d\n", n);
    OggSource* s = static_cast<OggSource*>(pointer);
    ov_clear(&s->file);
    std::free(s->data);
    std::free(s);
}

void oggeForget(Memory* m, void* pointer, int n) {
    memoryPrintf(m, LOG_DEBUG, "Forget ogge %d\n", n);
    // The states are cleared in the reverse order of their set-up in oggeCreate.
    OggEncoder* e = static_cast<OggEncoder*>(pointer);
    ogg_stream_clear(&e->stream);
    vorbis_block_clear(&e->block);
    vorbis_dsp_clear(&e->dsp);
    vorbis_comment_clear(&e->comment);
    vorbis_info_clear(&e->info);
    bufferDelete(e->out);
    std::free(e);
}

// ---------------------------------------------------------------- decoding

int oggCreate(Thread* th, void*) {
    Block* text = valueBinary(stackGet(th, 0));
    // A nil or non-string argument gives nil.
    if (!text) return stackResult(th, 1, NIL);
    OggSource* s = static_cast<OggSource*>(std::calloc(1, sizeof(OggSource)));
    int64_t size = binaryLength(text);
    // An empty string still gets a one-byte buffer to copy into.
    char* data = static_cast<char*>(std::malloc(size ? (size_t)size : 1));
    if (!s || !data) {
        std::free(s);
        std::free(data);
        return stackResult(th, 1, NIL);
    }
    std::memcpy(data, binaryBytes(text), (size_t)size);
    s->memory = th->memory;
    s->data = data;
    s->size = size;
    if (ov_open_callbacks(s, &s->file, nullptr, 0, CALLBACKS) < 0) {
        memoryPrintf(th->memory, LOG_DEBUG, "##Ogg : could not initiate Ogg context\n");
        std::free(data);
        std::free(s);
        return stackResult(th, 1, NIL);
    }
    // With -1, ov_info and ov_pcm_total describe the current link and the whole stream.
    vorbis_info* info = ov_info(&s->file, -1);
    s->channels = info ? info->channels : 0;
    s->rate = info ? (int)info->rate : 0;
    ogg_int64_t total = ov_pcm_total(&s->file, -1);
    // A negative total (an error) becomes 0, so every oggRead of this decoder then gives an empty
    // string.
    s->total = total < 0 ? 0 : total;
    if (stackPushExternal(th, s, oggForget, nullptr) == NIL) return stackResultTop(th, 1);
    stackPush(th, valueFromInt(s->channels));
    stackPush(th, valueFromInt(s->rate));
    // Clamped so that the count fits a VM integer.
    stackPush(th, valueFromInt((int32_t)(s->total > VM_INT_MAX ? VM_INT_MAX : s->total)));
    // Builds the four-entry tuple [decoder, channels, rate, samples] from the four values just
    // pushed.
    stackDeftab(th, 4);
    return stackResultTop(th, 1);
}

int oggRead(Thread* th, void*) {
    OggSource* s = static_cast<OggSource*>(valueExternal(stackGet(th, 1), oggForget));
    if (!s) return stackResult(th, 2, NIL);
    // Two bytes per sample, so a stereo frame is 4 bytes.
    int64_t frameBytes = (int64_t)s->channels * 2;
    int64_t frames = valueToInt(stackGet(th, 0));
    if (frames < 0 || frameBytes <= 0) frames = 0;
    // Never more than the frames left, nor more than one S holds.
    int64_t left = s->total - ov_pcm_tell(&s->file);
    if (left < 0) left = 0;
    if (frames > left) frames = left;
    // With 4-byte frames this caps a read at 268435440 frames.
    if (frameBytes && frames > READ_LIMIT / frameBytes) frames = READ_LIMIT / frameBytes;
    int64_t want = frames * frameBytes;
    char* buffer = static_cast<char*>(std::calloc(want ? (size_t)want : 1, 1));
    if (!buffer) return stackResult(th, 2, NIL);
    int64_t got = 0;
    while (got < want) {
        int section;
        int64_t ask = want - got;
        // ov_read may give fewer bytes than asked, so it loops; each call asks at most 2^30 bytes
        // so the int fits. Its flags ask for little-endian, 16-bit, signed samples. An error or
        // the end stops the loop.
        long r = ov_read(&s->file, buffer + got, (int)(ask > 0x40000000 ? 0x40000000 : ask), 0, 2, 1, &section);
        if (r <= 0) break;
        got += r;
    }
    // Only whole frames are returned: 10 bytes of stereo become 8.
    got = got / frameBytes * frameBytes;
    stackPushbinary(th, buffer, got);
    std::free(buffer);
    return stackResultTop(th, 2);
}

int oggDestroy(Thread* th, void*) {
    Value v = stackGet(th, 0);
    // Only a live decoder is released; returning 0 leaves the argument as the result.
    if (valueExternal(v, oggForget)) memoryExternalRelease(th->memory, valueToBlock(v), 0);
    return 0;
}

// ---------------------------------------------------------------- encoding

void appendPage(OggEncoder* e) {
    // An Ogg page is its header followed by its body.
    bufferAddstr(e->out, e->page.header, (int)e->page.header_len);
    bufferAddstr(e->out, e->page.body, (int)e->page.body_len);
}

// After one report to the analysis: every block out, every page out, until
// the end-of-stream page.
void drainBlocks(OggEncoder* e) {
    while (!e->ended && vorbis_analysis_blockout(&e->dsp, &e->block) == 1) {
        vorbis_analysis(&e->block, nullptr);
        vorbis_bitrate_addblock(&e->block);
        while (!e->ended && vorbis_bitrate_flushpacket(&e->dsp, &e->packet)) {
            ogg_stream_packetin(&e->stream, &e->packet);
            while (!e->ended && ogg_stream_pageout(&e->stream, &e->page)) {
                appendPage(e);
                // The end-of-stream page sets ended, which stops every loop here and makes
                // oggeProcess refuse any further input.
                if (ogg_page_eos(&e->page)) e->ended = 1;
            }
        }
    }
}

// A trailing partial frame of a chunk is dropped (and so not carried into
// the next call).
void oggencodeEncode(OggEncoder* e, const char* bytes, int64_t count) {
    if (count == 0) {
        // A count of 0 tells libvorbis that the input is over, so it flushes its last blocks and
        // the end-of-stream page.
        vorbis_analysis_wrote(&e->dsp, 0);
        drainBlocks(e);
        return;
    }
    int64_t at = 0;
    while (at < count && !e->ended) {
        int64_t n;
        if (e->stereo) {
            n = count - at < STAGE_BYTES ? count - at : STAGE_BYTES;
            std::memcpy(e->stage, bytes + at, (size_t)n);
            at += n;
        } else {
            // Mono takes up to 2048 input bytes and copies each sample into both halves of a
            // frame. With m = 2047, 1023 samples are copied and the odd byte is dropped.
            int64_t m = count - at < STAGE_BYTES / 2 ? count - at : STAGE_BYTES / 2;
            int64_t samples = m / 2;
            for (int64_t k = 0; k < samples; k++) {
                std::memcpy(e->stage + 4 * k, bytes + at + 2 * k, 2);
                std::memcpy(e->stage + 4 * k + 2, bytes + at + 2 * k, 2);
            }
            at += m;
            n = samples * 4;
        }
        int64_t frames = n / 4;
        // A chunk with no whole frame, such as 3 trailing stereo bytes, is skipped; at has already
        // advanced, so the loop ends.
        if (frames == 0) continue;
        float** buffer = vorbis_analysis_buffer(&e->dsp, 1024);
        for (int64_t k = 0; k < frames; k++) {
            int16_t l, r;
            std::memcpy(&l, e->stage + 4 * k, 2);
            std::memcpy(&r, e->stage + 4 * k + 2, 2);
            // Signed 16-bit samples scale into [-1, 1): -32768 becomes -1.0. The memcpy reads them
            // in host byte order at any alignment.
            buffer[0][k] = l / 32768.f;
            buffer[1][k] = r / 32768.f;
        }
        vorbis_analysis_wrote(&e->dsp, (int)frames);
        drainBlocks(e);
    }
}

int oggeCreate(Thread* th, void*) {
    int stereo = valueToInt(stackGet(th, 2));
    int rate = valueToInt(stackGet(th, 1));
    int quality = valueToInt(stackGet(th, 0));
    OggEncoder* e = static_cast<OggEncoder*>(std::calloc(1, sizeof(OggEncoder)));
    if (!e) return stackResult(th, 3, NIL);
    vorbis_info_init(&e->info);
    // A rate of 0 or below is refused before libvorbis sees it. Quality 0..10 maps to libvorbis's
    // 0.0..1.0, so 4 gives 0.4.
    if (rate <= 0 || vorbis_encode_init_vbr(&e->info, 2, rate, quality / 10.0f) != 0) {
        vorbis_info_clear(&e->info);
        std::free(e);
        return stackResult(th, 3, NIL);
    }
    e->out = bufferCreate();
    e->stereo = stereo;
    vorbis_comment_init(&e->comment);
    vorbis_analysis_init(&e->dsp, &e->info);
    vorbis_block_init(&e->dsp, &e->block);
    // The stream's serial number comes from rand().
    ogg_stream_init(&e->stream, std::rand());
    ogg_packet header, comment, code;
    vorbis_analysis_headerout(&e->dsp, &e->comment, &header, &comment, &code);
    ogg_stream_packetin(&e->stream, &header);
    ogg_stream_packetin(&e->stream, &comment);
    ogg_stream_packetin(&e->stream, &code);
    while (ogg_stream_flush(&e->stream, &e->page)) appendPage(e);
    stackPushExternal(th, e, oggeForget, nullptr);
    return stackResultTop(th, 3);
}

int oggeProcess(Thread* th, void*) {
    OggEncoder* e = static_cast<OggEncoder*>(valueExternal(stackGet(th, 3), oggeForget));
    const char* bytes;
    int64_t count;
    // An encoder whose stream has ended takes no more input and gives nil.
    if (!e || e->ended || !hostByteRange(th, 2, &bytes, &count)) return stackResult(th, 4, NIL);
    oggencodeEncode(e, bytes, count);
    return hostOutputResult(th, 4, e->out);
}

int oggeDestroy(Thread* th, void*) {
    Value v = stackGet(th, 0);
    OggEncoder* e = static_cast<OggEncoder*>(valueExternal(v, oggeForget));
    if (!e) return stackResult(th, 1, NIL);
    // An encoder whose stream already ended is only released, and the result is nil.
    if (e->ended) {
        memoryExternalRelease(th->memory, valueToBlock(v), 0);
        return stackResult(th, 1, NIL);
    }
    // The result is taken before the release, because oggeForget deletes e->out.
    oggencodeEncode(e, nullptr, 0);
    hostOutputResult(th, 0, e->out);
    memoryExternalRelease(th->memory, valueToBlock(v), 0);
    return stackResultTop(th, 1);
}

// One row per native, in registration order.
static constexpr NativeRow oggrows[] = {
    {nullptr, 0, NATIVE_TYPE, "Ogg", "an Ogg Vorbis decoder over a whole file held in memory"},
    {"oggCreate", oggCreate, 1, "fun[S][Ogg I I I]",
     "(file): [decoder, channels, rate, samples per channel] of the Ogg Vorbis file held in file; nil for nil or data that is not Ogg Vorbis"},
    {"oggRead", oggRead, 2, "fun[Ogg I]S",
     "(ogg, frames): up to frames frames decoded as interleaved 16-bit PCM, empty at the end; nil for nil or released"},
    {"oggDestroy", oggDestroy, 1, "fun[Ogg]Ogg", "(ogg): releases the decoder; the argument (nil for nil)"},
    {nullptr, 0, NATIVE_TYPE, "Ogge", "an Ogg Vorbis encoder of 16-bit PCM at variable bit rate"},
    {"oggeCreate", oggeCreate, 3, "fun[I I I]Ogge",
     "(stereo, rate, quality): a new encoder of mono (stereo 0) or stereo PCM, quality 0..10; nil when it cannot be set up"},
    {"oggeProcess", oggeProcess, 4, "fun[Ogge S I I]S",
     "(enc, pcm, start, length): encodes length bytes from start, 0 bytes ending the stream; the stream bytes made so far; nil when none, after the end or on a bad range"},
    {"oggeDestroy", oggeDestroy, 1, "fun[Ogge]S",
     "(enc): ends the stream and releases the encoder; the stream bytes left, nil when none or enc is nil or released"},
};

}  // namespace

// The table is registered with no user data, so each native gets a null pointer.
int oggvorbisInit(Memory* m) { return memoryAddNativeTable(m, oggrows, nullptr); }
