// The mixer's kernel-streaming topology: pins, nodes and connections built
// from the hardware abstraction's mixer lines, node values carried between
// the kernel-streaming units (1/65536 dB, booleans, pin numbers) and the
// hardware's (linear 0..65535, booleans, line selections), line change
// notifications turned into control-change events, and the mixer state
// record of the recording side.
#pragma once

#include "ihamixer.h"
#include "ntkern.h"
#include "pcdescriptors.h"
#include "pcobject.h"
#include "tvguid.h"
#include "tvstatus.h"
#include "tvtypes.h"

class IasRifx;

// ---------------------------------------------------------------------------
// Values and events

// A node value in the kernel-streaming unit; words as in _bmixparamvalue.
typedef struct _MIXER_PARAMVALUE {
    LONG Value[12];
} MIXER_PARAMVALUE;
static_assert(sizeof(MIXER_PARAMVALUE) == 48, "_MIXER_PARAMVALUE is twelve words");

// A control change handed to the descriptor's event handler.
typedef struct _MIXEREVENT_REQUEST {
    PVOID Context;
    ULONG Reserved;  // 0
    const GUID* Set;
    ULONG EventId;
    ULONG PinEvent;
    ULONG PinId;
    ULONG NodeEvent;
    ULONG NodeId;
} MIXEREVENT_REQUEST;
static_assert(sizeof(MIXEREVENT_REQUEST) == 32, "_MIXEREVENT_REQUEST");

typedef void (*PFNMIXEREVENTHANDLER)(MIXEREVENT_REQUEST* request);

// Events a node is told about (_PARMEVENT).
#define PARMEVENT_ENABLE 1UL
#define PARMEVENT_DISABLE 2UL
#define PARMEVENT_REFRESH 3UL

// The kernel-streaming value of "no level at all" (linear 0).
#define TOPO_DB_SILENCE LONG(0x80000000UL)

// ---------------------------------------------------------------------------
// Conversions between linear 0..65535 and 1/65536 dB of amplitude.

// The raw conversions; the caller brackets them with a saved FPU state.
LONG dBToLinear(LONG dB);
LONG LinearTodB(ULONG linear);
// Callable at any IRQL: they save the FPU state themselves, and fall back on
// a 1 dB table when no save area can be had at DISPATCH_LEVEL.
LONG cvtdBToLinear(LONG dB);
LONG cvtLinearTodB(ULONG linear);

// Where the save area comes from at DISPATCH_LEVEL and above: the locked
// heap of the audio driver's OS-services link. Until the driver binds it the
// area comes from nonpaged pool; null restores that default.
struct TopologyFpuHeap {
    ULONG (*BufferSize)();
    PVOID (*Allocate)(ULONG size);
    void (*Free)(PVOID block);
};
void TopologySetFpuHeap(const TopologyFpuHeap* heap);

// ---------------------------------------------------------------------------
// Lists

// The links every list item carries; a walk stops at an item whose owner
// is not the list walked.
class CListItem {
public:
    CListItem* m_prev = nullptr;
    CListItem* m_next = nullptr;
    const void* m_owner = nullptr;
};

// An intrusive doubly linked list that owns its items: they come zero-filled
// from nonpaged pool (tag 'PcNw') and are destroyed with the list.
template <typename T>
class CList {
public:
    CList() { KeInitializeSpinLock(&m_lock); }
    ~CList() { Clear(); }
    CList(const CList&) = delete;
    CList& operator=(const CList&) = delete;

    // Allocates and constructs an item; null when the pool is exhausted.
    template <typename... Args>
    static T* NewItem(Args&&... args)
    {
        return PcNewObject<T>(NonPagedPool, static_cast<Args&&>(args)...);
    }

