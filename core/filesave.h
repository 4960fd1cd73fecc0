// The writer of whole files under save, append and the program file: the walk
// to the file, the choice of a way to write it and the ways themselves. No VM:
// callers hand over a path and bytes. What each way promises is written once,
// at the top of filesave.cpp.
#pragma once
#include <cstdint>
#include <string>


enum class SaveMode { Replace, Append };

enum class SaveResult {
    Failed,           // not written: a regular file as it was, but where the top of filesave.cpp says otherwise
    Replaced,         // a new file took the name
    InPlace,          // written over the old content, or appended to
    Stream,           // a FIFO, a device or a descriptor of this process took the bytes
    KeptOther,        // kept: the guard's file holds something else
    KeptUnreadable,   // kept: not empty, and its head may not be read to see what it holds
};

// A regular file that a save may write over only when it is empty or begins
// with these bytes (at most 64): the program file's magic.
struct SaveGuard {
    const void* prefix;
    int length;
};

// Writes count bytes to the file at path (absolute, or taken from the working
// directory; shorter than PATH_MAX, as any open takes), making missing
// directories. Replace gives the file exactly these bytes; Append adds them at
// its end. guard, when given, keeps a file that holds something else. A
// regular file's bytes are synced before the result says so; a descriptor of
// this process, a FIFO or a device takes them where it stands, unsynced.
SaveResult fileSave(const char* path, const char* bytes, int64_t count, SaveMode mode,
                    const SaveGuard* guard = nullptr);

// The names under which a save of the file name keeps its new content while it
// gives it the name, beside the file; a later save of the same file removes the
// one a killed save left.
constexpr int SAVE_TEMP_SLOTS = 8;
std::string saveTempName(const std::string& name, int slot);

// The byte of a file on which a save in place or an append holds a write lock
// (F_OFD_SETLK, that byte alone), far past any content: their turn
// (filesave.cpp). A guarded save holds it on the old file, as a save's turn,
// from its look at the file until its round ends.
constexpr int64_t SAVE_LOCK_AT = (int64_t)1 << 62;

// How long a save in place, an append or a guarded save waits for another
// program's lock on the file (a reader's), in ms from when it first meets one;
// then it gives up with the file unchanged.
constexpr int64_t FOREIGN_LOCK_WAIT_MS = 2000;
// How long it waits for the turn that another save in place or append of the
// same file holds, for a lease, and goes round again where another program
// replaces the file meanwhile, in ms from its start; a program file's save
// waits as long for one under way before it replaces the file.
constexpr int64_t WRITER_WAIT_MS = 60000;
