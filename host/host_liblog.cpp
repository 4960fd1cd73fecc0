/*
 * Routes library messages to one attached terminal channel. The thread that attached it writes
 * directly, flushing the queue first so that order holds. Any other thread appends its formatted
 * text to a fixed 16 KiB buffer under queueLock and raises pending. liblogFlush checks pending
 * without the lock before copying the queue out on the owner thread.
 */
#include "host_liblog.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "term.h"

namespace {

std::atomic<TermChannel*> attached{nullptr};
pthread_t owner;   // written before attached is published

// The messages of other threads, waiting for the VM's thread.
constexpr size_t QUEUE_MAX = 16 * 1024;
std::mutex queueLock;
char queue[QUEUE_MAX];   // under queueLock
size_t queued = 0;       // under queueLock
int dropped = 0;         // under queueLock
std::atomic<bool> pending{false};

bool onOwner() { return pthread_equal(pthread_self(), owner); }

void enqueue(const char* format, va_list args) {
    char text[1024];
    int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0) return;
    if ((size_t)n >= sizeof text) {
        // Cut: the line end is kept.
        n = (int)sizeof text - 1;
        // vsnprintf stops at 1023 characters, so a 1500-character line keeps its first 1022 and
        // ends in the newline at index 1022.
        text[n - 1] = '\n';
    }
    std::lock_guard<std::mutex> hold(queueLock);
    // A message is kept whole or not at all: with 16000 bytes queued, a 500-byte one would reach
    // 16500 and is only counted.
    if (queued + (size_t)n > QUEUE_MAX) {
        dropped++;
    } else {
        std::memcpy(queue + queued, text, (size_t)n);
        queued += (size_t)n;
    }
    pending.store(true, std::memory_order_release);
}

}  // namespace

void liblogAttach(TermChannel* channel) {
    owner = pthread_self();
    attached.store(channel, std::memory_order_release);
}

void liblogDetach(TermChannel* channel) {
    if (!channel || attached.load(std::memory_order_acquire) != channel) return;
    liblogFlush();
    attached.store(nullptr, std::memory_order_release);
    std::lock_guard<std::mutex> hold(queueLock);
    queued = 0;
    dropped = 0;
    pending.store(false, std::memory_order_relaxed);
}

void liblogPrintfv(const char* format, va_list args) {
    TermChannel* channel = attached.load(std::memory_order_acquire);
    if (!channel || !format) return;
    if (!onOwner()) {
        enqueue(format, args);
        return;
    }
    liblogFlush();
    termPrintfv(channel, LOG_HOST, format, args);
}

void liblogPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    liblogPrintfv(format, args);
    va_end(args);
}

void liblogFlush() {
    if (!pending.load(std::memory_order_acquire)) return;
    TermChannel* channel = attached.load(std::memory_order_acquire);
    if (!channel || !onOwner()) return;
    std::string text;
    int lost;
    {
        std::lock_guard<std::mutex> hold(queueLock);
        text.assign(queue, queued);
        lost = dropped;
        queued = 0;
        dropped = 0;
        pending.store(false, std::memory_order_relaxed);
    }
    // The queue is copied out under the lock and written after the lock is released, so other
    // threads never wait on the channel.
    if (!text.empty()) termWrite(channel, LOG_HOST, text.data(), (int)text.size());
    if (lost) termPrintf(channel, LOG_HOST, "%d more library messages dropped\n", lost);
}
