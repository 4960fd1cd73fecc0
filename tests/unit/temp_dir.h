// A fresh directory under /tmp for a test, removed with everything in it at the end.
#pragma once
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <stdlib.h>
#include <string>
#include <vector>

// Each instance creates its own directory from the mkdtemp pattern. path keeps a trailing '/' so
// file names are appended to it directly, and it is empty when mkdtemp fails.
struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/zlk-files-XXXXXX";
        path = mkdtemp(name) ? std::string(name) + "/" : "";
    }
    ~TempDir() {
        // Removes the directory and everything in it through the shell; nothing runs when creation
        // failed and path is empty.
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    void write(const std::string& name, const std::string& bytes) {
        std::ofstream out(path + name, std::ios::binary);
        out << bytes;
    }
    std::string read(const std::string& name) {
        std::ifstream in(path + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Collects entry names other than . and .., sorted so tests can compare them whatever order
    // readdir gives; the list is empty when the directory cannot be opened.
    std::vector<std::string> names() {
        std::vector<std::string> found;
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    found.push_back(e->d_name);
            closedir(d);
        }
        std::sort(found.begin(), found.end());
        return found;
    }
};
