// SHELL: application-time calls, the system VM's local heap and KERNEL's
// profile writer.
#include "shell.h"

#include <strings.h>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Emulates a few shell services: callbacks held until application time, a 64 KB heap addressed by
// 16:16 pointers, and a DLL call that edits a profile file. A caller allocates strings in the
// heap, passes their pointers as the arguments of the call, and the call checks and copies them
// before the file is rewritten. Heap, block list, selector and callback queue share one state
// object under one lock, while callbacks run with that lock released.
constexpr DWORD kHeapSize = 0x10000;

struct Appy {
    APPY_CALLBACK Callback;
    DWORD Ref, Flags;
};

struct ShellState {
    std::recursive_mutex Lock;
    bool Available = false;
    std::vector<Appy> Waiting;
    DWORD NextHandle = 1;
    // Sized once and not resized, since the selector is built on the address of this buffer.
    std::vector<BYTE> Heap = std::vector<BYTE>(kHeapSize, 0);
    WORD Selector = 0;
    // Sorted by offset, which the first-fit search depends on. Sizes are as requested, not
    // rounded.
    std::map<DWORD, DWORD> Blocks;  // offset -> size
};

ShellState& Shell()
{
    static ShellState s;
    return s;
}

// The heap's selector, made again after a reset of the VMM took it away.
WORD HeapSelector(ShellState& s)
{
    const LINADDR base = reinterpret_cast<LINADDR>(s.Heap.data());
    // A selector is kept only while it still maps to the heap's base; otherwise a new one is made,
    // with a limit of size less one. Pointers handed out under an old selector then no longer
    // match.
    if (!s.Selector || _SelectorMapFlat(Get_Sys_VM_Handle(), s.Selector, 0) != base)
        s.Selector = Tv9xCreateSelector(base, kHeapSize - 1);
    return s.Selector;
}

// The terminated string at a 16:16 pointer into the heap; false when the
// pointer is not the heap's or the string runs past its end. A null pointer
// is a null string.
bool HeapString(ShellState& s, DWORD pointer, std::string* out, bool* null)
{
    *null = pointer == 0;
    if (*null) return true;
    // The segment half must be the heap's own selector, so a pointer to other memory is refused.
    if (WORD(pointer >> 16) != HeapSelector(s)) return false;
    // The offset is at most 0xFFFF, one below the heap size, so the search for the terminator has
    // at least one byte to look at.
    const DWORD offset = pointer & 0xFFFF;
    const void* end = std::memchr(s.Heap.data() + offset, 0, kHeapSize - offset);
    if (!end) return false;
    out->assign(reinterpret_cast<const char*>(s.Heap.data() + offset));
    return true;
}

std::string Trim(const std::string& t)
{
    // For a blank line both searches return npos, and the test on the first one yields an empty
    // string.
    const size_t a = t.find_first_not_of(" \t\r\n");
    const size_t b = t.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

}  // namespace

DWORD Tv9xResolveDosPath(const std::string& path, std::string* host, bool* exists);

namespace {

// Profile text: sections in brackets, key=value lines; names compare
// without regard to case. Writes CR LF lines.
bool WriteProfile(const std::string& dosPath, const std::string& section, const std::string* key,
                  const std::string* value)
{
    std::string host;
    bool exists = false;
    // Zero is the success result here; host then holds the path that the streams open.
    if (Tv9xResolveDosPath(dosPath, &host, &exists) != 0) return false;
    std::vector<std::string> lines;
    if (exists) {
        std::ifstream in(host, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            // Text is read in binary mode, so the CR of a CR LF pair is still on the line and must
            // go, or the rewrite would double it.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
    }
    // The section's header line and the line after its last entry.
    size_t header = lines.size(), end = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string t = Trim(lines[i]);
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            // Once the section is found, the next header of whatever name closes it. Of two
            // sections with the same name only the first is used.
            if (header != lines.size()) {
                end = i;
                break;
            }
            if (strcasecmp(Trim(t.substr(1, t.size() - 2)).c_str(), section.c_str()) == 0) header = i;
        }
    }
    if (header == lines.size()) {
        if (!key || !value) return true;  // nothing to remove
        lines.push_back("[" + section + "]");
        header = lines.size() - 1;
        end = lines.size();
    }
    // With no key the whole section goes, header included, whatever the value is.
    if (!key) {
        lines.erase(lines.begin() + long(header), lines.begin() + long(end));
    } else {
        // The value end stands for not found, as the search covers only the lines before it.
        size_t found = end;
        for (size_t i = header + 1; i < end; ++i) {
            const size_t eq = lines[i].find('=');
            if (eq != std::string::npos && strcasecmp(Trim(lines[i].substr(0, eq)).c_str(), key->c_str()) == 0) {
                found = i;
                break;
            }
        }
        // A key without a value deletes its line; if the key is absent the lines stay as they are
        // and the file is still rewritten.
        if (!value) {
            if (found != end) lines.erase(lines.begin() + long(found));
        } else if (found != end) {
            lines[found] = *key + "=" + *value;
        } else {
            // After the section's last non-blank line.
            size_t at = end;
            while (at > header + 1 && Trim(lines[at - 1]).empty()) --at;
            // For "[a]", "x=1", "", "[b]" the header is 0 and end is 3. The blank line moves the
            // insertion point back to 2, so the new entry follows x=1 and the blank line still
            // separates the sections.
            lines.insert(lines.begin() + long(at), *key + "=" + *value);
        }
    }
    // The file is truncated only here, after its lines have all been read and edited in memory.
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    for (const std::string& l : lines) out << l << "\r\n";
    return bool(out);
}

}  // namespace

