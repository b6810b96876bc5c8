/*
 * Keeps a tree of keys and values in one block file: a key record links to its first child, next
 * sibling and first value, and names and data follow their records as 8-bit, optionally encoded
 * bytes. Init opens or creates the file and must succeed before the key calls work. These reload
 * the key's record through LoadKey, walk the linked lists under a step limit, and change links by
 * single-word writes. Handles opened on a path belong to the caller until RegCloseKey; the root
 * handle is shared through a static table.
 */
#include "registry.h"

#include <cstring>

namespace {

// Bytes of one platform character: names and strings are reported in this
// unit times their stored 8-bit size.
const ULONG kW = sizeof(TVCHAR);

// Results of the list searches. Missing is kept apart from bad because a missing name may be
// created, while a bad list must not be extended.
const LONG kFound = 0;
const LONG kBad = 1;
const LONG kMissing = 2;

// Largest value data accepted, in bytes.
const ULONG kMaxData = 0x01000000UL;

// Word indices inside the records.
const ULONG kKeySignature = 1;
// WriteWord multiplies these by 4, so the first-value link lies at byte 20 of a key record. They
// must follow the field order of the record structures.
const ULONG kKeyFirstValue = 5;
const ULONG kKeyNextSibling = 6;
const ULONG kKeyFirstChild = 7;
const ULONG kValueSignature = 1;
const ULONG kValueNext = 7;

// State shared by the registry objects that use one file table slot: how many have it open, the
// counter behind new signatures, and the root handle that RootKey gives out.
struct RootRecord {
    ULONG useCount;
    ULONG counter;
    HKEY_struct root;
};
RootRecord s_roots[VBD_MAX_FILES];

void NoEncryptor(BYTE*, ULONG) {}

// XOR with a byte that depends on the position alone, so the same function encodes and decodes.
// Position 0 uses 0xA5 and position 1 uses 0xE2, hence a buffer must be decoded from the same
// start as it was encoded.
void Scramble(BYTE* data, ULONG size)
{
    for (ULONG i = 0; i < size; ++i) data[i] ^= BYTE(0xA5 + 61 * i);
}

// The index in this table is the codec number kept by a registry. Entry 0 must stay the one that
// changes nothing, because CheckEncryptor uses 0 for "not accepted" and plain files use codec 0.
const EncryptorDescriptor kEncryptors[] = {
    {CLSID_TvRegNoEncryptor, NoEncryptor, NoEncryptor},
    {CLSID_TvRegScrambler, Scramble, Scramble},
};
const ULONG kEncryptorCount = sizeof(kEncryptors) / sizeof(kEncryptors[0]);

// The loop ends at the first difference or at the end of a. The texts are equal only if both end
// there, so "ab" does not match "abc".
bool SameText(const TVCHAR* a, const TVCHAR* b)
{
    ULONG i = 0;
    for (; a[i] != 0 && tvtext::Upper(a[i]) == tvtext::Upper(b[i]); ++i) {}
    return a[i] == 0 && b[i] == 0;
}

// Types other than string and double word share code 2, so they are reported as binary when read
// back.
ULONG TypeCode(DWORD type)
{
    if (type == DEVREG_SZ) return 1;
    if (type == DEVREG_DWORD) return 0;
    return 2;
}

DWORD ReportedType(ULONG code)
{
    if (code == 0) return DEVREG_DWORD;
    if (code == 1) return DEVREG_SZ;
    return DEVREG_BINARY;
}

// Bounded length: REG_MAX_PATH when the text does not end within it.
ULONG BoundedLength(const TVCHAR* s)
{
    ULONG n = 0;
    // Null counts as an empty text, which lets callers pass an absent path or value name.
    if (s == nullptr) return 0;
    while (n < REG_MAX_PATH && s[n] != 0) ++n;
    return n;
}

}  // namespace

// ---------------------------------------------------------------- set-up

CRegistry::CRegistry()
    : m_keyCodec(0),
      m_valueNameCodec(0),
      m_valueDataCodec(0),
      m_hasFile(FALSE),
      m_readOnly(FALSE),
      m_open(FALSE)
{
    // The file object is created here but opened by Init; m_hasFile guards the calls made before
    // or without it.
    VBDFile* f = new VBDFile;
    if (f != nullptr) {
        m_file.Bind(f);
        m_hasFile = TRUE;
    }
}

CRegistry::~CRegistry()
{
    if (m_hasFile) Shutdown();
}

void CRegistry::Init(IasOSSrv* os, IasSystem* sys)
{
    m_porting.Init(os, sys);
    if (m_hasFile) m_file->InitPorting(os, sys);
}

void CRegistry::FastRead()
{
    if (m_hasFile) m_file->FastRead();
}

// The base class accepts no encryptor, so protected headers are refused unless a derived class
// overrides this.
ULONG CRegistry::CheckEncryptor(const GUID*) { return 0; }

CRegistrySecure::CRegistrySecure() {}

const EncryptorDescriptor* CRegistrySecure::EncryptorTable() { return kEncryptors; }

// The search starts at 1, so the identifier of the unencoded entry gives 0, as an unknown one
// does. A protected header therefore has to name real encoders.
ULONG CRegistrySecure::CheckEncryptor(const GUID* id)
{
    if (id == nullptr) return 0;
    for (ULONG i = 1; i < kEncryptorCount; ++i)
        if (kEncryptors[i].id == *id) return i;
    return 0;
}

void CRegistry::Encode(ULONG codec, BYTE* data, ULONG size)
{
    // A codec number outside the table leaves the data as it is.
    if (codec < kEncryptorCount) kEncryptors[codec].encode(data, size);
}

void CRegistry::Decode(ULONG codec, BYTE* data, ULONG size)
{
    if (codec < kEncryptorCount) kEncryptors[codec].decode(data, size);
}

// The result points into the static table and is not heap memory. RegCloseKey recognises it and
// leaves it alone.
DEVREG_HKEY CRegistry::RootKey() const
{
    if (!m_open || !m_hasFile || m_file->TableIndex() < 0) return nullptr;
    return &s_roots[m_file->TableIndex()].root;
}

ULONG CRegistry::WalkLimit() const
{
    // Every key or value block takes at least 16 + 32 + 1 bytes.
    ULONG area = m_file->End() - m_file->HeaderSize();
    // An upper bound on the blocks in the file, used to stop walks over looping links. An area of
    // 4900 bytes gives 102.
    return area / 49 + 2;
}

// Checks a stored name against its record. memSize is in platform bytes with the terminator, and
// text must hold REG_MAX_PATH characters because the decoded name is left there.
BOOL CRegistry::NameSound(ULONG offset, ULONG memSize, ULONG hash, ULONG codec, BOOL keyName, TVCHAR* text)
{
    ULONG diskSize = memSize / kW;
    if (!ReadStoredName(offset, diskSize, codec, text)) return FALSE;
    ULONG stored = 0, length = 0;
    HashCode_StrLen(text, &stored, &length);
    // The length counted to the first zero must fill the stored size, so a name with a zero in its
    // middle is refused, as is one whose hash differs from the record.
    if (length != diskSize || stored != hash) return FALSE;
    if (!keyName) return TRUE;
    // The length includes the terminator, so below 2 means an empty name. Values may have one,
    // keys may not.
    if (length < 2) return FALSE;
    for (ULONG i = 0; text[i] != 0; ++i)
        if (text[i] == '\\') return FALSE;
    return TRUE;
}

