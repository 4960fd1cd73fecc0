#include "term.h"

#include <cstdio>
#include <cstdlib>

#include "file.h"

namespace {

// A log File that was closed but not yet detached falls back to the standard stream.
FILE* termStream(File* file, FILE* standard) {
    return file && file->stream ? file->stream : standard;
}

bool termAdmits(TermChannel* channel, int level) {
    return channel && channel->echo && (level & channel->mask) != 0;
}

// Log files are flushed at once so that their content survives a crash.
void termFlush(FILE* stream) {
    if (stream != stdout && stream != stderr) fflush(stream);
}

}  // namespace

TermChannel* termCreate() {
    TermChannel* channel = static_cast<TermChannel*>(malloc(sizeof(TermChannel)));
    if (!channel) return nullptr;
    channel->echo = 1;
    channel->mask = LOG_USER;
    channel->sysFile = nullptr;
    channel->userFile = nullptr;
    return channel;
}

void termDelete(TermChannel* channel) {
    free(channel);
}

void termEchoOnoff(TermChannel* channel, int on) {
    if (channel) channel->echo = on;
}

int termGetmask(TermChannel* channel) {
    return channel ? channel->mask : 0;
}

void termSetmask(TermChannel* channel, int mask) {
    if (channel) channel->mask = mask;
}

void termSetlogsysfile(TermChannel* channel, File* file) {
    if (channel) channel->sysFile = file;
}

void termSetloguserfile(TermChannel* channel, File* file) {
    if (channel) channel->userFile = file;
}

void termDetachfile(TermChannel* channel, File* file) {
    if (!channel || !file) return;
    if (channel->sysFile == file) channel->sysFile = nullptr;
    if (channel->userFile == file) channel->userFile = nullptr;
}

void termPrintfv(TermChannel* channel, int level, const char* format, va_list args) {
    if (!termAdmits(channel, level) || !format) return;
    if (level & LOG_USER) {
        FILE* stream = termStream(channel->userFile, stdout);
        va_list copy;
        va_copy(copy, args);
        vfprintf(stream, format, copy);
        va_end(copy);
        termFlush(stream);
    }
    if (level & ~LOG_USER) {
        FILE* stream = termStream(channel->sysFile, stderr);
        va_list copy;
        va_copy(copy, args);
        vfprintf(stream, format, copy);
        va_end(copy);
        termFlush(stream);
    }
}

void termPrintf(TermChannel* channel, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    termPrintfv(channel, level, format, args);
    va_end(args);
}

void termWrite(TermChannel* channel, int level, const void* bytes, int length) {
    if (!termAdmits(channel, level) || !bytes || length <= 0) return;
    if (level & LOG_USER) {
        FILE* stream = termStream(channel->userFile, stdout);
        fwrite(bytes, 1, size_t(length), stream);
        termFlush(stream);
    }
    if (level & ~LOG_USER) {
        FILE* stream = termStream(channel->sysFile, stderr);
        fwrite(bytes, 1, size_t(length), stream);
        termFlush(stream);
    }
}
