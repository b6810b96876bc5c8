// The proxy channel between user-mode programs and the audio driver's
// objects: the request and reply records the proxy driver carries to the
// dispatcher (IasDispatch, idrivercore.h), the interface kinds they name,
// and the user-mode views of the audio device (IDrvDevice, IDrvProfile) and
// of the port installer (IDrvFeatureSet).
//
// Object words in records are not kernel pointers: every object the driver
// hands to user mode is named by a 32-bit id of the dispatcher's table of
// handed-out objects, checked for kind and owner on every use.
#pragma once

#include "tvids.h"
#include "tvstatus.h"
#include "tvtypes.h"
#include "tvunknown.h"

// Interface kinds (_enIFace): word 0 of a request. One code space with the
// plug-in host's 192-214.
enum _enIFace : ULONG {
    IFACE_ASIO = 1,
    IFACE_DRVADAPTERMGR = 2,
    IFACE_R0PROXYMGR = 3,
    IFACE_DRVDEVICE = 5,
    IFACE_DRIVERSRV = 6,
    IFACE_CALLBACKMANAGER = 7,
    IFACE_DRVPROFILE = 8,
    IFACE_DRVBMIXER = 9,
    IFACE_DRVBMIXERLINE = 10,
    IFACE_DRVTHVIVO = 12,
    IFACE_DRVFEATURESET = 13,
    IFACE_DRVALCONTEXT = 14,
    IFACE_DRVALDEVICE = 15,
    IFACE_DRVREMOTE = 16,
};

// Request record: kind, method, object word, then the arguments. Reply
// record: the result word, then the out values. All words little-endian.
#define PROXYREQ_KIND 0UL
#define PROXYREQ_METHOD 4UL
#define PROXYREQ_OBJECT 8UL
#define PROXYREQ_ARGS 12UL
#define PROXYREPLY_RESULT 0UL
#define PROXYREPLY_OUT 4UL

// Reply word 0 of a kind that has no server.
#define PROXYREPLY_UNSERVED 0xFFFFFFFFUL

// The value of a ring-0 proxy-manager object word that asks for a new
// callback-manager client number (high 16 bits).
#define PROXY_NEW_CLIENT_TAG 0xA5A5UL

// The user-mode device-control request of the proxy driver: the request
// record in, the reply record out (buffered).
#define IOCTL_TVPROXY_USER_REQUEST ((0x7777UL << 16) | (0x800UL << 2))
#define TVPROXY_USER_NAME "\\\\.\\TVPROXY"

// The user-mode AC-3 request (include/iac3api.h): the 32-byte request
// record in; out, the result word, then the reply record (at most
// AC3API_REPLY_BYTES). An event wait (AC3API_CMD_EVENTWAIT) pends until an
// event of the AC-3 client completes it or it is cancelled; closing the
// handle cancels the waits sent on it.
#define IOCTL_TVPROXY_AC3_REQUEST ((0x7777UL << 16) | (0x801UL << 2))
#define AC3PROXY_REPLY_RESULT 0UL
#define AC3PROXY_REPLY_DATA 4UL

// A test's hook into the proxy driver, set (or cleared with null) by an
// internal request whose input is the function's address: called with the
// process at the moments a race test holds (a process's last file cleaned
// up, before the dispatcher lets go of its hand-outs; an open of a process
// whose release is under way, before it waits for it).
typedef void (*PROXY_TEST_HOOK)(ULONG step, ULONG process);
#define PROXY_TEST_STEP_RELEASE 1UL
#define PROXY_TEST_STEP_WAIT 2UL
#define IOCTL_TVPROXY_SET_TEST_HOOK ((0x7777UL << 16) | 0x10UL)

// The proxy driver's hook into the dispatcher (answered by the object that
// answers IID_IasDispatch): a process closed its last handle to the proxy,
// so every object handed out to it goes, its ASIO connections closed as a
// close request closes them (their buffers unmapped). PASSIVE_LEVEL, in
// the closing process.
// {7A1E0B90-0001-4E0A-9F3B-2C5A0D1E4B01}
TV_DEFINE_GUID(IID_IasDispatchCleanup, 0x7A1E0B90, 0x0001, 0x4E0A, 0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01);
class IasDispatchCleanup : public ITvUnknown {
public:
    virtual void STDMETHODCALLTYPE ReleaseOwner(ULONG process) = 0;  // 3
};

// The audio device's profile as user mode reads it.
#pragma pack(push, 4)
struct _stDrvProfile {
    ULONG DeviceHandle;  // an id of the handed-out table
    ULONG RefCount;
    ULONG Reserved;  // 0
    ULONG BaseIOAddress;
    ULONG InterruptSync;  // an id of the handed-out table; 0xFFFFFFFF when none
    ULONG VendorId;
    ULONG DeviceId;
    ULONG SubsystemId;
    ULONG Revision;
    ULONG One;           // 1
    char DeviceKey[60];  // 8-bit text
};
#pragma pack(pop)
static_assert(sizeof(_stDrvProfile) == 100, "_stDrvProfile is 100 bytes");

class IDrvDevice : public ITvUnknown {
public:
    // The first interface the device registered under iid, referenced;
    // else null and E_FAIL.
    virtual HRESULT STDMETHODCALLTYPE QueryDeviceInterface(REFGUID iid, void** out) = 0;  // 3
};

class IDrvProfile : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetDeviceProfile(_stDrvProfile* profile) = 0;  // 3
    // name: 32 UTF-16 characters; handle: the renderer's component list.
    virtual HRESULT STDMETHODCALLTYPE EnumDrvRenderers(ULONG index, GUID* id, WCHAR* name, void** handle) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE EnumDrvComponents(void* handle, ULONG index, GUID* id,
                                                        ITvUnknown** object) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE EnumDrvFeature(ULONG renderer, ULONG component, ULONG feature, ULONG size,
                                                     ULONG* featureSize, void* buffer) = 0;  // 6
};

class IDrvFeatureSet : public ITvUnknown {
public:
    // size: in, the buffer's capacity; out, the feature's size.
    virtual HRESULT STDMETHODCALLTYPE GetDrvFeature(const GUID* id, ULONG* size, void* buffer) = 0;  // 3
};