// Verifies the tree below root before the file is used. Keys wait on an explicit stack rather than
// in recursion, so a deep tree in the file cannot exhaust the call stack. Each key taken from it
// has its record, name, values and children checked, and the first failure ends the walk.
BOOL CRegistry::CheckTree(ULONG root)
{
    ULONG headerSize = m_file->HeaderSize(), end = m_file->End();
    if (end < headerSize) return FALSE;
    ULONG area = end - headerSize, limit = WalkLimit();
    // One bit per byte of the blocks area: a block reached twice is a loop
    // or a shared link.
    BYTE* seen = static_cast<BYTE*>(m_porting.OSmalloc(area / 8 + 1));
    // The stack and the sibling list each have one place per block the file could hold.
    ULONG* pending = static_cast<ULONG*>(m_porting.OSmalloc(limit * sizeof(ULONG)));
    struct Sibling {
        ULONG offset;
        ULONG hash;
        ULONG size;
    };
    Sibling* siblings = static_cast<Sibling*>(m_porting.OSmalloc(limit * sizeof(Sibling)));
    TVCHAR* names = static_cast<TVCHAR*>(m_porting.OSmalloc(2 * REG_MAX_PATH * kW));
    bool ok = seen != nullptr && pending != nullptr && siblings != nullptr && names != nullptr;
    // One allocation serves both name buffers, so only names is freed.
    TVCHAR* text = names;
    TVCHAR* other = names + REG_MAX_PATH;
    // Marks the byte where a block starts and fails if it was marked before. A block 19 bytes past
    // the header uses bit 3 of byte 2.
    auto firstVisit = [&](ULONG at) {
        // Offsets come from ReadKey or ReadValue, so they name blocks inside.
        ULONG bit = at - headerSize;
        if (seen[bit / 8] & (1u << (bit % 8))) return false;
        seen[bit / 8] |= BYTE(1u << (bit % 8));
        return true;
    };
    ULONG depth = 0;
    if (ok) {
        std::memset(seen, 0, area / 8 + 1);
        KeyRecord rec;
        // The root is marked before the walk, so a child link that leads back to it counts as a
        // second visit.
        ok = ReadKey(root, &rec) && firstVisit(root);
        pending[depth++] = root;
    }
    while (ok && depth > 0) {
        ULONG key = pending[--depth];
        KeyRecord rec;
        // The root's name is not tested here; Init has already compared it with the expected root
        // name.
        ok = ReadKey(key, &rec) && rec.deleted == 0 && rec.signature != 0 &&
             (key == root || NameSound(key + sizeof(KeyRecord), rec.nameSize, rec.hash, m_keyCodec, TRUE, text));
        for (ULONG at = rec.firstValue; ok && at != 0;) {
            ValueRecord v;
            ok = ReadValue(at, &v) && firstVisit(at) && v.inUse == 1 && v.signature != 0 &&
                 NameSound(at + sizeof(ValueRecord), v.nameSize, v.hash, m_valueNameCodec, FALSE, text);
            at = v.nextValue;
        }
        ULONG count = 0;
        for (ULONG at = rec.firstChild; ok && at != 0;) {
            KeyRecord child;
            // Both counts are tested before the arrays are written, so a damaged file cannot push
            // past their ends.
            ok = ReadKey(at, &child) && firstVisit(at) && depth < limit && count < limit;
            if (!ok) break;
            pending[depth++] = at;
            siblings[count++] = {at, child.hash, child.nameSize};
            at = child.nextSibling;
        }
        // Two siblings of one name (case aside) would hide one another.
        for (ULONG i = 0; ok && i < count; ++i) {
            for (ULONG j = 0; ok && j < i; ++j) {
                // Equal names have equal hashes and sizes, so the names are read from the file for
                // those pairs alone.
                if (siblings[i].hash != siblings[j].hash || siblings[i].size != siblings[j].size) continue;
                ok = ReadStoredName(siblings[i].offset + sizeof(KeyRecord), siblings[i].size / kW, m_keyCodec, text) &&
                     ReadStoredName(siblings[j].offset + sizeof(KeyRecord), siblings[j].size / kW, m_keyCodec, other) &&
                     !SameText(text, other);
            }
        }
    }
    if (seen != nullptr) m_porting.OSfree(seen);
    if (pending != nullptr) m_porting.OSfree(pending);
    if (siblings != nullptr) m_porting.OSfree(siblings);
    if (names != nullptr) m_porting.OSfree(names);
    return ok;
}

// ---------------------------------------------------------------- names

void CRegistry::HashCode_StrLen(const TVCHAR* text, ULONG* hash, ULONG* length)
{
    // The hash is the sum of the upper-case characters, and the length includes the terminator:
    // "Ab" gives 65 + 66 = 131 and 3. "Ba" has the same hash, so a match must still be confirmed
    // on the text.
    ULONG h = 0, n = 0;
    for (; text[n] != 0; ++n) {
        TVCHAR c = tvtext::Upper(text[n]);
        h += sizeof(TVCHAR) == 1 ? ULONG(UCHAR(c)) : ULONG(USHORT(c));
    }
    *hash = h;
    *length = n + 1;
}

// Here length excludes the terminator, and a text of REG_MAX_PATH characters or more is refused so
// that the terminator fits.
BOOL CRegistry::MakeName(const TVCHAR* text, ULONG length, Name* out)
{
    if (length >= REG_MAX_PATH) return FALSE;
    for (ULONG i = 0; i < length; ++i) out->text[i] = text[i];
    out->text[length] = 0;
    ULONG withTerminator = 0;
    HashCode_StrLen(out->text, &out->hash, &withTerminator);
    // Taken from the copied text, so the stored length ends at a zero inside the given range.
    out->length = withTerminator - 1;
    return TRUE;
}

// Builds a signature from the clock and the slot's counter, so two keys made in the same second
// still differ. The file must be open, since the counter is found by table index.
ULONG CRegistry::GenerateSignature()
{
    RootRecord& r = s_roots[m_file->TableIndex()];
    ULONG t = m_porting.time(nullptr);
    ULONG c = r.counter;
    ULONG sig = t + c;
    r.counter = c + 1;
    // Zero marks a deleted record and cannot be handed out. With t = 0xFFFFFFFF and c = 1 the sum
    // wraps to 0, so the signature becomes 1 and the counter moves on to 3.
    if (sig == 0) {
        sig = t + c + 1;
        r.counter = c + 2;
    }
    return sig;
}

// Fills a new in-memory key. length includes the terminator, nameSize is in platform bytes, and
// the offset stays 0 until the caller has a block for it.
void CRegistry::InitHKEY(HKEY_struct* key, ULONG hash, ULONG length)
{
    std::memset(key, 0, sizeof(*key));
    key->rec.signature = GenerateSignature();
    key->rec.hash = hash;
    key->rec.nameSize = kW * length;
}

// Reads, decodes and converts one name. diskSize counts stored bytes with the terminator, and out
// must have room for REG_MAX_PATH characters.
BOOL CRegistry::ReadStoredName(ULONG offset, ULONG diskSize, ULONG codec, TVCHAR* out)
{
    char buf[REG_MAX_PATH];
    if (diskSize == 0 || diskSize > REG_MAX_PATH) return FALSE;
    if (!m_file->ReadExact(buf, diskSize, offset)) return FALSE;
    Decode(codec, reinterpret_cast<BYTE*>(buf), diskSize);
    // Tested after decoding, because the terminator is encoded with the name. Without it the
    // conversion below could run past the buffer.
    if (buf[diskSize - 1] != 0) return FALSE;
    return m_porting.ToUnicodeFormat(out, buf, REG_MAX_PATH * kW, 0) != 0;
}