    // Appends item; returns the new count.
    ULONG Put(T* item)
    {
        CListItem* link = item;
        link->m_prev = m_last;
        link->m_next = nullptr;
        link->m_owner = this;
        if (m_last != nullptr)
            m_last->m_next = link;
        else
            m_first = link;
        m_last = link;
        return ++m_count;
    }
    T* First() const { return Mine(m_first); }
    T* Next(const T* item) const
    {
        return item != nullptr ? Mine(static_cast<const CListItem*>(item)->m_next) : nullptr;
    }
    ULONG Count() const { return m_count; }
    // The index-th item, or null.
    T* At(ULONG index) const
    {
        T* item = First();
        while (item != nullptr && index-- > 0) item = Next(item);
        return item;
    }
    void Clear()
    {
        CListItem* link = m_first;
        while (link != nullptr && link->m_owner == this) {
            CListItem* next = link->m_next;
            T* item = static_cast<T*>(link);
            item->~T();
            ExFreePool(item);
            link = next;
        }
        m_first = m_last = nullptr;
        m_count = 0;
    }

private:
    T* Mine(CListItem* link) const
    {
        return link != nullptr && link->m_owner == this ? static_cast<T*>(link) : nullptr;
    }

    CListItem* m_last = nullptr;
    CListItem* m_first = nullptr;
    ULONG m_count = 0;
    KSPIN_LOCK m_lock;  // initialized, never taken: the descriptor's lock guards its lists
};

class CNodeDescriptor;
class CFilterDescriptor;
class CFilterPinDescriptor;
class CWireDescriptor;

// A pin of a node, or the base of a filter pin.
class CPinDescriptor : public CListItem {
public:
    CPinDescriptor(ULONG number, ULONG kind, CNodeDescriptor* owner) : m_number(number), m_kind(kind), m_owner(owner) {}

    ULONG m_number;
    ULONG m_kind;                       // 1 input, 2 output
    CWireDescriptor* m_wire = nullptr;  // the last connection made here
    CNodeDescriptor* m_owner;           // the node, or the filter
};
#define PIN_KIND_INPUT 1UL
#define PIN_KIND_OUTPUT 2UL

class CWireDescriptor : public CListItem {
public:
    CWireDescriptor(CPinDescriptor* from, CPinDescriptor* to) : m_from(from), m_to(to) {}
    CPinDescriptor* m_from;
    CPinDescriptor* m_to;
};

// One hardware line of a filter pin, advised to the line as its sink.
class CAccessorDescriptor : public CListItem, public IDrvBMixerNotifySink {
public:
    explicit CAccessorDescriptor(CFilterPinDescriptor* pin) : m_pin(pin) {}
    ~CAccessorDescriptor();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 0; }
    ULONG STDMETHODCALLTYPE Release() override { return 0; }
    HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG value, void* context) override;

    // Takes a reference on line and reads what the pin needs of it.
    void Attach(IhaBMixerLine* line);
    void Advise();
    void Unadvise();
    // The line's information; false when the line is gone.
    bool Info(BMIXLINEINFO* info) const;
    bool Filtered() const { return m_filterMask != 0; }

    IhaBMixerLine* m_line = nullptr;
    ULONG m_cookie = 0;
    ULONG m_filterMask = 0;  // 0, or 5: a linked twin, never written
    CFilterPinDescriptor* m_pin;
};
#define ACCESSOR_FILTER_LINKED 5UL

class CNodeDescriptor : public CListItem {
public:
    CNodeDescriptor() = default;
    CNodeDescriptor(const CNodeDescriptor&) = delete;
    CNodeDescriptor& operator=(const CNodeDescriptor&) = delete;

    CFilterPinDescriptor* DestFilterPin(ULONG strip) const;
    bool IsConnectedToFilterPin(const CFilterPinDescriptor* pin) const;
    // The cached value converted to the hardware unit.
    void GetBMixParmValue(BMIXPARAMVALUE* value) const;
    void SetBMixParmValue(const BMIXPARAMVALUE& value, BOOLEAN updateCache, BOOLEAN noWrite);
    NTSTATUS HandleParameterEvent(ULONG event);
    // The value read back from the hardware, in the kernel-streaming unit.
    void EstimateValue(MIXER_PARAMVALUE* value) const;
    CPinDescriptor* NewInputPin();
    CPinDescriptor* NewOutputPin();
    CPinDescriptor* InputPin(ULONG number) const;
    CFilterDescriptor* Filter() const;

