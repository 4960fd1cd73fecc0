#include "stdlib_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "file.h"
#include "filesave.h"
#include "filesystem.h"
#include "native.h"
#include "sign.h"
#include "stdlib_core.h"
#include "term.h"
#include "util.h"

// ---------------------------------------------------------------- File values

void fileForget(Memory* m, void* pointer, int) {
    File* file = static_cast<File*>(pointer);
    // Detached first, so that this line and all later output go to the
    // standard stream rather than a record about to be freed.
    termDetachfile(m->term, file);
    memoryPrintf(m, LOG_DEBUG, "Forget file %d\n", (int)reinterpret_cast<intptr_t>(pointer));
    fileDelete(file);
}

File* _fileGet(Value v) { return static_cast<File*>(valueExternal(v, fileForget)); }

// ---------------------------------------------------------------- paths

// The text of a path argument; NULL for nil, and for a path holding a NUL
// byte, which C would silently cut ("a.txt\0.bak" is not "a.txt").
static const char* pathText(Value v) {
    Block* b = valueBinary(v);
    if (!b) return nullptr;
    const char* text = binaryBytes(b);
    return (int64_t)std::strlen(text) == binaryLength(b) ? text : nullptr;
}

// The resolved absolute path of an argument (a new text), or NULL when it is
// nil or refused.
static char* resolvedPath(Thread* th, Value v, int mode) {
    const char* text = pathText(v);
    return text ? filesystemGetrealpath(th->memory->paths, text, mode) : nullptr;
}

// A File record opened on the path argument by open; NULL when it is nil,
// refused or cannot be opened.
static File* openRecord(Thread* th, Value v, int (*open)(File*, const char*)) {
    const char* text = pathText(v);
    if (!text) return nullptr;
    File* file = fileCreate(th->memory->paths);
    if (file && open(file, text) != 0) {
        fileDelete(file);
        return nullptr;
    }
    return file;
}

// Results: a C text (NULL gives nil).
static int resultText(Thread* th, int nargs, const char* text) {
    return text ? _resultBytes(th, nargs, text, (int64_t)std::strlen(text)) : stackResult(th, nargs, NIL);
}
// A text made by the path model becomes the result and is freed.
static int resultMalloced(Thread* th, int nargs, char* text) {
    int k = resultText(th, nargs, text);
    std::free(text);
    return k;
}

// A time argument's 31 bits read as unsigned; a time result wraps as any integer.
static time_t argTime(Value v) { return (time_t)((uint32_t)v >> 1); }
static Value valueFromTime(time_t t) { return valueFrom32((uint32_t)(int64_t)t << 1); }

// ---------------------------------------------------------------- whole files

static int stdlib_load(Thread* th, void*) {
    File* file = openRecord(th, stackGet(th, 0), fileOpenread);
    if (!file) return stackResult(th, 1, NIL);
    int64_t size = 0;
    char* content = fileGetcontentUpto(file, &size, BINARY_MAX_LENGTH);
    fileDelete(file);
    if (!content) return stackResult(th, 1, NIL);
    int k = _resultBytes(th, 1, content, size);
    std::free(content);
    return k;
}

// The content and the path of save and append; false when either is nil.
static bool writeArguments(Thread* th, const char** bytes, int64_t* count) {
    Block* content = valueBinary(stackGet(th, 1));
    if (!content || stackGet(th, 0) == NIL) return false;
    *bytes = binaryBytes(content);
    *count = binaryLength(content);
    return true;
}

// 0 when the content went out, -1 when it did not (a regular file left as it was).
static int writeFile(Thread* th, const char* bytes, int64_t count, SaveMode mode) {
    char* resolved = resolvedPath(th, stackGet(th, 0), PATH_FILE);
    if (!resolved) return -1;
    SaveResult result = fileSave(resolved, bytes, count, mode);
    std::free(resolved);
    return result == SaveResult::Failed ? -1 : 0;
}

static int stdlib_save(Thread* th, void*) {
    const char* bytes;
    int64_t count;
    if (!writeArguments(th, &bytes, &count)) return stackResult(th, 2, NIL);
    return stackResult(th, 2, valueFromInt(writeFile(th, bytes, count, SaveMode::Replace)));
}