BOOL CRegistry::WriteStoredName(ULONG offset, const Name& name, ULONG codec)
{
    char buf[REG_MAX_PATH];
    // The 8-bit form must have exactly one byte per character; otherwise the stored size and the
    // data offset worked out from it would not agree.
    if (m_porting.ToANSIFormat(buf, name.text, sizeof(buf), 0) != name.length + 1) return FALSE;
    Encode(codec, reinterpret_cast<BYTE*>(buf), name.length + 1);
    return m_file->Write(buf, name.length + 1, offset, FALSE) == name.length + 1;
}

BOOL CRegistry::NameMatches(ULONG nameOffset, ULONG memSize, ULONG hash, const Name& name, ULONG codec)
{
    // Hash and size are compared first, which avoids a file read for nearly all names that differ.
    if (hash != name.hash || memSize != kW * (name.length + 1)) return FALSE;
    TVCHAR stored[REG_MAX_PATH];
    return ReadStoredName(nameOffset, memSize / kW, codec, stored) && SameText(stored, name.text);
}

// ---------------------------------------------------------------- records

BOOL CRegistry::ReadKey(ULONG offset, KeyRecord* rec)
{
    // The capacity of the block bounds the record and what it claims to hold, so a damaged size
    // cannot lead a later read into another block.
    ULONG cap = m_file->BlockCapacity(offset);
    if (cap < sizeof(KeyRecord) || !m_file->ReadExact(rec, sizeof(*rec), offset)) return FALSE;
    if (rec->nameSize == 0 || rec->nameSize > REG_MAX_PATH || rec->nameSize > cap - sizeof(KeyRecord)) return FALSE;
    // From here the size is in platform bytes, while the file holds 8-bit bytes. A record filled
    // by ReadKey must therefore not be written back whole.
    rec->nameSize *= kW;
    return TRUE;
}

BOOL CRegistry::ReadValue(ULONG offset, ValueRecord* rec)
{
    ULONG cap = m_file->BlockCapacity(offset);
    if (cap < sizeof(ValueRecord) || !m_file->ReadExact(rec, sizeof(*rec), offset)) return FALSE;
    if (rec->nameSize == 0 || rec->nameSize > REG_MAX_PATH || rec->nameSize > cap - sizeof(ValueRecord)) return FALSE;
    // The checks above ensure that this subtraction cannot wrap below zero.
    if (rec->dataSize > cap - sizeof(ValueRecord) - rec->nameSize) return FALSE;
    rec->nameSize *= kW;
    // Only text grows in platform form; other data keeps its stored size.
    if (rec->type == 1) rec->dataSize *= kW;
    return TRUE;
}

// Changes one field of a record in the file, so a link can be altered without rewriting, or
// converting, the rest.
BOOL CRegistry::WriteWord(ULONG offset, ULONG word, ULONG value)
{
    return m_file->Write(&value, sizeof(value), offset + 4 * word, FALSE) == sizeof(value);
}

// The caller owns the new handle and releases it with RegCloseKey. Null means that the heap gave
// no memory.
DEVREG_HKEY CRegistry::NewHandle(ULONG offset, const KeyRecord& rec)
{
    DEVREG_HKEY h = static_cast<DEVREG_HKEY>(m_porting.OSmalloc(sizeof(HKEY_struct)));
    if (h != nullptr) {
        h->offset = offset;
        h->rec = rec;
    }
    return h;
}

// Reads the key's record again and copies it into the handle, so links changed through another
// handle are seen. It fails when the handle no longer names a live key.
BOOL CRegistry::LoadKey(DEVREG_HKEY key, KeyRecord* rec)
{
    if (key == nullptr || !m_open) return FALSE;
    if (!ReadKey(key->offset, rec)) return FALSE;
    // The signature ties the handle to one key: if its block was released and used again for
    // another key, the two signatures differ and the handle is refused.
    if (rec->deleted != 0 || key->rec.deleted != 0 || rec->signature == 0 || rec->signature != key->rec.signature)
        return FALSE;
    key->rec = *rec;
    return TRUE;
}

LONG CRegistry::HotSynchronise(DEVREG_HKEY key)
{
    KeyRecord rec;
    return LoadKey(key, &rec) ? REG_RESULT_SUCCESS : REG_RESULT_FAILURE;
}

// Searches the list of children. On kMissing, prev holds the last child, or 0 for an empty list,
// which is where CreateChild links a new one; on kFound it holds the sibling before the match, or
// 0 for the first.
LONG CRegistry::FindChild(ULONG, const KeyRecord& parentRec, const Name& name, ULONG* offset, KeyRecord* rec,
                          ULONG* prev)
{
    ULONG last = 0, limit = WalkLimit();
    for (ULONG at = parentRec.firstChild, steps = 0; at != 0; ++steps) {
        // More steps than the file can have blocks means that the list loops.
        if (steps > limit || !ReadKey(at, rec) || rec->deleted != 0 || rec->signature == 0) return kBad;
        if (NameMatches(at + sizeof(KeyRecord), rec->nameSize, rec->hash, name, m_keyCodec)) {
            *offset = at;
            *prev = last;
            return kFound;
        }
        last = at;
        at = rec->nextSibling;
    }
    *prev = last;
    return kMissing;
}

// The same search over a key's values. hit->prev is the predecessor of a match or, when the name
// is missing, the last value in the list.
LONG CRegistry::FindValue(const KeyRecord& keyRec, const Name& name, ValueHit* hit)
{
    ULONG last = 0, limit = WalkLimit();
    for (ULONG at = keyRec.firstValue, steps = 0; at != 0; ++steps) {
        ValueRecord rec;
        if (steps > limit || !ReadValue(at, &rec) || rec.inUse != 1 || rec.signature == 0 || rec.nextValue == at)
            return kBad;
        if (NameMatches(at + sizeof(ValueRecord), rec.nameSize, rec.hash, name, m_valueNameCodec)) {
            hit->offset = at;
            hit->rec = rec;
            hit->prev = last;
            return kFound;
        }
        last = at;
        at = rec.nextValue;
    }
    hit->offset = 0;
    hit->prev = last;
    return kMissing;
}

LONG CRegistry::LocateValue(DEVREG_HKEY key, const TVCHAR* name, KeyRecord* keyRec, Name* vname, ValueHit* hit)
{
    if (!LoadKey(key, keyRec)) return kBad;
    // A null name has length 0 and so selects the value with an empty name. A name that is too
    // long makes MakeName fail.
    if (!MakeName(name != nullptr ? name : TVTEXT(""), BoundedLength(name), vname)) return kBad;
    return FindValue(*keyRec, *vname, hit);
}

// ---------------------------------------------------------------- keys

