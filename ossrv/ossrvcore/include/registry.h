// The registry database: a tree of keys under one root, each key holding
// named values (string, 32-bit number or bytes), stored in a block container
// file made with 1,024 extra header bytes. At file offset 40 the file holds
// the database's TavrelHeaderTag.
//
// Key block:   KeyRecord (32 bytes) + 8-bit name with its terminator.
// Value block: ValueRecord (32 bytes) + 8-bit name with its terminator + data.
// String data is kept as 8-bit text; sizes of names and strings are reported
// in platform characters (UTF-16 on NT: twice the stored size).
//
// Protected databases pass every stored name and every value's data through
// a scrambler: byte i of a field (counted from the field's start) is XORed
// with (0xA5 + 61 * i) mod 256. It keeps the length and hides the text from a
// casual look at the file; it is not encryption. Its id is
// CLSID_TvRegScrambler; CLSID_TvRegNoEncryptor names the identity.
//
// Results are Win32 numbers: 0 success, 1 failure, 234 more data, 259 no
// more items. Every walk of a chain of keys or values stops at offsets that
// are not blocks in use and on cycles, giving 1.
//
// An existing database is checked whole when it is opened, and refused as
// damaged unless every key and value below the root is reached exactly once
// (no link loops back or is shared), every record is in use, every stored
// name reads back whole with its hash, and every key name can be named in a
// path: not empty, without a backslash, unique among its siblings. So no
// walk can loop or skip what a reader of the file would see.
//
// Key signatures are the sum of the system time in milliseconds and a
// counter kept per file, so that a key created later in the same block never
// carries the signature of a deleted one and old handles stay refused.
#pragma once

#include "iasdevreg.h"
#include "vbdfile.h"

TV_DEFINE_GUID(CLSID_TvRegNoEncryptor, 0x6B1D3A52, 0x8E47, 0x4C21, 0x9F, 0x03, 0x5D, 0x72, 0xB1, 0x4E, 0x08, 0xC6);
TV_DEFINE_GUID(CLSID_TvRegScrambler, 0x3F8C27E9, 0x14A6, 0x4B5D, 0xA2, 0x91, 0xC7, 0x3E, 0x60, 0xD5, 0x2B, 0x17);

#define REG_RESULT_SUCCESS 0L
#define REG_RESULT_FAILURE 1L
#define REG_RESULT_MORE_DATA 234L
#define REG_RESULT_NO_MORE_ITEMS 259L

// Longest key path or name in characters, terminator included.
#define REG_MAX_PATH 260

#define HKEY_ROOT_NAME "DEVELOPER REGISTRY"
#define REG_DATABASE_EXTRA 1024UL
#define REG_TAG_OFFSET 40UL

#pragma pack(push, 4)
struct KeyRecord {
    ULONG deleted;
    ULONG signature;
    ULONG hash;
    ULONG nameSize;  // on disk: 8-bit size with terminator; in memory: platform size
    ULONG reserved;
    ULONG firstValue;
    ULONG nextSibling;
    ULONG firstChild;
};
struct ValueRecord {
    ULONG inUse;
    ULONG signature;
    ULONG hash;
    ULONG nameSize;  // as KeyRecord
    ULONG type;      // 0 number, 1 string, 2 other
    ULONG dataSize;  // on disk as stored; in memory strings in platform size
    ULONG reserved;
    ULONG nextValue;
};
struct HKEY_struct {
    ULONG offset;   // data offset of the key block
    KeyRecord rec;  // as last read, name size in platform size
};
#pragma pack(pop)
static_assert(sizeof(KeyRecord) == 32, "key record is 32 bytes");
static_assert(sizeof(ValueRecord) == 32, "value record is 32 bytes");
static_assert(sizeof(HKEY_struct) == 36, "key handle is 36 bytes");

// Encryptor row: encode and decode in place, keeping the length.
typedef void (*RegCodec)(BYTE* data, ULONG size);
struct EncryptorDescriptor {
    GUID id;
    RegCodec encode;
    RegCodec decode;
};

