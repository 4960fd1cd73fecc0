/*
 * Wraps one stdio stream per File, opened by a name that the path model resolves, and opening
 * first closes whatever was open. Writes and printf flush at once, so their results cover the
 * bytes leaving the stream buffer. Reading the whole content takes the stream from the File and
 * closes it. A File with no open stream gives -1, 0 or NULL with nothing done.
 */
#include "file.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "filesystem.h"

namespace {

// "e": no descriptor of ours leaks into the programs that natives start.
int fileOpenwith(File* file, const char* name, const char* flags, bool makeDirectories) {
    if (!file || !name) return -1;
    fileClose(file);
    char* path = filesystemGetrealpath(file->paths, name, PATH_FILE);
    if (!path) return -1;
    FILE* stream = fopen64(path, flags);
    // Only write and append make missing directories, then try the open once more.
    if (!stream && makeDirectories && filesystemMakedirs(file->paths, path) == 0)
        stream = fopen64(path, flags);
    free(path);
    if (!stream) return -1;
    file->stream = stream;
    return 0;
}

}  // namespace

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
    // The File is left closed whatever happens below.
    file->stream = nullptr;
    fseeko64(stream, 0, SEEK_SET);   // fails harmlessly on streams that cannot seek
    clearerr(stream);

    size_t capacity = 4096;
    struct stat64 info;
    bool tooLong = false;
    // For a regular file, capacity is size + 1. A file that does not grow then fills the buffer in
    // one fread, and getc meets EOF with no realloc.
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
        // The buffer is full but for the NUL's byte. One byte is read first, so a stream at its
        // end is never grown.
        if (length + 1 == capacity) {
            int next = getc(stream);
            if (next == EOF) break;
            if (capacity > SIZE_MAX / 2) {
                failed = true;
                break;
            }
            // One byte past the limit is enough to tell that it was passed.
            size_t grown = capacity * 2;
            // With limit 5000 and capacity 4096, the getc byte after 4095 grows the buffer to
            // 5002, not 8192. The fread can then bring length to 5001, which fails the check
            // above.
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
    // length is at most capacity - 1, so the NUL always fits.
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
    // End of file and an error both give -1; otherwise the count read, which may be fewer than
    // asked.
    return got == 0 ? -1 : int(got);
}

int fileSeek(File* file, int64_t offset) {
    if (!file || !file->stream) return -1;
    // Gives 0 whenever a stream is open, whatever the seek did.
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
    // The position always ends at the start of the file.
    fseeko64(file->stream, 0, SEEK_SET);
    return size;
}

int filePrintf(File* file, const char* format, ...) {
    if (!file || !file->stream) return 0;
    va_list args;
    va_start(args, format);
    int written = vfprintf(file->stream, format, args);
    va_end(args);
    // A failed flush gives -1 in place of the character count.
    if (fflush(file->stream) != 0) return -1;
    return written;
}
