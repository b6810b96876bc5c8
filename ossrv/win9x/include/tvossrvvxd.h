// The OS-services VxD as the other VxDs see it: its device id, file name
// and services. A client loads "tvossrv.vxd" through VXDLDR, connects with
// service 1 (the IasOSSrv pointer in EAX, no reference added; null when
// there are no services) and lets go with service 2.
#pragma once

#define TVOSSRV_Device_ID 0x3FF8UL
#define TVOSSRV_FILE_NAME "tvossrv.vxd"
#define TVOSSRV_GetVersion 0UL
#define TVOSSRV_Connect 1UL
#define TVOSSRV_Disconnect 2UL
