/*
 * Builds registry and object names piece by piece, each in one fixed pool block. The formatting
 * methods turn PCI data or a GUID into text and hand it to the wide-character Append, which does
 * the copying and moves the length. A failed allocation or a part that does not fit leaves Ok()
 * false for good, so callers chain appends and test once at the end. PnpCreateKeyLevel takes
 * finished names to walk down the registry one key at a time.
 */
#include "pnpnames.h"

#include <cstdio>

PnpName::PnpName()
{
    m_text.Length = 0;
    m_text.MaximumLength = PNP_NAME_CHARS * sizeof(WCHAR);
    m_text.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, m_text.MaximumLength, PNP_POOL_TAG));
    if (m_text.Buffer != nullptr)
        m_text.Buffer[0] = 0;
    else
        m_text.MaximumLength = 0;
}

PnpName::~PnpName()
{
    if (m_text.Buffer != nullptr) ExFreePoolWithTag(m_text.Buffer, PNP_POOL_TAG);
}

void PnpName::Append(const WCHAR* text, ULONG chars)
{
    if (!Ok()) return;
    const ULONG used = m_text.Length / sizeof(WCHAR);
    // used is at most 259, so the subtraction cannot wrap. With 250 characters in place 9 more
    // fit; 10 are dropped whole, not truncated.
    if (chars > PNP_NAME_CHARS - 1 - used) {
        m_cut = true;
        return;
    }
    RtlCopyMemory(m_text.Buffer + used, text, chars * sizeof(WCHAR));
    m_text.Buffer[used + chars] = 0;
    m_text.Length = USHORT((used + chars) * sizeof(WCHAR));
}

void PnpName::Append(const char* text)
{
    WCHAR wide[PNP_NAME_CHARS];
    ULONG n = 0;
    while (n < PNP_NAME_CHARS && text[n] != 0) {
        // The cast through UCHAR keeps a byte above 0x7F from being sign-extended.
        wide[n] = WCHAR(UCHAR(text[n]));
        ++n;
    }
    if (n == PNP_NAME_CHARS)
        m_cut = true;
    else
        Append(wide, n);
}

void PnpName::Append(const UNICODE_STRING* text)
{
    if (text != nullptr && text->Buffer != nullptr) Append(text->Buffer, text->Length / sizeof(WCHAR));
}

void PnpName::AppendGuid(const GUID& guid)
{
    WCHAR text[tvguid::kTextLength + 1];
    tvguid::Format(guid, text);
    Append(text, tvguid::kTextLength);
}

void PnpName::AppendDeviceKeyName(const PCI_COMMON_CONFIG& config)
{
    char text[64];
    std::snprintf(text, sizeof text, "VEN_%04lX&DEV_%04lX&SUBSYS_%04lX%04lX&REV_%02X", ULONG(config.VendorID),
                  ULONG(config.DeviceID), ULONG(config.u.type0.SubSystemID), ULONG(config.VendorID),
                  unsigned(config.RevisionID));
    Append(text);
}

void PnpName::AppendInstanceName(UCHAR bus, UCHAR device, UCHAR function)
{
    char text[64];
    // Bus 1, device 5, function 0 gives "E&FFFFFFFA&0&FFFF".
    std::snprintf(text, sizeof text, "%01lX&%08lX&0&%04lX", ULONG(bus) ^ 0xFUL, ~ULONG(device),
                  ULONG(function) ^ 0xFFFFUL);
    Append(text);
}

void PnpName::AppendInterfacePath(const char* prefix, const PNP_PDO_EXTENSION& pdo, const GUID& classGuid,
                                  const UNICODE_STRING* reference)
{
    Append(prefix);
    Append("PCI#");
    AppendDeviceKeyName(pdo.Config);
    Append("#");
    AppendInstanceName(pdo.Bus, pdo.Device, pdo.Function);
    Append("#");
    AppendGuid(classGuid);
    if (reference != nullptr && reference->Length != 0) {
        Append("\\");
        Append(reference);
    }
}

void PnpName::Detach(PUNICODE_STRING out)
{
    *out = m_text;
    // With no buffer left here, the destructor does not free the receiver's block.
    m_text.Buffer = nullptr;
    m_text.Length = m_text.MaximumLength = 0;
}

NTSTATUS PnpCreateKeyLevel(PHANDLE Key, HANDLE Parent, PUNICODE_STRING Name, ACCESS_MASK DesiredAccess)
{
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, Parent, nullptr);
    NTSTATUS status = ZwCreateKey(Key, DesiredAccess, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    // The create above is relative to Parent, so it closes only now. Closing it on failure too
    // lets callers reuse one variable for Key and Parent and simply stop at a failed level.
    if (Parent != nullptr) ZwClose(Parent);
    return status;
}
