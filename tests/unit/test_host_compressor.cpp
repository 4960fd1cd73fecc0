// The compressor's level and gain tables against python3's (tests/data/
// gen_compressor_tables.py).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "host_compressor.h"
#include "test_data.h"

TEST(Compressor, TablesMatchPython) {
    int tables = 0;
    for (const std::string& line : testDataLines("compressor_tables.txt")) {
        // Blank lines and lines starting with '#' are skipped and don't count toward the table
        // total.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string kind, ratio;
        in >> kind;
        // Only "gain" rows carry a ratio word before their values; "tlog" rows go straight to the
        // numbers.
        if (kind == "gain") in >> ratio;
        std::vector<unsigned> want;
        for (unsigned v; in >> v;) want.push_back(v);
        ASSERT_EQ(want.size(), 512u) << line.substr(0, 40);
        uint16_t got[512];
        // Any kind other than "tlog" is built as a gain table from the ratio word.
        if (kind == "tlog") compressorTlog(got);
        else compressorGainTable(std::stof(ratio), got);
        EXPECT_EQ(std::vector<unsigned>(got, got + 512), want) << kind << " " << ratio;
        tables++;
    }
    // The data file must hold exactly eight tables, so a missing or extra row fails even when
    // every row matched.
    EXPECT_EQ(tables, 8);
}
