// The plug-in host's user requests as user mode sends them to
// "\\.\ORVOFXH": a buffered device-control request whose input is a
// request record {32-bit interface code (its low 16 bits select the stub),
// method index, object id, inline arguments} and whose output is the reply
// record {32-bit result, outputs from offset 4}. Objects are named by the
// 32-bit ids earlier replies handed to the same open handle; the first
// comes from IFACE_FXHSERV method FXHSERV_MANAGER.
#pragma once

#include "tvtypes.h"

#define FXH_USER_NAME "\\\\.\\ORVOFXH"
// Any buffered code reaches the dispatcher; this is the one user mode uses.
#define IOCTL_FXH_USER_REQUEST 0x3F3E2000UL

// Interface codes.
enum : ULONG {
    IFACE_CALLBACKMANAGER = 7,
    IFACE_FXHSERV = 192,
    IFACE_FXHR0PROXYMGR = 195,
    IFACE_PLUGIN = 197,
    IFACE_PLUGINPORT = 198,
    IFACE_PLUGINPARAMETERSET = 199,
    IFACE_PLUGINCONTAINER = 201,
    IFACE_PLUGINENGINE = 202,
    IFACE_PLUGINMANAGER = 203,
    IFACE_FXENGINE = 209,
    IFACE_FXENGINEPROGRAM = 210,
    IFACE_PLUGINIOENGINE = 213,
    IFACE_PLUGINIOBACKDOOR = 214,
};
// Host service methods: the manager's id (in reply word 0), and a new
// listing of the registry's plug-ins.
#define FXHSERV_MANAGER 4UL
#define FXHSERV_SYNC 5UL
// Reply word 0 of a request whose interface code or method no stub serves.
#define FXH_UNSERVED 0xFFFFFFFFUL
// The object value of a query for IID_ICallbackManager that asks for a new
// client number (in its upper 16 bits).
#define FXH_NEW_CLIENT 0xA5A50000UL