static int stdlib_append(Thread* th, void*) {
    const char* bytes;
    int64_t count;
    if (!writeArguments(th, &bytes, &count)) return stackResult(th, 2, NIL);
    return stackResult(th, 2, valueFromInt(writeFile(th, bytes, count, SaveMode::Append)));
}

static int stdlib_filesign(Thread* th, void*) {
    File* file = openRecord(th, stackGet(th, 0), fileOpenread);
    if (!file) return stackResult(th, 1, NIL);
    char text[17];
    int k = signFile(file, text);
    fileDelete(file);
    return k == 0 ? _resultBytes(th, 1, text, 16) : stackResult(th, 1, NIL);
}

// Regular files only: anything else could block the opening (a FIFO) or has
// no size. Sizes beyond the integers give nil rather than a wrapped number.
static int stdlib_filesize(Thread* th, void*) {
    char* path = resolvedPath(th, stackGet(th, 0), PATH_FILE);
    struct stat info;
    bool regular = path && stat(path, &info) == 0 && S_ISREG(info.st_mode);
    std::free(path);
    File* file = regular ? openRecord(th, stackGet(th, 0), fileOpenread) : nullptr;
    if (!file) return stackResult(th, 1, NIL);
    bool known = fstat(fileno(file->stream), &info) == 0 && S_ISREG(info.st_mode) && info.st_size < (1 << 30);
    fileDelete(file);
    return stackResult(th, 1, known ? valueFromInt((int32_t)info.st_size) : NIL);
}

// ---------------------------------------------------------------- directories

// The entries of a directory that are (subdirs) or are not directories, each
// as the argument the program gave + name (+ "/"), in the order the directory
// yields them. A link is classified by what it points to; a dangling one is a
// file.
static int listDirectory(Thread* th, bool subdirs) {
    Block* arg = valueBinary(stackGet(th, 0));
    char* resolved = resolvedPath(th, stackGet(th, 0), PATH_DIRECTORY);
    if (!resolved) return stackResult(th, 1, NIL);
    std::string base(resolved);
    std::free(resolved);
    DIR* dir = opendir((base + ".").c_str());
    if (!dir) return stackResult(th, 1, NIL);
    ListBuilder list;
    if (_listBegin(th, &list)) {
        closedir(dir);
        return stackResult(th, 1, NIL);
    }
    bool failed = false;
    std::string entry;
    while (struct dirent* e = readdir(dir)) {
        const char* name = e->d_name;
        entry.assign(base).append(name);
        struct stat info;
        bool isDir;
        if (stat(entry.c_str(), &info) == 0)
            isDir = S_ISDIR(info.st_mode);
        else if (lstat(entry.c_str(), &info) == 0)
            isDir = false;
        else
            continue;   // gone since the directory was read
        if (isDir != subdirs || (isDir && (!std::strcmp(name, ".") || !std::strcmp(name, ".."))))
            continue;
        int64_t argLength = binaryLength(arg), nameLength = (int64_t)std::strlen(name);
        Block* item = _pushBinary(th, argLength + nameLength + (isDir ? 1 : 0));
        if (!item) {
            failed = true;
            break;
        }
        char* out = binaryBytes(item);   // arg stays on the stack below the list
        std::memcpy(out, binaryBytes(arg), (size_t)argLength);
        std::memcpy(out + argLength, name, (size_t)nameLength);
        if (isDir) out[argLength + nameLength] = '/';
        if (_listAppend(th, &list)) {
            failed = true;
            break;
        }
    }
    closedir(dir);
    return _listResult(th, &list, 1, failed);
}

static int stdlib_listoffiles(Thread* th, void*) { return listDirectory(th, false); }
static int stdlib_listofsubdir(Thread* th, void*) { return listDirectory(th, true); }

static int stdlib_setcurrentdir(Thread* th, void*) {
    Value v = stackGet(th, 0);
    if (v == NIL) return stackResult(th, 1, NIL);
    const char* text = pathText(v);
    memoryLock(th->memory);
    int k = text ? filesystemSetcurrentpath(th->memory->paths, text) : 0;
    memoryUnlock(th->memory);
    return stackResult(th, 1, valueFromInt(k));
}

