// What the C libraries say on their own: libpng's and libjpeg's errors and
// warnings and libasound's messages, which their default handlers write on
// standard error whatever the log mask. Their handlers hand the text here,
// and it goes through the log channel at LOG_HOST (2, host and I/O
// messages), so that the mask governs it like any other message.
#pragma once
#include <cstdarg>

struct TermChannel;

// The channel of the process's VM, from hostInit to hostDelete, and the
// thread that attached it: the VM's own. Without a channel (the fuzz targets
// and the benchmarks read images without a VM) the messages are dropped.
void liblogAttach(TermChannel* channel);
// Writes what is still queued, then forgets the channel, when it is this one.
void liblogDetach(TermChannel* channel);

// One message at LOG_HOST, the library's whole line (the format ends with
// "\n"). On the VM's thread it is written at once, after anything queued.
// Any other thread (the sound mixer's) must not touch the channel, which is
// not thread-safe: its messages are queued, up to 16 KiB (beyond that they
// are counted and dropped), and written by liblogFlush.
void liblogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void liblogPrintfv(const char* format, va_list args);

// On the VM's thread: writes the queued messages, and a count of the dropped
// ones, through the channel at LOG_HOST; the mask is asked then. Every step
// of the event loop calls it, and so does the loop's end.
void liblogFlush();
