// The bank manager's user-mode face (\\.\TVWTMNT): the legacy request codes
// with their status values, the object API's records and the proxy
// requests (code WTMS_IOCTL_PROXY) with their services, and the change
// events a client receives through the callback manager.
//
// Handles and object words that cross this face (bank, preset, sample,
// path, navigator and device handles, the service and API objects, the
// callback manager and its cookies) are 32-bit ids of the driver's table of
// handed-out objects, checked for kind and owner (the open handle) on every
// use; the driver never reads them as addresses. MIDI-space instance handles
// are the driver's own numbers. All words are little-endian; records are
// packed.
#pragma once

#include "tvguid.h"
#include "tvtypes.h"

// Device type of the bank manager's codes (buffered, any access).
#define WTMS_DEVICE_TYPE 0x33UL
#define WTMS_CTL(function) ((WTMS_DEVICE_TYPE << 16) | (ULONG(function) << 2))
#define WTMS_IOCTL_PROXY 0x77770000UL
#define WTMS_USER_NAME "\\\\.\\TVWTMNT"

// {C0ED8FA2-F81D-11D2-BA9A-0060970543BF}
TV_DEFINE_GUID(IID_IWtmsCore, 0xC0ED8FA2, 0xF81D, 0x11D2, 0xBA, 0x9A, 0x00, 0x60, 0x97, 0x05, 0x43, 0xBF);
// {7882CFC0-F9D7-11D3-9F8E-00A0C92C17A1}
TV_DEFINE_GUID(IID_IWtmsSrv, 0x7882CFC0, 0xF9D7, 0x11D3, 0x9F, 0x8E, 0x00, 0xA0, 0xC9, 0x2C, 0x17, 0xA1);
// {6B7B3D80-F9D7-11D3-9F8E-00A0C92C17A1}: also the client GUID of the
// change events.
TV_DEFINE_GUID(IID_IWtmsMgr, 0x6B7B3D80, 0xF9D7, 0x11D3, 0x9F, 0x8E, 0x00, 0xA0, 0xC9, 0x2C, 0x17, 0xA1);
// {327B29A1-6979-11D6-861C-00A0C92C17A1}
TV_DEFINE_GUID(IID_IWtmsMgrEx, 0x327B29A1, 0x6979, 0x11D6, 0x86, 0x1C, 0x00, 0xA0, 0xC9, 0x2C, 0x17, 0xA1);

// ---- Legacy requests --------------------------------------------------------------------------
// Every reply starts with a 32-bit legacy status.

