// regdb: makes, dumps and edits registry-database files from readable text
// (the format is described in regdbtext.h).
//
//   regdb create DB TEXT    new database from the text file (- reads stdin)
//   regdb edit DB TEXT      applies the text to an existing database
//   regdb dump DB           prints the database as text
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "fake_ossrv.h"
#include "regdbtext.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: regdb create DB TEXT | regdb edit DB TEXT | regdb dump DB\n");
    return 2;
}

bool ReadText(const std::string& name, std::string* text)
{
    if (name == "-") {
        text->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return Usage();
    std::string cmd = argv[1], db = argv[2], error, text;
    tvfake::FakeOsSrv os;  // the OS services over host files
    bool ok;
    if ((cmd == "create" || cmd == "edit") && argc == 4) {
        if (!ReadText(argv[3], &text)) {
            std::fprintf(stderr, "regdb: cannot read %s\n", argv[3]);
            return 1;
        }
        ok = cmd == "create" ? regdb::Create(&os, db, text, &error) : regdb::Edit(&os, db, text, &error);
    } else if (cmd == "dump" && argc == 3) {
        ok = regdb::Dump(&os, db, &text, &error);
        // What could be read is printed even when some of it could not.
        std::fputs(text.c_str(), stdout);
    } else {
        return Usage();
    }
    if (!ok) {
        // One line per error.
        std::istringstream lines(error);
        std::string line;
        while (std::getline(lines, line)) std::fprintf(stderr, "regdb: %s\n", line.c_str());
        return 1;
    }
    return 0;
}
