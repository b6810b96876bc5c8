#include "midiparser.h"

#include "tvnew.h"

// ---- Byte ring ----------------------------------------------------------------

void (*g_queueCountHook)(QueueClass* queue) = nullptr;

QueueClass::QueueClass() : m_Buffer(nullptr) { EstablishQueue(256); }

QueueClass::~QueueClass()
{
    Reset();
    TvDriverDelete(m_Buffer);
}

void QueueClass::EstablishQueue(USHORT size)
{
    TvDriverDelete(m_Buffer);
    m_Buffer = nullptr;
    if (size == 0) size = 1;
    USHORT top = 0x8000;
    while ((size & top) == 0) top >>= 1;
    // Doubling the top bit cannot go past the 16-bit index range.
    if (top != 0x8000 && (size & (top >> 1)) != 0) top <<= 1;
    m_Mask = USHORT(top - 1);
    m_Buffer = static_cast<unsigned char*>(TvDriverNew(top));  // zero-filled
    Reset();
    SaveQueuePointers();
}

void QueueClass::Reset()
{
    m_WriteIndex = 0;
    m_ReadIndex = 0;
    m_Count = 0;
}

ULONG QueueClass::PutQueue(unsigned char byte)
{
    if (m_Buffer == nullptr) return m_Status = QueueFull;
    const USHORT count = m_Count;
    if (g_queueCountHook != nullptr) g_queueCountHook(this);
    m_WriteIndex = USHORT((m_WriteIndex + 1) & m_Mask);
    m_Buffer[m_WriteIndex] = byte;
    if (count > m_Mask) {
        // Full: the oldest byte is gone, so reading starts after it and the
        // count stays at the ring's size.
        m_ReadIndex = m_WriteIndex;
    } else {
        m_Count = USHORT(count + 1);
    }
    m_Status = m_WriteIndex == m_ReadIndex ? QueueFull : QueueOk;
    return m_Status;
}

ULONG QueueClass::GetQueue(unsigned char* out)
{
    const USHORT count = m_Count;
    if (count == 0 || m_Buffer == nullptr) return m_Status = QueueEmpty;
    if (g_queueCountHook != nullptr) g_queueCountHook(this);
    m_ReadIndex = USHORT((m_ReadIndex + 1) & m_Mask);
    *out = m_Buffer[m_ReadIndex];
    m_Count = USHORT(count - 1);
    return m_Status = QueueOk;
}

void QueueClass::SaveQueuePointers()
{
    m_SavedWriteIndex = m_WriteIndex;
    m_SavedReadIndex = m_ReadIndex;
    m_SavedCount = m_Count;
}

// ---- MIDI parser ----------------------------------------------------------------

namespace {

// The type enable that governs a running status.
int TypeEnableOf(UCHAR status)
{
    switch (status) {
    case 0x80:
    case 0x90:
        return MIDIParser::EnableNote;
    case 0xA0:
        return MIDIParser::EnablePolyPressure;
    case 0xB0:
        return MIDIParser::EnableControlChange;
    case 0xC0:
        return MIDIParser::EnableProgramChange;
    case 0xD0:
        return MIDIParser::EnableChannelPressure;
    case 0xE0:
        return MIDIParser::EnablePitchBend;
    default:
        return MIDIParser::EnableSysEx;
    }
}

}  // namespace

MIDIParser::MIDIParser()
{
    m_Long = 0;
    m_ReportChannelModes = 0;
    ResetParser();
}

MIDIParser::~MIDIParser()
{
    ResetParser();
    m_Long = 0;
}

void MIDIParser::ResetParser()
{
    m_RunningStatus = 0;
    m_Data[0] = m_Data[1] = 0;
    m_RealTimeStatus = 0;
    m_Word = 0;
    m_Omni = 1;
    m_OmniOffHigh = NoChannel;
    m_BasicChannel = NoChannel;
    SetBasicChannel(0);
    for (LONG& enable : m_TypeEnable) enable = 1;
    for (LONG& enable : m_ChannelEnable) enable = 1;
}

