/*
 * Converts GUIDs to and from braced text, going through an ANSI string both ways. Reading narrows
 * the text and walks it with one GuidReader, whose position only moves forward, so ReadGuid must
 * ask for the fields in text order.
 */
#include "ospatches.h"

#include "tvguid.h"

NTKERNELAPI NTSTATUS NTAPI RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING Text)
{
    CHAR text[tvguid::kTextLength + 1];
    tvguid::Format(Guid, text);
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, text);
    return RtlAnsiStringToUnicodeString(Text, &ansi, TRUE);
}

namespace {

// Reads the text field by field; each field is stored in the GUID as soon
// as it is complete, so a failure leaves the fields read before it.
class GuidReader {
public:
    explicit GuidReader(const ANSI_STRING& text) : m_text(text.Buffer), m_left(text.Length) {}

    bool Char(char c)
    {
        // The count is tested before the character is read, because a counted string need not end
        // in a NUL.
        if (m_left == 0 || *m_text != c) return false;
        ++m_text;
        --m_left;
        return true;
    }
    bool Hex(int digits, ULONG* value)
    {
        ULONG v = 0;
        for (int i = 0; i < digits; ++i) {
            int d = m_left != 0 ? tvguid::HexDigit(*m_text) : -1;
            if (d < 0) return false;
            // "1F" gives 1, then 1 * 16 + 15 = 31; eight digits just fill the ULONG.
            v = v * 16 + ULONG(d);
            ++m_text;
            --m_left;
        }
        *value = v;
        return true;
    }

private:
    const CHAR* m_text;
    USHORT m_left;
};

bool ReadGuid(GuidReader& in, GUID* guid)
{
    ULONG v;
    if (!in.Char('{') || !in.Hex(8, &v)) return false;
    guid->Data1 = v;
    if (!in.Char('-') || !in.Hex(4, &v)) return false;
    guid->Data2 = USHORT(v);
    if (!in.Char('-') || !in.Hex(4, &v)) return false;
    guid->Data3 = USHORT(v);
    if (!in.Char('-')) return false;
    for (int i = 0; i < 8; ++i) {
        // The last dash stands after the second of the eight bytes, splitting them into 4 and 12
        // digits.
        if (i == 2 && !in.Char('-')) return false;
        if (!in.Hex(2, &v)) return false;
        guid->Data4[i] = UCHAR(v);
    }
    // Whatever follows the closing brace is not examined.
    return in.Char('}');
}

}  // namespace

NTKERNELAPI NTSTATUS NTAPI RtlGUIDFromString(PUNICODE_STRING Text, GUID* Guid)
{
    // Clearing first means a failure leaves zeroes in each field not yet read.
    RtlZeroMemory(Guid, sizeof(GUID));
    ANSI_STRING ansi;
    NTSTATUS status = RtlUnicodeStringToAnsiString(&ansi, Text, TRUE);
    if (!NT_SUCCESS(status)) return status;
    GuidReader in(ansi);
    status = ReadGuid(in, Guid) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    // The reader points into this buffer, so it is freed only after parsing, whether that
    // succeeded or not.
    RtlFreeAnsiString(&ansi);
    return status;
}