class CRegistry {
public:
    CRegistry();
    virtual ~CRegistry();
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;

    void Init(IasOSSrv* os, IasSystem* sys);

    virtual BOOL Init(const TVCHAR* path, const TavrelHeaderTag* tag);
    virtual void Shutdown();
    virtual LONG HotSynchronise(DEVREG_HKEY key);
    virtual ULONG CheckEncryptor(const GUID* id);
    virtual LONG RegCloseKey(DEVREG_HKEY key);
    virtual LONG RegCreateKey(DEVREG_HKEY key, const TVCHAR* path, DEVREG_HKEY* out);
    virtual LONG RegCreateKeyEx(DEVREG_HKEY key, const TVCHAR* path, DWORD reserved, TVCHAR* cls, DWORD options,
                                DWORD access, void* security, DEVREG_HKEY* out, DWORD* disposition);
    virtual LONG RegOpenKey(DEVREG_HKEY key, const TVCHAR* path, DEVREG_HKEY* out);
    virtual LONG RegOpenKeyEx(DEVREG_HKEY key, const TVCHAR* path, DWORD options, DWORD access, DEVREG_HKEY* out);
    virtual LONG RegSetValue(DEVREG_HKEY key, const TVCHAR* path, DWORD type, const TVCHAR* data, DWORD size);
    virtual LONG RegSetValueEx(DEVREG_HKEY key, const TVCHAR* name, DWORD reserved, DWORD type, const BYTE* data,
                               DWORD size);
    virtual LONG RegQueryValue(DEVREG_HKEY key, const TVCHAR* path, TVCHAR* data, LONG* size);
    virtual LONG RegQueryValueEx(DEVREG_HKEY key, const TVCHAR* name, DWORD* reserved, DWORD* type, BYTE* data,
                                 DWORD* size);
    virtual LONG RegDeleteValue(DEVREG_HKEY key, const TVCHAR* name);
    virtual LONG RegDeleteKey(DEVREG_HKEY key, const TVCHAR* path);
    virtual LONG RegEnumKey(DEVREG_HKEY key, DWORD index, TVCHAR* name, DWORD size);
    virtual LONG RegEnumKeyEx(DEVREG_HKEY key, DWORD index, TVCHAR* name, DWORD* size, DWORD* reserved, TVCHAR* cls,
                              DWORD* classSize, void* lastWriteTime);
    virtual LONG RegEnumValue(DEVREG_HKEY key, DWORD index, TVCHAR* name, DWORD* nameSize, DWORD* reserved, DWORD* type,
                              BYTE* data, DWORD* dataSize);
    virtual LONG RegFlushKey(DEVREG_HKEY key);
    virtual LONG RegQueryInfoKey(DEVREG_HKEY key, TVCHAR* cls, DWORD* classSize, DWORD* reserved, DWORD* subKeys,
                                 DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen,
                                 DWORD* maxValueLen, DWORD* securityDescriptor, void* lastWriteTime);
    virtual void FastRead();

    BOOL Init(const TVCHAR* path, AccessMode mode);
    // The 60 bytes at offset 40 of a database file; FALSE when unreadable.
    BOOL GetTavrelHdr(const TVCHAR* path, TavrelHeaderTag* out);
    DEVREG_HKEY RootKey() const;
    VBDFile* File() const { return m_file.Get(); }
    BOOL ReadOnly() const { return m_readOnly; }

protected:
    struct Name {
        TVCHAR text[REG_MAX_PATH];
        ULONG length;  // characters without terminator
        ULONG hash;
    };
    struct ValueHit {
        ULONG offset;
        ValueRecord rec;
        ULONG prev;  // previous value's offset, 0 when first
    };

    static BOOL MakeName(const TVCHAR* text, ULONG length, Name* out);
    static void HashCode_StrLen(const TVCHAR* text, ULONG* hash, ULONG* length);
    ULONG GenerateSignature();
    void InitHKEY(HKEY_struct* key, ULONG hash, ULONG length);

