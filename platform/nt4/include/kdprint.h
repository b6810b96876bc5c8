// Debug output. DbgPrint formats as printf does and hands the text to the
// sink; there is none by default, so the kernel is quiet unless a test or
// the machine installs one.
#pragma once

#include "ntbase.h"

NTKERNELAPI ULONG CDECL DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));

#ifdef NDEBUG
#define KdPrint(args) ((void)0)
#else
#define KdPrint(args) DbgPrint args
#endif

// Receives each formatted message (without added newline) and Context.
typedef VOID (*PTV_DBG_SINK)(PCSTR Text, PVOID Context);
// Installs the sink (null for none) and returns the previous one.
NTKERNELAPI PTV_DBG_SINK TvDbgSetSink(PTV_DBG_SINK Sink, PVOID Context);
