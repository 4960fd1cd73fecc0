// One open file over a stdio stream, with paths resolved by the path model.
#pragma once
#include <cstdio>
#include <cstdint>

struct PathModel;

struct File {
    PathModel* paths;   // borrowed
    FILE* stream;       // NULL when not open
};

File* fileCreate(PathModel* paths);
void fileDelete(File* file);
// 0, or -1 when the stream could not be closed cleanly (its last bytes may be lost).
int fileClose(File* file);
int fileOpenread(File* file, const char* name);
int fileOpenwrite(File* file, const char* name);
int fileOpenappend(File* file, const char* name);
// The whole content plus a NUL; the caller frees it. The stream is closed.
char* fileGetcontent(File* file, int64_t* size);
// The same, NULL when the content is longer than limit bytes.
char* fileGetcontentUpto(File* file, int64_t* size, int64_t limit);
int fileNextchar(File* file);
int fileRead(File* file, void* buffer, int count);
int fileSeek(File* file, int64_t offset);
int fileWrite(File* file, const void* bytes, int count);
int64_t fileSize(File* file);
int filePrintf(File* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