    CList<CAccessorDescriptor>* m_accessors = nullptr;
    CFilterPinDescriptor* m_sourcePin = nullptr;
    CFilterPinDescriptor* m_destPins[BMIXSTRIP_DEST_COUNT] = {};
    const PCNODE_DESCRIPTOR* m_template = nullptr;
    ULONG m_enabled = 0;
    ULONG m_busy = 0;
    ULONG m_param = 0;
    MIXER_PARAMVALUE m_value = {};
    GUID m_longName = {};
    GUID m_shortName = {};
    ULONG m_number = 0;
    CList<CPinDescriptor> m_inputs;
    CList<CPinDescriptor> m_outputs;
};

class CFilterPinDescriptor : public CPinDescriptor {
public:
    CFilterPinDescriptor(CFilterDescriptor* filter, ULONG kind);

    CNodeDescriptor* FindNode(ULONG param, const CNodeDescriptor* previous) const;
    bool IsConnectedToFilterPin(const CFilterPinDescriptor* dest) const;
    bool IsPinSelectedForRecord(const CFilterPinDescriptor* recordPin) const;
    bool IsSameGroupName(REFGUID name) const { return m_groupName == name; }
    void SetSupportedParams(ULONG bits);
    void SelectMultiplexedLine();
    void HandleControlChange(ULONG param, ULONG event);
    void AddAccessor(IhaBMixerLine* line);
    // The line of the first accessor that still has one, or null.
    IhaBMixerLine* FirstLine() const;
    bool OwnsLine(const IhaBMixerLine* line) const;
    // The mask for a destination strip type; null outside 17..27.
    ULONG* MaskFor(ULONG strip);
    // Its value; BMIXPARAM_NOTCONNECTED outside 17..27.
    ULONG Mask(ULONG strip) const;

    CList<CAccessorDescriptor> m_accessors;
    ULONG m_strip = 0;
    ULONG m_mode = 0;
    GUID m_groupName = {};
    GUID m_name = {};
    GUID m_shortName = {};
    ULONG m_masks[BMIXSTRIP_DEST_COUNT] = {};
    ULONG m_destStrip = 0;
    BYTE m_isSource = 0;
    BYTE m_recordable = 0;
    CFilterDescriptor* m_filter;
    const PCPIN_DESCRIPTOR* m_template = nullptr;
    ULONG m_channels = 0;
};

// The descriptor's state (node values and flags, accessors' lines, the
// recording selection, the event handler) is shared by property calls,
// power save and restore, and line events, which arrive at DISPATCH_LEVEL
// from the hardware abstraction's context. One spin lock guards it: every
// entry point holds it while it reads or changes that state and while it
// calls the hardware. A line event or event handler that comes back on the
// thread already holding it (the echo of the descriptor's own write) runs
// under that hold. So the hardware abstraction must not hold a lock of its
// own while it calls a sink. Registry work (PASSIVE_LEVEL) is done outside
// the lock, on copies taken under it.
class CFilterDescriptor;
class CDescriptorLock {
public:
    explicit CDescriptorLock(const CFilterDescriptor* descriptor);
    ~CDescriptorLock();
    CDescriptorLock(const CDescriptorLock&) = delete;
    CDescriptorLock& operator=(const CDescriptorLock&) = delete;

private:
    CFilterDescriptor* m_descriptor;
    KIRQL m_oldIrql = PASSIVE_LEVEL;
    bool m_taken = false;
};

class CFilterDescriptor : public CNodeDescriptor {
    friend class CDescriptorLock;

public:
    CFilterDescriptor();
    ~CFilterDescriptor();