LONG CRegistry::CreateChild(ULONG parent, const KeyRecord& parentRec, ULONG lastChild, const Name& name, ULONG* offset,
                            KeyRecord* rec)
{
    ULONG n8 = name.length + 1;
    ULONG at = m_file->Alloc(sizeof(KeyRecord) + n8);
    if (at == 0) return kBad;
    KeyRecord disk = {0, GenerateSignature(), name.hash, n8, 0, 0, 0, 0};
    bool ok = m_file->Write(&disk, sizeof(disk), at, FALSE) == sizeof(disk) &&
              WriteStoredName(at + sizeof(KeyRecord), name, m_keyCodec);
    if (ok) {
        // The first child hangs on the parent's record, a later one on the sibling before it.
        ok = parentRec.firstChild == 0 ? WriteWord(parent, kKeyFirstChild, at)
                                       : WriteWord(lastChild, kKeyNextSibling, at);
    }
    if (!ok) {
        m_file->Delete(at);
        return kBad;
    }
    *offset = at;
    *rec = disk;
    // The caller gets the size in platform bytes, as ReadKey would have given it.
    rec->nameSize = kW * n8;
    return kFound;
}

// Follows a path one name at a time and returns a new handle for the last key. With "A\B", i and j
// enclose A, then i becomes 2 and B is looked up under A. Empty parts are skipped, so an empty
// path gives a second handle to the same key.
LONG CRegistry::WalkPath(DEVREG_HKEY key, const TVCHAR* path, BOOL create, DEVREG_HKEY* out)
{
    if (out == nullptr) return REG_RESULT_FAILURE;
    *out = nullptr;
    KeyRecord cur;
    if (!LoadKey(key, &cur)) return REG_RESULT_FAILURE;
    ULONG curOffset = key->offset;
    ULONG length = BoundedLength(path);
    if (length >= REG_MAX_PATH) return REG_RESULT_FAILURE;
    for (ULONG i = 0; i < length;) {
        ULONG j = i;
        while (j < length && path[j] != '\\') ++j;
        if (j > i) {
            Name name;
            MakeName(path + i, j - i, &name);
            ULONG found = 0, prev = 0;
            KeyRecord rec;
            LONG r = FindChild(curOffset, cur, name, &found, &rec, &prev);
            // A missing part is added after the last child found by the search; a damaged list
            // (kBad) is not extended.
            if (r == kMissing && create && !m_readOnly) r = CreateChild(curOffset, cur, prev, name, &found, &rec);
            if (r != kFound) return REG_RESULT_FAILURE;
            curOffset = found;
            cur = rec;
        }
        i = j + 1;
    }
    // Creating a first child changes the starting key's record in the file, so the caller's handle
    // is brought up to date.
    KeyRecord refreshed;
    LoadKey(key, &refreshed);
    *out = NewHandle(curOffset, cur);
    return *out != nullptr ? REG_RESULT_SUCCESS : REG_RESULT_FAILURE;
}

LONG CRegistry::RegOpenKey(DEVREG_HKEY key, const TVCHAR* path, DEVREG_HKEY* out)
{
    return WalkPath(key, path, FALSE, out);
}

LONG CRegistry::RegOpenKeyEx(DEVREG_HKEY key, const TVCHAR* path, DWORD, DWORD, DEVREG_HKEY* out)
{
    return RegOpenKey(key, path, out);
}

LONG CRegistry::RegCreateKey(DEVREG_HKEY key, const TVCHAR* path, DEVREG_HKEY* out)
{
    // Cleared before the path test, so the caller does not keep an old handle after a refusal.
    if (out != nullptr) *out = nullptr;
    if (path == nullptr || path[0] == 0) return REG_RESULT_FAILURE;
    return WalkPath(key, path, TRUE, out);
}

// The class, options, access and security arguments are ignored, and the last argument is not
// written, so a caller cannot learn here whether the key was new.
LONG CRegistry::RegCreateKeyEx(DEVREG_HKEY key, const TVCHAR* path, DWORD, TVCHAR*, DWORD, DWORD, void*,
                               DEVREG_HKEY* out, DWORD*)
{
    return RegCreateKey(key, path, out);
}

LONG CRegistry::RegCloseKey(DEVREG_HKEY key)
{
    if (key == nullptr) return REG_RESULT_FAILURE;
    // Root handles live in the static table and must not reach the heap's free call.
    for (ULONG i = 0; i < VBD_MAX_FILES; ++i)
        if (key == &s_roots[i].root) return REG_RESULT_SUCCESS;
    m_porting.OSfree(key);
    return REG_RESULT_SUCCESS;
}

LONG CRegistry::RegFlushKey(DEVREG_HKEY)
{
    if (m_hasFile) m_file->Flush();
    return REG_RESULT_SUCCESS;
}

// Walks a value list, releasing its blocks when apply is TRUE and merely checking it otherwise.
// RegDeleteKey runs it both ways.
BOOL CRegistry::DeleteAllValues(ULONG firstValue, BOOL apply)
{
    ULONG limit = WalkLimit();
    for (ULONG at = firstValue, steps = 0; at != 0; ++steps) {
        ValueRecord rec;
        if (steps > limit || !ReadValue(at, &rec)) return FALSE;
        if (apply) {
            // The signature is cleared before the block is released, so a stale link to it no
            // longer finds a live value. The next link comes from the copy in rec, not from the
            // released block.
            WriteWord(at, kValueSignature, 0);
            m_file->Delete(at);
        }
        at = rec.nextValue;
    }
    return TRUE;
}

BOOL CRegistry::DeleteKeyBlock(ULONG offset, const KeyRecord& rec, ULONG depth, BOOL apply, ULONG* budget)
{
    // Paths of REG_MAX_PATH characters nest at most half as deep.
    if (depth > REG_MAX_PATH / 2) return FALSE;
    // Children and values go before the key itself, whose record holds the links to them.
    if (!DeleteAllKeys(rec.firstChild, depth + 1, apply, budget)) return FALSE;
    if (!DeleteAllValues(rec.firstValue, apply)) return FALSE;
    if (apply) {
        WriteWord(offset, kKeySignature, 0);
        m_file->Delete(offset);
    }
    return TRUE;
}

// Handles a whole list of siblings. The budget is shared by the entire recursion and falls by one
// for each key, so a loop ends in FALSE even if it spans several levels.
BOOL CRegistry::DeleteAllKeys(ULONG first, ULONG depth, BOOL apply, ULONG* budget)
{
    for (ULONG at = first; at != 0;) {
        KeyRecord rec;
        if (*budget == 0 || !ReadKey(at, &rec) || rec.deleted != 0 || rec.signature == 0) return FALSE;
        --*budget;
        ULONG next = rec.nextSibling;
        if (!DeleteKeyBlock(at, rec, depth, apply, budget)) return FALSE;
        at = next;
    }
    return TRUE;
}

