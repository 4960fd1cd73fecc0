// The log channel: every message of the system goes through it with a level bit.
#pragma once
#include <cstdarg>

struct File;

enum LogLevel {
    LOG_SYSTEM = 1,     // system information and errors
    LOG_HOST = 2,       // host and I/O messages
    LOG_DEBUG = 4,      // debug traces
    LOG_COMPILER = 8,   // compiler and lexer messages
    LOG_USER = 0x10,    // user output
    LOG_ALL = -1,
};

struct TermChannel {
    int echo;          // 1 = on
    int mask;          // level mask
    File* sysFile;     // borrowed; NULL = standard error
    File* userFile;    // borrowed; NULL = standard output
    // While held, messages for the standard error stream are kept here and
    // written in large pieces (see termHold); any other output first writes them.
    char* held;
    int heldSize;
    int holding;
};

TermChannel* termCreate();
void termDelete(TermChannel* channel);
void termEchoOnoff(TermChannel* channel, int on);
int termGetmask(TermChannel* channel);
void termSetmask(TermChannel* channel, int mask);
void termSetlogsysfile(TermChannel* channel, File* file);
void termSetloguserfile(TermChannel* channel, File* file);
// Forgets a log file that is being released, so nothing is written to it later.
void termDetachfile(TermChannel* channel, File* file);
// on: messages for the standard error stream are collected, to be written
// together; the bytes and their order with any other output of the channel
// stay the same. off: writes what was collected and stops collecting.
void termHold(TermChannel* channel, int on);
void termPrintfv(TermChannel* channel, int level, const char* format, va_list args);
void termPrintf(TermChannel* channel, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void termWrite(TermChannel* channel, int level, const void* bytes, int length);
