// What the contract test of the OS services needs of a platform: a fresh
// machine with a disk and the maker's control key, the factory hooks of its
// layer, the system brought up, the clock moved, and the leak account.
// contract_nt.cpp and contract_9x.cpp implement it; contract_test.cpp is
// the same on both.
#pragma once

#include <functional>
#include <string>

#include "iasossrv.h"

namespace contract {

// Registry, disk (returned), manual clock, and the layer's factory hooks.
void BootMachine(std::string* disk);
// Called after OSSrvInit: whatever the driver shell does once the system is up.
void SystemUp(IasOSSrv* root);
// Runs f at the level deferred calls are scheduled from.
void AtDispatchLevel(const std::function<void()>& f);
void AdvanceClock(ULONG ms);
void RunDeferredCalls();
// Blocks of driver memory still allocated.
ULONG OutstandingBlocks();
void ShutdownMachine(const std::string& disk);
// The driver data directory of the platform.
extern const TVCHAR* const kDataDirectory;
extern const BOOL kWideCharFileSystem;

} // namespace contract