VXDAPI BOOL _SHELL_QueryAppyTimeAvailable(void)
{
    ShellState& s = Shell();
    std::lock_guard<std::recursive_mutex> g(s.Lock);
    return s.Available;
}

VXDAPI DWORD _SHELL_CallAtAppyTime(APPY_CALLBACK callback, DWORD refData, DWORD flags, DWORD /*timeout*/)
{
    if (!callback) return 0;
    ShellState& s = Shell();
    std::lock_guard<std::recursive_mutex> g(s.Lock);
    // This only queues the callback; a later Tv9xSetAppyTime with a nonzero argument runs it, on
    // that caller's thread.
    s.Waiting.push_back(Appy{callback, refData, flags});
    return s.NextHandle++;
}

VXDAPI VOID Tv9xSetAppyTime(BOOL available)
{
    ShellState& s = Shell();
    std::vector<Appy> run;
    {
        std::lock_guard<std::recursive_mutex> g(s.Lock);
        s.Available = available != FALSE;
        // Swapping the queue out under the lock gives each entry to one run. Callbacks then run
        // unlocked, and one that queues another callback adds it to the next batch.
        if (s.Available) run.swap(s.Waiting);
    }
    for (const Appy& a : run) a.Callback(a.Ref, a.Flags);
}

VXDAPI DWORD _SHELL_LocalAllocEx(DWORD flags, DWORD size, const void* init)
{
    if (flags & LMEM_STRING) {
        if (!init) return 0;
        // For a string the caller's size is ignored and the length with its terminator is used.
        size = DWORD(std::strlen(static_cast<const char*>(init)) + 1);
    }
    if (size == 0 || size > kHeapSize - 16) return 0;
    ShellState& s = Shell();
    std::lock_guard<std::recursive_mutex> g(s.Lock);
    // First fit above offset 16, so that no block starts at a null offset.
    DWORD at = 16;
    for (auto& [offset, bytes] : s.Blocks) {
        // Blocks start on multiples of 16. With blocks at 16 (20 bytes) and 64, the first moves
        // the candidate to 16 + 32 = 48, and the gap of 16 before 64 takes a request of up to 16
        // bytes.
        if (offset - at >= size) break;
        at = offset + ((bytes + 15) & ~15UL);
    }
    if (at + size > kHeapSize) return 0;
    s.Blocks[at] = size;
    if (flags & LMEM_STRING)
        std::memcpy(s.Heap.data() + at, init, size);
    else if (flags & LMEM_ZEROINIT)
        std::memset(s.Heap.data() + at, 0, size);
    return (DWORD(HeapSelector(s)) << 16) | at;
}

VXDAPI DWORD _SHELL_LocalFree(DWORD pointer)
{
    ShellState& s = Shell();
    std::lock_guard<std::recursive_mutex> g(s.Lock);
    // Only the exact start of a live block can be freed; a pointer inside a block or a second free
    // returns 0.
    if (WORD(pointer >> 16) != HeapSelector(s)) return 0;
    return s.Blocks.erase(pointer & 0xFFFF) ? 1 : 0;
}

VXDAPI DWORD _SHELL_CallDll(const char* dll, const char* procedure, DWORD argBytes, const void* args)
{
    if (!dll || !procedure || strcasecmp(dll, "KERNEL") != 0 ||
        std::strcmp(procedure, "WritePrivateProfileString") != 0 || argBytes != 16 || !args)
        return 0;
    DWORD words[4];
    // The words are in the reverse of the C parameter order because a Pascal call pushes the last
    // argument last, which leaves it at the lowest address.
    std::memcpy(words, args, sizeof words);  // file, value, key, section
    ShellState& s = Shell();
    std::lock_guard<std::recursive_mutex> g(s.Lock);
    std::string file, value, key, section;
    bool nullFile, nullValue, nullKey, nullSection;
    if (!HeapString(s, words[0], &file, &nullFile) || !HeapString(s, words[1], &value, &nullValue) ||
        !HeapString(s, words[2], &key, &nullKey) || !HeapString(s, words[3], &section, &nullSection))
        return 0;
    // File and section are required, while a null key or value is passed on because it selects a
    // deletion.
    if (nullFile || nullSection || file.empty() || section.empty()) return 0;
    return WriteProfile(file, section, nullKey ? nullptr : &key, nullValue ? nullptr : &value) ? 1 : 0;
}

VXDAPI DWORD Tv9xLocalHeapBlocks(void)
{
    ShellState& s = Shell();
    std::lock_guard<std::recursive_mutex> g(s.Lock);
    return DWORD(s.Blocks.size());
}