static int stdlib_getcurrentdir(Thread* th, void*) { return resultText(th, 0, th->memory->paths->current); }

static int stdlib_userdir(Thread* th, void*) { return resultText(th, 0, th->memory->paths->user); }

// The bytes up to and including the last "/"; a string operation only.
static int stdlib_dirfrompath(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    int64_t n = binaryLength(s);
    while (n > 0 && binaryBytes(s)[n - 1] != '/') n--;
    return _resultBytes(th, 1, binaryBytes(s), n);
}

static int stdlib_realpath(Thread* th, void*) {
    return resultMalloced(th, 1, resolvedPath(th, stackGet(th, 0), PATH_ANY));
}

// Absolute paths unchanged, relative ones joined and folded; no reverse
// solidus conversion and no check of kind.
static int stdlib_fullpath(Thread* th, void*) {
    const char* text = pathText(stackGet(th, 0));
    if (!text) return stackResult(th, 1, NIL);
    bool absolute = text[0] == '/' || (text[0] && text[1] == ':' && text[2] == '/');
    if (absolute) return resultText(th, 1, text);
    PathModel* paths = th->memory->paths;
    if (!paths->current) return stackResult(th, 1, NIL);   // no current directory to join it to
    return resultMalloced(th, 1, filesystemCleanfullpath(paths, stringCat(paths->current, 0, const_cast<char*>(text), 0)));
}

// Runs a system call on the resolved file path: 0, or -1 when it failed; nil
// when the path is nil or refused.
static int onFilePath(Thread* th, int (*call)(const char*)) {
    char* path = resolvedPath(th, stackGet(th, 0), PATH_FILE);
    if (!path) return stackResult(th, 1, NIL);
    int k = call(path) == 0 ? 0 : -1;
    std::free(path);
    return stackResult(th, 1, valueFromInt(k));
}

static int stdlib_filedelete(Thread* th, void*) { return onFilePath(th, unlink); }
static int stdlib_dirdelete(Thread* th, void*) { return onFilePath(th, rmdir); }

static int stdlib_copyfile(Thread* th, void*) { return stackResult(th, 2, NIL); }

static int stdlib_fileinfo_timewrite(Thread* th, void*) {
    char* path = resolvedPath(th, stackGet(th, 0), PATH_FILE);
    struct stat info;
    bool known = path && stat(path, &info) == 0;
    std::free(path);
    return stackResult(th, 1, known ? valueFromTime(info.st_mtime) : NIL);
}

// Both times set to the second given; the path argument back on success.
static int stdlib_fileset_timewrite(Thread* th, void*) {
    char* path = resolvedPath(th, stackGet(th, 1), PATH_FILE);
    if (!path) return stackResult(th, 2, NIL);
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = argTime(stackGet(th, 0));
    times[0].tv_usec = times[1].tv_usec = 0;
    int k = utimes(path, times);
    std::free(path);
    return stackResult(th, 2, k == 0 ? stackGet(th, 1) : NIL);
}

// ---------------------------------------------------------------- File natives

static int openFile(Thread* th, int (*open)(File*, const char*)) {
    File* file = openRecord(th, stackGet(th, 0), open);
    if (!file) return stackResult(th, 1, NIL);
    int base = th->top;
    stackPushExternal(th, file, fileForget, nullptr);   // releases the record itself on failure
    if (th->top != base + 1) return stackResult(th, 1, NIL);
    return stackResultTop(th, 1);
}

static int file_OpenR(Thread* th, void*) { return openFile(th, fileOpenread); }
static int file_OpenW(Thread* th, void*) { return openFile(th, fileOpenwrite); }
static int file_OpenA(Thread* th, void*) { return openFile(th, fileOpenappend); }

static int file_Getc(Thread* th, void*) {
    File* file = _fileGet(stackGet(th, 0));
    return stackResult(th, 1, file ? valueFromInt(fileNextchar(file)) : NIL);
}