// Splits the path into a parent and a last name, then removes that key with everything below it.
// "A\B\" loses its final backslash, split becomes 2, the name is B and the parent path is "A".
LONG CRegistry::RegDeleteKey(DEVREG_HKEY key, const TVCHAR* path)
{
    if (m_readOnly || path == nullptr || path[0] == 0) return REG_RESULT_FAILURE;
    ULONG length = BoundedLength(path);
    if (length >= REG_MAX_PATH) return REG_RESULT_FAILURE;
    TVCHAR parentPath[REG_MAX_PATH];
    for (ULONG i = 0; i < length; ++i) parentPath[i] = path[i];
    if (parentPath[length - 1] == '\\') --length;
    parentPath[length] = 0;
    ULONG split = length;
    while (split > 0 && parentPath[split - 1] != '\\') --split;
    // No name is left, as with a lone backslash or two at the end.
    if (split == length) return REG_RESULT_FAILURE;
    Name name;
    // The name is copied before the parent path is cut. With a single name, split is 0 and the cut
    // overwrites its first character; the empty parent path then opens the key itself.
    MakeName(parentPath + split, length - split, &name);
    parentPath[split > 0 ? split - 1 : 0] = 0;

    DEVREG_HKEY parent = nullptr;
    if (RegOpenKey(key, parentPath, &parent) != REG_RESULT_SUCCESS) return REG_RESULT_FAILURE;
    LONG result = REG_RESULT_FAILURE;
    ULONG target = 0, prev = 0;
    KeyRecord rec;
    if (FindChild(parent->offset, parent->rec, name, &target, &rec, &prev) == kFound) {
        // The whole subtree is checked before anything changes.
        ULONG budget = WalkLimit();
        if (DeleteKeyBlock(target, rec, 0, FALSE, &budget)) {
            // The key leaves its parent's list before its blocks are released, so the list does
            // not lead into free blocks.
            bool unlinked = prev == 0 ? WriteWord(parent->offset, kKeyFirstChild, rec.nextSibling)
                                      : WriteWord(prev, kKeyNextSibling, rec.nextSibling);
            if (unlinked) {
                budget = WalkLimit();
                DeleteKeyBlock(target, rec, 0, TRUE, &budget);
                result = REG_RESULT_SUCCESS;
            }
        }
    }
    RegCloseKey(parent);
    KeyRecord refreshed;
    // The removed key may have been the first child, in which case the handle's copy of the link
    // is out of date.
    LoadKey(key, &refreshed);
    return result;
}

// ---------------------------------------------------------------- values

LONG CRegistry::RegSetValueEx(DEVREG_HKEY key, const TVCHAR* name, DWORD, DWORD type, const BYTE* data, DWORD size)
{
    if (m_readOnly || size > kMaxData || (data == nullptr && size != 0)) return REG_RESULT_FAILURE;
    KeyRecord keyRec;
    Name vname;
    ValueHit hit;
    // kMissing goes on to create the value; only a bad handle, name or list ends the call.
    LONG found = LocateValue(key, name, &keyRec, &vname, &hit);
    if (found == kBad) return REG_RESULT_FAILURE;

    // The data as stored: strings as 8-bit text of half the platform size.
    ULONG code = TypeCode(type);
    // With two-byte characters, 10 bytes of text become 5 stored bytes; other types keep their
    // size.
    ULONG diskSize = code == 1 ? size / kW : size;
    BYTE* disk = nullptr;
    if (diskSize != 0) {
        // The extra byte gives the converter room for a terminator. It is not counted in diskSize
        // and is not written to the file.
        disk = static_cast<BYTE*>(m_porting.OSmalloc(diskSize + 1));
        if (disk == nullptr) return REG_RESULT_FAILURE;
        std::memset(disk, 0, diskSize + 1);
        if (code == 1) {
            // The caller's text may lack a terminator, so it is copied to a buffer that adds one
            // before conversion.
            TVCHAR* wide = static_cast<TVCHAR*>(m_porting.OSmalloc((diskSize + 1) * kW));
            bool ok = wide != nullptr;
            if (ok) {
                std::memcpy(wide, data, diskSize * kW);
                wide[diskSize] = 0;
                ok = m_porting.ToANSIFormat(reinterpret_cast<char*>(disk), wide, diskSize + 1, 0) != 0;
                m_porting.OSfree(wide);
            }
            if (!ok) {
                m_porting.OSfree(disk);
                return REG_RESULT_FAILURE;
            }
        } else {
            std::memcpy(disk, data, diskSize);
        }
        // Encoding comes after the conversion and covers exactly the stored bytes, as
        // ReadValueData decodes them.
        Encode(m_valueDataCodec, disk, diskSize);
    }

    ULONG n8 = vname.length + 1;
    // A double word named "Ver" needs 32 + 4 + 4 = 40 bytes.
    ULONG need = sizeof(ValueRecord) + n8 + diskSize;
    LONG result = REG_RESULT_FAILURE;
    ValueRecord rec = {1, 0, vname.hash, n8, code, diskSize, 0, 0};
    // The name is not written again: it matched in length, so the data offset is unchanged, and it
    // keeps the letter case it was first stored with.
    if (found == kFound && need <= m_file->BlockCapacity(hit.offset)) {
        // Rewritten in place: the block really holds the new data.
        rec.signature = GenerateSignature();
        rec.nextValue = hit.rec.nextValue;
        if (m_file->Write(&rec, sizeof(rec), hit.offset, FALSE) == sizeof(rec) &&
            (diskSize == 0 || m_file->Write(disk, diskSize, hit.offset + sizeof(ValueRecord) + n8, FALSE) == diskSize))
            result = REG_RESULT_SUCCESS;
    } else {
        // A new block, written whole before it is linked; a replaced value's
        // old block is released only once the new one stands in its place.
        ULONG at = m_file->Alloc(need);
        if (at != 0) {
            rec.signature = GenerateSignature();
            // A replacement takes over the old value's next link and so keeps its place in the
            // list.
            rec.nextValue = found == kFound ? hit.rec.nextValue : 0;
            bool ok =
                m_file->Write(&rec, sizeof(rec), at, FALSE) == sizeof(rec) &&
                WriteStoredName(at + sizeof(ValueRecord), vname, m_valueNameCodec) &&
                (diskSize == 0 || m_file->Write(disk, diskSize, at + sizeof(ValueRecord) + n8, FALSE) == diskSize);
            if (ok) {
                ULONG prev = hit.prev;
                if (found == kFound) {
                    ok = prev == 0 ? WriteWord(key->offset, kKeyFirstValue, at) : WriteWord(prev, kValueNext, at);
                } else {
                    // For a new name, prev is the last value seen by the search, so the block is
                    // appended there.
                    ok = keyRec.firstValue == 0 ? WriteWord(key->offset, kKeyFirstValue, at)
                                                : WriteWord(prev, kValueNext, at);
                }
            }
            if (ok) {
                if (found == kFound) {
                    WriteWord(hit.offset, kValueSignature, 0);
                    m_file->Delete(hit.offset);
                }
                result = REG_RESULT_SUCCESS;
            } else {
                // The new block was not linked, so it can be given back, and an old value remains
                // in use.
                m_file->Delete(at);
            }
        }
    }
    if (disk != nullptr) m_porting.OSfree(disk);
    KeyRecord refreshed;
    // Setting the first value, or replacing it, changes the key's record in the file.
    LoadKey(key, &refreshed);
    return result;
}

// Reads, decodes and converts a value's data. out must hold rec.dataSize bytes, which the callers
// check first, and rec must come from ReadValue because its size is in platform bytes.
LONG CRegistry::ReadValueData(const ValueRecord& rec, ULONG dataOffset, BYTE* out)
{
    ULONG diskSize = rec.type == 1 ? rec.dataSize / kW : rec.dataSize;
    if (diskSize == 0) return REG_RESULT_SUCCESS;
    BYTE* disk = static_cast<BYTE*>(m_porting.OSmalloc(diskSize + 1));
    if (disk == nullptr) return REG_RESULT_FAILURE;
    LONG result = REG_RESULT_FAILURE;
    if (m_file->ReadExact(disk, diskSize, dataOffset)) {
        Decode(m_valueDataCodec, disk, diskSize);
        // Gives the text converter an end even when the value was stored without one.
        disk[diskSize] = 0;
        if (rec.type != 1) {
            std::memcpy(out, disk, diskSize);
            result = REG_RESULT_SUCCESS;
        } else {
            TVCHAR* wide = static_cast<TVCHAR*>(m_porting.OSmalloc((diskSize + 1) * kW));
            if (wide != nullptr) {
                // Text may end before diskSize characters; the zeros make the rest of the copied
                // bytes defined.
                std::memset(wide, 0, (diskSize + 1) * kW);
                if (m_porting.ToUnicodeFormat(wide, reinterpret_cast<char*>(disk), (diskSize + 1) * kW, 0) != 0) {
                    std::memcpy(out, wide, diskSize * kW);
                    result = REG_RESULT_SUCCESS;
                }
                m_porting.OSfree(wide);
            }
        }
    }
    m_porting.OSfree(disk);
    return result;
}

