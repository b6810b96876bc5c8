// Names and registry levels shared by the enumeration and the interface
// registry: every name is built in a pool block of 260 wide characters.
#pragma once

#include "pnp.h"

// Pool tag of the emulation's blocks: 'Pnp ' as it reads in memory.
#define PNP_POOL_TAG 0x20706E50UL

// Characters of a name block, including the terminator.
#define PNP_NAME_CHARS 260

class PnpName {
public:
    PnpName();
    ~PnpName();
    PnpName(const PnpName&) = delete;
    PnpName& operator=(const PnpName&) = delete;

    // False when the block could not be had or a part did not fit.
    bool Ok() const { return m_text.Buffer != nullptr && !m_cut; }

    void Append(const char* text);
    void Append(const WCHAR* text, ULONG chars);
    void Append(const UNICODE_STRING* text);
    void AppendGuid(const GUID& guid);
    // "VEN_%04lX&DEV_%04lX&SUBSYS_%04lX%04lX&REV_%02X": the second half of
    // SUBSYS is the vendor id.
    void AppendDeviceKeyName(const PCI_COMMON_CONFIG& config);
    // "%01lX&%08lX&0&%04lX" of bus XOR 0xF, NOT device, function XOR 0xFFFF.
    void AppendInstanceName(UCHAR bus, UCHAR device, UCHAR function);
    // prefix + "PCI#<device key>#<instance>#{class}" (+ "\" + reference).
    void AppendInterfacePath(const char* prefix, const PNP_PDO_EXTENSION& pdo, const GUID& classGuid,
                             const UNICODE_STRING* reference);

    PUNICODE_STRING String() { return &m_text; }

    // Hands the terminated text over as a counted string of its own block;
    // the receiver frees it with RtlFreeUnicodeString.
    void Detach(PUNICODE_STRING out);

private:
    UNICODE_STRING m_text;
    bool m_cut = false;
};

// Creates or opens Name under Parent (an absolute path when Parent is null):
// case-insensitive, non-volatile. Parent is closed either way.
NTSTATUS PnpCreateKeyLevel(PHANDLE Key, HANDLE Parent, PUNICODE_STRING Name, ACCESS_MASK DesiredAccess);
