// What a machine says when it cannot boot: a description whose PCI list
// lacks the card names the file to mend (devices.pci) and the card's ids,
// not card.cfg; a copy of its disk that cannot be written whole names the
// system's reason. Names and texts as every message shows them (shown.h).
#include "machine.h"
#include "shown.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A fresh folder of this process's (mkdtemp), removed at its end.
fs::path Folder()
{
    static const struct Made {
        Made()
        {
            std::string pattern = (fs::temp_directory_path() / "machine-messages-XXXXXX").string();
            if (mkdtemp(pattern.data()) != nullptr) path = pattern;
        }
        ~Made()
        {
            std::error_code ec;
            if (!path.empty()) fs::remove_all(path, ec);
        }
        std::string path;
    } made;
    EXPECT_FALSE(made.path.empty());
    return made.path;
}

TEST(MachineMessages, APciListWithoutTheCardNamesDevicesPci)
{
    struct Case {
        const char* name;
        bool keepList;  // devices.pci kept, with the card's functions taken out
        const char* begins;
    };
    const Case cases[] = {
        {"no devices.pci", false, "no devices.pci: VEN_7A1E&DEV_0B72 must be on the PCI bus"},
        {"devices.pci without the card", true, "devices.pci: no PCI function with the card's ids VEN_7A1E&DEV_0B72"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = Folder() / (std::string("machine-") + (c.keepList ? "no-card" : "no-pci"));
        fs::remove_all(dir);
        fs::copy(std::string(std::getenv("TV_SOURCE_DIR")) + "/machines/default", dir, fs::copy_options::recursive);
        fs::remove(dir / "devices.pci");
        // A bus with another function only.
        if (c.keepList) std::ofstream(dir / "devices.pci") << "[0:11.0]\nvendor = 0x1234\ndevice = 0x5678\n";
        tvsim::Machine machine(dir.string());
        std::string error;
        EXPECT_FALSE(machine.Boot(&error));
        EXPECT_EQ(0u, error.rfind(c.begins, 0)) << error;
        machine.Shutdown();
    }
}

// A machine boots on a copy of its description's disk. A file smaller than
// the copy's buffer is written only as it is closed: past a file-size
// limit (EFBIG, SIGXFSZ ignored) that close fails, and the boot with it.
TEST(MachineMessages, ADiskCopyThatCannotBeClosedWholeNamesTheReason)
{
    const fs::path dir = Folder() / "machine-small-disk";
    fs::create_directories(dir / "disk");
    std::ofstream(dir / "disk" / "notes.txt") << std::string(1000, 'x');
    const fs::path output = Folder() / "output";
    fs::create_directories(output);
    ASSERT_EQ(::setenv("TVSIM_OUTPUT", output.c_str(), 1), 0);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const struct rlimit small = {100, old.rlim_max};
    void (*was)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    bool booted;
    {
        tvsim::Machine machine(dir.string());
        booted = machine.Boot(&error);
        setrlimit(RLIMIT_FSIZE, &old);
        machine.Shutdown();
    }
    signal(SIGXFSZ, was);
    ::unsetenv("TVSIM_OUTPUT");
    EXPECT_FALSE(booted);
    EXPECT_EQ(error.rfind("cannot copy the machine's disk to " + output.string() + "/tvsim-disk-", 0), 0u) << error;
    const std::string reason = ": File too large";
    EXPECT_TRUE(error.size() > reason.size() && error.compare(error.size() - reason.size(), reason.size(), reason) == 0)
        << error;
}

// A text shown as it is where it is printable, controls and bytes of no
// UTF-8 sequence as C escapes byte by byte; a name that needs one quoted.
TEST(MachineMessages, NamesShowControlsAndStrayBytesAsEscapes)
{
    struct Case {
        const char* name;
        std::string text, escaped, shown;
    };
    const Case cases[] = {
        {"plain", "take.wav", "take.wav", "take.wav"},
        {"empty", "", "", "\"\""},
        {"quote and backslash", "a\"b\\c", "a\"b\\c", "a\"b\\c"},
        {"C0 controls and DEL", "a\nb\t\r\x1B[31m\x7F", "a\\nb\\t\\r\\x1B[31m\\x7F", "\"a\\nb\\t\\r\\x1B[31m\\x7F\""},
        {"quoted with a control", "\"\n\\", "\"\\n\\", "\"\\\"\\n\\\\\""},
        // 0x9B begins a control sequence as ESC [ does: alone (no UTF-8),
        // and as the C1 control U+009B (C2 9B); U+0080 and U+009F bound the
        // C1 controls.
        {"lone 0x9B", "a\x9B[2J", "a\\x9B[2J", "\"a\\x9B[2J\""},
        {"C1 control U+009B", "a\xC2\x9B[2J", "a\\xC2\\x9B[2J", "\"a\\xC2\\x9B[2J\""},
        {"C1 controls U+0080 and U+009F", "\xC2\x80\xC2\x9F", "\\xC2\\x80\\xC2\\x9F", "\"\\xC2\\x80\\xC2\\x9F\""},
        // UTF-8 as it is: U+00A0 follows the C1 controls, and the last byte
        // of U+00DF (C3 9F) and of a CJK character is no control.
        {"UTF-8", "caf\xC3\xA9 \xC3\x9F \xC2\xA0 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5",
         "caf\xC3\xA9 \xC3\x9F \xC2\xA0 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5",
         "caf\xC3\xA9 \xC3\x9F \xC2\xA0 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5"},
        // Bytes of no well-formed sequence, each escaped: Latin-1, a
        // sequence cut short (at the end and before ASCII), a stray
        // continuation byte, an overlong form, a surrogate, past U+10FFFF.
        {"Latin-1", "caf\xE9", "caf\\xE9", "\"caf\\xE9\""},
        {"cut short", "\xE6\x97", "\\xE6\\x97", "\"\\xE6\\x97\""},
        {"cut before ASCII", "\xE6\x97x", "\\xE6\\x97x", "\"\\xE6\\x97x\""},
        {"continuation alone", "\x9Fz", "\\x9Fz", "\"\\x9Fz\""},
        {"overlong", "\xC0\xAF\xE0\x80\xAF", "\\xC0\\xAF\\xE0\\x80\\xAF", "\"\\xC0\\xAF\\xE0\\x80\\xAF\""},
        {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80", "\"\\xED\\xA0\\x80\""},
        {"past U+10FFFF", "\xF4\x90\x80\x80\xF5", "\\xF4\\x90\\x80\\x80\\xF5", "\"\\xF4\\x90\\x80\\x80\\xF5\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.escaped, tvsim::Escaped(c.text, false));
        EXPECT_EQ(c.shown, tvsim::Shown(c.text));
    }
}

}  // namespace