    // The first pin of that strip type among the sources (isSource 1) or
    // the destinations (0); null when none.
    CFilterPinDescriptor* Pin(ULONG strip, ULONG isSource) const;
    CFilterPinDescriptor* RecordPin() const { return Pin(BMIXSTRIP_RECORD, 0); }
    CNodeDescriptor* NodeByNumber(ULONG number) const;
    void GenerateEvent(const CNodeDescriptor* node);
    void SelectRecordPath(CFilterPinDescriptor* source, CFilterPinDescriptor* recordPin);

protected:
    CFilterPinDescriptor* AddPin(IhaBMixerLine* line, const BMIXLINEINFO& info, const PCPIN_DESCRIPTOR* tmpl);
    CNodeDescriptor* AddNode(ULONG param, const PCNODE_DESCRIPTOR* tmpl, CFilterPinDescriptor* source,
                             CFilterPinDescriptor* dest);
    bool Connect(CPinDescriptor* from, CPinDescriptor* to);
    // Reads a node's value; the status of a Get.
    NTSTATUS ReadNode(CNodeDescriptor* node, ULONG channel, LONG* value);
    NTSTATUS WriteNode(CNodeDescriptor* node, ULONG channel, LONG value);

public:
    IhaBMixer* m_mixer = nullptr;
    CList<CNodeDescriptor> m_nodes;
    CList<CWireDescriptor> m_wires;
    CList<CFilterPinDescriptor> m_sources;
    CList<CFilterPinDescriptor> m_destinations;
    PFNMIXEREVENTHANDLER m_eventHandler = nullptr;
    PVOID m_eventContext = nullptr;

private:
    KSPIN_LOCK m_stateLock;
    PKTHREAD volatile m_stateOwner = nullptr;  // the thread holding m_stateLock
};

class CMixerFilterDescriptor : public CFilterDescriptor {
public:
    CMixerFilterDescriptor() = default;
    ~CMixerFilterDescriptor();

    NTSTATUS Initialize(IhaBMixer* mixer);
    NTSTATUS Set(PCPROPERTY_REQUEST* request);
    NTSTATUS Get(PCPROPERTY_REQUEST* request);
    NTSTATUS SetEventHandler(PFNMIXEREVENTHANDLER handler, PVOID context);
    NTSTATUS GetPinNames(ULONG pin, GUID* name, GUID* shortName) const;
    NTSTATUS GetNodeNames(ULONG node, GUID* longName, GUID* shortName) const;
    // The mixer state record (recording side); see mixerstate.cpp.
    NTSTATUS ReadState(IasRifx* rifx, BYTE* buffer, ULONG* length);
    NTSTATUS WriteState(IasRifx* rifx, BYTE* buffer, ULONG length);

    ULONG PinCount() const { return m_sources.Count() + m_destinations.Count(); }
    ULONG NodeCount() const { return m_nodes.Count(); }
    ULONG ConnectionCount() const { return m_wires.Count(); }
    const PCPIN_DESCRIPTOR* Pins() const { return m_pinArray; }
    const PCNODE_DESCRIPTOR* Nodes() const { return m_nodeArray; }
    const KSTOPOLOGY_CONNECTION* Connections() const { return m_connectionArray; }

    // The filter pin with that number, or null.
    CFilterPinDescriptor* PinByNumber(ULONG number) const;

private:
    void EnumerateLines();
    void NumberPins();
    void BuildChains();
    NTSTATUS FillArrays();
    void ReadAnalogMixCategory();

    PCPIN_DESCRIPTOR* m_pinArray = nullptr;
    PCNODE_DESCRIPTOR* m_nodeArray = nullptr;
    KSTOPOLOGY_CONNECTION* m_connectionArray = nullptr;
    GUID m_analogMixCategory = {};
    bool m_hasAnalogMixCategory = false;
};

// The registry value that may replace the category of the strip-26 source
// pin.
#define TOPO_ANALOGMIX_KEY \
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\OrvoQ7x\\DriverSettings\\Mixer"
#define TOPO_ANALOGMIX_VALUE u"AnalogMixComponentType"
