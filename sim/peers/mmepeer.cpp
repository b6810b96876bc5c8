/*
 * Finds a driver's audio subdevices in the registry, runs their mixer, wave and MIDI functions,
 * and reads and writes WAV files. A subdevice path goes to a Filter, and the device classes send
 * control codes through it with addresses of TvUserAlloc memory that the driver reads or fills.
 * Notifications go another way: an EventRequest is left with the driver, awaited, and sent again
 * once its record is copied out. A stream needs its steps in order: open the filter, open the pin,
 * acquire the stream, run it. The WAV code meets the driver in the format record that the wave
 * device acquires.
 */
#include "mmepeer.h"
#include "riffchunk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>

namespace tvmme {

namespace {

// Where the driver's setup finds the audio interfaces (KSCATEGORY_AUDIO).
const char16_t kAudioInterfaces[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{6994AD04-93EF-11D0-A3CC-00A0C9223196}";

// The two flag values choose how LineInfo finds a line: by its destination number alone, or by
// destination and source number together.
constexpr ULONG kMixerLineFlagsDestination = 0;
constexpr ULONG kMixerLineFlagsSource = 1;

// With a null root the name must be a full registry path; otherwise it is taken relative to root.
// A key that does not open gives nullptr, and the caller closes a handle it gets.
HANDLE OpenKey(HANDLE root, const std::u16string& name)
{
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.c_str());
    // The length is in bytes and leaves out the terminator: the five characters of "#Wave" make
    // 10.
    text.Length = USHORT(name.size() * sizeof(WCHAR));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, nullptr);
    HANDLE key = nullptr;
    return NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)) ? key : nullptr;
}

// There is no count to go by, so the index rises until the call refuses it. The names are copied
// out first, which lets the caller open subkeys without an enumeration still running.
std::vector<std::u16string> SubkeyNames(HANDLE key)
{
    std::vector<std::u16string> names;
    alignas(8) BYTE buffer[512];
    ULONG length = 0;
    for (ULONG i = 0; NT_SUCCESS(ZwEnumerateKey(key, i, KeyBasicInformation, buffer, sizeof buffer, &length)); ++i) {
        const auto* info = reinterpret_cast<const KEY_BASIC_INFORMATION*>(buffer);
        // NameLength is in bytes and the name has no terminator, so the length has to be passed
        // on.
        names.emplace_back(info->Name, info->NameLength / sizeof(WCHAR));
    }
    return names;
}

// A missing value, one too long for the buffer and one of another type than REG_SZ all give an
// empty string, which FindSubdevices takes as no link.
std::u16string StringValue(HANDLE key, const char16_t* name)
{
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    alignas(8) BYTE buffer[1024];
    ULONG length = 0;
    if (!NT_SUCCESS(ZwQueryValueKey(key, &text, KeyValuePartialInformation, buffer, sizeof buffer, &length))) return {};
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    if (info->Type != REG_SZ) return {};
    std::u16string value(reinterpret_cast<const WCHAR*>(info->Data), info->DataLength / sizeof(WCHAR));
    // Stored strings usually carry their terminator in the data, and it would spoil comparisons
    // and paths. Without a terminator find gives npos and the whole value stays.
    return value.substr(0, value.find(u'\0'));
}