// Closing the active log file restores the standard stream (fileForget).
static int file_Close(Thread* th, void*) {
    Value v = stackGet(th, 0);
    if (_fileGet(v)) memoryExternalRelease(th->memory, valueToBlock(v), 0);
    return stackResult(th, 1, valueFromInt(0));
}

// Up to n bytes, read in growing pieces: n says how much may come, not how
// much will.
static int file_Read(Thread* th, void*) {
    File* file = _fileGet(stackGet(th, 1));
    int64_t n = valueToInt(stackGet(th, 0));
    if (!file || stackGet(th, 0) == NIL || n <= 0) return stackResult(th, 2, NIL);
    std::string data;
    int64_t piece = 1 << 16;
    while ((int64_t)data.size() < n) {
        int64_t want = n - (int64_t)data.size();
        if (want > piece) want = piece;
        size_t at = data.size();
        data.resize(at + (size_t)want);
        int got = fileRead(file, &data[at], (int)want);
        data.resize(at + (got > 0 ? (size_t)got : 0));
        if (got < want) break;
        if (piece < (1 << 24)) piece *= 2;
    }
    if (data.empty()) return stackResult(th, 2, NIL);
    return _resultBytes(th, 2, data.data(), (int64_t)data.size());
}

static int file_Seek(Thread* th, void*) {
    File* file = _fileGet(stackGet(th, 1));
    if (!file) return stackResult(th, 2, NIL);
    fileSeek(file, (int64_t)((uint32_t)stackGet(th, 0) >> 1));
    return stackResult(th, 2, stackGet(th, 1));
}

static int file_Write(Thread* th, void*) {
    File* file = _fileGet(stackGet(th, 1));
    Block* data = valueBinary(stackGet(th, 0));
    if (!file || !data) return stackResult(th, 2, NIL);
    return stackResult(th, 2, valueFromInt(fileWrite(file, binaryBytes(data), (int)binaryLength(data))));
}

// The log files: the table in Memory keeps the File values alive while the
// channel borrows their records.
static int echoFile(Thread* th, int slot) {
    Memory* m = th->memory;
    Value v = stackGet(th, 0);
    if (m->logFiles) memorySet(m, m->logFiles, slot, v);
    if (slot == 0)
        termSetlogsysfile(m->term, _fileGet(v));
    else
        termSetloguserfile(m->term, _fileGet(v));
    return 0;
}

static int echosystemfile(Thread* th, void*) { return echoFile(th, 0); }
static int echouserfile(Thread* th, void*) { return echoFile(th, 1); }

// ---------------------------------------------------------------- registration

