// Writing a whole file for save and append: the walk to the file, the
// choice between replacing it through a new file and writing it in place,
// and the streams. No VM: the natives hand over a path and bytes.
#pragma once
#include <cstdint>
#include <string>

#include "file.h"

enum class SaveMode { Replace, Append };

// How the bytes went out. Failed leaves a regular file as it was, but where
// the disk itself failed once the content had begun to change (an I/O error
// during a write in place, a directory that could not be synced after the
// rename): see the top of filesave.cpp.
enum class SaveResult { Failed, Replaced, InPlace, Stream };

// Writes count bytes to the file at path (absolute, or taken from the
// working directory; no longer than PATH_MAX, as any open takes), making
// missing directories. Success means the bytes are on the disk. Replace
// gives the file exactly these bytes; Append adds them at its end. A FIFO, a device and a
// descriptor of this process named as /proc/self/fd/N (/dev/stdout) take
// them as a stream.
SaveResult fileSave(const char* path, const char* bytes, int64_t count, SaveMode mode);

// The names a save of the file name keeps its new content under while it
// gives it the target's name, beside the target; a later save of the same
// target removes the one a killed save left.
constexpr int SAVE_TEMP_SLOTS = 8;
std::string saveTempName(const std::string& name, int slot);

// SAVE_LOCK_AT (file.h): the byte a save writing a file in place locks.
// How long a save in place waits for a lock of another program, in ms.
constexpr int64_t FOREIGN_LOCK_WAIT_MS = 2000;
