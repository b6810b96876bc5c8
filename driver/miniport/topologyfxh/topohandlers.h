// The property and event handlers that the node automation tables name.
// They belong to the topology miniport, which routes their value requests
// into its CMixerFilterDescriptor.
#pragma once

#include "nodeprops.h"
#include "pcdescriptors.h"

NTSTATUS PropertyHandler_Level(PPCPROPERTY_REQUEST request);
NTSTATUS PropertyHandler_OnOff(PPCPROPERTY_REQUEST request);
NTSTATUS PropertyHandler_Mux(PPCPROPERTY_REQUEST request);
NTSTATUS PropertyHandler_Peakmeter(PPCPROPERTY_REQUEST request);
NTSTATUS PropertyHandler_SuperMixTable(PPCPROPERTY_REQUEST request);
NTSTATUS EventHandler_Control(PPCEVENT_REQUEST request);
