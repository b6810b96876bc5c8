// The property and event handlers belong to the topology miniport; these
// stand-ins let the tests check that each node template names the right
// one.
#include "topohandlers.h"

NTSTATUS PropertyHandler_Level(PPCPROPERTY_REQUEST) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS PropertyHandler_OnOff(PPCPROPERTY_REQUEST) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS PropertyHandler_Mux(PPCPROPERTY_REQUEST) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS PropertyHandler_Peakmeter(PPCPROPERTY_REQUEST) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS PropertyHandler_SuperMixTable(PPCPROPERTY_REQUEST) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS PropertyHandler_CpuResources(PPCPROPERTY_REQUEST) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS EventHandler_Control(PPCEVENT_REQUEST) { return STATUS_NOT_IMPLEMENTED; }
