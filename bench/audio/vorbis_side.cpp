// The peer of bench/audio/audio_bench.py: libvorbis used directly, the way
// oggenc and oggdec use it, on data already in memory. One command a line on
// stdin, one answer a line on stdout, so that the runner can interleave it
// with zlk.
//   load RAW OGG   16-bit stereo PCM at 44100 Hz and an Ogg Vorbis stream into memory
//   encode Q       the PCM encoded at quality Q (0..10) in 1024-frame pieces: seconds
//   decode         the stream decoded to 16-bit little-endian PCM: seconds
//   out PATH       the last output's bytes into a file
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

// Seconds on the steady clock from an unspecified epoch; only the difference of two calls means
// anything.
static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads a whole file as raw bytes; a path that cannot be opened gives an empty string rather than
// an error.
static std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An Ogg page's bytes in the stream are its header followed by its body, so appending both in this
// order rebuilds the file.
static void addPage(std::string& out, const ogg_page& page) {
    out.append(reinterpret_cast<const char*>(page.header), (size_t)page.header_len);
    out.append(reinterpret_cast<const char*>(page.body), (size_t)page.body_len);
}

// Builds a complete Ogg Vorbis stream in out. The three header packets are flushed onto pages of
// their own first. The PCM is then fed in pieces, and the encoder is drained after each one until
// a page flagged end of stream comes out.
static void encode(const std::string& pcm, int quality, std::string& out) {
    vorbis_info info;
    vorbis_comment comment;
    vorbis_dsp_state dsp;
    vorbis_block block;
    ogg_stream_state stream;
    ogg_page page;
    ogg_packet packet, header, headerComment, code;
    vorbis_info_init(&info);
    // Quality 0..10 is divided by ten for the VBR setting, so 4 becomes 0.4.
    vorbis_encode_init_vbr(&info, 2, 44100, quality / 10.0f);
    vorbis_comment_init(&comment);
    vorbis_analysis_init(&dsp, &info);
    vorbis_block_init(&dsp, &block);
    ogg_stream_init(&stream, 1);
    vorbis_analysis_headerout(&dsp, &comment, &header, &headerComment, &code);
    ogg_stream_packetin(&stream, &header);
    ogg_stream_packetin(&stream, &headerComment);
    ogg_stream_packetin(&stream, &code);
    while (ogg_stream_flush(&stream, &page)) addPage(out, page);
    // Four bytes a frame, two 16-bit channels, so a trailing partial frame is dropped: 4,096,002
    // bytes give 1,024,000 frames.
    size_t frames = pcm.size() / 4, at = 0;
    bool ended = false;
    while (!ended) {
        long n = (long)(frames - at < 1024 ? frames - at : 1024);
        // Once every frame has been fed, writing zero frames tells the encoder the input is over;
        // only then does it emit the end-of-stream page that ends the loop.
        if (n == 0) {
            vorbis_analysis_wrote(&dsp, 0);
        } else {
            // The first sample of each frame goes to channel 0 and the second to channel 1, each
            // scaled by 1/32768 into [-1, 1).
            float** buffer = vorbis_analysis_buffer(&dsp, 1024);
            for (long k = 0; k < n; k++) {
                int16_t s[2];
                std::memcpy(s, pcm.data() + 4 * (at + (size_t)k), 4);
                buffer[0][k] = s[0] / 32768.f;
                buffer[1][k] = s[1] / 32768.f;
            }
            vorbis_analysis_wrote(&dsp, (int)n);
            at += (size_t)n;
        }
        // Every block the encoder has ready is analysed and its packets are paged out here, so
        // output grows while input is still being fed.
        while (vorbis_analysis_blockout(&dsp, &block) == 1) {
            vorbis_analysis(&block, nullptr);
            vorbis_bitrate_addblock(&block);
            while (vorbis_bitrate_flushpacket(&dsp, &packet)) {
                ogg_stream_packetin(&stream, &packet);
                while (ogg_stream_pageout(&stream, &page)) {
                    addPage(out, page);
                    if (ogg_page_eos(&page)) ended = true;
                }
            }
        }
    }
    ogg_stream_clear(&stream);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
}

struct Source {
    const std::string* data;
    size_t at;
};

// Copies at most size*count bytes from the current position, advances it, and reports whole items,
// as fread does.
static size_t sourceRead(void* to, size_t size, size_t count, void* from) {
    Source* s = static_cast<Source*>(from);
    size_t n = size * count, left = s->data->size() - s->at;
    if (n > left) n = left;
    std::memcpy(to, s->data->data() + s->at, n);
    s->at += n;
    return size ? n / size : 0;
}

static int sourceSeek(void* from, ogg_int64_t offset, int whence) {
    Source* s = static_cast<Source*>(from);
    // SEEK_SET counts from 0, SEEK_CUR from the position, anything else from the end; a target
    // outside the data returns -1 and leaves the position unchanged.
    ogg_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? (ogg_int64_t)s->at : (ogg_int64_t)s->data->size();
    if (base + offset < 0 || base + offset > (ogg_int64_t)s->data->size()) return -1;
    s->at = (size_t)(base + offset);
    return 0;
}

static long sourceTell(void* from) { return (long)static_cast<Source*>(from)->at; }

static bool decode(const std::string& ogg, std::string& out) {
    Source source{&ogg, 0};
    OggVorbis_File file;
    // There is no close callback because the Source and the string it points to belong to the
    // caller.
    const ov_callbacks callbacks = {sourceRead, sourceSeek, nullptr, sourceTell};
    if (ov_open_callbacks(&source, &file, nullptr, 0, callbacks) < 0) return false;
    char piece[4096 * 4];
    int section;
    long n;
    while ((n = ov_read(&file, piece, (int)sizeof piece, 0, 2, 1, &section)) > 0) out.append(piece, (size_t)n);
    ov_clear(&file);
    // ov_read gives 0 at the end of the stream and a negative value on error, so success means the
    // read loop ended at 0.
    return n == 0;
}

int main() {
    std::string pcm, ogg, output;
    std::string line;
    while (std::getline(std::cin, line)) {
        // The command is the text before the first space, and the argument is the rest, empty when
        // the line has no space.
        std::string cmd = line.substr(0, line.find(' ')), arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
        if (cmd == "load") {
            // The two paths are split at the first space, so the first one cannot contain a space.
            pcm = fileBytes(arg.substr(0, arg.find(' ')));
            ogg = fileBytes(arg.substr(arg.find(' ') + 1));
            std::printf("%zu %zu\n", pcm.size(), ogg.size());
        } else if (cmd == "encode" || cmd == "decode") {
            output = std::string();   // grown afresh each time, as zlk's strings are
            double t = now();
            bool ok = true;
            if (cmd == "encode")
                encode(pcm, std::atoi(arg.c_str()), output);
            else
                ok = decode(ogg, output);
            // Only the encode or decode call is timed, not the parsing or the printing.
            t = now() - t;
            if (ok)
                std::printf("%.6f\n", t);
            else
                std::printf("failed\n");
        } else if (cmd == "out") {
            std::ofstream(arg, std::ios::binary).write(output.data(), (std::streamsize)output.size());
            std::printf("0\n");
        } else {
            std::printf("unknown command %s\n", cmd.c_str());
        }
        // Each answer is flushed before the next line is read, so the runner gets it before it
        // sends another command.
        std::fflush(stdout);
    }
    return 0;
}
