// What the topology and the wave miniports' node property handlers share:
// the answer to a basic-support request (a kernel-streaming property
// description, with one stepped range for levels) and the processor-load
// property that every node of both filters offers.
#pragma once

#include "iminiport.h"
#include "pcdescriptors.h"

// The description alone when the value holds 40 bytes, else the access
// flags alone when it holds 4 (size written back); a smaller value gives
// STATUS_INVALID_DEVICE_REQUEST. With a range the description announces
// one member list, which DescribeRange adds when the value holds it.
NTSTATUS DescribeProperty(PPCPROPERTY_REQUEST request, ULONG access, ULONG type, const KSPROPERTY_STEPPING_LONG* range);
NTSTATUS DescribeRange(PPCPROPERTY_REQUEST request, ULONG access, const KSPROPERTY_STEPPING_LONG& range);
// Levels in 1/65536 dB, get and set: 0.5 dB steps from -32768 dB to 0 dB,
// whatever the line.
NTSTATUS BasicSupportHandler_Level(PPCPROPERTY_REQUEST request);

// Processor load (audio property 33): a node's get answers that it does
// not run on the host processor; basic support of the filter (node
// PCFILTER_NODE) is BasicSupportHandler_CpuResources's.
NTSTATUS PropertyHandler_CpuResources(PPCPROPERTY_REQUEST request);
// Get-only, a signed 32-bit value.
NTSTATUS BasicSupportHandler_CpuResources(PPCPROPERTY_REQUEST request);