void MIDIParser::SetBasicChannel(enMIDIChannel channel) { m_BasicChannel = ULONG(channel) < 32 ? channel : 0; }

void MIDIParser::SetOmniOffChannel(enMIDIChannel channel)
{
    const USHORT channelMinusOne = USHORT(USHORT(channel) - 1);
    if (channelMinusOne < 32) {
        m_Omni = 0;
        m_OmniOffLow = m_OmniOffHigh = channelMinusOne;
    } else {
        m_Omni = 1;
        m_OmniOffLow = m_OmniOffHigh = NoChannel;
    }
}

BOOL MIDIParser::ChannelGetsVoiceMessages(enMIDIChannel channel)
{
    return m_Omni == 1 || (m_OmniOffLow <= channel && channel <= m_OmniOffHigh);
}

void MIDIParser::UpdateStatus(unsigned char status)
{
    if (status < 0xF0) {
        m_RunningStatus = UCHAR(status & 0xF0);
        m_Channel = status & 0x0F;
        if (ChannelGetsVoiceMessages(m_Channel) || m_RunningStatus == 0xB0)
            m_DataIndex = 0;
        else
            m_RunningStatus = 0;
    } else if (status == 0xF0) {
        m_RunningStatus = 0xF0;
        m_Channel = 0;
        m_DataIndex = 0;
    } else if (status == 0xF7) {
        // The end of a system-exclusive message is handled as its last byte.
    } else if (status > 0xF7) {
        m_RealTimeStatus = status;  // real time never disturbs a message
    } else {
        m_RunningStatus = 0;  // system common messages are not reported
        m_Channel = 0;
        m_DataIndex = 0;
    }
}

UCHAR MIDIParser::Parse(unsigned char byte)
{
    if (byte & 0x80) {
        UpdateStatus(byte);
        if (byte < 0xF0 && m_ChannelEnable[byte & 0x0F] == 0) m_RunningStatus = 0;
        if (byte != 0xF7) return 0;
    }
    if (m_RunningStatus == 0) return 0;
    if (m_TypeEnable[TypeEnableOf(m_RunningStatus)] == 0) return 0;

    switch (m_RunningStatus) {
    case 0x80:
    case 0x90:
    case 0xA0:
    case 0xE0:
    case 0xB0:
        m_Data[m_DataIndex & 1] = byte;
        if (++m_DataIndex < 2) return 0;
        m_DataIndex = 0;
        return m_RunningStatus == 0xB0 ? ParseControlChange() : m_RunningStatus;
    case 0xC0:
    case 0xD0:
        m_Data[0] = byte;
        return m_RunningStatus;
    case 0xF0:
        if (m_DataIndex == 0) {
            Reset();
            PutQueue(0xF0);
            PutQueue(byte);
            m_DataIndex = 1;
            return 0;
        }
        PutQueue(byte);
        if (byte != 0xF7) return 0;
        m_DataIndex = UCHAR(m_Count);
        return 0xF0;
    default:
        return 0;
    }
}

// A complete control change: channel mode messages on the basic channel
// change the receive range, others are reported where the channel listens.
// An owner that plays notes has the mode messages reported too, after the
// change, where the channel listens.
UCHAR MIDIParser::ParseControlChange()
{
    const UCHAR controller = m_Data[0];
    if (controller == 0x7D || controller == 0x7C) {
        // Omni on (0x7D): every channel receives; omni off (0x7C): only the
        // basic channel does.
        if (m_Channel == m_BasicChannel) SetOmniOffChannel(controller == 0x7D ? 0 : m_BasicChannel + 1);
        if (m_ReportChannelModes == 0) return 0;
    }
    if (m_Omni == 1 || ChannelGetsVoiceMessages(m_Channel)) return 0xB0;
    m_RunningStatus = 0;
    m_Channel = NoChannel;
    return 0;
}

UCHAR MIDIParser::Parse(ULONG message)
{
    for (int i = 0; i < 4; ++i) {
        UCHAR result = Parse(static_cast<unsigned char>(message >> (8 * i)));
        if (result != 0) return result;
    }
    return 0;
}