// clang-format off
enum : ULONG {
    WTMS_HLX_INIT = 0x330004, WTMS_HLX_TERMINATE = 0x330008, WTMS_HLX_GETVERSION = 0x33000C,
    WTMS_HLX_CLOSE = 0x330014, WTMS_HLX_CLOSE2 = 0x330018,
    WTMS_HLX_QUERYSYNTHSUPPORT = 0x330040, WTMS_HLX_SELECTSYNTHEMULATION = 0x330044,
    WTMS_HLX_GETSYNTHEMULATION = 0x330048,
    WTMS_HLX_LOADBANK = 0x330084, WTMS_HLX_UNLOADBANK = 0x330088, WTMS_HLX_CLEARBANK = 0x33008C,
    WTMS_HLX_REPLACEBANK = 0x330090,
    WTMS_HLX_GETBANKDESCRIPTOR = 0x3300C0, WTMS_HLX_ISMIDIBANKUSED = 0x3300C4, WTMS_HLX_GETBANKNAME = 0x3300C8,
    WTMS_HLX_GETBANKPATHNAME = 0x3300CC, WTMS_HLX_GETBANKPATHBYHANDLE = 0x3300D0,
    WTMS_HLX_LOADPRESET = 0x330100, WTMS_HLX_CLEARPRESET = 0x330104, WTMS_HLX_DELETEPRESET = 0x330108,
    WTMS_HLX_GETPRESETDESCRIPTOR = 0x330140, WTMS_HLX_GETPRESETPATHNAME = 0x330144,
    WTMS_HLX_GETPRESETNAME = 0x330148, WTMS_HLX_GETTOPPRESETNAME = 0x33014C,
    WTMS_HLX_LOADWAVEFORM = 0x330180, WTMS_HLX_CLEARWAVEFORM = 0x330184,
    WTMS_HLX_SETSAMPLELOCKMETHOD = 0x3301C0, WTMS_HLX_GETSAMPLELOCKMETHOD = 0x3301C4,
    WTMS_HLX_QUERYSTATICMEMSIZE = 0x330200, WTMS_HLX_QUERYLOADEDSMPLSIZE = 0x330204,
    WTMS_HLX_ISMEMORYAVAILABLE = 0x330208, WTMS_HLX_ISFILEBANKLOADED = 0x33020C,
    WTMS_HLX_GETFIRSTINSTANCE = 0x330240, WTMS_HLX_GETNEXTINSTANCE = 0x330244,
    WTMS_HLX_GETFIRSTINSTANCEEX = 0x330280, WTMS_HLX_GETNEXTINSTANCEEX = 0x330284,
    WTMS_HLX_GETFIRSTBANK = 0x3302C0, WTMS_HLX_GETNEXTBANK = 0x3302C4,
    WTMS_HLX_GETFIRSTPRESETINFO = 0x330300, WTMS_HLX_GETNEXTPRESETINFO = 0x330304,
    WTMS_HLX_GETNUMDEVS = 0x330340, WTMS_HLX_GETDEVCAPS = 0x330344, WTMS_HLX_GETWTSUPPORTVER = 0x330348,
    WTMS_HLX_GETDEVHANDLE = 0x33034C,
    WTMS_HLX_LINDORSTART = 0x3303C0, WTMS_HLX_LINDOREND = 0x3303C4, WTMS_HLX_LINDORLOADSAMPLE = 0x3303C8,
    WTMS_HLX_LINDORLOADSAMPLEDATA = 0x3303CC, WTMS_HLX_LINDORFREESAMPLE = 0x3303D0,
    WTMS_HLX_LINDORLOADPRESET = 0x3303D4, WTMS_HLX_LINDORFREEPRESET = 0x3303D8,
    WTMS_HLX_LINDOROPENCLIENT = 0x3303DC, WTMS_HLX_LINDORCLOSECLIENT = 0x3303E0,
    WTMS_HLX_LINDORSENDCTRLINFO = 0x3303E4,
    WTMS_HLX_ADDPATHINFO = 0x330400, WTMS_HLX_CLEARPATHINFO = 0x330404, WTMS_HLX_GETFIRSTPATHINFO = 0x330408,
    WTMS_HLX_GETNEXTPATHINFO = 0x33040C, WTMS_HLX_MODIFYPATHINFO = 0x330410, WTMS_HLX_GLOBALPATHINFO = 0x330414,
    WTMS_HLX_NOOP_FIRST = 0x330440, WTMS_HLX_NOOP_LAST = 0x330454,
    WTMS_HLX_NAVINIT = 0x330480, WTMS_HLX_NAVTERMINATE = 0x330484, WTMS_HLX_NAVGETOBJECT = 0x330488,
    WTMS_HLX_LOADUSERBANK = 0x330800,
};

// Legacy status values.
enum : ULONG {
    WTMS_LS_OK = 0, WTMS_LS_REFUSED = 0x02, WTMS_LS_NOTLOADED = 0x20, WTMS_LS_BANK = 0x21,
    WTMS_LS_PRESETCLEAR = 0x22, WTMS_LS_PATH = 0x23, WTMS_LS_MEMORY = 0x30, WTMS_LS_EMULATION = 0x41,
    WTMS_LS_INSTANCE = 0x50, WTMS_LS_EDITOR = 0x60, WTMS_LS_PRESET = 0x70, WTMS_LS_DEVICE = 0x90,
    WTMS_LS_ENDOFINSTANCES = 0x91, WTMS_LS_WAVEFORM = 0x100, WTMS_LS_GENERAL = 0x10000000,
};
// clang-format on

