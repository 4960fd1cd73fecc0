#include "file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filesystem.h"

namespace {

// "e": no descriptor of ours leaks into the programs that natives start.
int fileOpenwith(File* file, const char* name, const char* flags, bool makeDirectories) {
    if (!file || !name) return -1;
    fileClose(file);
    char* path = filesystemGetrealpath(file->paths, name, PATH_FILE);
    if (!path) return -1;
    FILE* stream = fopen64(path, flags);
    if (!stream && makeDirectories && filesystemMakedirs(file->paths, path) == 0)
        stream = fopen64(path, flags);
    free(path);
    if (!stream) return -1;
    file->stream = stream;
    return 0;
}

// Takes the lock that a save written in place takes (a write lock on the
// byte SAVE_LOCK_AT), so that such a save cannot change the file between the
// look at its first bytes and their overwriting. Another save's lock is
// waited for up to 5 s: false when it is kept longer. Another program's lock
// over that byte (a reader's) is no save's and is not waited for; nor is a
// file system without such locks.
bool lockAsASave(int fd) {
    for (int waited = 0;; waited++) {
        int k = fileSaveLock(fd);
        if (k != FILE_LOCK_SAVE) return true;
        if (waited == 500) return false;
        usleep(10000);
    }
}

// Up to length bytes from the start of fd: how many, or -1.
int readHead(int fd, char* head, int length) {
    int got = 0;
    while (got < length) {
        ssize_t n = pread(fd, head + got, size_t(length - got), got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += int(n);
    }
    return got;
}

}  // namespace

int fileSaveLock(int fd) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = (off_t)SAVE_LOCK_AT;
    lock.l_len = 1;
    struct flock wanted = lock;
    if (fcntl(fd, F_OFD_SETLK, &wanted) == 0) return FILE_LOCK_TAKEN;
    if (errno != EAGAIN && errno != EACCES) return FILE_LOCK_NONE;
    wanted = lock;
    bool aSave = fcntl(fd, F_OFD_GETLK, &wanted) == 0 && wanted.l_type == F_WRLCK &&
                 (int64_t)wanted.l_start == SAVE_LOCK_AT && wanted.l_len == 1;
    return aSave ? FILE_LOCK_SAVE : FILE_LOCK_OTHER;
}

int fileOpenover(File* file, const char* name, const void* prefix, int length) {
    if (!file || !name || !prefix || length <= 0 || length > 64) return FILE_OVER_FAILED;
    fileClose(file);
    char* path = filesystemGetrealpath(file->paths, name, PATH_FILE);
    if (!path) return FILE_OVER_FAILED;
    int result = FILE_OVER_FAILED;
    int fd = -1;
    // A name that another file takes while it is looked at is looked at
    // again, a few times.
    for (int tries = 0; tries < 8 && result == FILE_OVER_FAILED; tries++) {
        // What the name is, seen without opening it for reading or writing
        // (which would wake the reader that waits on a FIFO). Links are
        // followed, as fileOpenwrite follows them.
        struct stat64 seen, info;
        int look = open(path, O_PATH | O_CLOEXEC);
        bool other = look >= 0 && fstat64(look, &seen) == 0 && !S_ISREG(seen.st_mode);
        if (look >= 0) close(look);
        if (other) {
            // A FIFO or a device holds no content of its own to lose, and a
            // directory cannot be opened: opened as fileOpenwrite opens them
            // (a FIFO waits for its reader), once the descriptor is seen to be
            // what was looked at.
            fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd < 0 || fstat64(fd, &info) != 0) break;
            if (info.st_dev == seen.st_dev && info.st_ino == seen.st_ino && !S_ISREG(info.st_mode)) {
                result = FILE_OVER_OK;
                break;
            }
            close(fd);
            fd = -1;
            continue;
        }
        // A regular file, or none (made here, missing directories too, as
        // fileOpenwrite makes them): nothing is taken away by the open itself
        // (no O_TRUNC).
        const int flags = O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        bool readable = true;
        fd = open(path, flags | O_RDWR, 0666);
        if (fd < 0 && errno == ENOENT && filesystemMakedirs(file->paths, path) == 0)
            fd = open(path, flags | O_RDWR, 0666);
        if (fd < 0 && errno == EACCES) {   // may be written, not read
            fd = open(path, flags | O_WRONLY, 0666);
            readable = false;
        }
        if (fd < 0 || fstat64(fd, &info) != 0) break;
        if (!S_ISREG(info.st_mode)) {   // took the name meanwhile
            close(fd);
            fd = -1;
            continue;
        }
        // Decided on this descriptor, which is then the one written: a file
        // that takes the name meanwhile is not touched.
        if (!lockAsASave(fd)) break;
        if (!readable) {
            // Its first bytes cannot be seen: only an empty one is written.
            if (fstat64(fd, &info) != 0) break;
            if (info.st_size != 0) {
                result = FILE_OVER_UNREADABLE;
                break;
            }
        }
        char head[64];
        int got = readable ? readHead(fd, head, length) : 0;
        if (got < 0) break;
        if (got != 0 && (got < length || std::memcmp(head, prefix, size_t(length)) != 0)) {
            result = FILE_OVER_OTHER;
            break;
        }
        if (ftruncate64(fd, 0) != 0) break;
        result = FILE_OVER_OK;
    }
    free(path);
    if (result == FILE_OVER_OK) {
        file->stream = fdopen(fd, "wb");
        if (file->stream) return FILE_OVER_OK;
        result = FILE_OVER_FAILED;
    }
    if (fd >= 0) close(fd);
    return result;
}

