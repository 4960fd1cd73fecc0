// zlkasm SOURCE.zasm OUT.zko [--image]: assembles a test program.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "asm.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zlkasm SOURCE OUT [--image]\n");
        return 2;
    }
    // A file that cannot be opened reads as empty text, which the assembler rejects with "no
    // function".
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<unsigned char> image;
    std::string err = zlkAssemble(text.str(), image);
    if (!err.empty()) {
        std::fprintf(stderr, "%s: %s\n", argv[1], err.c_str());
        return 1;
    }
    // The raw image is written only when the third argument is --image; otherwise the packed form
    // is written.
    std::vector<unsigned char> out = argc > 3 && !std::strcmp(argv[3], "--image") ? image : zlkPack(image);
    std::ofstream o(argv[2], std::ios::binary);
    o.write(reinterpret_cast<const char*>(out.data()), (std::streamsize)out.size());
    // Exits with 1 if the output could not be opened or written.
    return o ? 0 : 1;
}