// Bank words in the records of the object API: bit 31 marks percussion,
// bits 7-13 bank select MSB, bits 0-6 LSB.
#define WTMS_BANK_PERCUSSION 0x80000000UL

// Paths and names in legacy requests: 8-bit text in a 256-byte field.
#define WTMS_LEGACY_PATH_BYTES 256UL

// ---- Object API -------------------------------------------------------------------------------

#pragma pack(push, 1)
// A request: kind and selector; data is the record below (in a proxy
// request, at byte 32 of it: the driver sets this word itself).
typedef struct _WTPROPERTIES {
    ULONG type;
    ULONG subtype;
    ULONG reserved;
    ULONG data;
} WTPROPERTIES;
static_assert(sizeof(WTPROPERTIES) == 16, "WTPROPERTIES is four words");

// A result: status, bytes written at data (on input the room there).
typedef struct _WTRESULT {
    ULONG status;
    ULONG size;
    ULONG data;
} WTRESULT;
static_assert(sizeof(WTRESULT) == 12, "WTRESULT is three words");
#pragma pack(pop)

// clang-format off
// Kinds of WTPROPERTIES::type.
enum : ULONG {
    WTMS_T_FILEBANK = 0, WTMS_T_BANK = 1, WTMS_T_FILEPRESET = 2, WTMS_T_PRESET = 3, WTMS_T_PATH = 4,
    WTMS_T_PROPERTY = 5, WTMS_T_MEMBANK = 6, WTMS_T_MEMPRESET = 7, WTMS_T_MEMSAMPLE = 10,
};
// WTRESULT status values.
enum : ULONG {
    WTMS_RS_OK = 0, WTMS_RS_RECORD = 108, WTMS_RS_HANDLE = 113, WTMS_RS_LOAD = 117, WTMS_RS_UNLOAD = 118,
    WTMS_RS_BANKQUERY = 120, WTMS_RS_PRESETQUERY = 121, WTMS_RS_PATHEND = 122, WTMS_RS_MEMORY = 204,
    WTMS_RS_UNSERVED = 405,
};
// Change kinds of the events {1, kind, 0, 0}.
enum : ULONG {
    WTMS_CHANGE_BANKS = 1, WTMS_CHANGE_PRESETS = 2, WTMS_CHANGE_PATHS = 4, WTMS_CHANGE_SYNTHMODE = 8,
    WTMS_CHANGE_CACHE = 16,
};
// clang-format on

// ---- Proxy requests ---------------------------------------------------------------------------
// Word 0 the service, word 1 the method, word 2 the object (not for
// service 1), then the arguments. Reply word 0 is the result.

enum : ULONG {
    WTMS_SVC_SERVICE = 1,   // method 0: the service object
    WTMS_SVC_OBJECTS = 2,   // 0 QueryInterface, 1 AddRef, 2 Release
    WTMS_SVC_API = 3,       // the object API's methods 2-6
    WTMS_SVC_CALLBACK = 7,  // the callback manager's requests
};
enum : ULONG {
    WTMS_API_OPEN = 2,
    WTMS_API_CLOSE = 3,
    WTMS_API_LOAD = 4,
    WTMS_API_UNLOAD = 5,
    WTMS_API_QUERY = 6,
};
// A service-3 load, unload or query: the instance handle at byte 12, the
// WTPROPERTIES at 16, its data record from 32. The reply: the result, the
// WTRESULT at 4, the result data from 16.
#define WTMS_API_PROPERTIES 16UL
#define WTMS_API_DATA 32UL
#define WTMS_API_REPLY_DATA 16UL