File* fileCreate(PathModel* paths) {
    File* file = static_cast<File*>(malloc(sizeof(File)));
    if (!file) return nullptr;
    file->paths = paths;
    file->stream = nullptr;
    return file;
}

void fileDelete(File* file) {
    if (!file) return;
    fileClose(file);
    free(file);
}

// -1 when closing failed: the last buffered bytes may not have reached the file.
int fileClose(File* file) {
    int result = 0;
    if (file && file->stream) {
        if (fclose(file->stream) != 0) result = -1;
        file->stream = nullptr;
    }
    return result;
}

int fileOpenread(File* file, const char* name) {
    return fileOpenwith(file, name, "rbe", false);
}

int fileOpenwrite(File* file, const char* name) {
    return fileOpenwith(file, name, "wbe", true);
}

int fileOpenappend(File* file, const char* name) {
    return fileOpenwith(file, name, "abe", true);
}

// Read to the end whatever the stream is (pipe, FIFO, /proc file): a size
// taken from seeking would be wrong for all of them.
char* fileGetcontent(File* file, int64_t* size) { return fileGetcontentUpto(file, size, INT64_MAX); }

char* fileGetcontentUpto(File* file, int64_t* size, int64_t limit) {
    if (!file || !file->stream) return nullptr;
    FILE* stream = file->stream;
    file->stream = nullptr;
    fseeko64(stream, 0, SEEK_SET);   // fails harmlessly on streams that cannot seek
    clearerr(stream);

    size_t capacity = 4096;
    struct stat64 info;
    bool tooLong = false;
    if (fstat64(fileno(stream), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        if (info.st_size > limit || uint64_t(info.st_size) >= uint64_t(SIZE_MAX) - 1)
            tooLong = true;
        else
            capacity = size_t(info.st_size) + 1;   // a hint only; the loop reads to the end
    }
    char* data = tooLong ? nullptr : static_cast<char*>(malloc(capacity));
    size_t length = 0;
    bool failed = data == nullptr;
    while (!failed) {
        if (int64_t(length) > limit) {   // a device or a growing file: stop, not exhaust memory
            failed = true;
            break;
        }
        if (length + 1 == capacity) {
            int next = getc(stream);
            if (next == EOF) break;
            if (capacity > SIZE_MAX / 2) {
                failed = true;
                break;
            }
            // One byte past the limit is enough to tell that it was passed.
            size_t grown = capacity * 2;
            if (uint64_t(limit) < uint64_t(SIZE_MAX) - 2 && grown > size_t(limit) + 2) grown = size_t(limit) + 2;
            char* larger = static_cast<char*>(realloc(data, grown));
            if (!larger) {
                failed = true;
                break;
            }
            data = larger;
            capacity = grown;
            data[length++] = char(next);
            continue;
        }
        size_t got = fread(data + length, 1, capacity - 1 - length, stream);
        length += got;
        if (got == 0) break;
    }
    if (!failed && ferror(stream)) failed = true;
    fclose(stream);
    if (failed) {
        free(data);
        return nullptr;
    }
    data[length] = 0;
    if (size) *size = int64_t(length);
    return data;
}

int fileNextchar(File* file) {
    if (!file || !file->stream) return -1;
    int next = getc(file->stream);
    return next == EOF ? -1 : next;
}

int fileRead(File* file, void* buffer, int count) {
    if (!file || !file->stream || !buffer || count <= 0) return -1;
    size_t got = fread(buffer, 1, size_t(count), file->stream);
    return got == 0 ? -1 : int(got);
}

int fileSeek(File* file, int64_t offset) {
    if (!file || !file->stream) return -1;
    fseeko64(file->stream, offset, SEEK_SET);
    return 0;
}

int fileWrite(File* file, const void* bytes, int count) {
    if (!file || !file->stream || !bytes || count <= 0) return 0;
    size_t put = fwrite(bytes, 1, size_t(count), file->stream);
    int flushed = fflush(file->stream);
    return put == size_t(count) && flushed == 0 ? 0 : -1;
}

int64_t fileSize(File* file) {
    if (!file || !file->stream) return 0;
    int64_t size = 0;
    if (fseeko64(file->stream, 0, SEEK_END) == 0) {
        size = ftello64(file->stream);
        if (size < 0) size = 0;
    }
    fseeko64(file->stream, 0, SEEK_SET);
    return size;
}

int filePrintf(File* file, const char* format, ...) {
    if (!file || !file->stream) return 0;
    va_list args;
    va_start(args, format);
    int written = vfprintf(file->stream, format, args);
    va_end(args);
    if (fflush(file->stream) != 0) return -1;
    return written;
}
