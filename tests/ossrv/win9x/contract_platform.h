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
// The current level: kDispatchLevel inside AtDispatchLevel (on NT the IRQL;
// Windows 9x has no levels, so there it only marks the calls made inside).
constexpr ULONG kDispatchLevel = 2;
ULONG CurrentLevel();
void AdvanceClock(ULONG ms);
void RunDeferredCalls();
// Blocks of driver memory, open keys and open files still held.
ULONG OutstandingBlocks();
void ShutdownMachine(const std::string& disk);
// Registry text in the NT kernel stand-in's form ("[\Registry\Machine\...]"
// key lines, "name"="text", dword: and hex: values), loaded on top of the
// registry; on Windows 9x the machine root is HKEY_LOCAL_MACHINE.
bool LoadRegistry(const std::string& text, std::string* error);
// Back to the registry of a fresh machine: the service key and the maker's
// control key.
void ResetRegistry();
// A value of the system registry by its NT path: its type and data as
// stored, text as 8-bit characters with whatever terminator was stored.
bool ReadRegistryString(const std::string& path, const std::string& name, ULONG* type, std::string* text);
// The driver data directory of the platform.
extern const TVCHAR* const kDataDirectory;
extern const BOOL kWideCharFileSystem;

}  // namespace contract
