// C9xSys: files through the current back end, PostBootInit's switch of
// back ends, and the path helpers. Paths are 8-bit.
#include <cstring>

#include "configmg.h"
#include "files9x.h"
#include "sys9x.h"
#include "vmmmem.h"

#pragma pack(push, 1)
// An open file: back-end handle, back-end kind, a heap copy of the name and
// the open mode.
struct C9xOpenFile {
    // Only meaningful while kind equals the current back end's kind; the back end's GetSize, Read,
    // Write and Close take it.
    DWORD handle;
    ULONG kind;
    // Owned by the record and freed in FreeRecord. PostBootInit needs it to open the same file
    // again through another back end.
    char* name;
    USHORT mode;
};
#pragma pack(pop)
static_assert(sizeof(C9xOpenFile) == 14, "an open-file record is 14 bytes");

// Node of the m_Files list. Callers hold the address of the record, not of the node, so the two
// are separate heap blocks and both must be freed.
struct C9xFileNode {
    C9xOpenFile* record;
    C9xFileNode* next;
};

namespace {

constexpr ULONG kMaxPath = 260;
// The kind of a record whose file could not be reopened after PostBootInit.
constexpr ULONG kDroppedKind = 0xFFFFFFFFUL;

char* CopyName(const char* path)
{
    // The length plus one takes the terminator along, so "a.ax" allocates and copies 5 bytes.
    const size_t n = std::strlen(path);
    auto* copy = static_cast<char*>(_HeapAllocate(static_cast<DWORD>(n + 1), 0));
    if (copy) std::memcpy(copy, path, n + 1);
    return copy;
}

// Takes a record that is already out of the list, or was never in it; its back-end handle must
// have been dealt with before.
void FreeRecord(C9xOpenFile* record)
{
    if (record->name) _HeapFree(record->name, 0);
    _HeapFree(record, 0);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

LONG C9xSys::FileBackEndKind() const { return m_FileBackEnd ? static_cast<LONG>(m_FileBackEnd->GetKind()) : -1; }

// Compares addresses only and never reads through file, so a stale or foreign word can be tested
// without touching its memory.
C9xFileNode* C9xSys::FindFile(void* file) const
{
    for (C9xFileNode* n = m_Files; n; n = n->next)
        if (n->record == file) return n;
    return nullptr;
}

// Gate for size, read and write. A word that is not in the list gives E_HANDLE; a listed record of
// another back end gives E_FAIL. *record is set only on success.
HRESULT C9xSys::CurrentFile(void* file, C9xOpenFile** record) const
{
    C9xFileNode* n = FindFile(file);
    if (!n) return E_HANDLE;
    if (!m_FileBackEnd || n->record->kind != m_FileBackEnd->GetKind()) return E_FAIL;
    *record = n->record;
    return S_OK;
}

// Everything is allocated before the back end opens the file, so running out of memory never
// leaves a back-end handle open. The record's address becomes the caller's file word.
HRESULT C9xSys::OpenCreateFile(USHORT mode, TVCHAR* path, void** out)
{
    if (!out || !path) return E_POINTER;
    *out = nullptr;
    if (!m_FileBackEnd) return E_FAIL;
    auto* record = static_cast<C9xOpenFile*>(_HeapAllocate(sizeof(C9xOpenFile), HEAPZEROINIT));
    auto* node = static_cast<C9xFileNode*>(_HeapAllocate(sizeof(C9xFileNode), HEAPZEROINIT));
    // The name is copied only if both blocks exist, so a null name stands for any of the three
    // allocations failing and one clean-up branch covers them all.
    char* name = record && node ? CopyName(path) : nullptr;
    if (!name) {
        if (record) _HeapFree(record, 0);
        if (node) _HeapFree(node, 0);
        return E_OUTOFMEMORY;
    }
    record->name = name;
    const HRESULT hr = m_FileBackEnd->Open(mode, path, &record->handle);
    if (hr < 0) {
        FreeRecord(record);
        _HeapFree(node, 0);
        return hr;
    }
    record->kind = m_FileBackEnd->GetKind();
    record->mode = mode;
    node->record = record;
    // The new node goes to the tail, so the list keeps the order of opening, which is also the
    // order in which PostBootInit reopens files.
    C9xFileNode** tail = &m_Files;
    while (*tail) tail = &(*tail)->next;
    *tail = node;
    ++m_FileCount;
    *out = record;
    return S_OK;
}

HRESULT C9xSys::GetFileSize(ULONG* size, void* file)
{
    if (!size) return E_POINTER;
    C9xOpenFile* r;
    const HRESULT hr = CurrentFile(file, &r);
    // m_FileBackEnd needs no null test here: CurrentFile has already failed if there is none.
    return hr < 0 ? hr : m_FileBackEnd->GetSize(size, r->handle);
}

HRESULT C9xSys::WriteFile(ULONG bytes, ULONG offset, const BYTE* buffer, void* file, ULONG* done)
{
    // A null buffer is accepted only together with a count of zero.
    if (!buffer && bytes) return E_POINTER;
    C9xOpenFile* r;
    const HRESULT hr = CurrentFile(file, &r);
    return hr < 0 ? hr : m_FileBackEnd->Write(bytes, offset, buffer, r->handle, done);
}

HRESULT C9xSys::ReadFile(ULONG bytes, ULONG offset, BYTE* buffer, void* file, ULONG* done)
{
    if (!buffer && bytes) return E_POINTER;
    C9xOpenFile* r;
    const HRESULT hr = CurrentFile(file, &r);
    return hr < 0 ? hr : m_FileBackEnd->Read(bytes, offset, buffer, r->handle, done);
}

HRESULT C9xSys::CloseFile(void* file)
{
    // Only a record of the list is closed: any other word is refused.
    if (!FindFile(file)) return E_HANDLE;
    auto* record = static_cast<C9xOpenFile*>(file);
    // link addresses the pointer that leads to the current node, so the head needs no special
    // case. After a removal it stays put, because *link already holds the next node.
    for (C9xFileNode** link = &m_Files; *link;) {
        if ((*link)->record == record) {
            C9xFileNode* gone = *link;
            *link = gone->next;
            _HeapFree(gone, 0);
            --m_FileCount;
        } else {
            link = &(*link)->next;
        }
    }
    // A record dropped at PostBootInit has no back end left to close.
    if (record->kind != kDroppedKind && m_FileBackEnd && record->kind == m_FileBackEnd->GetKind())
        m_FileBackEnd->Close(record->handle);
    // Comes last, since the lines above still read the record's kind and handle.
    FreeRecord(record);
    return S_OK;
}

void C9xSys::CloseAllFiles()
{
    while (m_Files) CloseFile(m_Files->record);
}

// Moves open files from the V86 back end to ring 0. Callers keep their file words, because each
// record is updated in place and its address does not change. Later calls return at once.
HRESULT C9xSys::PostBootInit()
{
    if (m_PostBoot) return S_OK;
    if (m_V86BackEnd) m_V86BackEnd->Disable();
    m_R0BackEnd = C9xFileBackEnd::CreateRing0(m_V86Area);
    if (!m_R0BackEnd) return E_OUTOFMEMORY;
    // Set only once the ring-0 back end exists, so a call that failed to create it can be
    // repeated.
    m_PostBoot = TRUE;
    m_FileBackEnd = m_R0BackEnd;
    for (C9xFileNode* n = m_Files; n; n = n->next) {
        C9xOpenFile* r = n->record;
        if (r->kind == C9xFileBackEnd::Ring0) continue;
        // The stored mode and name are used again, and the new handle overwrites the old one in
        // the record.
        if (m_R0BackEnd->Open(r->mode, r->name, &r->handle) >= 0) {
            r->kind = C9xFileBackEnd::Ring0;
        } else {
            // Its handle now fails the kind test; CloseFile frees it.
            r->kind = kDroppedKind;
            r->handle = 0;
        }
    }
    // Destroyed only after the loop is done; clearing the pointer keeps it from being used again.
    if (m_V86BackEnd) m_V86BackEnd->Destroy();
    m_V86BackEnd = nullptr;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Paths

ULONG C9xSys::GetPathLength(TVCHAR* path) { return path ? static_cast<ULONG>(std::strlen(path)) : 0; }

BOOL C9xSys::IsFullPath(TVCHAR* path)
{
    // With a first character present, path[1] is at worst the terminator, so the next test stays
    // inside the string.
    if (!path || !path[0]) return FALSE;
    if (path[1] == ':' || (path[0] == '\\' && path[1] == '\\')) return TRUE;
    // The fifth character, reached only through four that are not the end.
    for (int i = 1; i < 4; ++i)
        if (!path[i]) return FALSE;
    return path[4] == ':';
}

TVCHAR* C9xSys::GetSystemStylePathName(TVCHAR* path, ULONG* length)
{
    if (!path) {
        if (length) *length = 0;
        return path;
    }
    ULONG n = static_cast<ULONG>(strnlen(path, kMaxPath));
    if (n < kMaxPath) {
        static const char kScheme[] = "file:///";
        // More than 10 characters means at least three follow the eight of the prefix, so reading
        // path[0] and path[1] after the move is within the string.
        if (n > 10 && std::strncmp(path + 4, ":///", 4) == 0) {
            bool scheme = true;
            for (int i = 0; i < 4; ++i) scheme = scheme && Lower(path[i]) == kScheme[i];
            if (scheme) {
                // Source and destination overlap, hence memmove; the extra byte is the terminator.
                std::memmove(path, path + 8, n - 8 + 1);
                n -= 8;
                // "C|" is the drive C: of a file URL.
                if (((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == '|') path[1] = ':';
            }
        }
        for (ULONG i = 0; i < n; ++i)
            if (path[i] == '/') path[i] = '\\';
        // The canonical form replaces the path only where it fits in its place.
        char canonical[kMaxPath + 1];
        if (m_FileBackEnd && m_FileBackEnd->CanonicalPath(path, canonical, sizeof canonical) >= 0 &&
            std::strlen(canonical) <= n) {
            std::memcpy(path, canonical, std::strlen(canonical) + 1);
            n = static_cast<ULONG>(std::strlen(canonical));
        }
    } else {
        // A path of 260 characters or more is left as it is and only measured.
        n = static_cast<ULONG>(std::strlen(path));
    }
    if (length) *length = n;
    return path;
}

BOOL C9xSys::ArePathsIdentical(TVCHAR* a, TVCHAR* b)
{
    if (!a || !b) return FALSE;
    // Works on copies because normalising edits its argument; each buffer holds 260 characters and
    // a terminator.
    char first[kMaxPath + 1], second[kMaxPath + 1];
    const size_t na = std::strlen(a), nb = std::strlen(b);
    // Paths too long for the buffers are compared exactly as given.
    if (na > kMaxPath || nb > kMaxPath) return std::strcmp(a, b) == 0 ? TRUE : FALSE;
    std::memcpy(first, a, na + 1);
    std::memcpy(second, b, nb + 1);
    ULONG ignored;
    GetSystemStylePathName(first, &ignored);
    GetSystemStylePathName(second, &ignored);
    return std::strcmp(first, second) == 0 ? TRUE : FALSE;
}

HRESULT C9xSys::DataDirectory(TVCHAR* buffer, ULONG capacity)
{
    if (!buffer) return E_POINTER;
    const char* windir = MMDEVLDR_GetEnvironmentString("windir");
    if (!windir) return E_FAIL;
    static const char kSystem[] = "\\SYSTEM";
    const size_t n = std::strlen(windir);
    // sizeof kSystem is 8, terminator included: "C:\WINDOWS" has 10 characters and so needs a
    // capacity of 18.
    if (n + sizeof kSystem > capacity) return E_FAIL;
    std::memcpy(buffer, windir, n);
    std::memcpy(buffer + n, kSystem, sizeof kSystem);
    return S_OK;
}

HRESULT C9xSys::GetDriverDataDirectory(TVCHAR* buffer, ULONG capacity) { return DataDirectory(buffer, capacity); }

HRESULT C9xSys::GetDriverPreferenceDirectory(TVCHAR* buffer, ULONG capacity) { return DataDirectory(buffer, capacity); }

TVCHAR C9xSys::GetPathDelimiter() { return '\\'; }
BOOL C9xSys::IsFileSystemCaseSensitive() { return FALSE; }
BOOL C9xSys::IsFileSystemWideChar() { return FALSE; }
// The three wide-character conversions refuse every call and leave their output arguments
// untouched.
HRESULT C9xSys::ASCIIPathToWideChar(WCHAR*, const char*, ULONG*, BOOL) { return E_FAIL; }
HRESULT C9xSys::WideCharPathtoASCII(char*, const WCHAR*, ULONG*, BOOL) { return E_FAIL; }
HRESULT C9xSys::WideCharPathToTVPATH(TVCHAR*, const WCHAR*, ULONG*, BOOL) { return E_FAIL; }

// *size is the capacity on entry. If it is too small, it receives the bytes needed, terminator
// included, and nothing is copied.
HRESULT C9xSys::ASCIIPathToTVPATH(TVCHAR* out, const char* path, ULONG* size, BOOL normalise)
{
    if (!out || !path || !size) return E_POINTER;
    const ULONG needed = static_cast<ULONG>(std::strlen(path)) + 1;
    if (*size < needed) {
        *size = needed;
        return E_FAIL;
    }
    // Clears the whole capacity, not just the string's part, so no old bytes remain behind the
    // text.
    std::memset(out, 0, *size);
    std::memcpy(out, path, needed);
    // Only the value 1 normalises; another non-zero value does not. The result still fits, since
    // normalising never lengthens a path.
    if (normalise == 1) {
        ULONG ignored;
        GetSystemStylePathName(out, &ignored);
    }
    return S_OK;
}
