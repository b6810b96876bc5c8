// A power-of-two byte ring and the MIDI byte-stream parser built on it: MIDI
// 1.0 wire bytes (with running status) in, complete channel messages out,
// filtered by message type and channel; a system-exclusive message is
// collected in the ring.
#pragma once

#include "tvtypes.h"

// The ring takes no lock: an owner that puts and gets on different threads
// locks around both.
class QueueClass {
public:
    enum Status : ULONG { QueueOk = 0, QueueFull = 1, QueueEmpty = 2 };

    QueueClass();
    ~QueueClass();
    QueueClass(const QueueClass&) = delete;
    QueueClass& operator=(const QueueClass&) = delete;

    void Reset();
    // Stores a byte; a put into a full ring overwrites the oldest byte.
    // QueueFull when the ring is full afterwards (or has no buffer).
    ULONG PutQueue(unsigned char byte);
    // QueueEmpty when there is nothing to read.
    ULONG GetQueue(unsigned char* out);
    void SaveQueuePointers();

    unsigned char* m_Buffer;  // null when the allocation failed
    USHORT m_Mask;            // size - 1
    USHORT m_WriteIndex;      // the slot last written
    USHORT m_ReadIndex;       // the slot last read
    USHORT m_Count;           // bytes held
    USHORT m_SavedWriteIndex;
    USHORT m_SavedReadIndex;
    USHORT m_SavedCount;
    ULONG m_Status;

private:
    // The size is rounded to a power of two: its highest set bit, doubled
    // when the next lower bit is also set.
    void EstablishQueue(USHORT size);
};

// Test hook: run by PutQueue and GetQueue between reading the count and
// writing it back.
extern void (*g_queueCountHook)(QueueClass* queue);

// MIDI channel numbers: 0-15 for the channels, up to 31 for the basic
// channel; 18 marks "no channel".
typedef LONG enMIDIChannel;

class MIDIParser : public QueueClass {
public:
    // Indices of the message-type enables.
    enum TypeEnable {
        EnableNote = 0,
        EnablePolyPressure,
        EnableProgramChange,
        EnablePitchBend,
        EnableChannelPressure,
        EnableControlChange,
        EnableSysEx,
        TypeEnableCount
    };
    static constexpr int ChannelEnableCount = 33;
    static constexpr enMIDIChannel NoChannel = 18;

    MIDIParser();
    ~MIDIParser();

    void ResetParser();
    // The running status of a message this byte completes (0x80-0xE0, or
    // 0xF0 for a complete system-exclusive message), else 0.
    UCHAR Parse(unsigned char byte);
    // The four bytes of a packed message, lowest first, up to the first that
    // completes a message.
    UCHAR Parse(ULONG message);
    void SetBasicChannel(enMIDIChannel channel);
    BOOL ChannelGetsVoiceMessages(enMIDIChannel channel);

    UCHAR m_RunningStatus;    // 0x80-0xE0, 0xF0 inside a system-exclusive message, 0: none
    enMIDIChannel m_Channel;  // of the running status; 0 for system messages
    UCHAR m_Data[2];
    UCHAR m_RealTimeStatus;  // 0xF8-0xFF
    UCHAR m_DataIndex;       // data bytes received; a complete system-exclusive message's length
    enMIDIChannel m_BasicChannel;
    enMIDIChannel m_OmniOffLow;
    enMIDIChannel m_OmniOffHigh;
    LONG m_Omni;  // 1: every channel gets voice messages
    LONG m_TypeEnable[TypeEnableCount];
    LONG m_ChannelEnable[ChannelEnableCount];  // 0-15 consulted by a status's low nibble
    USHORT m_Word;
    ULONG m_Long;
    // 1: omni off and omni on (controllers 0x7C, 0x7D) are reported as
    // control changes as well, for an owner that ends notes on them as MIDI
    // 1.0 has them do; 0 (the default): the parser keeps them to itself.
    LONG m_ReportChannelModes;

protected:
    void SetOmniOffChannel(enMIDIChannel channel);
    void UpdateStatus(unsigned char status);

private:
    UCHAR ParseControlChange();
};
