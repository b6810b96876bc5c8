// ASIO in the audio driver: the published ASIO values and records the
// kernel half speaks, the request and reply records of interface kind 1 of
// the proxy channel (idrvproxy.h), and the kernel objects behind them: the
// ASIO device component, one client per open connection, and the callback
// sink through which a client tells of buffer switches.
#pragma once

#include <stddef.h>

#include "tvfeatures.h"
#include "tvids.h"
#include "tvstatus.h"
#include "tvtypes.h"
#include "tvunknown.h"

// ASIO error codes (ASIOError) and the one sample type used.
#define ASE_OK 0L
#define ASE_SUCCESS 0x3F4847A0L
#define ASE_NotPresent (-1000L)
#define ASE_HWMalfunction (-999L)
#define ASE_InvalidParameter (-998L)
#define ASE_InvalidMode (-997L)
#define ASE_SPNotAdvancing (-996L)
#define ASE_NoClock (-995L)
#define ASE_NoMemory (-994L)
#define ASIOSTInt16LSB 16L

// The one rate of the card's ASIO channels.
#define TVASIO_SAMPLE_RATE 48000UL
// Buffer sizes in samples: the limits GetBufferSize reports, which
// CreateBuffers and SetLatency keep to, and the granularity.
#define TVASIO_MIN_BUFFER 48UL
#define TVASIO_MAX_BUFFER 65536UL
#define TVASIO_GRANULARITY 4UL
// Future's selector of the insert command.
#define TVASIO_FUTURE_INSERT 0xCC523BEFUL

#pragma pack(push, 4)
struct ASIOChannelInfo {
    LONG channel;
    LONG isInput;
    LONG isActive;
    LONG channelGroup;
    LONG type;
    char name[32];
};
static_assert(sizeof(ASIOChannelInfo) == 52, "ASIOChannelInfo is 52 bytes");

// The two buffers are user addresses: 32-bit words.
struct ASIOBufferInfo {
    LONG isInput;
    LONG channelNum;
    ULONG buffers[2];
};
static_assert(sizeof(ASIOBufferInfo) == 16, "ASIOBufferInfo is 16 bytes");

struct ASIOClockSource {
    LONG index;
    LONG associatedChannel;
    LONG associatedGroup;
    LONG isCurrentSource;
    char name[32];
};
static_assert(sizeof(ASIOClockSource) == 48, "ASIOClockSource is 48 bytes");

// The insert command's parameters (Future): what the application gets to
// loop the card's insert input through itself, block by block.
struct TVASIOInsertBufferInfo {
    ULONG kind;          // 0
    ULONG outputs[2];    // user addresses: what the application returns for half 0 and 1
    ULONG inputs[2];     // user addresses: the card's insert input for half 0 and 1
    ULONG blockSamples;  // 16-bit samples per block
};
struct TVASIOFutureParams {
    ULONG command;  // 0
    TVASIOInsertBufferInfo info;
};
static_assert(sizeof(TVASIOFutureParams) == 28, "TVASIOFutureParams is 28 bytes");
#pragma pack(pop)

// Commands of request kind 1 (word 1 of the request).
enum : ULONG {
    ASIO_CMD_CLOSE = 1,
    ASIO_CMD_OPEN = 2,
    ASIO_CMD_GETDRIVERNAME = 3,
    ASIO_CMD_GETDRIVERVERSION = 4,
    ASIO_CMD_START = 6,
    ASIO_CMD_STOP = 7,
    ASIO_CMD_GETCHANNELS = 8,
    ASIO_CMD_GETLATENCIES = 9,
    ASIO_CMD_GETBUFFERSIZE = 10,
    ASIO_CMD_CANSAMPLERATE = 11,
    ASIO_CMD_GETSAMPLERATE = 12,
    ASIO_CMD_SETSAMPLERATE = 13,
    ASIO_CMD_GETCLOCKSOURCES = 14,
    ASIO_CMD_SETCLOCKSOURCE = 15,
    ASIO_CMD_GETSAMPLEPOSITION = 16,
    ASIO_CMD_GETCHANNELINFO = 17,
    ASIO_CMD_FUTURE = 19,
    ASIO_CMD_CREATEBUFFERS = 20,
    ASIO_CMD_DISPOSEBUFFERS = 21,
    ASIO_CMD_OUTPUTREADY = 22,
    ASIO_CMD_GETNEXTCALLBACK = 23,
    ASIO_CMD_STOPCALLBACKS = 24,
    ASIO_CMD_SETLATENCY = 25,
    ASIO_CMD_GETDEVICEINFO = 26,
};

// Request record (byte offsets): kind 1, command, client handle (0 to
// open), two values, inline data.
#define ASIOREQ_KIND 0UL
#define ASIOREQ_COMMAND 4UL
#define ASIOREQ_CLIENT 8UL
#define ASIOREQ_VALUE1 12UL
#define ASIOREQ_VALUE2 16UL
#define ASIOREQ_DATA 20UL
// Reply record: result, an unwritten word, out value 1 or the data area,
// out values 2 to 4 at its end. Replies are always this long.
#define ASIOREPLY_RESULT 0UL
#define ASIOREPLY_DATA 8UL
#define ASIOREPLY_VALUE1 8UL
#define ASIOREPLY_VALUE2 1672UL
#define ASIOREPLY_VALUE3 1680UL
#define ASIOREPLY_VALUE4 1684UL
#define ASIOREPLY_BYTES 1688UL
// CREATEBUFFERS takes at most this many channels.
#define ASIO_MAX_BUFFER_INFOS 35UL