// Requests carry user addresses as 32-bit words, so this holds for pointers of a 32-bit process.
ULONG Address(const void* p) { return ULONG(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// Walks two levels: the interface keys under the category, then the reference keys under each
// interface. A key that does not open is skipped, so the result may be short or empty without an
// error.
std::vector<Subdevice> FindSubdevices()
{
    std::vector<Subdevice> found;
    HANDLE category = OpenKey(nullptr, kAudioInterfaces);
    if (category == nullptr) return found;
    for (const std::u16string& interfaceName : SubkeyNames(category)) {
        HANDLE device = OpenKey(category, interfaceName);
        if (device == nullptr) continue;
        for (const std::u16string& reference : SubkeyNames(device)) {
            // "#Wave": the reference string after its '#'.
            if (reference.size() < 2 || reference[0] != u'#') continue;
            HANDLE key = OpenKey(device, reference);
            if (key == nullptr) continue;
            std::u16string link = StringValue(key, u"SymbolicLink");
            if (!link.empty()) found.push_back({reference.substr(1), link});
            ZwClose(key);
        }
        ZwClose(device);
    }
    ZwClose(category);
    return found;
}

// The first subdevice whose name matches exactly, case included, wins. An empty result can go
// straight to Filter::Open, which answers it with ERROR_FILE_NOT_FOUND.
std::u16string FindSubdevice(const std::u16string& name)
{
    for (const Subdevice& s : FindSubdevices())
        if (s.Name == name) return s.Path;
    return {};
}

// ---- User memory and requests -------------------------------------------------

UserBuffer::UserBuffer(size_t bytes) : m_data(static_cast<BYTE*>(TvUserAlloc(bytes))), m_size(m_data ? bytes : 0) {}

UserBuffer::~UserBuffer()
{
    if (m_data != nullptr) TvUserFree(m_data);
}

// One block holds the event record and, right behind it, the OVERLAPPED, so both live as long as
// the request may write to them. The event is manual-reset: it stays signalled after a wait until
// the next request starts.
EventRequest::EventRequest()
    : m_memory(sizeof(MMEXLAT_EVENT) + sizeof(OVERLAPPED)),
      m_event(CreateEventA(nullptr, TRUE, FALSE, nullptr))
{}

EventRequest::~EventRequest()
{
    // The driver writes into the record and the OVERLAPPED until the
    // request completes: a request still pending is cancelled and awaited.
    auto* overlapped = reinterpret_cast<OVERLAPPED*>(m_memory.Data() + sizeof(MMEXLAT_EVENT));
    // Internal holds the request's status while the system works on it. m_sent is tested first
    // because it stays false when the memory could not be had, and then the pointer must not be
    // read. CancelIo reaches just the calling thread's requests, so destroy this object on the
    // thread that sent the request, or the wait may not end.
    if (m_sent && overlapped->Internal == ULONG_PTR(STATUS_PENDING) && m_handle != INVALID_HANDLE_VALUE) {
        CancelIo(m_handle);
        WaitForSingleObject(m_event, INFINITE);
    }
    if (m_event != nullptr) CloseHandle(m_event);
}

// Gives 0 both when the request finishes at once and when it stays pending; in either case Wait
// fetches the result. One object carries one request at a time, since the block is zeroed here and
// must not be in the driver's hands.
DWORD EventRequest::Send(HANDLE handle, ULONG code)
{
    if (m_memory.Data() == nullptr || m_event == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    auto* overlapped = reinterpret_cast<OVERLAPPED*>(m_memory.Data() + sizeof(MMEXLAT_EVENT));
    std::memset(m_memory.Data(), 0, m_memory.Size());
    overlapped->hEvent = m_event;
    m_handle = handle;
    DWORD bytes = 0;
    m_sent = true;
    if (DeviceIoControl(handle, code, nullptr, 0, m_memory.Data(), sizeof(MMEXLAT_EVENT), &bytes, overlapped)) return 0;
    const DWORD error = GetLastError();
    // Pending is the usual outcome for an event request, not a failure.
    if (error == ERROR_IO_PENDING) return 0;
    m_sent = false;
    return error;
}

// A timeout leaves the request out, so Wait can be called again for it; 0 milliseconds just polls.
// Once the event is signalled the request is spent, whatever its result, and Send must come before
// the next Wait.
DWORD EventRequest::Wait(HANDLE handle, DWORD milliseconds, MMEXLAT_EVENT* record, DWORD* bytes)
{
    if (!m_sent) return ERROR_INVALID_FUNCTION;
    if (WaitForSingleObject(m_event, milliseconds) != WAIT_OBJECT_0) return WAIT_TIMEOUT;
    auto* overlapped = reinterpret_cast<OVERLAPPED*>(m_memory.Data() + sizeof(MMEXLAT_EVENT));
    DWORD transferred = 0;
    m_sent = false;
    // The event is already signalled, so the result is there and the call need not wait.
    const BOOL ok = GetOverlappedResult(handle, overlapped, &transferred, FALSE);
    if (bytes != nullptr) *bytes = transferred;
    if (!ok) return GetLastError();
    std::memcpy(record, m_memory.Data(), sizeof *record);
    // A record of the wrong length is still copied out, but the error tells the caller not to rely
    // on it.
    return transferred == sizeof *record ? 0 : ERROR_INVALID_DATA;
}

// An earlier handle is closed first, so a failed Open leaves the filter closed instead of on its
// old device. The overlapped flag lets event requests stay pending on the handle.
DWORD Filter::Open(const std::u16string& path)
{
    Close();
    if (path.empty()) return ERROR_FILE_NOT_FOUND;
    m_handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    return m_handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
}

// Pending requests are cancelled while the handle is still valid. Calling it again does nothing,
// because the handle is set back to INVALID_HANDLE_VALUE.
void Filter::Close()
{
    if (m_handle == INVALID_HANDLE_VALUE) return;
    CancelIo(m_handle);
    CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
}

// Copies the input into user memory and the output back out, so callers may pass ordinary stack or
// heap data. Addresses inside the input are passed on as they are; what they point to must already
// be user memory.
DWORD Filter::Control(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength, DWORD* returned)
{
    // At least one byte is allocated, so that a null pointer can mean just one thing, a failed
    // allocation, and not an empty buffer.
    UserBuffer input(inLength ? inLength : 1);
    UserBuffer output(outLength ? outLength : 1);
    if (input.Data() == nullptr || output.Data() == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (inLength) std::memcpy(input.Data(), in, inLength);
    DWORD bytes = 0;
    // No OVERLAPPED: the call waits for the request.
    const BOOL ok = DeviceIoControl(m_handle, code, inLength ? input.Data() : nullptr, inLength,
                                    outLength ? output.Data() : nullptr, outLength, &bytes, nullptr);
    if (returned != nullptr) *returned = bytes;
    if (!ok) return GetLastError();
    // The copy is held to the smaller of the returned count and the caller's room, so neither
    // buffer is overrun.
    if (outLength) std::memcpy(out, output.Data(), std::min<DWORD>(bytes, outLength));
    return 0;
}

// Packs three words and expects no output. Answers come back through the memory at address, which
// the caller keeps until the request returns, or longer when the driver holds on to the buffer.
DWORD Filter::Request(ULONG code, ULONG value, ULONG address, ULONG extra)
{
    const MMEXLAT_REQUEST request = {value, address, extra};
    return Control(code, &request, sizeof request, nullptr, 0);
}

// ---- Mixer -----------------------------------------------------------------------

DWORD Mixer::Open(const std::u16string& path) { return m_filter.Open(path); }

// The line goes both ways: the caller sets the numbers that select it, and the answer replaces the
// whole structure. On an error just cbStruct has changed.
DWORD Mixer::LineInfo(ULONG flags, MIXERLINEW* line)
{
    UserBuffer memory(sizeof *line);
    if (memory.Data() == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    line->cbStruct = sizeof *line;
    std::memcpy(memory.Data(), line, sizeof *line);
    const DWORD error = m_filter.Request(IOCTL_MMEXLAT_MIXER_GETLINEINFO, 0, memory.Address(), flags);
    if (error == 0) std::memcpy(line, memory.Data(), sizeof *line);
    return error;
}

// Header and control array share one block, and the header carries the array's 32-bit address. For
// three controls that is one header followed by three MIXERCONTROLW records. A line without
// controls is answered without a request, and an error leaves the list empty.
DWORD Mixer::LineControls(const MIXERLINEW& line, std::vector<MIXERCONTROLW>* controls)
{
    controls->clear();
    if (line.cControls == 0) return 0;
    UserBuffer memory(sizeof(MIXERLINECONTROLSW) + line.cControls * sizeof(MIXERCONTROLW));
    if (memory.Data() == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    auto* request = reinterpret_cast<MIXERLINECONTROLSW*>(memory.Data());
    auto* array = reinterpret_cast<MIXERCONTROLW*>(memory.Data() + sizeof *request);
    *request = {sizeof *request, line.dwLineID, {0}, line.cControls, sizeof(MIXERCONTROLW), Address(array)};
    const DWORD error = m_filter.Request(IOCTL_MMEXLAT_MIXER_GETLINECONTROLS, 0, memory.Address(), 0);
    if (error == 0) controls->assign(array, array + line.cControls);
    return error;
}

// Each destination is followed by its sources: two destinations with two and one connections give
// D0, its sources 0 and 1, D1, its source 0. The first error ends both loops, and the lines found
// until then stay in the list.
DWORD Mixer::Lines(std::vector<MixerLine>* lines)
{
    lines->clear();
    MIXERCAPSW caps{};
    DWORD error = Caps(&caps);
    for (ULONG d = 0; error == 0 && d < caps.cDestinations; ++d) {
        MixerLine destination{};
        destination.Line.dwDestination = d;
        error = LineInfo(kMixerLineFlagsDestination, &destination.Line);
        if (error == 0) error = LineControls(destination.Line, &destination.Controls);
        if (error != 0) break;
        lines->push_back(destination);
        for (ULONG s = 0; error == 0 && s < destination.Line.cConnections; ++s) {
            MixerLine source{};
            source.Line.dwDestination = d;
            source.Line.dwSource = s;
            error = LineInfo(kMixerLineFlagsSource, &source.Line);
            if (error == 0) error = LineControls(source.Line, &source.Controls);
            if (error == 0) lines->push_back(source);
        }
    }
    return error;
}

// Serves reading and writing alike: the values are copied in before the request and back after it,
// and the control code decides which way counts. On an error the vector holds what was sent.
DWORD Mixer::Details(ULONG code, ULONG controlId, ULONG channels, ULONG items, std::vector<ULONG>* values)
{
    if (channels == 0) return ERROR_INVALID_PARAMETER;
    // With items 0 there is one value per channel, so 2 channels take 2 words; 1 channel with 5
    // items takes 5. The record itself still carries the 0, which marks a control without items.
    const ULONG count = channels * (items != 0 ? items : 1);
    UserBuffer memory(sizeof(MIXERCONTROLDETAILS) + count * sizeof(ULONG));
    if (memory.Data() == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    auto* details = reinterpret_cast<MIXERCONTROLDETAILS*>(memory.Data());
    auto* array = reinterpret_cast<ULONG*>(memory.Data() + sizeof *details);
    *details = {sizeof *details, controlId, channels, {items}, sizeof(ULONG), Address(array)};
    // Sizing the vector to count keeps both copies within it. Values already there stay, and added
    // ones are 0.
    values->resize(count);
    std::memcpy(array, values->data(), count * sizeof(ULONG));
    const DWORD error = m_filter.Request(code, 0, memory.Address(), 0);
    if (error == 0) std::memcpy(values->data(), array, count * sizeof(ULONG));
    return error;
}

DWORD Mixer::GetValues(ULONG controlId, ULONG channels, std::vector<ULONG>* values)
{
    values->assign(channels, 0);
    return Details(IOCTL_MMEXLAT_MIXER_GETCONTROLDETAILS, controlId, channels, 0, values);
}

DWORD Mixer::SetValues(ULONG controlId, const std::vector<ULONG>& values)
{
    // Details writes the answer back into its vector, so it gets a copy and the caller's values
    // stay as they were. The number of values serves as the channel count, and Details refuses an
    // empty list for its 0 channels.
    std::vector<ULONG> copy = values;
    return Details(IOCTL_MMEXLAT_MIXER_SETCONTROLDETAILS, controlId, ULONG(copy.size()), 0, &copy);
}

DWORD Mixer::GetItems(ULONG controlId, ULONG items, std::vector<ULONG>* values)
{
    // Checked here because Details would take 0 items as a plain control with one value.
    if (items == 0) return ERROR_INVALID_PARAMETER;
    values->assign(items, 0);
    return Details(IOCTL_MMEXLAT_MIXER_GETCONTROLDETAILS, controlId, 1, items, values);
}

DWORD Mixer::SetItems(ULONG controlId, const std::vector<ULONG>& values)
{
    // An empty list would reach Details as 0 items and be sent as a plain value, so it is refused
    // first.
    if (values.empty()) return ERROR_INVALID_PARAMETER;
    std::vector<ULONG> copy = values;
    return Details(IOCTL_MMEXLAT_MIXER_SETCONTROLDETAILS, controlId, 1, ULONG(copy.size()), &copy);
}

// The event request goes out just when the pin has opened. Call this before WaitChange, which
// otherwise finds nothing sent and gives ERROR_INVALID_FUNCTION.
DWORD Mixer::StartWatch()
{
    DWORD error = m_filter.OpenPin();
    if (error == 0) error = m_watch.Send(m_filter.Handle(), IOCTL_MMEXLAT_MIXER_EVENT);
    return error;
}

// After a change the request is sent again at once, so that one is out for the next call. A
// timeout sends nothing, as the first request is still pending. If sending again fails, the record
// is filled although an error is returned.
DWORD Mixer::WaitChange(DWORD milliseconds, MMEXLAT_EVENT* record)
{
    DWORD error = m_watch.Wait(m_filter.Handle(), milliseconds, record);
    if (error == 0) error = m_watch.Send(m_filter.Handle(), IOCTL_MMEXLAT_MIXER_EVENT);
    return error;
}

// ---- WAV files ---------------------------------------------------------------------

namespace {

constexpr USHORT kWaveFormatPcm = 1;
constexpr USHORT kWaveFormatExtensible = 0xFFFE;
constexpr ULONG kExtensibleBytes = 40;  // WAVEFORMATEXTENSIBLE
// KSDATAFORMAT_SUBTYPE_PCM as it lies in a file.
const BYTE kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Built byte by byte, so neither alignment nor the host's byte order matters: 2C 01 00 00 gives
// 300.
ULONG Le32(const BYTE* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }
USHORT Le16(const BYTE* p) { return USHORT(p[0] | p[1] << 8); }
void Put32(std::vector<BYTE>& out, ULONG v)
{
    for (int i = 0; i < 4; ++i) out.push_back(BYTE(v >> (8 * i)));
}
void Put16(std::vector<BYTE>& out, USHORT v)
{
    out.push_back(BYTE(v));
    out.push_back(BYTE(v >> 8));
}

}  // namespace

namespace {

constexpr USHORT kMaxChannels = 18;           // the speaker positions a channel mask can name
constexpr ULONG kUnknownLength = 0xFFFFFFFF;  // what a writer to a pipe leaves in the data chunk
// Larger files are refused before they are read whole into this 32-bit
// process.
constexpr ULONGLONG kMaxWavBytes = 1ULL << 30;

std::string Hex(ULONG v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(v));
    return text;
}

using tvpeers::ChunkId;
using tvpeers::Printable;

// v & (v - 1) clears the lowest set bit, so the loop runs once per set bit: 0x33, 0x32, 0x30,
// 0x20, 0 makes 4.
ULONG CountBits(ULONG v)
{
    ULONG n = 0;
    for (; v != 0; v &= v - 1) ++n;
    return n;
}

// Lets a check refuse and return in one statement. A caller that wants no text passes a null why
// and still gets ERROR_BAD_FORMAT.
DWORD Refuse(std::string* why, std::string text)
{
    if (why != nullptr) *why = std::move(text);
    return ERROR_BAD_FORMAT;
}

// The format chunk's fields, each checked before the next is used.
DWORD ReadFormat(const BYTE* body, ULONG length, WavData* wav, std::string* why)
{
    // The caller gives a zero-filled buffer of kExtensibleBytes. Fields past byte 16 are read
    // after length has been checked for them, and *wav is written at the very end, so a refused
    // format leaves it alone.
    if (length < 16) return Refuse(why, "format chunk: " + std::to_string(length) + " bytes, at least 16 needed");
    const USHORT tag = Le16(body);
    const USHORT channels = Le16(body + 2);
    const ULONG rate = Le32(body + 4);
    const ULONG average = Le32(body + 8);
    const USHORT blockAlign = Le16(body + 12);
    const USHORT bits = Le16(body + 14);
    if (tag != kWaveFormatPcm && tag != kWaveFormatExtensible)
        return Refuse(why, "format tag " + Hex(tag) + (tag == 3 ? " (IEEE float)" : "") +
                               ": only PCM (0x1) and extensible PCM (0xFFFE) play");
    if (channels == 0 || channels > kMaxChannels)
        return Refuse(why, "format chunk: " + std::to_string(channels) + " channels; 1 to " +
                               std::to_string(kMaxChannels) + " play");
    if (bits != 8 && bits != 16)
        return Refuse(why, "format chunk: " + std::to_string(bits) + " bits per sample; 8 and 16 play");
    // The division is exact because bits is 8 or 16 by now. Two channels of 16 bits make a 4-byte
    // frame.
    const ULONG frame = ULONG(channels) * (bits / 8);
    if (blockAlign != frame)
        return Refuse(why, "format chunk: block align " + std::to_string(blockAlign) + ", not " +
                               std::to_string(frame) + " (" + std::to_string(channels) + " channels of " +
                               std::to_string(bits) + " bits)");
    if (rate == 0) return Refuse(why, "format chunk: sample rate 0 Hz");
    // The product is taken in 64 bits: 0x40000000 Hz with 4-byte frames would wrap to 0 in 32 bits
    // and agree with an average of 0. A normal case is 44100 x 4 = 176400. Passing this test also
    // means that the product fits the 32-bit field WaveFormatOf writes.
    if (ULONGLONG(rate) * frame != average)
        return Refuse(why, "format chunk: average bytes per second " + std::to_string(average) + ", not " +
                               std::to_string(ULONGLONG(rate) * frame) + " (" + std::to_string(rate) + " Hz x " +
                               std::to_string(frame) + "-byte frames)");
    ULONG mask = 0;
    if (tag == kWaveFormatExtensible) {
        // The 40 bytes are the 18 of a format with its size word plus 22 extra. The chunk length
        // is tested first, so the size word at byte 16 counts just when it was really read.
        if (length < kExtensibleBytes || Le16(body + 16) < kExtensibleBytes - 18)
            return Refuse(why, "extensible format: " + std::to_string(length) + "-byte chunk with " +
                                   std::to_string(length >= 18 ? Le16(body + 16) : 0) + " extra bytes; " +
                                   std::to_string(kExtensibleBytes) + " and 22 needed");
        if (std::memcmp(body + 24, kPcmSubFormat, sizeof kPcmSubFormat) != 0)
            return Refuse(why, "extensible format: the sub-format is not PCM");
        if (Le16(body + 18) != bits)
            return Refuse(why, "extensible format: " + std::to_string(Le16(body + 18)) + " valid bits in " +
                                   std::to_string(bits) + "-bit samples; only samples whose bits are all valid play");
        // One bit stands for one speaker, so mask 0x3 goes with 2 channels and 0x3F with 6.
        mask = Le32(body + 20);
        // No mask leaves the speakers to the player, as a plain PCM file does.
        if (mask != 0 && CountBits(mask) != channels)
            return Refuse(why, "extensible format: channel mask " + Hex(mask) + " names " +
                                   std::to_string(CountBits(mask)) + " speakers for " + std::to_string(channels) +
                                   " channels");
    }
    wav->Channels = channels;
    wav->Rate = rate;
    wav->Bits = bits;
    wav->ChannelMask = mask;
    return 0;
}

}  // namespace

namespace {

// Walks the chunks of a WAV file of `size` bytes, each length checked
// before use, read through fetch(at, out, bytes) (false: the bytes do not
// read); *wav gets the format (no samples), *dataAt and *dataBytes where the
// samples lie. A final odd-sized chunk may lack its pad byte.
template <class Fetch>
DWORD WalkWav(ULONGLONG size, const Fetch& fetch, WavData* wav, ULONGLONG* dataAt, ULONG* dataBytes, std::string* why)
{
    *wav = WavData{};
    *dataAt = 0;
    *dataBytes = 0;
    auto unread = [why](ULONGLONG at) { return Refuse(why, "does not read at byte " + std::to_string(at)); };
    BYTE head[12];
    if (size < 12) return Refuse(why, "not a WAV file: " + std::to_string(size) + " bytes, too short for a header");
    if (!fetch(0, head, 12)) return unread(0);
    if (std::memcmp(head, "RIFF", 4) != 0) return Refuse(why, "not a WAV file: no RIFF header");
    if (std::memcmp(head + 8, "WAVE", 4) != 0)
        return Refuse(why, "not a WAV file: a RIFF form of type " + ChunkId(head + 8));
    bool haveFormat = false, haveData = false;
    std::string odd;  // the chunk before, when its size is odd: a pad byte was passed over after it
    // The walk goes on past the data chunk, so a second one, or a later chunk that is cut short,
    // is still refused. Fewer than 8 bytes at the end cannot hold a header and are passed over.
    // The bounds come from the file size, not from the length in the RIFF header.
    for (ULONGLONG at = 12; at + 8 <= size;) {
        BYTE chunk[8];
        if (!fetch(at, chunk, 8)) return unread(at);
        const ULONG length = Le32(chunk + 4);
        const ULONGLONG body = at + 8;
        // This cannot wrap, since the loop condition keeps the header inside the file.
        const ULONGLONG left = size - body;
        const bool data = std::memcmp(chunk, "data", 4) == 0;
        const std::string where = ChunkId(chunk) + " chunk at byte " + std::to_string(at);
        // A writer that left out the pad byte after an odd-sized chunk: read
        // a byte late, this header (an id of other than printable
        // characters, or a length past the file) is bytes of the next
        // chunk's, which begins where the pad byte was taken.
        BYTE early[8];
        // The early header starts at at - 1, so its body starts at at + 7. A 5-byte chunk whose
        // body begins at 44 ends at 49; with a pad byte the next header is at 50, without one it
        // is at 49 and its body at 57. Something must have come before, as odd is not empty, so at
        // - 1 stays inside the file.
        if (!odd.empty() && (!Printable(chunk) || length > left) && fetch(at - 1, early, 8) && Printable(early) &&
            (Le32(early + 4) <= size - (at + 7) ||
             (std::memcmp(early, "data", 4) == 0 && Le32(early + 4) == kUnknownLength)))
            return Refuse(why, tvpeers::NoPadAfter(odd, early, at));
        if (data && haveData) return Refuse(why, "a second data chunk at byte " + std::to_string(at));
        // The format has to come first because the sample length is divided by its frame size,
        // which is 0 until a format has been read.
        if (data && !haveFormat)
            return Refuse(why, "the data chunk at byte " + std::to_string(at) + " comes before the format chunk");
        ULONGLONG taken = length;
        if (length > left) {
            // A writer to a pipe cannot go back to fill in the length: the
            // samples run to the end of the file, whole frames of them (as
            // many as a length word counts).
            if (!data || length != kUnknownLength)
                return Refuse(why, where + ": " + std::to_string(length) + " bytes, but the file holds " +
                                       std::to_string(left) + " after its header (cut short?)");
            taken = std::min<ULONGLONG>(left, kUnknownLength);
            // An unfinished last frame is dropped: 1003 bytes left with 4-byte frames give 1000.
            taken -= taken % wav->BlockAlign();
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (haveFormat) return Refuse(why, "a second format chunk at byte " + std::to_string(at));
            BYTE format[kExtensibleBytes] = {};  // the most of the chunk a format reads
            // A short chunk leaves the rest of the buffer 0, and a longer one is read just as far
            // as the format fields go.
            if (!fetch(body, format, std::min<ULONG>(length, kExtensibleBytes))) return unread(body);
            if (DWORD e = ReadFormat(format, length, wav, why)) return e;
            haveFormat = true;
        } else if (data) {
            if (taken % wav->BlockAlign() != 0)
                return Refuse(why, "data chunk: " + std::to_string(taken) + " bytes, not a whole number of " +
                                       std::to_string(wav->BlockAlign()) + "-byte frames");
            *dataAt = body;
            *dataBytes = ULONG(taken);
            haveData = true;
        }
        // The two differ just for samples that run to the end of the file. Going on would take the
        // bytes of a broken last frame for a chunk header.
        if (taken != length) break;
        odd = (taken & 1) != 0 ? where + ": " + std::to_string(taken) + " bytes" : "";
        // Chunks start at even offsets, so a 5-byte body moves the walk on by 6. The pad byte is
        // not counted in the chunk's length.
        at = body + taken + (taken & 1);
    }
    if (!haveFormat) return Refuse(why, "no format chunk");
    if (!haveData) return Refuse(why, "no data chunk");
    return 0;
}

}  // namespace

// Parses a file already in memory and copies out its samples. The fetch needs no bounds check of
// its own, because WalkWav compares each range with size before asking for it.
DWORD ParseWav(const BYTE* bytes, size_t size, WavData* wav, std::string* why)
{
    ULONGLONG at = 0;
    ULONG length = 0;
    const auto fetch = [bytes](ULONGLONG from, BYTE* out, size_t n) {
        std::memcpy(out, bytes + from, n);
        return true;
    };
    if (DWORD e = WalkWav(size, fetch, wav, &at, &length, why)) return e;
    wav->Samples.assign(bytes + at, bytes + at + length);
    return 0;
}

WavFile::~WavFile()
{
    if (m_fd >= 0) ::close(m_fd);
}

// Checks the headers and notes where the samples lie, but does not load them; ReadSamples fetches
// them later from the open file. One object may open several files in turn, since the earlier
// descriptor is closed first.
DWORD WavFile::Open(const std::string& path, WavData* format, std::string* why)
{
    *format = WavData{};
    auto failed = [why](DWORD code, const std::string& text) {
        if (why != nullptr) *why = text;
        return code;
    };
    if (m_fd >= 0) ::close(m_fd);
    // Clears the length of an earlier file, so that ReadSamples gives no bytes if this one does
    // not open.
    m_bytes = 0;
    // Large-file calls: a file past 2 GiB is named by its size, not refused
    // for it, in this 32-bit process.
    m_fd = ::open64(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) return failed(ERROR_FILE_NOT_FOUND, std::strerror(errno));
    struct stat64 st;
    if (::fstat64(m_fd, &st) != 0) return failed(ERROR_FILE_NOT_FOUND, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return failed(ERROR_FILE_NOT_FOUND, "is a folder, not a WAV file");
    if (!S_ISREG(st.st_mode)) return failed(ERROR_FILE_NOT_FOUND, "is not a regular file");
    m_size = ULONGLONG(st.st_size);
    std::string error;
    const auto fetch = [this, &error](ULONGLONG at, BYTE* out, size_t n) {
        if (Read(at, out, n)) return true;
        // The text is taken right away, since later calls may change errno. That it is not empty
        // later tells a failed read from a malformed file.
        error = std::strerror(errno);
        return false;
    };
    const DWORD e = WalkWav(m_size, fetch, format, &m_at, &m_bytes, why);
    // A read error comes out of WalkWav as a bad format, so its code and text are replaced here by
    // the real cause.
    if (e != 0 && !error.empty()) return failed(ERROR_READ_FAULT, error);
    return e;
}

// pread64 may give fewer bytes than asked or be interrupted, so it is repeated until the count is
// full. It takes its own position and leaves the file offset alone, so calls do not depend on one
// another. On false, errno tells the reason.
bool WavFile::Read(ULONGLONG at, BYTE* out, size_t bytes) const
{
    for (size_t got = 0; got < bytes;) {
        const ssize_t n = ::pread64(m_fd, out + got, bytes - got, off64_t(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENODATA;  // the file ends before them (it shrank)
            return false;
        }
        got += size_t(n);
    }
    return true;
}

bool WavFile::ReadSamples(ULONG offset, BYTE* out, ULONG bytes) const
{
    // Comparing with m_bytes - offset avoids a sum that could wrap. With 1000 bytes of samples,
    // offset 990 and 20 bytes asked, 20 exceeds the 10 left and nothing is read.
    return offset <= m_bytes && bytes <= m_bytes - offset && Read(m_at + offset, out, bytes);
}

DWORD ReadWav(const std::string& path, WavData* wav, std::string* why)
{
    *wav = WavData{};
    auto failed = [why](DWORD code, const std::string& text) {
        if (why != nullptr) *why = text;
        return code;
    };
    WavFile file;
    if (DWORD e = file.Open(path, wav, why)) return e;
    // Just headers have been read so far, so a huge file costs little until this point. The limit
    // is for loading whole; a WavFile that is read piece by piece does not have it.
    if (file.Size() > kMaxWavBytes)
        return failed(ERROR_NOT_ENOUGH_MEMORY, std::to_string(file.Size()) + " bytes; files of at most " +
                                                   std::to_string(kMaxWavBytes) + " bytes play");
    try {
        // The size comes from the file, so running out of memory is turned into an error code
        // instead of an exception for the caller.
        wav->Samples.resize(file.DataBytes());
    } catch (const std::bad_alloc&) {
        return failed(ERROR_NOT_ENOUGH_MEMORY, "does not fit in memory");
    }
    if (!file.ReadSamples(0, wav->Samples.data(), file.DataBytes())) {
        // A partly filled buffer would look like valid audio, so it is emptied before the error
        // goes back.
        wav->Samples.clear();
        return failed(ERROR_READ_FAULT, std::strerror(errno));
    }
    return 0;
}

// A channel mask makes the record extensible, 18 + 22 = 40 bytes; without one it is plain, 16
// bytes and an empty size word, 18 together. The return value is that length, and the rest of the
// array is 0.
ULONG WaveFormatOf(const WavData& wav, BYTE (&format)[40])
{
    std::vector<BYTE> out;
    Put16(out, wav.ChannelMask != 0 ? kWaveFormatExtensible : kWaveFormatPcm);
    Put16(out, wav.Channels);
    Put32(out, wav.Rate);
    Put32(out, wav.Rate * wav.BlockAlign());
    Put16(out, wav.BlockAlign());
    Put16(out, wav.Bits);
    if (wav.ChannelMask == 0) {
        Put16(out, 0);
    } else {
        Put16(out, kExtensibleBytes - 18);
        // The valid bits equal the sample size, the one case ReadFormat accepts.
        Put16(out, wav.Bits);
        Put32(out, wav.ChannelMask);
        out.insert(out.end(), kPcmSubFormat, kPcmSubFormat + sizeof kPcmSubFormat);
    }
    std::memset(format, 0, sizeof format);
    std::memcpy(format, out.data(), out.size());
    return ULONG(out.size());
}

DWORD WriteWav(const std::string& path, const WavData& wav)
{
    BYTE format[40];
    const ULONG formatBytes = WaveFormatOf(wav, format);
    // A plain format chunk leaves out the empty cbSize word.
    const ULONG chunk = wav.ChannelMask != 0 ? formatBytes : 16;
    std::vector<BYTE> out;
    const ULONG data = ULONG(wav.Samples.size());
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF length counts what follows its own 8 bytes: the WAVE tag, both chunk headers with
    // their bodies, and the pad byte. Five bytes of 8-bit mono give 4 + 8 + 16 + 8 + 5 + 1 = 42 in
    // a file of 50 bytes.
    Put32(out, 4 + 8 + chunk + 8 + data + (data & 1));
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(out, chunk);
    out.insert(out.end(), format, format + chunk);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    // The data length leaves out the pad byte, though the RIFF length counts it.
    Put32(out, data);
    out.insert(out.end(), wav.Samples.begin(), wav.Samples.end());
    if (data & 1) out.push_back(0);
    std::ofstream file(path, std::ios::binary);
    if (!file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()))) return ERROR_WRITE_FAULT;
    return 0;
}

// ---- Wave ---------------------------------------------------------------------------

DWORD WaveDevice::Open(const std::u16string& path) { return m_filter.Open(path); }

// Sends the format bytes as given, without checking them, and refuses just a record too long for
// its field. Shorter ones are followed by zeros.
DWORD WaveDevice::AcquireFormat(const void* format, ULONG bytes, bool capture)
{
    MMEXLAT_ACQUIRE_WAVE input{};
    if (bytes > sizeof input.WaveFormat) return ERROR_INVALID_PARAMETER;
    std::memcpy(input.WaveFormat, format, bytes);
    input.Capture = capture ? 1 : 0;
    return m_filter.Control(IOCTL_MMEXLAT_WAVE_ACQUIRE_STREAM, &input, sizeof input, nullptr, 0);
}

DWORD WaveDevice::Acquire(const WavData& format, bool capture)
{
    BYTE record[40];
    // The record is filled while the arguments are evaluated, so it is complete before
    // AcquireFormat reads it.
    return AcquireFormat(record, WaveFormatOf(format, record), capture);
}

// The same memory carries the question and the answer. On any failure *bytes is 0.
DWORD WaveDevice::Position(ULONG* bytes)
{
    *bytes = 0;
    UserBuffer memory(sizeof(MMEXLAT_POSITION));
    if (memory.Data() == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    const MMEXLAT_POSITION asked = {MMEXLAT_TIME_BYTES, 0};
    std::memcpy(memory.Data(), &asked, sizeof asked);
    const DWORD error =
        m_filter.Request(IOCTL_MMEXLAT_WAVE_GET_PROPERTY, MMEXLAT_PROPERTY_POSITION, memory.Address(), sizeof asked);
    if (error != 0) return error;
    MMEXLAT_POSITION answer;
    std::memcpy(&answer, memory.Data(), sizeof answer);
    // The driver may answer in another unit than the one asked for, and such a number must not be
    // taken for bytes.
    if (answer.wType != MMEXLAT_TIME_BYTES) return ERROR_INVALID_DATA;
    *bytes = answer.Value;
    return 0;
}

DWORD WaveDevice::Play(const WavData& wav, ULONG buffers, ULONG bufferBytes, ULONG events, WaveReport* report)
{
    const Source copy = [&wav](ULONG offset, BYTE* to, ULONG bytes) {
        std::memcpy(to, wav.Samples.data() + offset, bytes);
        return true;
    };
    return Run(wav, ULONG(wav.Samples.size()), false, copy, buffers, bufferBytes, events, report);
}

// Just the fields of format count here; the samples come from source, called with rising offsets
// as buffers come free, so a long file need not be in memory. A source that returns false ends the
// run with ERROR_READ_FAULT.
DWORD WaveDevice::Play(const WavData& format, ULONG bytes, const Source& source, ULONG buffers, ULONG bufferBytes,
                       ULONG events, WaveReport* report)
{
    return Run(format, bytes, false, source, buffers, bufferBytes, events, report);
}

DWORD WaveDevice::Record(WavData* wav, ULONG frames, ULONG buffers, ULONG bufferBytes, WaveReport* report)
{
    if (wav->BlockAlign() == 0) return ERROR_INVALID_PARAMETER;
    // The full length is set up before the run, because the callback writes at offsets into it. If
    // the run ends early, the part not recorded stays 0.
    wav->Samples.assign(size_t(frames) * wav->BlockAlign(), 0);
    const Source keep = [wav](ULONG offset, BYTE* from, ULONG bytes) {
        std::memcpy(wav->Samples.data() + offset, from, bytes);
        return true;
    };
    return Run(*wav, frames * wav->BlockAlign(), true, keep, buffers, bufferBytes, 2, report);
}

// Cuts total into chunks and passes them through a ring of buffers, where chunk n uses slot n %
// buffers. Playing fills a slot before it is handed over, and recording empties it after it is
// done. 10000 bytes in 4096-byte buffers make 3 chunks, the last of 1808 bytes; with 2 buffers,
// chunk 2 goes into slot 0 once chunk 0 is done.
DWORD WaveDevice::Run(const WavData& format, ULONG total, bool capture, const Source& move, ULONG buffers,
                      ULONG bufferBytes, ULONG events, WaveReport* report)
{
    *report = WaveReport{};
    const ULONG block = format.BlockAlign();
    // A buffer smaller than a frame would be rounded down to 0 next and then divided by.
    if (block == 0 || buffers == 0 || events == 0 || bufferBytes < block) return ERROR_INVALID_PARAMETER;
    // Buffers hold whole frames: 1000 bytes with 6-byte frames become 996.
    bufferBytes -= bufferBytes % block;
    const ULONG chunks = (total + bufferBytes - 1) / bufferBytes;
    UserBuffer memory(size_t(buffers) * bufferBytes);
    std::vector<std::unique_ptr<EventRequest>> requests;
    // The requests are declared after the buffers and so are destroyed first, which lets their
    // destructors wait for the driver before the buffer memory goes.
    for (ULONG i = 0; i < events; ++i) requests.push_back(std::make_unique<EventRequest>());
    if (memory.Data() == nullptr) return ERROR_NOT_ENOUGH_MEMORY;

    DWORD error = m_filter.OpenPin();
    if (error == 0) error = Acquire(format, capture);
    if (error != 0) {
        m_filter.ClosePin();
        return error;
    }
    const HANDLE handle = m_filter.Handle();
    auto slot = [&](ULONG chunk) { return memory.Data() + size_t(chunk % buffers) * bufferBytes; };
    auto length = [&](ULONG chunk) { return std::min(bufferBytes, total - chunk * bufferBytes); };
    ULONG next = 0;
    auto submit = [&]() {
        // A source that fails stops before the request, so next is unchanged and the driver does
        // not get a half-filled buffer.
        if (!capture && !move(next * bufferBytes, slot(next), length(next))) return DWORD(ERROR_READ_FAULT);
        // The chunk number goes along as the context, and the completion record brings it back as
        // Param1.
        const DWORD e = m_filter.Request(IOCTL_MMEXLAT_WAVE_ADD_BUFFER, length(next), Address(slot(next)), next);
        ++next;
        return e;
    };
    // Buffers first: an event that comes before its request waits for it.
    while (error == 0 && next < chunks && next < buffers) error = submit();
    // The event requests are out before the stream starts, so the first finished buffer finds one
    // waiting.
    for (ULONG i = 0; error == 0 && i < events; ++i) error = requests[i]->Send(handle, IOCTL_MMEXLAT_WAVE_EVENT);
    if (error == 0) error = m_filter.Request(IOCTL_MMEXLAT_WAVE_SET_STATE, MMEXLAT_STREAM_RUN);

    for (ULONG done = 0; error == 0 && done < chunks; ++done) {
        // Requests are awaited in the order they were sent: with 2 events, chunks 0, 2 and 4 use
        // the first and chunks 1 and 3 the second.
        EventRequest& request = *requests[done % events];
        MMEXLAT_EVENT record{};
        error = request.Wait(handle, WaitLimit, &record);
        if (error != 0) break;
        // A record that does not fit is noted in the report and does not stop the run.
        if (record.Message != MMEXLAT_MSG_WAVE_BUFFER_DONE || record.Param1 != done || record.Param2 != length(done))
            report->InOrder = false;
        report->Buffers += 1;
        report->Bytes += record.Param2;
        // A position request that failed gave no position: the run fails
        // with its error (out of memory when its request was refused).
        ULONG position = 0;
        error = Position(&position);
        if (error != 0) break;
        // The report keeps the highest position, so one step back is noted here without hiding
        // later ones that stay below it.
        if (position < report->Position) report->PositionsInOrder = false;
        report->Position = std::max(report->Position, position);
        // Must come before submit, because the next chunk handed over is done + buffers, which
        // lands in this same slot and lets the driver overwrite it.
        if (capture) move(done * bufferBytes, slot(done), length(done));
        if (OnBuffer) OnBuffer(*report);
        if (next < chunks) error = submit();
        // The requests stay out to the end; those left are cancelled with
        // the pin.
        if (error == 0) error = request.Send(handle, IOCTL_MMEXLAT_WAVE_EVENT);
    }
    const DWORD closing = m_filter.ClosePin();
    CancelIo(handle);
    // An earlier error tells more than one from the closing, so it comes first.
    return error != 0 ? error : closing;
}

// ---- MIDI -----------------------------------------------------------------------------

namespace {
constexpr ULONG kMidiOutDone = 0x3C9;  // MOM_DONE: an output buffer given back
}  // namespace

DWORD MidiDevice::Open(const std::u16string& path) { return m_filter.Open(path); }

// The driver may hold the addresses of input buffers until the handle is closed, so their memory
// is freed after that.
void MidiDevice::Close()
{
    m_output = false;
    m_filter.Close();
    m_inputBuffers.clear();
}

// The driver fills the buffer after this request has returned, so an accepted buffer is kept in
// the map under its context. A context already in use is refused, as replacing its entry would
// free memory the driver still holds. A refused buffer is freed on return.
DWORD MidiDevice::AddInputBuffer(ULONG bytes, ULONG context)
{
    if (bytes == 0 || m_inputBuffers.count(context) != 0) return ERROR_INVALID_PARAMETER;
    auto buffer = std::make_unique<UserBuffer>(bytes);
    if (buffer->Data() == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    const DWORD error = m_filter.Request(IOCTL_MMEXLAT_MIDI_ADD_BUFFER, bytes, buffer->Address(), context);
    if (error == 0) m_inputBuffers[context] = std::move(buffer);
    return error;
}

// Call this once the driver has given the buffer back, because its memory is freed here. The count
// is held to the buffer's size, an unknown context gives an empty vector, and afterwards the
// context can be used again.
std::vector<BYTE> MidiDevice::TakeInputBuffer(ULONG context, ULONG count)
{
    std::vector<BYTE> bytes;
    auto found = m_inputBuffers.find(context);
    if (found == m_inputBuffers.end()) return bytes;
    const UserBuffer& buffer = *found->second;
    bytes.assign(buffer.Data(), buffer.Data() + (count < buffer.Size() ? count : buffer.Size()));
    m_inputBuffers.erase(found);
    return bytes;
}

// The steps build on one another, and the first error skips the rest. m_output is set just for an
// output stream that started completely, because SendLong then expects a completion event.
DWORD MidiDevice::Start(bool capture)
{
    DWORD error = m_filter.OpenPin();
    if (error == 0) error = m_filter.Request(IOCTL_MMEXLAT_MIDI_ACQUIRE_STREAM, capture ? 1 : 0);
    if (error == 0) error = m_filter.Request(IOCTL_MMEXLAT_MIDI_SET_STATE, MMEXLAT_STREAM_RUN);
    if (error == 0) error = m_input.Send(m_filter.Handle(), IOCTL_MMEXLAT_MIDI_EVENT);
    m_output = error == 0 && !capture;
    return error;
}

DWORD MidiDevice::SendLong(const std::vector<BYTE>& bytes, ULONG context)
{
    if (bytes.empty()) return ERROR_INVALID_PARAMETER;
    UserBuffer memory(bytes.size());
    if (memory.Data() == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(memory.Data(), bytes.data(), bytes.size());
    DWORD error = m_filter.Request(IOCTL_MMEXLAT_MIDI_ADD_BUFFER, ULONG(bytes.size()), memory.Address(), context);
    // Without a running output stream or a request out there is no completion to collect, so the
    // result of the request is the answer.
    if (error != 0 || !m_output || !m_input.Pending()) return error;
    // An output buffer is done before its request returns.
    MMEXLAT_EVENT record{};
    // Since the buffer is done by now, a wait of 0 milliseconds is enough, and a timeout means the
    // event did not come.
    error = m_input.Wait(m_filter.Handle(), 0, &record);
    // Sent again before the record is checked, so that a record that does not match still leaves a
    // request out for the next event.
    if (error == 0) error = m_input.Send(m_filter.Handle(), IOCTL_MMEXLAT_MIDI_EVENT);
    if (error == 0 && (record.Message != kMidiOutDone || record.Param1 != context || record.Param2 != bytes.size()))
        error = ERROR_INVALID_DATA;
    return error;
}

// Like Mixer::WaitChange, a timeout keeps the pending request and a record received sends a new
// one. The record is filled even when that sending fails.
DWORD MidiDevice::Receive(DWORD milliseconds, MMEXLAT_EVENT* record)
{
    DWORD error = m_input.Wait(m_filter.Handle(), milliseconds, record);
    if (error == 0) error = m_input.Send(m_filter.Handle(), IOCTL_MMEXLAT_MIDI_EVENT);
    return error;
}

DWORD MidiDevice::Stop()
{
    m_output = false;
    if (m_input.Pending()) CancelIo(m_filter.Handle());
    const DWORD error = m_filter.ClosePin();
    // The input buffers are freed after the pin is closed, since until then the driver may still
    // write into them. Data not yet fetched with TakeInputBuffer is lost here.
    m_inputBuffers.clear();
    return error;
}

}  // namespace tvmme
