/*
 * Turns line-based text into registry-database changes, and a database back into the same
 * notation. Create and Edit parse the whole text into a Script, an ordered list of operations,
 * before they touch the database file, so a syntax error changes nothing; Apply then replays the
 * list through the DevReg interface. Dump goes the other way, walking the keys recursively from
 * the root. Edit also writes the header tag straight into the file, before the database is opened
 * and again after it is closed, so the lifetime of its Database object matters. Failures come back
 * as false with a message in the caller's string.
 */
#include "regdbtext.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "devreg.h"
#include "registry.h"

namespace regdb {

namespace {

using TvString = std::basic_string<TVCHAR>;

// Widens byte by byte, with no character-set conversion. Going through unsigned char keeps 0x80 to
// 0xFF at 128 to 255 instead of sign-extending them.
TvString Wide(const std::string& s)
{
    TvString t;
    for (unsigned char c : s) t += TVCHAR(c);
    return t;
}

// Stops at the first zero or after n characters, so n may be a whole buffer's size or a count that
// includes the terminator. Only the low 8 bits are kept, which reverses Wide for characters up to
// 0xFF.
std::string Narrow(const TVCHAR* s, size_t n)
{
    std::string t;
    for (size_t i = 0; i < n && s[i] != 0; ++i) t += char(s[i] & 0xFF);
    return t;
}

// One parsed line, replayed later by Apply; line is kept so that a refusal at that point can still
// name its place in the text. An empty name means the root for a key and the unnamed value,
// written @, for a value. String data holds no terminator; Apply adds it.
struct Op {
    enum Kind { Key, DeleteKey, SetValue, DeleteValue } kind;
    std::string name;  // key path or value name
    DWORD type = 0;
    std::vector<BYTE> data;  // 8-bit text for strings
    int line = 0;
};

// The defaults are what Create uses for tag fields the text leaves out. Edit instead looks at the
// have flags, so that a default never overwrites a stored field.
struct Script {
    bool haveTag = false;
    bool haveId = false;  // fields a tag line names; an edit keeps the others
    bool haveKind = false;
    bool haveProtection = false;
    ULONG id = 0x10000;
    ULONG kind = TAVREL_KIND_READWRITE;
    bool protectedDb = false;
    std::vector<Op> ops;
};

bool Fail(std::string* error, int line, const std::string& what)
{
    if (error != nullptr) *error = (line > 0 ? "line " + std::to_string(line) + ": " : std::string()) + what;
    return false;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A quoted string at s[i] (i at the opening quote); i ends after the closing one.
bool Quoted(const std::string& s, size_t& i, std::string* out)
{
    // The text is appended to out, which is not cleared first.
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            ++i;
            return true;
        }
        if (c == '\\') {
            if (++i >= s.size()) return false;
            if (s[i] == 'x') {
                // i stands on the x and both digits must follow: \x41 gives 4 * 16 + 1 = 65, an A.
                // Adding 2 leaves i on the last digit, and the loop's own increment steps past it.
                if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) return false;
                *out += char(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
                i += 2;
            } else if (s[i] == '\\' || s[i] == '"') {
                *out += s[i];
            } else {
                return false;
            }
        } else {
            *out += c;
        }
    }
    // The text ended before a closing quote.
    return false;
}

// Writes the escapes that Quoted reads. Control bytes become \x and exactly two digits, so a line
// feed turns into \x0A and a value stays on one line, and a digit that follows in the text is not
// taken for part of the escape.
std::string Escape(const std::string& s)
{
    std::string out;
    char buf[8];
    for (unsigned char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c > 0x7E) {
            std::snprintf(buf, sizeof(buf), "\\x%02X", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

// Dropping \r as well lets text with CRLF line ends parse, since getline splits at \n only.
std::string Trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// Fields are split at white space, so none may stand around the '='. Their order is free, and a
// repeated field takes its last value.
bool ParseTag(const std::string& rest, int line, Script* script, std::string* error)
{
    std::istringstream in(rest);
    std::string field;
    while (in >> field) {
        size_t eq = field.find('=');
        if (eq == std::string::npos) return Fail(error, line, "tag field without '=': " + field);
        std::string key = field.substr(0, eq), value = field.substr(eq + 1);
        if (key == "id") {
            char* end = nullptr;
            // Base 0 takes the number's base from its prefix: 0x10000 and 65536 are the same id.
            // Anything left after the number is an error.
            unsigned long v = std::strtoul(value.c_str(), &end, 0);
            if (value.empty() || *end != 0) return Fail(error, line, "bad tag id: " + value);
            script->id = ULONG(v);
            script->haveId = true;
        } else if (key == "kind") {
            if (value != "1" && value != "3") return Fail(error, line, "tag kind must be 1 or 3");
            script->kind = value == "1" ? TAVREL_KIND_OPEN : TAVREL_KIND_READWRITE;
            script->haveKind = true;
        } else if (key == "protection") {
            if (value != "plain" && value != "protected") return Fail(error, line, "protection: plain or protected");
            script->protectedDb = value == "protected";
            script->haveProtection = true;
        } else {
            return Fail(error, line, "unknown tag field: " + key);
        }
    }
    script->haveTag = true;
    return true;
}

// Expects s trimmed and not empty, as Parse passes it. The name is followed by '=' and one of five
// forms: -, a quoted string, dword:, hex:, or else an error.
bool ParseValue(const std::string& s, int line, Op* op, std::string* error)
{
    size_t i = 0;
    if (s[0] == '@') {
        i = 1;
    } else if (!Quoted(s, i, &op->name)) {
        return Fail(error, line, "expected a quoted value name or @");
    }
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size() || s[i] != '=') return Fail(error, line, "expected '='");
    std::string v = Trim(s.substr(i + 1));
    // Only a bare minus deletes the value; a string holding a minus is written in quotes and
    // handled below.
    if (v == "-") {
        op->kind = Op::DeleteValue;
        return true;
    }
    op->kind = Op::SetValue;
    if (!v.empty() && v[0] == '"') {
        std::string text;
        size_t j = 0;
        // j must end at the end of v, so text after the closing quote is refused.
        if (!Quoted(v, j, &text) || j != v.size()) return Fail(error, line, "bad string");
        op->type = DEVREG_SZ;
        op->data.assign(text.begin(), text.end());
        return true;
    }
    if (v.compare(0, 6, "dword:") == 0) {
        std::string hex = v.substr(6);
        char* end = nullptr;
        unsigned long n = std::strtoul(hex.c_str(), &end, 16);
        if (hex.empty() || hex.size() > 8 || *end != 0) return Fail(error, line, "bad dword");
        op->type = DEVREG_DWORD;
        // Low byte first: dword:1234abcd is stored as cd, ab, 34, 12.
        for (int b = 0; b < 4; ++b) op->data.push_back(BYTE(n >> (8 * b)));
        return true;
    }
    if (v.compare(0, 4, "hex:") == 0) {
        op->type = DEVREG_BINARY;
        std::string bytes = v.substr(4);
        // Each round takes two digits and, unless at the end, a comma, which the test below also
        // steps over: for 01,ff j goes 0, 2, 3, 5. Nothing after hex: gives empty data, and a
        // comma at the very end is accepted.
        for (size_t j = 0; j < bytes.size();) {
            if (j + 1 >= bytes.size() || HexDigit(bytes[j]) < 0 || HexDigit(bytes[j + 1]) < 0)
                return Fail(error, line, "bad hex bytes");
            op->data.push_back(BYTE(HexDigit(bytes[j]) * 16 + HexDigit(bytes[j + 1])));
            j += 2;
            if (j < bytes.size() && bytes[j++] != ',') return Fail(error, line, "bad hex bytes");
        }
        return true;
    }
    return Fail(error, line, "unknown value form: " + v);
}

// Stops at the first error. Comments are recognised only by a line's first character, so a ; or #
// later in a line is part of its content.
bool Parse(const std::string& text, Script* script, std::string* error)
{
    std::istringstream in(text);
    std::string raw;
    int line = 0;
    bool inKey = false;
    while (std::getline(in, raw)) {
        ++line;
        std::string s = Trim(raw);
        if (s.empty() || s[0] == ';' || s[0] == '#') continue;
        if (s.compare(0, 4, "tag ") == 0 || s == "tag") {
            if (!script->ops.empty()) return Fail(error, line, "the tag line comes first");
            if (!ParseTag(s.substr(3), line, script, error)) return false;
            continue;
        }
        Op op;
        op.line = line;
        if (s[0] == '[') {
            // A lone [ fails here too, its last character being the bracket itself, so the length
            // s.size() - 2 below cannot wrap around.
            if (s.back() != ']') return Fail(error, line, "key line without ']'");
            std::string path = s.substr(1, s.size() - 2);
            op.kind = Op::Key;
            if (!path.empty() && path[0] == '-') {
                op.kind = Op::DeleteKey;
                path = path.substr(1);
                if (path.empty()) return Fail(error, line, "the root cannot be deleted");
            }
            op.name = path;
            // A delete line ends the current key, so a value after it is refused until the next
            // key line. Apply relies on this: a value operation always follows a key operation
            // that set its key.
            inKey = op.kind == Op::Key;
        } else {
            if (!inKey) return Fail(error, line, "value outside a key");
            if (!ParseValue(s, line, &op, error)) return false;
        }
        script->ops.push_back(op);
    }
    return true;
}

// Fields not named here stay zero. The three encryptors are set together or not at all.
TavrelHeaderTag MakeTag(ULONG id, ULONG kind, ULONG protection, bool protectedDb)
{
    TavrelHeaderTag t = {};
    t.id = id;
    t.kind = kind;
    t.protection = protection;
    if (protectedDb) t.keyNameEncryptor = t.valueNameEncryptor = t.valueDataEncryptor = CLSID_TvRegScrambler;
    return t;
}

// A DevReg aggregated into the OS services given, closed on destruction.
class Database {
public:
    // A constructor cannot return the result of Init, so it is kept for Open, which then fails
    // without calling InitDevReg.
    explicit Database(IasOSSrv* os) : m_reg(os) { m_ok = SUCCEEDED(m_reg.Init(os)); }
    ~Database() { m_reg.Shutdown(); }
    bool Open(const TvString& path, TavrelHeaderTag tag) { return m_ok && m_reg.InitDevReg(path.c_str(), &tag); }
    IasDevReg& operator*() { return m_reg; }
    IasDevReg* operator->() { return &m_reg; }

private:
    DevReg m_reg;
    bool m_ok;
};

// Runs the operations in order and stops at the first refusal, without undoing those before it.
// cur is the key that value operations apply to; it may be the root's own handle, which closeCur
// must leave open.
bool Apply(IasDevReg& reg, const Script& script, std::string* error)
{
    DEVREG_HKEY root = reg.GetRootHKEY();
    DEVREG_HKEY cur = nullptr;
    auto closeCur = [&] {
        if (cur != nullptr && cur != root) reg.RegCloseKey(cur);
        cur = nullptr;
    };
    for (const Op& op : script.ops) {
        LONG r = 0;
        switch (op.kind) {
        case Op::Key:
            closeCur();
            if (op.name.empty()) {
                cur = root;
            } else {
                // The name is a whole path, so it is created from the root and not below the
                // previous key.
                r = reg.RegCreateKey(root, Wide(op.name).c_str(), &cur);
            }
            break;
        case Op::DeleteKey:
            r = reg.RegDeleteKey(root, Wide(op.name).c_str());
            break;
        case Op::DeleteValue:
            r = reg.RegDeleteValue(cur, Wide(op.name).c_str());
            break;
        case Op::SetValue:
            if (op.type == DEVREG_SZ) {
                TvString v = Wide(std::string(op.data.begin(), op.data.end()));
                // The size is in bytes and counts the terminator: "abc" passes (3 + 1) *
                // sizeof(TVCHAR).
                r = reg.RegSetValueEx(cur, Wide(op.name).c_str(), 0, op.type, reinterpret_cast<const BYTE*>(v.c_str()),
                                      DWORD((v.size() + 1) * sizeof(TVCHAR)));
            } else {
                r = reg.RegSetValueEx(cur, Wide(op.name).c_str(), 0, op.type, op.data.data(), DWORD(op.data.size()));
            }
            break;
        }
        if (r != 0) {
            closeCur();
            return Fail(error, op.line, "the database refused this line (result " + std::to_string(r) + ")");
        }
    }
    closeCur();
    return true;
}

// Reads the header without opening the database, since Edit and Dump need the stored id before
// they can build the tag to open with. The interface from QueryInterface is released whether or
// not the read succeeds.
bool StoredTag(IasOSSrv* os, const TvString& path, TavrelHeaderTag* tag)
{
    CRegistrySecure probe;
    void* sys = nullptr;
    if (FAILED(os->QueryInterface(IID_IasSystem, &sys))) return false;
    probe.Init(os, static_cast<IasSystem*>(sys));
    bool ok = probe.GetTavrelHdr(path.c_str(), tag);
    static_cast<IasSystem*>(sys)->Release();
    return ok;
}

// Overwrites only the tag, in place at REG_TAG_OFFSET, and counts a partial write as failure. Edit
// calls it only while it has no Database open on the file.
bool WriteStoredTag(IasOSSrv* os, const TvString& path, const TavrelHeaderTag& tag)
{
    void* sys = nullptr;
    if (FAILED(os->QueryInterface(IID_IasSystem, &sys))) return false;
    VBDFile file;
    file.InitPorting(os, static_cast<IasSystem*>(sys));
    bool ok =
        file.Open(path.c_str(), VBD_READWRITE) && file.Write(&tag, sizeof(tag), REG_TAG_OFFSET, FALSE) == sizeof(tag);
    file.Close(TRUE);
    static_cast<IasSystem*>(sys)->Release();
    return ok;
}

// Appends the key's values and subkeys to out; every read that fails is
// added to errors, and the dump goes on with the next key it can reach.
void DumpKey(IasDevReg& reg, DEVREG_HKEY key, const std::string& path, std::string* out,
             std::vector<std::string>* errors)
{
    *out += "[" + path + "]\n";
    const std::string where = "[" + path + "]";
    DWORD maxData = 0;
    if (reg.RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxData,
                            nullptr, nullptr) != REG_RESULT_SUCCESS) {
        errors->push_back("cannot read key " + where);
        return;
    }
    // One buffer sized for the key's largest value serves them all; the extra 4 bytes keep it from
    // being empty when that size is 0.
    std::vector<BYTE> data(maxData + 4);
    TVCHAR name[REG_MAX_PATH];
    for (DWORD i = 0;; ++i) {
        // The sizes go in by address and are read back after the call, so each round must start
        // again from the full capacities.
        DWORD nameSize = REG_MAX_PATH, type = 0, dataSize = DWORD(data.size());
        LONG r = reg.RegEnumValue(key, i, name, &nameSize, nullptr, &type, data.data(), &dataSize);
        if (r == REG_RESULT_NO_MORE_ITEMS) break;
        if (r != REG_RESULT_SUCCESS) {
            errors->push_back("cannot read value " + std::to_string(i) + " of key " + where);
            // Ends the values only; the subkeys below are still listed.
            break;
        }
        std::string n = Narrow(name, nameSize);
        if (n.empty()) {
            *out += '@';
        } else {
            *out += '"';
            *out += Escape(n);
            *out += '"';
        }
        char buf[16];
        if (type == DEVREG_SZ) {
            *out += "=\"" + Escape(Narrow(reinterpret_cast<TVCHAR*>(data.data()), dataSize / sizeof(TVCHAR))) + "\"\n";
        } else if (type == DEVREG_DWORD && dataSize == 4) {
            // Cleared first because just four bytes are copied in. Printed as eight digits, the
            // form that dword: reads.
            ULONG v = 0;
            std::memcpy(&v, data.data(), 4);
            std::snprintf(buf, sizeof(buf), "%08lx", v);
            *out += std::string("=dword:") + buf + "\n";
        } else {
            *out += "=hex:";
            // Reached by every other type, and by a dword whose size is not 4; the type itself is
            // not written.
            for (DWORD b = 0; b < dataSize; ++b) {
                std::snprintf(buf, sizeof(buf), b == 0 ? "%02x" : ",%02x", data[b]);
                *out += buf;
            }
            *out += "\n";
        }
    }
    for (DWORD i = 0;; ++i) {
        LONG r = reg.RegEnumKey(key, i, name, REG_MAX_PATH);
        if (r == REG_RESULT_NO_MORE_ITEMS) break;
        if (r != REG_RESULT_SUCCESS) {
            errors->push_back("cannot read subkey " + std::to_string(i) + " of key " + where);
            break;
        }
        // RegEnumKey reports no length here, so Narrow gets the buffer size and stops at the
        // terminator.
        std::string n = Narrow(name, REG_MAX_PATH);
        // The root's path is empty, so its subkeys get no leading backslash: a, then a\b.
        std::string sub = path.empty() ? n : path + "\\" + n;
        // The text names keys by their whole path, which the database
        // takes up to REG_MAX_PATH - 1 characters.
        if (sub.size() >= REG_MAX_PATH) {
            errors->push_back("key path longer than " + std::to_string(REG_MAX_PATH - 1) + " characters below " +
                              where);
            continue;
        }
        DEVREG_HKEY child = nullptr;
        // Opened by the name as enumerated, below its parent, not by the narrowed path, which
        // serves the text and the messages.
        if (reg.RegOpenKey(key, name, &child) != REG_RESULT_SUCCESS || child == nullptr) {
            errors->push_back("cannot open key [" + sub + "]");
            continue;
        }
        // The child stays open while its subtree is dumped, one handle per level. Each call has
        // its own name buffer, so the recursion does not disturb this enumeration.
        DumpKey(reg, child, sub, out, errors);
        reg.RegCloseKey(child);
    }
}

}  // namespace

bool Create(IasOSSrv* os, const std::string& path, const std::string& text, std::string* error)
{
    Script script;
    if (!Parse(text, &script, error)) return false;
    // Removes an existing file so the new database does not start from its contents. The result is
    // ignored because there may be no such file.
    std::remove(path.c_str());
    TvString p = Wide(path);
    // Kind 1 in the text is not passed on as it stands: the file is opened with TAVREL_KIND_CREATE
    // and one of the request protections. Kind 3 is passed with the plain or protected value
    // itself.
    TavrelHeaderTag tag =
        script.kind == TAVREL_KIND_OPEN
            ? MakeTag(script.id, TAVREL_KIND_CREATE,
                      script.protectedDb ? TAVREL_REQUEST_PROTECTED : TAVREL_REQUEST_PLAIN, script.protectedDb)
            : MakeTag(script.id, TAVREL_KIND_READWRITE, script.protectedDb ? TAVREL_PROTECTED : TAVREL_PLAIN,
                      script.protectedDb);
    Database db(os);
    if (!db.Open(p, tag)) return Fail(error, 0, "cannot create " + path);
    return Apply(*db, script, error);
}

bool Edit(IasOSSrv* os, const std::string& path, const std::string& text, std::string* error)
{
    Script script;
    if (!Parse(text, &script, error)) return false;
    TvString p = Wide(path);
    TavrelHeaderTag stored;
    if (!StoredTag(os, p, &stored)) return Fail(error, 0, "cannot read the header of " + path);
    bool protectedDb = stored.protection == TAVREL_PROTECTED;
    // Checked before anything is written, and only if the text names a protection; otherwise the
    // stored one holds.
    if (script.haveProtection && script.protectedDb != protectedDb)
        return Fail(error, 0, "the protection of a database cannot change");
    // A database written once opens read-write only as kind 3 for the edit.
    TavrelHeaderTag final = stored;
    // Both tags start from the stored one, so fields the text does not name survive the edit.
    if (script.haveId) final.id = script.id;
    if (script.haveKind) final.kind = script.kind;
    TavrelHeaderTag editable = stored;
    editable.kind = TAVREL_KIND_READWRITE;
    if (!WriteStoredTag(os, p, editable)) return Fail(error, 0, "cannot write the header of " + path);
    bool ok;
    {
        // The block ends the Database, and so shuts it down, before the final tag is written to
        // the same file below.
        Database db(os);
        // Opens with the stored id, not a new one from the text, because the header in the file
        // still carries the old id.
        ok = db.Open(
            p, MakeTag(stored.id, TAVREL_KIND_READWRITE, protectedDb ? TAVREL_PROTECTED : TAVREL_PLAIN, protectedDb));
        if (!ok) Fail(error, 0, "cannot open " + path);
        if (ok) ok = Apply(*db, script, error);
    }
    // Written even if the open or a line failed, since the file would otherwise keep the temporary
    // read-write kind. If this write fails too, its message replaces the earlier one.
    if (!WriteStoredTag(os, p, final)) return Fail(error, 0, "cannot write the header of " + path);
    return ok;
}

bool Dump(IasOSSrv* os, const std::string& path, std::string* text, std::string* error)
{
    TvString p = Wide(path);
    TavrelHeaderTag stored;
    if (!StoredTag(os, p, &stored)) return Fail(error, 0, "cannot read the header of " + path);
    Database db(os);
    // The same tag, without encryptors, opens plain and protected databases alike; only the id
    // comes from the file.
    if (!db.Open(p, MakeTag(stored.id, TAVREL_KIND_OPEN, 0, false)))
        return Fail(error, 0, "cannot open " + path + ": not a database this engine reads, or damaged");
    char buf[96];
    // The tag line shows the stored header, not the tag used for opening: id 0x10000 prints as
    // 0x00010000.
    std::snprintf(buf, sizeof(buf), "tag id=0x%08lX kind=%lu protection=%s\n", stored.id, stored.kind,
                  stored.protection == TAVREL_PROTECTED ? "protected" : "plain");
    *text = buf;
    std::vector<std::string> errors;
    DumpKey(*db, db->GetRootHKEY(), std::string(), text, &errors);
    // By now text holds everything that could be read, so a caller can use it even when the result
    // is false. The errors are joined one per line.
    if (errors.empty()) return true;
    std::string all;
    for (const std::string& e : errors) all += (all.empty() ? "" : "\n") + e;
    return Fail(error, 0, all);
}

}  // namespace regdb