// With null data, this reports just the type and size, so a caller can ask for the size first and
// then allocate.
LONG CRegistry::RegQueryValueEx(DEVREG_HKEY key, const TVCHAR* name, DWORD*, DWORD* type, BYTE* data, DWORD* size)
{
    KeyRecord keyRec;
    Name vname;
    ValueHit hit;
    if (LocateValue(key, name, &keyRec, &vname, &hit) != kFound) return REG_RESULT_FAILURE;
    if (data != nullptr) {
        if (size == nullptr) return REG_RESULT_FAILURE;
        // The needed size is returned in bytes, and neither data nor type is written.
        if (*size < hit.rec.dataSize) {
            *size = hit.rec.dataSize;
            return REG_RESULT_MORE_DATA;
        }
    }
    if (type != nullptr) *type = ReportedType(hit.rec.type);
    if (data != nullptr &&
        ReadValueData(hit.rec, hit.offset + sizeof(ValueRecord) + hit.rec.nameSize / kW, data) != REG_RESULT_SUCCESS)
        return REG_RESULT_FAILURE;
    if (size != nullptr) *size = hit.rec.dataSize;
    return REG_RESULT_SUCCESS;
}

LONG CRegistry::RegDeleteValue(DEVREG_HKEY key, const TVCHAR* name)
{
    if (m_readOnly) return REG_RESULT_FAILURE;
    KeyRecord keyRec;
    Name vname;
    ValueHit hit;
    if (LocateValue(key, name, &keyRec, &vname, &hit) != kFound) return REG_RESULT_FAILURE;
    // The value is taken out of the list before its block is cleared and released; if the link
    // cannot be written, nothing else changes.
    bool ok = hit.prev == 0 ? WriteWord(key->offset, kKeyFirstValue, hit.rec.nextValue)
                            : WriteWord(hit.prev, kValueNext, hit.rec.nextValue);
    if (!ok) return REG_RESULT_FAILURE;
    WriteWord(hit.offset, kValueSignature, 0);
    m_file->Delete(hit.offset);
    LoadKey(key, &keyRec);
    return REG_RESULT_SUCCESS;
}

LONG CRegistry::RegSetValue(DEVREG_HKEY key, const TVCHAR* path, DWORD type, const TVCHAR* data, DWORD size)
{
    if (m_readOnly) return REG_RESULT_FAILURE;
    DEVREG_HKEY sub = nullptr;
    // The key is created if it is missing, and an empty path fails here, unlike in RegQueryValue.
    if (RegCreateKey(key, path, &sub) != REG_RESULT_SUCCESS) return REG_RESULT_FAILURE;
    LONG r = RegSetValueEx(sub, TVTEXT(""), 0, type, reinterpret_cast<const BYTE*>(data), size);
    RegCloseKey(sub);
    return r;
}

LONG CRegistry::RegQueryValue(DEVREG_HKEY key, const TVCHAR* path, TVCHAR* data, LONG* size)
{
    DEVREG_HKEY sub = nullptr;
    if (RegOpenKey(key, path, &sub) != REG_RESULT_SUCCESS) return REG_RESULT_FAILURE;
    // The size is signed in this call, so a negative one is treated as an empty buffer.
    DWORD s = size != nullptr && *size > 0 ? DWORD(*size) : 0;
    LONG r = RegQueryValueEx(sub, TVTEXT(""), nullptr, nullptr, reinterpret_cast<BYTE*>(data),
                             size != nullptr ? &s : nullptr);
    // The size is written back on success and when the buffer is too small; other failures leave
    // it unchanged.
    if (size != nullptr && (r == REG_RESULT_SUCCESS || r == REG_RESULT_MORE_DATA)) *size = LONG(s);
    RegCloseKey(sub);
    return r;
}

// ---------------------------------------------------------------- enumeration

LONG CRegistry::StepToKey(ULONG at, ULONG i, ULONG index, ULONG* found, KeyRecord* rec)
{
    ULONG limit = WalkLimit();
    // i is the index of the key at offset at, so a walk may begin in the middle: starting at child
    // 3 and asking for 5 takes two steps.
    for (ULONG steps = 0;; ++steps, ++i) {
        if (at == 0) return REG_RESULT_NO_MORE_ITEMS;
        if (steps > limit || !ReadKey(at, rec) || rec->deleted != 0 || rec->signature == 0) return REG_RESULT_FAILURE;
        if (i == index) break;
        at = rec->nextSibling;
    }
    *found = at;
    return REG_RESULT_SUCCESS;
}

LONG CRegistry::CopyKeyName(ULONG at, const KeyRecord& rec, TVCHAR* name, DWORD size)
{
    TVCHAR text[REG_MAX_PATH];
    if (!ReadStoredName(at + sizeof(KeyRecord), rec.nameSize / kW, m_keyCodec, text)) return REG_RESULT_FAILURE;
    ULONG n = tvtext::Length(text);
    // size counts characters, so "abc" needs 4. A null buffer is answered like one that is too
    // small.
    if (name == nullptr || size < n + 1) return REG_RESULT_MORE_DATA;
    std::memcpy(name, text, (n + 1) * kW);
    return REG_RESULT_SUCCESS;
}

LONG CRegistry::RegEnumKey(DEVREG_HKEY key, DWORD index, TVCHAR* name, DWORD size)
{
    KeyRecord keyRec, rec;
    if (!LoadKey(key, &keyRec)) return REG_RESULT_FAILURE;
    // No file holds more keys than the limit: a higher index means a cycle.
    if (index > WalkLimit()) return REG_RESULT_FAILURE;
    ULONG at = 0;
    LONG r = StepToKey(keyRec.firstChild, 0, index, &at, &rec);
    return r != REG_RESULT_SUCCESS ? r : CopyKeyName(at, rec, name, size);
}

