/*
 * Assembles text in two passes. The first pass reads the text line by line and collects the global
 * count, link names, string constants and one Function per "fun" line. It appends code bytes to
 * the current function and notes labels and unresolved jump operands. The second pass patches each
 * jump with an offset relative to its operand, then lays out the image: the globals word,
 * zero-terminated link names ended by an extra zero, length-prefixed strings, -1, the function
 * offsets, -1, and then the code. zlkPack compresses an image and prefixes a two-word header.
 */
#include "asm.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "buffer.h"
#include "mzip.h"
#include "opcodes.h"

// Writes x as four bytes, least significant first, so 0x01020304 is pushed as 04 03 02 01.
static void put32(std::vector<unsigned char>& v, int32_t x) {
    for (int i = 0; i < 4; i++) v.push_back((unsigned char)((uint32_t)x >> (8 * i)));
}

// A lone trailing backslash is kept as is, and an escape it does not know, such as \" or \\, gives
// the escaped character itself; \x41 reads the two hex digits after x and skips past them.
static std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'n') out += '\n';
        else if (c == 't') out += '\t';
        else if (c == '0') out += '\0';
        else if (c == 'x' && i + 2 < s.size() + 1) {
            out += (char)std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
        } else out += c;
    }
    return out;
}

// Labels map names to code offsets, and fixups let jumps to labels defined later be patched once
// the whole function has been read.
struct Function {
    int32_t nargs, nlocals;
    std::vector<unsigned char> code;
    std::map<std::string, int> labels;
    std::vector<std::pair<int, std::string>> fixups;   // operand position, label
};

std::string zlkAssemble(const std::string& text, std::vector<unsigned char>& image) {
    int32_t globals = 0;
    std::vector<std::string> links, strings;
    std::vector<Function> functions;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        lineNo++;
        std::string err = "line " + std::to_string(lineNo) + ": ";
        size_t c = line.find("//");
        if (c != std::string::npos) line = line.substr(0, c);
        std::istringstream ws(line);
        std::string word;
        if (!(ws >> word)) continue;
        if (word == "globals") {
            ws >> globals;
        } else if (word == "link") {
            ws >> word;
            links.push_back(word);
        } else if (word == "string") {
            // Everything between the first and last quote on the line is taken, so inner quotes
            // survive even unescaped.
            size_t a = line.find('"'), b = line.rfind('"');
            if (a == std::string::npos || b == a) return err + "string needs quotes";
            strings.push_back(unescape(line.substr(a + 1, b - a - 1)));
        } else if (word == "fun") {
            Function f{};
            ws >> f.nargs >> f.nlocals;
            functions.push_back(f);
        } else {
            if (functions.empty()) return err + "instruction outside a function";
            Function& f = functions.back();
            // The label records the current code size, which is the offset of the next
            // instruction.
            if (word.back() == ':') {
                f.labels[word.substr(0, word.size() - 1)] = (int)f.code.size();
                continue;
            }
            if (word == "bytes") {
                std::string b;
                while (ws >> b) f.code.push_back((unsigned char)std::strtol(b.c_str(), nullptr, 0));
                continue;
            }
            int op = opcodeFind(word.c_str());
            if (op < 0) return err + "unknown opcode " + word;
            f.code.push_back((unsigned char)op);
            std::string operand;
            ws >> operand;
            switch (opcodeTable[op].operand) {
                case Operand::None: break;
                case Operand::Byte: f.code.push_back((unsigned char)std::strtol(operand.c_str(), nullptr, 0)); break;
                case Operand::Int: put32(f.code, (int32_t)std::strtoll(operand.c_str(), nullptr, 0)); break;
                case Operand::Float: {
                    float x = std::strtof(operand.c_str(), nullptr);
                    int32_t bits;
                    std::memcpy(&bits, &x, 4);
                    put32(f.code, bits);
                    break;
                }
                // The name is looked up among the links declared so far, and the last match wins;
                // an unknown name is parsed as a number instead.
                case Operand::Link: {
                    int32_t k = -1;
                    for (size_t i = 0; i < links.size(); i++)
                        if (links[i] == operand) k = (int32_t)i;
                    if (k < 0) k = (int32_t)std::strtol(operand.c_str(), nullptr, 0);
                    put32(f.code, k);
                    break;
                }
                // The target may not be known yet, so four zero bytes hold the place and their
                // position is saved for the second pass.
                case Operand::Jump:
                    f.fixups.push_back({(int)f.code.size(), operand});
                    put32(f.code, 0);
                    break;
            }
        }
    }
    if (functions.empty()) return "no function";
    std::vector<unsigned char> code;
    std::vector<int32_t> offsets;
    for (Function& f : functions) {
        for (auto& [pos, label] : f.fixups) {
            int target;
            // The offset is measured from the operand's own position: a label at 20 with its
            // operand at 12 gives 8. A non-label is taken as an offset already relative to the
            // operand.
            if (f.labels.count(label)) target = f.labels[label];
            else target = pos + (int)std::strtol(label.c_str(), nullptr, 0);   // a raw offset
            int32_t off = target - pos;
            for (int i = 0; i < 4; i++) f.code[pos + i] = (unsigned char)((uint32_t)off >> (8 * i));
        }
        // Each offset points at the function's nargs word within the code section.
        offsets.push_back((int32_t)code.size());
        put32(code, f.nargs);
        put32(code, f.nlocals);
        code.insert(code.end(), f.code.begin(), f.code.end());
    }
    image.clear();
    put32(image, globals);
    for (auto& l : links) {
        image.insert(image.end(), l.begin(), l.end());
        image.push_back(0);
    }
    // This extra zero ends the link list, so an empty list gives just this byte.
    image.push_back(0);
    for (auto& s : strings) {
        put32(image, (int32_t)s.size());
        image.insert(image.end(), s.begin(), s.end());
    }
    // -1 marks the end of the string table, and the one after the offsets ends that table.
    put32(image, -1);
    for (int32_t o : offsets) put32(image, o);
    put32(image, -1);
    image.insert(image.end(), code.begin(), code.end());
    return "";
}

std::vector<unsigned char> zlkPack(const std::vector<unsigned char>& image) {
    std::vector<unsigned char> withMagic = image;
    // The marker word is compressed together with the image and is also written uncompressed as
    // the file's first word.
    put32(withMagic, 0x004B4C5A);
    // The buffer is freed only after its bytes are copied into the file.
    ByteBuffer* b = bufferCreate();
    Mzip(reinterpret_cast<const char*>(withMagic.data()), (int64_t)withMagic.size(), b);
    std::vector<unsigned char> file;
    put32(file, 0x004B4C5A);
    put32(file, 256);
    file.insert(file.end(), bufferGetstart(b), bufferGetstart(b) + bufferGetsize(b));
    bufferDelete(b);
    return file;
}
