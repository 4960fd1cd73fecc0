// Replays a fuzz target over the files of its corpus (or the files given), so
// that every build checks the corpus without libFuzzer; ZLK_SAMPLE=N replays
// every N-th file of a directory (in name order) instead, and always every
// file named by hand: the fuzzer names what it finds by its SHA-1, and a file
// with any other name is an edge case someone meant. A path that is missing,
// or a directory without a file, fails: a moved corpus must not pass as
// replayed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// A name the fuzzer gave: 40 lower-case hexadecimal digits.
static bool fuzzerNamed(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    return name.size() == 40 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

static void replay(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
        return 1;
    }
    const char* sample = std::getenv("ZLK_SAMPLE");
    size_t step = sample && std::atoi(sample) > 1 ? (size_t)std::atoi(sample) : 1;
    int count = 0;
    for (int i = 1; i < argc; i++) {
        std::filesystem::path p(argv[i]);
        int before = count;
        std::error_code error;
        if (std::filesystem::is_directory(p, error)) {
            std::vector<std::filesystem::path> files;
            for (auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (size_t k = 0; k < files.size(); k++) {
                if (k % step && fuzzerNamed(files[k])) continue;
                replay(files[k]);
                count++;
            }
        } else if (std::filesystem::is_regular_file(p, error)) {
            replay(p);
            count++;
        }
        if (count == before) {
            std::fprintf(stderr, "no input in %s\n", argv[i]);
            return 1;
        }
    }
    std::printf("replayed %d inputs\n", count);
    return 0;
}