// Enumerates like the base class but remembers where the last call stopped, so asking for 0, 1, 2
// and so on takes one step per call instead of starting again at the first child.
LONG CRegistryCache::RegEnumKey(DEVREG_HKEY key, DWORD index, TVCHAR* name, DWORD size)
{
    KeyRecord keyRec, rec;
    if (!LoadKey(key, &keyRec)) return REG_RESULT_FAILURE;
    if (keyRec.firstChild == 0) return REG_RESULT_NO_MORE_ITEMS;
    if (index > WalkLimit()) return REG_RESULT_FAILURE;
    Entry* hitEntry = nullptr;
    for (ULONG e = 0; e < kEntries && hitEntry == nullptr; ++e) {
        const HKEY_struct& c = m_cache[e].key;
        // An entry is used only while the signature and the links of the key's record are the same
        // as when it was stored.
        if (c.offset == key->offset && c.rec.signature == keyRec.signature && c.rec.firstChild == keyRec.firstChild &&
            c.rec.firstValue == keyRec.firstValue && c.rec.nextSibling == keyRec.nextSibling)
            hitEntry = &m_cache[e];
    }
    ULONG at = keyRec.firstChild, i = 0;
    // After index 1 the entry holds child 2 and index 2, so a call for 2 starts right there. A
    // smaller index starts from the first child, since the list runs one way.
    if (hitEntry != nullptr && hitEntry->index <= index && index != 0) {
        at = hitEntry->next;
        i = hitEntry->index;
    }
    LONG r = StepToKey(at, i, index, &at, &rec);
    if (r != REG_RESULT_SUCCESS) return r;
    if (hitEntry == nullptr) {
        hitEntry = &m_cache[m_insert];
        // Entries are replaced in turn, the oldest inserted first.
        m_insert = (m_insert + 1) % kEntries;
    }
    hitEntry->key.offset = key->offset;
    hitEntry->key.rec = keyRec;
    // The entry is updated before the name is copied. If the buffer proves too small, a retry with
    // the same index finds a larger stored index and walks from the start.
    hitEntry->next = rec.nextSibling;
    hitEntry->index = index + 1;
    return CopyKeyName(at, rec, name, size);
}

LONG CRegistry::RegEnumKeyEx(DEVREG_HKEY key, DWORD index, TVCHAR* name, DWORD* size, DWORD*, TVCHAR*, DWORD*, void*)
{
    if (size == nullptr) return REG_RESULT_FAILURE;
    LONG r = RegEnumKey(key, index, name, *size);
    // On success the size becomes the name's length without the terminator; otherwise it keeps the
    // caller's capacity.
    if (r == REG_RESULT_SUCCESS) *size = tvtext::Length(name);
    return r;
}

LONG CRegistry::RegEnumValue(DEVREG_HKEY key, DWORD index, TVCHAR* name, DWORD* nameSize, DWORD*, DWORD* type,
                             BYTE* data, DWORD* dataSize)
{
    KeyRecord keyRec;
    if (!LoadKey(key, &keyRec)) return REG_RESULT_FAILURE;
    ULONG at = keyRec.firstValue, limit = WalkLimit();
    if (index > limit) return REG_RESULT_FAILURE;
    ValueRecord rec;
    for (ULONG i = 0;; ++i) {
        if (at == 0) return REG_RESULT_NO_MORE_ITEMS;
        // A value that links to itself is rejected at once, without waiting for the step limit.
        if (i > limit || !ReadValue(at, &rec) || rec.inUse != 1 || rec.signature == 0 || rec.nextValue == at)
            return REG_RESULT_FAILURE;
        if (i == index) break;
        at = rec.nextValue;
    }
    TVCHAR text[REG_MAX_PATH];
    if (!ReadStoredName(at + sizeof(ValueRecord), rec.nameSize / kW, m_valueNameCodec, text)) return REG_RESULT_FAILURE;
    ULONG n = tvtext::Length(text);
    if (name != nullptr) {
        // The name buffer's capacity in characters, terminator included.
        if (nameSize == nullptr) return REG_RESULT_FAILURE;
        if (*nameSize < n + 1) {
            *nameSize = n + 1;
            return REG_RESULT_MORE_DATA;
        }
        std::memcpy(name, text, (n + 1) * kW);
    }
    // The data size is tested after the name has been copied, so the name buffer may already be
    // filled when this returns REG_RESULT_MORE_DATA.
    if (data != nullptr) {
        if (dataSize == nullptr) return REG_RESULT_FAILURE;
        if (*dataSize < rec.dataSize) {
            *dataSize = rec.dataSize;
            return REG_RESULT_MORE_DATA;
        }
    }
    if (nameSize != nullptr) *nameSize = n;
    if (type != nullptr) *type = ReportedType(rec.type);
    if (data != nullptr && ReadValueData(rec, at + sizeof(ValueRecord) + rec.nameSize / kW, data) != REG_RESULT_SUCCESS)
        return REG_RESULT_FAILURE;
    if (dataSize != nullptr) *dataSize = rec.dataSize;
    return REG_RESULT_SUCCESS;
}

LONG CRegistry::RegQueryInfoKey(DEVREG_HKEY key, TVCHAR*, DWORD*, DWORD*, DWORD* subKeys, DWORD* maxSubKeyLen, DWORD*,
                                DWORD* values, DWORD* maxValueNameLen, DWORD* maxValueLen, DWORD*, void*)
{
    KeyRecord keyRec;
    if (!LoadKey(key, &keyRec)) return REG_RESULT_FAILURE;
    ULONG limit = WalkLimit();
    ULONG nKeys = 0, maxKey = 0;
    for (ULONG at = keyRec.firstChild; at != 0; ++nKeys) {
        KeyRecord rec;
        if (nKeys > limit || !ReadKey(at, &rec) || rec.deleted != 0 || rec.signature == 0) return REG_RESULT_FAILURE;
        // Longest names are reported in characters without the terminator.
        ULONG len = rec.nameSize / kW - 1;
        if (len > maxKey) maxKey = len;
        at = rec.nextSibling;
    }
    ULONG nValues = 0, maxName = 0, maxData = 0;
    for (ULONG at = keyRec.firstValue; at != 0; ++nValues) {
        ValueRecord rec;
        if (nValues > limit || !ReadValue(at, &rec) || rec.inUse != 1 || rec.signature == 0) return REG_RESULT_FAILURE;
        ULONG len = rec.nameSize / kW - 1;
        if (len > maxName) maxName = len;
        if (rec.dataSize > maxData) maxData = rec.dataSize;
        at = rec.nextValue;
    }
    // Results are stored after both lists have been walked, so a damaged list leaves the caller's
    // variables untouched.
    if (subKeys != nullptr) *subKeys = nKeys;
    if (maxSubKeyLen != nullptr) *maxSubKeyLen = maxKey;
    if (values != nullptr) *values = nValues;
    if (maxValueNameLen != nullptr) *maxValueNameLen = maxName;
    if (maxValueLen != nullptr) *maxValueLen = maxData;
    return REG_RESULT_SUCCESS;
}

// ---------------------------------------------------------------- open and close

BOOL CRegistry::GetTavrelHdr(const TVCHAR* path, TavrelHeaderTag* out)
{
    // Reads the tag through a handle of its own, closed before Init opens the file through m_file.
    HANDLE h = m_porting.CreateFile(path, TV_GENERIC_READ, 0, nullptr, 0, 0, nullptr);
    if (h == TV_INVALID_HANDLE) return FALSE;
    DWORD done = 0;
    BOOL ok = m_porting.SetFilePointer(h, LONG(REG_TAG_OFFSET), nullptr, 0) &&
              m_porting.ReadFile(h, out, sizeof(*out), &done, nullptr);
    m_porting.CloseFileHandle(h);
    return ok;
}

