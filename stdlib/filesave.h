// Writing a whole file for save and append: the walk to the file, the
// choice between replacing it through a new file and writing it in place,
// and the streams. No VM: the natives hand over a path and bytes.
#pragma once
#include <cstdint>
#include <string>

enum class SaveMode { Replace, Append };

// How the bytes went out: Failed leaves a regular file as it was.
enum class SaveResult { Failed, Replaced, InPlace, Stream };

// Writes count bytes to the file at path (absolute, or taken from the
// working directory), making missing directories. Replace gives the file
// exactly these bytes; Append adds them at its end. A FIFO, a device and a
// descriptor of this process named as /proc/self/fd/N (/dev/stdout) take
// them as a stream.
SaveResult fileSave(const char* path, const char* bytes, int64_t count, SaveMode mode);

// The names a save of the file name keeps its new content under while it
// gives it the target's name, beside the target; a later save of the same
// target removes the one a killed save left.
constexpr int SAVE_TEMP_SLOTS = 8;
std::string saveTempName(const std::string& name, int slot);
