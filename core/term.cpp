/*
 * Routes every message by level to a user stream and a system stream, filtered by the channel's
 * echo flag and mask. Each message passes termAdmits, then termKeeps chooses: a system-only
 * message is collected in the held buffer while holding and no system log file is open; otherwise
 * any held text is written first so the order stays the same. LOG_USER bits go to the user File or
 * standard output, and other bits go to the system File or standard error. A level with both kinds
 * of bits writes the message to both, and log files are flushed after each write.
 */
#include "term.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file.h"

namespace {

// A log File that was closed but not yet detached falls back to the standard stream.
FILE* termStream(File* file, FILE* standard) {
    return file && file->stream ? file->stream : standard;
}

bool termAdmits(TermChannel* channel, int level) {
    // A level with several bits passes when any one of them is in the mask, so LOG_ALL passes with
    // any non-zero mask.
    return channel && channel->echo && (level & channel->mask) != 0;
}

// Log files are flushed at once so that their content survives a crash.
void termFlush(FILE* stream) {
    if (stream != stdout && stream != stderr) fflush(stream);
}

constexpr int HELD_MAX = 64 * 1024;

void termWriteHeld(TermChannel* channel) {
    if (channel->heldSize > 0) {
        fwrite(channel->held, 1, size_t(channel->heldSize), stderr);
        channel->heldSize = 0;
    }
}

// Where a message for the system streams goes: into the held text (true), or
// out now (false, after the held text).
bool termKeeps(TermChannel* channel, int level) {
    // Kept only while holding, for a message without the LOG_USER bit, and only when the system
    // stream would be standard error; any other message first writes out the held text, so held
    // bytes never come after later output.
    if (channel->holding && !(level & LOG_USER) && !termStream(channel->sysFile, nullptr)) return true;
    termWriteHeld(channel);
    return false;
}

void termKeep(TermChannel* channel, const char* bytes, int length) {
    // A message that does not fit in the room left first writes the held text; one longer than the
    // whole buffer is then written straight to standard error.
    if (channel->heldSize + int64_t(length) > HELD_MAX) termWriteHeld(channel);
    if (length > HELD_MAX) {
        fwrite(bytes, 1, size_t(length), stderr);
        return;
    }
    memcpy(channel->held + channel->heldSize, bytes, size_t(length));
    channel->heldSize += length;
}

}  // namespace

TermChannel* termCreate() {
    TermChannel* channel = static_cast<TermChannel*>(malloc(sizeof(TermChannel)));
    if (!channel) return nullptr;
    channel->echo = 1;
    // A new channel shows only user output until the mask is changed.
    channel->mask = LOG_USER;
    channel->sysFile = nullptr;
    channel->userFile = nullptr;
    channel->held = nullptr;
    channel->heldSize = 0;
    channel->holding = 0;
    return channel;
}

void termDelete(TermChannel* channel) {
    // Writes any held text and frees the buffer before the channel itself is freed.
    if (channel) termHold(channel, 0);
    free(channel);
}

void termHold(TermChannel* channel, int on) {
    if (!channel) return;
    // If the allocation fails, holding stays off and messages go out directly.
    if (on && !channel->held) channel->held = static_cast<char*>(malloc(HELD_MAX));
    termWriteHeld(channel);
    channel->holding = on && channel->held;
    if (!channel->holding) {
        free(channel->held);
        channel->held = nullptr;
    }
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
    if (termKeeps(channel, level)) {
        char text[1024];
        va_list copy;
        va_copy(copy, args);
        // Formatting reads a copy of args, because the same list is read again by the direct
        // writes below when the text does not fit.
        int n = vsnprintf(text, sizeof text, format, copy);
        va_end(copy);
        if (n >= 0 && size_t(n) < sizeof text) {
            termKeep(channel, text, n);
            return;
        }
        termWriteHeld(channel);   // a long message goes out directly
    }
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
    if (termKeeps(channel, level)) {
        termKeep(channel, static_cast<const char*>(bytes), length);
        return;
    }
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