// Notification types of GETNEXTCALLBACK (at the data area).
#define ASIO_CALLBACK_BUFFERSWITCH 1UL
#define ASIO_CALLBACK_SAMPLERATE 2UL
#define ASIO_CALLBACK_MESSAGE 3UL

class IasAsioClient;

// The device component: ITvFeatureSet's slots 0-8, then its own two.
class IasAsioDevice : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE QuerySupport(ULONG index, GUID& feature, ULONG& size) = 0;   // 3
    virtual HRESULT STDMETHODCALLTYPE SetFeature(GUID feature, Property_Value_Format* value) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE GetFeature(GUID feature, Property_Value_Format* value) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE SetConnection(GUID* list, ULONG count) = 0;                  // 6
    virtual HRESULT STDMETHODCALLTYPE CommitFeature(enFMgrInitialState state) = 0;                 // 7
    virtual HRESULT STDMETHODCALLTYPE SetRenderer(GUID renderer, WCHAR* name) = 0;                 // 8
    virtual HRESULT STDMETHODCALLTYPE CreateClient(IasAsioClient** out) = 0;                       // 9
    // name: 64 bytes of 8-bit text; either pointer may be null.
    virtual HRESULT STDMETHODCALLTYPE GetDeviceInfo(char* name, ULONG* baseAddress) = 0;  // 10
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;                    // 11
};

class IasAsioCallbackSink : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE OnBufferSwitch(ULONG index, PVOID context) = 0;                 // 3
    virtual HRESULT STDMETHODCALLTYPE OnSampleRateChange(ULONG rate, PVOID context) = 0;              // 4
    virtual HRESULT STDMETHODCALLTYPE OnAsioMessage(ULONG selector, ULONG value, PVOID context) = 0;  // 5
};

// One open connection; results are ASIO error codes unless said.
class IasAsioClient : public ITvUnknown {
public:
    virtual LONG STDMETHODCALLTYPE Init() = 0;                                    // 3
    virtual LONG STDMETHODCALLTYPE SetLatency(ULONG milliseconds) = 0;            // 4
    virtual LONG STDMETHODCALLTYPE GetDriverName(char* name) = 0;                 // 5
    virtual LONG STDMETHODCALLTYPE GetDriverVersion() = 0;                        // 6
    virtual LONG STDMETHODCALLTYPE Start() = 0;                                   // 7
    virtual LONG STDMETHODCALLTYPE Stop() = 0;                                    // 8
    virtual LONG STDMETHODCALLTYPE GetChannels(LONG* inputs, LONG* outputs) = 0;  // 9
    virtual LONG STDMETHODCALLTYPE GetLatencies(LONG* input, LONG* output) = 0;   // 10
    virtual LONG STDMETHODCALLTYPE GetBufferSize(LONG* minimum, LONG* maximum, LONG* preferred,
                                                 LONG* granularity) = 0;  // 11
    virtual LONG STDMETHODCALLTYPE CanSampleRate(ULONG rate) = 0;         // 12
    virtual LONG STDMETHODCALLTYPE GetSampleRate(ULONG* rate) = 0;        // 13
    virtual LONG STDMETHODCALLTYPE SetSampleRate(ULONG rate) = 0;         // 14
    // count: in, the array's capacity; out, the sources there are.
    virtual LONG STDMETHODCALLTYPE GetClockSources(ASIOClockSource* sources, LONG* count) = 0;              // 15
    virtual LONG STDMETHODCALLTYPE SetClockSource(LONG index) = 0;                                          // 16
    virtual LONG STDMETHODCALLTYPE GetSamplePosition(ULONG* position, ULONG* timeStamp) = 0;                // 17
    virtual LONG STDMETHODCALLTYPE GetChannelInfo(ASIOChannelInfo* info) = 0;                               // 18
    virtual LONG STDMETHODCALLTYPE CreateBuffers(ASIOBufferInfo* infos, ULONG count, ULONG samples) = 0;    // 19
    virtual LONG STDMETHODCALLTYPE DisposeBuffers() = 0;                                                    // 20
    virtual LONG STDMETHODCALLTYPE Future(ULONG selector, void* parameters) = 0;                            // 21
    virtual LONG STDMETHODCALLTYPE OutputReady() = 0;                                                       // 22
    virtual HRESULT STDMETHODCALLTYPE Advise(IasAsioCallbackSink* sink, PVOID context, ULONG* cookie) = 0;  // 23
    virtual HRESULT STDMETHODCALLTYPE Unadvise(ULONG cookie) = 0;                                           // 24
    virtual void STDMETHODCALLTYPE SetUserData(PVOID data) = 0;                                             // 25
    virtual PVOID STDMETHODCALLTYPE GetUserData() = 0;                                                      // 26
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;                                      // 27
};