// Opens an existing file after checking it, or creates one with a root key. The codecs must be set
// beforehand, because the root name is read or written with them. A missing file is created
// whatever the mode.
BOOL CRegistry::Init(const TVCHAR* path, AccessMode mode)
{
    if (!m_hasFile) return FALSE;
    if (m_open) Shutdown();
    HKEY_struct root;
    bool fresh = false;
    if (mode != VBD_CREATE && m_file->Exists(path)) {
        if (!m_file->Open(path, mode)) return FALSE;
        ULONG at = m_file->FindFirstObject(0);
        KeyRecord rec;
        TVCHAR text[REG_MAX_PATH];
        TVCHAR expected[REG_MAX_PATH];
        // The root must be the file's first object and carry the expected name, and the tree below
        // it must pass CheckTree; otherwise the file is closed again before any handle exists.
        bool ok = m_file->HeaderSize() == sizeof(VBDFileHeader) + REG_DATABASE_EXTRA && at != 0 && ReadKey(at, &rec) &&
                  NameSound(at + sizeof(KeyRecord), rec.nameSize, rec.hash, m_keyCodec, TRUE, text) &&
                  m_porting.ToUnicodeFormat(expected, HKEY_ROOT_NAME, sizeof(expected), 0) != 0 &&
                  SameText(text, expected) && CheckTree(at);
        if (!ok) {
            m_file->Close(FALSE);
            return FALSE;
        }
        root.offset = at;
        root.rec = rec;
    } else {
        if (!m_file->Create(path, REG_DATABASE_EXTRA)) return FALSE;
        Name name;
        TVCHAR text[REG_MAX_PATH];
        m_porting.ToUnicodeFormat(text, HKEY_ROOT_NAME, sizeof(text), 0);
        MakeName(text, tvtext::Length(text), &name);
        // The signature comes from the table slot, so the file has to be created before this call.
        InitHKEY(&root, name.hash, name.length + 1);
        ULONG n8 = name.length + 1;
        root.offset = m_file->Alloc(sizeof(KeyRecord) + n8);
        KeyRecord disk = root.rec;
        // The file copy takes the 8-bit size, while root.rec keeps the platform size.
        disk.nameSize = n8;
        bool ok = root.offset != 0 && m_file->Write(&disk, sizeof(disk), root.offset, FALSE) == sizeof(disk) &&
                  WriteStoredName(root.offset + sizeof(KeyRecord), name, m_keyCodec);
        if (!ok) {
            m_file->Close(FALSE);
            return FALSE;
        }
        fresh = true;
    }
    RootRecord& r = s_roots[m_file->TableIndex()];
    if (r.useCount == 0) r.counter = 0;
    // A later user of the slot shares the root already there, so handles from RootKey stay valid.
    // A newly created file replaces it, because its root has a new signature.
    if (r.useCount == 0 || fresh) r.root = root;
    ++r.useCount;
    m_readOnly = mode == VBD_READONLY;
    // Set before the Ready test, because Shutdown does nothing on a registry that is not open, and
    // the use count has already been raised.
    m_open = TRUE;
    if (!m_file->Ready()) {
        Shutdown();
        return FALSE;
    }
    return TRUE;
}

// Opens or creates a file as the tag asks. The header in the file is compared with the tag first,
// then the codecs are chosen, then the other Init does the work, and a new header is written last.
BOOL CRegistry::Init(const TVCHAR* path, const TavrelHeaderTag* tag)
{
    if (path == nullptr || path[0] == 0 || tag == nullptr || !m_hasFile) return FALSE;
    TavrelHeaderTag stored;
    bool haveStored = GetTavrelHdr(path, &stored);
    ULONG codecs[3] = {0, 0, 0};
    // All three encryptors must be known; one that gives 0 refuses the header. The numbers wait in
    // codecs until the request has been accepted.
    auto acceptProtected = [&](const TavrelHeaderTag& t) {
        codecs[0] = CheckEncryptor(&t.keyNameEncryptor);
        codecs[1] = CheckEncryptor(&t.valueNameEncryptor);
        codecs[2] = CheckEncryptor(&t.valueDataEncryptor);
        return codecs[0] != 0 && codecs[1] != 0 && codecs[2] != 0;
    };
    auto useCodecs = [&]() {
        m_keyCodec = codecs[0];
        m_valueNameCodec = codecs[1];
        m_valueDataCodec = codecs[2];
    };
    // Builds the header for a new file. The encryptors are copied from the tag for a protected
    // file and stay zero for a plain one.
    auto newHeader = [&](ULONG kind, ULONG protection) {
        std::memset(&stored, 0, sizeof(stored));
        stored.id = tag->id;
        stored.kind = kind;
        stored.protection = protection;
        if (protection == TAVREL_PROTECTED) {
            if (!acceptProtected(*tag)) return false;
            stored.keyNameEncryptor = tag->keyNameEncryptor;
            stored.valueNameEncryptor = tag->valueNameEncryptor;
            stored.valueDataEncryptor = tag->valueDataEncryptor;
        }
        return true;
    };
    // Runs after Init has opened the file. If the header cannot be written, the registry is closed
    // again so that it is not used without one.
    auto writeHeader = [&]() {
        if (m_file->Write(&stored, sizeof(stored), REG_TAG_OFFSET, FALSE) == sizeof(stored)) return TRUE;
        Shutdown();
        return FALSE;
    };

    switch (tag->kind) {
    case TAVREL_KIND_OPEN:
        if (!haveStored) return FALSE;
        // A plain file opens whatever the tag's identifier. A protected one must have the same
        // identifier, and its codecs come from the stored header, not from the caller's tag.
        if (stored.protection != TAVREL_PLAIN &&
            !(stored.id == tag->id && (stored.kind == TAVREL_KIND_OPEN || stored.kind == TAVREL_KIND_READWRITE) &&
              stored.protection == TAVREL_PROTECTED && acceptProtected(stored)))
            return FALSE;
        useCodecs();
        return Init(path, VBD_READONLY);
    case TAVREL_KIND_CREATE: {
        ULONG protection;
        if (tag->protection == TAVREL_REQUEST_PROTECTED)
            protection = TAVREL_PROTECTED;
        else if (tag->protection == TAVREL_REQUEST_PLAIN)
            protection = TAVREL_PLAIN;
        else
            return FALSE;
        // The stored kind is the open one, so a protected file made here can later be opened
        // read-only but does not meet the condition of the read-write case.
        if (!newHeader(TAVREL_KIND_OPEN, protection)) return FALSE;
        useCodecs();
        return Init(path, VBD_CREATE) && writeHeader();
    }
    case TAVREL_KIND_READWRITE:
        if (haveStored) {
            if (stored.protection != TAVREL_PLAIN &&
                !(stored.id == tag->id && stored.kind == TAVREL_KIND_READWRITE &&
                  stored.protection == TAVREL_PROTECTED && acceptProtected(stored)))
                return FALSE;
            useCodecs();
            return Init(path, VBD_READWRITE);
        }
        // No header could be read, so the tag itself decides the protection and a header is
        // written after Init.
        if (tag->protection != TAVREL_PROTECTED && tag->protection != TAVREL_PLAIN) return FALSE;
        if (!newHeader(TAVREL_KIND_READWRITE, tag->protection)) return FALSE;
        useCodecs();
        return Init(path, VBD_READWRITE) && writeHeader();
    default:
        return FALSE;
    }
}

// May be called repeatedly, since a registry that is not open returns at once. The table index is
// read before Close, while the file still holds its slot, to lower the shared use count.
void CRegistry::Shutdown()
{
    if (!m_open) return;
    LONG index = m_file->TableIndex();
    if (index >= 0 && s_roots[index].useCount > 0) --s_roots[index].useCount;
    m_file->Close(TRUE);
    m_open = FALSE;
}
