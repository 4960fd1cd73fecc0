// The checked-in data files of the unit tests (tests/data).
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

inline std::string testData(const char* name) {
    const char* dir = std::getenv("ZLK_TESTDATA");
    return std::string(dir && *dir ? dir : ZLK_TESTDATA_DIR) + "/" + name;
}

// The lines of a data file; a test failure when it cannot be read.
inline std::vector<std::string> testDataLines(const char* name) {
    std::vector<std::string> lines;
    std::ifstream file(testData(name));
    if (!file) ADD_FAILURE() << "missing " << testData(name);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}