    BOOL ReadKey(ULONG offset, KeyRecord* rec);
    BOOL ReadValue(ULONG offset, ValueRecord* rec);
    BOOL WriteWord(ULONG offset, ULONG word, ULONG value);
    BOOL ReadStoredName(ULONG offset, ULONG diskSize, ULONG codec, TVCHAR* out);
    BOOL WriteStoredName(ULONG offset, const Name& name, ULONG codec);
    BOOL NameMatches(ULONG nameOffset, ULONG memSize, ULONG hash, const Name& name, ULONG codec);
    // The key's record as it stands in the file now; FALSE for a stale handle.
    BOOL LoadKey(DEVREG_HKEY key, KeyRecord* rec);
    LONG FindChild(ULONG parent, const KeyRecord& parentRec, const Name& name, ULONG* offset, KeyRecord* rec,
                   ULONG* prev);
    LONG FindValue(const KeyRecord& keyRec, const Name& name, ValueHit* hit);
    // The key's current record, the value's name and the value itself.
    LONG LocateValue(DEVREG_HKEY key, const TVCHAR* name, KeyRecord* keyRec, Name* vname, ValueHit* hit);
    LONG WalkPath(DEVREG_HKEY key, const TVCHAR* path, BOOL create, DEVREG_HKEY* out);
    LONG CreateChild(ULONG parent, const KeyRecord& parentRec, ULONG lastChild, const Name& name, ULONG* offset,
                     KeyRecord* rec);
    LONG ReadValueData(const ValueRecord& rec, ULONG dataOffset, BYTE* out);
    // From key at (the i-th of its chain) on to the index-th: 0 with its
    // offset and record, 259 past the end, 1 on a damaged chain.
    LONG StepToKey(ULONG at, ULONG i, ULONG index, ULONG* found, KeyRecord* rec);
    // The key's name into the caller's buffer of size characters (234 when
    // it does not fit).
    LONG CopyKeyName(ULONG at, const KeyRecord& rec, TVCHAR* name, DWORD size);
    BOOL DeleteAllValues(ULONG firstValue, BOOL apply);
    BOOL DeleteAllKeys(ULONG first, ULONG depth, BOOL apply, ULONG* budget);
    BOOL DeleteKeyBlock(ULONG offset, const KeyRecord& rec, ULONG depth, BOOL apply, ULONG* budget);
    ULONG WalkLimit() const;
    // The tree below the root as described above; FALSE when damaged.
    BOOL CheckTree(ULONG root);
    // The stored name at offset reads back whole (no zero inside) with
    // the given hash; empty only where allowed; a key name without '\'.
    BOOL NameSound(ULONG offset, ULONG memSize, ULONG hash, ULONG codec, BOOL keyName, TVCHAR* text);
    void Encode(ULONG codec, BYTE* data, ULONG size);
    void Decode(ULONG codec, BYTE* data, ULONG size);
    DEVREG_HKEY NewHandle(ULONG offset, const KeyRecord& rec);

    Porting m_porting;
    ULONG m_keyCodec;
    ULONG m_valueNameCodec;
    ULONG m_valueDataCodec;
    RefCount<VBDFile> m_file;
    BOOL m_hasFile;
    BOOL m_readOnly;
    BOOL m_open;
};

class CRegistryCache : public CRegistry {
public:
    static const ULONG kEntries = 128;

    LONG RegEnumKey(DEVREG_HKEY key, DWORD index, TVCHAR* name, DWORD size) override;

private:
    struct Entry {
        HKEY_struct key;
        ULONG next;
        ULONG index;
    };
    Entry m_cache[kEntries] = {};
    ULONG m_insert = 0;
};

class CRegistrySecure : public CRegistryCache {
public:
    CRegistrySecure();
    ULONG CheckEncryptor(const GUID* id) override;

    static const EncryptorDescriptor* EncryptorTable();
};
