// What the host's bring-up, dispatcher and event forwarding share inside
// the core.
#pragma once

#include "fxhids.h"

class PluginManager;

// The table of ids handed to user mode: made by FXH_InitDriver, emptied by
// ExitFXHCallbacks and freed by FXH_ShutdownDriver; null while the host is
// not loaded.
extern FxhIdTable* g_fxhIds;
// The manager, with a reference for the caller; null while there is none.
PluginManager* FxhManager();
// Gives back every id of every owner.
void FxhCloseAllIds();
// The event-forwarding clients that exist (at most six).
ULONG FxhNotifyClientCount();
// Client numbers of the callback manager start again from 1.
void FxhResetClients();