// One row per native, in registration order; the four C columns are made from them.
static constexpr NativeRow stdlibfilerows[] = {
    {"load", stdlib_load, 1, "fun[S]S",
     "(path): the whole content of the file, a FIFO's once its writer closes it (see FIFOs above); nil when path "
     "is nil or refused (see Refused paths above), the file cannot be read or is 2^30 bytes or longer"},
    {"save", stdlib_save, 2, "fun[S S]I",
     "(content, path): replaces the file with the content, whole or not at all, making missing directories; 0, "
     "-1 when it cannot be written (a regular file then left as it was), nil for a nil argument. Links, streams "
     "and what the file keeps: see the introduction"},
    {"listoffiles", stdlib_listoffiles, 1, "fun[S]list S",
     "(dir): the entries but directories, links followed (see Walking a tree above), each as dir + name; nil when "
     "dir is nil, refused, unreadable or empty"},
    {"listofsubdir", stdlib_listofsubdir, 1, "fun[S]list S",
     "(dir): the subdirectories but . and .., links to directories among them, each as dir + name + '/'; nil as "
     "for listoffiles"},
    {"filesign", stdlib_filesign, 1, "fun[S]S",
     "(path): the 16-character signature of the file's content, as strsign, read as load reads it; nil when it "
     "cannot be read"},
    {"filesize", stdlib_filesize, 1, "fun[S]I",
     "(path): the size in bytes of a regular file; nil for anything else (a FIFO, a device, a directory: never "
     "opened), or when it cannot be opened or its size is beyond the integers"},
    {"append", stdlib_append, 2, "fun[S S]I",
     "(content, path): adds the content at the end of the file, made (with missing directories) when missing; 0, "
     "-1 when it cannot be written, nil for a nil argument. Follows links as save does"},
    {"setcurrentdir", stdlib_setcurrentdir, 1, "fun[S]I",
     "(dir): sets the directory of relative paths (unchecked); 1, 0 when refused or without final '/', nil for nil"},
    {"getcurrentdir", stdlib_getcurrentdir, 0, "fun[]S", "(): the current directory, absolute and ending with '/'; nil when zlk started in a directory it could not read"},
    {"dirfrompath", stdlib_dirfrompath, 1, "fun[S]S",
     "(path): path up to and including its last '/'; the empty string without '/'; nil for nil"},
    {"fileinfo_timewrite", stdlib_fileinfo_timewrite, 1, "fun[S]I",
     "(path): the file's last modification time in seconds since 1970; nil when refused or its status cannot be read"},
    {"copyfile", stdlib_copyfile, 2, "fun[S S]I", "(from, to): copies nothing; nil"},
    {"fileset_timewrite", stdlib_fileset_timewrite, 2, "fun[S I]S",
     "(path, time): sets the file's access and modification times; path, nil when refused or failed"},
    {"realpath", stdlib_realpath, 1, "fun[S]S",
     "(path): the path the natives use, as text: relative joined to the current directory with its . and .. "
     "folded, absolute as given; no link followed ('' the current directory); nil when refused (see realpath above)"},
    {"filedelete", stdlib_filedelete, 1, "fun[S]I",
     "(path): removes the file; 0, -1 on failure, nil when path is nil or refused"},
    {"dirdelete", stdlib_dirdelete, 1, "fun[S]I",
     "(path): removes the empty directory named without a final '/'; 0, -1 on failure, nil when path is nil or refused"},
    {"fullpath", stdlib_fullpath, 1, "fun[S]S",
     "(path): absolute unchanged, relative joined to the current directory and folded; nil when refused or there is no current directory"},
    {"userdir", stdlib_userdir, 0, "fun[]S", "(): the user directory, ending with '/'; nil when there is none"},
};

// One row per native, in registration order; the four C columns are made from them.
static constexpr NativeRow stdlibfilesrows[] = {
    {nullptr, 0, NATIVE_TYPE, "File", "an open file; released by fileClose or by the collector, which closes it"},
    {"fileOpenR", file_OpenR, 1, "fun[S]File",
     "(path): the file opened for reading, a FIFO once a writer opens it; nil when path is nil or refused (see "
     "Refused paths above) or the file cannot be opened"},
    {"fileGetc", file_Getc, 1, "fun[File]I",
     "(file): the next byte, 0 to 255, or -1 at the end or on error; nil for nil or a closed file"},
    {"fileClose", file_Close, 1, "fun[File]I", "(file): closes the file at once (nil does nothing); 0"},
    {"fileRead", file_Read, 2, "fun[File I]S",
     "(file, n): up to n bytes from the current position; nil when file is nil or closed, n <= 0, or nothing could be read"},
    {"fileSeek", file_Seek, 2, "fun[File I]File", "(file, pos): moves to byte pos from the start; file, nil for nil"},
    {"fileOpenA", file_OpenA, 1, "fun[S]File",
     "(path): the file opened for appending, created with missing directories; nil as for fileOpenR"},
    {"fileWrite", file_Write, 2, "fun[File S]I",
     "(file, data): writes data at the position and flushes; 0, -1 on failure, nil for nil arguments or a closed file"},
    {"fileOpenW", file_OpenW, 1, "fun[S]File",
     "(path): the file opened for writing and emptied, created with missing directories; nil as for fileOpenR"},
    {"echosystemfile", echosystemfile, 1, "fun[File]File",
     "(file): sends the system log to file, nil restoring standard error; file"},
    {"echouserfile", echouserfile, 1, "fun[File]File",
     "(file): sends the user log (echo output) to file, nil restoring standard output; file"},
};

int stdlibFiles(Memory* m) {
    int k = memoryAddNativeTable(m, stdlibfilerows, m);
    if (k) return k;
    return memoryAddNativeTable(m, stdlibfilesrows, m);
}
