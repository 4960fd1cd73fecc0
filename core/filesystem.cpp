#include "filesystem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

namespace {

char* textCopy(const char* text, size_t length) {
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy) return nullptr;
    memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

// A copy with every reverse solidus turned into "/".
char* textSlashed(const char* text) {
    char* copy = textCopy(text, strlen(text));
    if (!copy) return nullptr;
    for (char* p = copy; *p; p++)
        if (*p == '\\') *p = '/';
    return copy;
}

// A slashed copy that ends with "/".
char* textDirectory(const char* text) {
    size_t length = strlen(text);
    bool slash = length > 0 && (text[length - 1] == '/' || text[length - 1] == '\\');
    char* copy = static_cast<char*>(malloc(length + 2));
    if (!copy) return nullptr;
    for (size_t i = 0; i < length; i++) copy[i] = text[i] == '\\' ? '/' : text[i];
    if (!slash) copy[length++] = '/';
    copy[length] = 0;
    return copy;
}

char* textJoin(const char* a, const char* b) {
    size_t la = strlen(a), lb = strlen(b);
    char* joined = static_cast<char*>(malloc(la + lb + 1));
    if (!joined) return nullptr;
    memcpy(joined, a, la);
    memcpy(joined + la, b, lb + 1);
    return joined;
}

bool isAbsolute(const char* path) {
    if (path[0] == '/') return true;
    return path[0] && path[1] == ':' && path[2] == '/';
}

bool startsWith(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The working directory as a directory text; NULL with *unreadable set when
// there is none to read, NULL alone when memory ran out.
char* currentWorkingDirectory(bool* unreadable) {
    *unreadable = false;
    char small[1025];
    if (getcwd(small, sizeof(small))) return textDirectory(small);
    if (errno == ERANGE) {
        char* large = getcwd(nullptr, 0);
        if (large) {
            char* result = textDirectory(large);
            free(large);
            return result;
        }
    }
    // No readable working directory (deleted, or out of reach): no current
    // directory, so that a relative path reaches no file at all.
    *unreadable = errno != ENOMEM;
    return nullptr;
}

}  // namespace

PathModel* filesystemCreate(const char* userDirectory, const char* guid) {
    PathModel* model = static_cast<PathModel*>(malloc(sizeof(PathModel)));
    if (!model) return nullptr;
    bool unreadable;
    model->current = currentWorkingDirectory(&unreadable);
    bool noMemory = !model->current && !unreadable;
    model->user = userDirectory ? textDirectory(userDirectory) : nullptr;
    model->guid = guid ? textCopy(guid, strlen(guid)) : textCopy("", 0);
    if (noMemory || !model->guid || (userDirectory && !model->user)) {
        filesystemDelete(model);
        return nullptr;
    }
    return model;
}

void filesystemDelete(PathModel* model) {
    if (!model) return;
    free(model->current);
    free(model->user);
    free(model->guid);
    free(model);
}

// Folds "/./" and "/../" in one pass. Equivalent to refolding from the start
// after every change: the text before the change point never matches again, so
// the scan resumes there with the stack of the slashes already passed.
char* filesystemCleanfullpath(PathModel*, char* path) {
    if (!path) return nullptr;
    size_t length = strlen(path);
    char* out = static_cast<char*>(malloc(length + 1));
    if (!out) {
        free(path);
        return nullptr;
    }
    std::vector<size_t> slashes;
    size_t o = 0, k = 0;
    bool refused = false;
    while (k < length) {
        const char* rest = path + k;
        if (o == 0 && startsWith(rest, "/../")) {
            refused = true;
            break;
        }
        if (*rest != '/') {
            out[o++] = path[k++];
        } else if (startsWith(rest, "/./")) {
            k += 2;
        } else if (startsWith(rest, "/../")) {
            size_t last = slashes.empty() ? 0 : slashes.back();
            if (!slashes.empty()) slashes.pop_back();
            o = last;
            k += 3;
        } else {
            slashes.push_back(o);
            out[o++] = path[k++];
        }
    }
    out[o] = 0;
    free(path);
    // A trailing "/.." stays, but not one that would stand above the root.
    if (refused || strcmp(out, "/..") == 0) {
        free(out);
        return nullptr;
    }
    return out;
}

char* filesystemGetfullpath(PathModel* model, const char* path) {
    if (!model || !path) return nullptr;
    char* slashed = textSlashed(path);
    if (!slashed || isAbsolute(slashed)) return slashed;
    if (!model->current) {
        free(slashed);
        return nullptr;
    }
    char* joined = textJoin(model->current, slashed);
    free(slashed);
    return filesystemCleanfullpath(model, joined);
}

char* filesystemGetrealpath(PathModel* model, const char* path, int mode) {
    if (!model || !path) return nullptr;
    size_t length = strlen(path);
    bool slashEnd = length > 0 && (path[length - 1] == '/' || path[length - 1] == '\\');
    if (mode == PATH_FILE && (length == 0 || slashEnd)) return nullptr;
    if (mode == PATH_DIRECTORY && length > 0 && !slashEnd) return nullptr;
    if (length == 0) return model->current ? textCopy(model->current, strlen(model->current)) : nullptr;
    return filesystemGetfullpath(model, path);
}

int filesystemMakedirs(PathModel*, const char* path) {
    if (!path) return -1;
    // Each level is the text before the last separator of the level below. A
    // level that cannot be made waits until the levels above it were tried, so
    // they are walked up first and retried top down; the first level decides.
    size_t end = strlen(path);
    char* dir = textCopy(path, end);
    if (!dir) return -1;
    std::vector<size_t> failed;
    int result = -1;
    for (;;) {
        size_t cut = end;
        while (cut > 0 && dir[cut - 1] != '/' && dir[cut - 1] != '\\') cut--;
        if (cut == 0) break;
        end = cut - 1;
        dir[end] = 0;
        int made = mkdir(dir, 0777);
        dir[end] = path[end];
        if (made == 0) {
            if (failed.empty()) result = 0;
            break;
        }
        failed.push_back(end);
    }
    while (!failed.empty()) {
        size_t level = failed.back();
        failed.pop_back();
        dir[level] = 0;
        int made = mkdir(dir, 0777);
        dir[level] = path[level];
        if (failed.empty()) result = made == 0 ? 0 : -1;
    }
    free(dir);
    return result;
}

int filesystemSetcurrentpath(PathModel* model, const char* path) {
    if (!model || !path) return 0;
    char* directory = filesystemGetrealpath(model, path, PATH_DIRECTORY);
    if (!directory) return 0;
    free(model->current);
    model->current = directory;
    return 1;
}
