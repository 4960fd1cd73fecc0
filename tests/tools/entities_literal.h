// Entity decoding done the slow, literal way: each of the five steps replaces
// the first occurrence it finds and rescans from the start until none is
// left. The tests and fuzz_entities hold the decoder (xmlDecode) against it.
#pragma once
#include <cstdint>
#include <string>

namespace literal {

inline bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline void replaceAll(std::string& s, const std::string& pattern, char by) {
    for (size_t i = s.find(pattern); i != std::string::npos; i = s.find(pattern)) s.replace(i, pattern.size(), 1, by);
}

// A reference at i: its byte, and where its digits end; false when no digit follows.
inline bool readHex(const std::string& s, size_t i, int* byte, size_t* end) {
    size_t j = i + 3;
    if (j >= s.size() || !isHex(s[j])) return false;
    int v = 0;
    for (; j < s.size() && isHex(s[j]); j++) v = (v * 16 + hexValue(s[j])) & 255;
    *byte = v;
    *end = j;
    return true;
}

// As strtol reads the number behind "&#", in 64 bits.
inline bool readDecimal(const std::string& s, size_t i, int* byte, size_t* end) {
    size_t j = i + 2;
    while (j < s.size() && isSpace(s[j])) j++;
    bool negative = false;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) negative = s[j++] == '-';
    if (j >= s.size() || !isDigit(s[j])) return false;
    // strtol saturates at the ends of the range.
    const uint64_t limit = uint64_t(1) << 63;
    uint64_t v = 0;
    bool over = false;
    for (; j < s.size() && isDigit(s[j]); j++) {
        if (over || v > limit / 10) over = true;
        else v = v * 10 + (uint64_t)(s[j] - '0');
    }
    uint64_t bits;
    if (negative) bits = over || v > limit ? limit : uint64_t(0) - v;
    else bits = over || v > limit - 1 ? limit - 1 : v;
    *byte = (int)(bits & 255);
    *end = j;
    return true;
}

inline void replaceRefs(std::string& s, const char* start, bool (*read)(const std::string&, size_t, int*, size_t*)) {
    size_t from = 0;
    for (;;) {
        size_t i = s.find(start, from);
        if (i == std::string::npos) return;
        int byte;
        size_t end;
        if (!read(s, i, &byte, &end)) {   // no digit: it stays as text
            from = i + 1;
            continue;
        }
        size_t semicolon = s.find(';', end);
        if (semicolon == std::string::npos) return;   // decoding stops
        if (byte == 0) {
            s.resize(i);   // a decoded 0 ends the text
            return;
        }
        s.replace(i, semicolon + 1 - i, 1, (char)byte);
        from = 0;
    }
}

inline std::string decode(std::string s) {
    replaceAll(s, "&lt;", '<');
    replaceAll(s, "&gt;", '>');
    replaceAll(s, "&amp;", '&');
    replaceRefs(s, "&#x", readHex);
    replaceRefs(s, "&#", readDecimal);
    return s;
}

}  // namespace literal
