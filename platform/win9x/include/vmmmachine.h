// Boots a Windows 9x machine description on the VMM stand-in. The folder
// holds:
//   *.reg            registry text, loaded in name order: "[HKEY_LOCAL_MACHINE\path]"
//                    (or HKEY_DYN_DATA) then "name"="text", "name"=dword:1A2B3C4D,
//                    "name"=hex:01,02 or @="text" lines; ';' starts a comment
//   devnodes.txt     one devnode a line: its device id, then optionally
//                    parent=ID (a devnode above), io=BASE:LENGTH (hexadecimal),
//                    irq=N and dma=N, each as often as the device has them
//   environment.txt  NAME=VALUE lines (MMDEVLDR's environment strings)
//   vxds.txt         VxD image file names, loaded in order after Init_Complete
//   disk/            drive C:
// Boot resets the VMM, loads the description, marks system initialisation
// complete, sends Init_Complete to the loaded devices, loads the listed
// VxDs from vxdDir, loads the driver that a devnode's software key names
// when its "DevLoader" is MMDEVLDR (once, however many devnodes name it;
// not again when listed) and tells it of each devnode (PnP_New_Devnode),
// sends CONFIG_START to every devnode whose driver registered and makes
// application time available; the account says what it did. A listed VxD
// or a devnode's driver that does not load, or a devnode whose start
// answers CR_OUT_OF_MEMORY, fails the boot once it has gone through; the
// error names the first ("devnode ID (DriverDesc) did not start, out of
// memory"). A devnode's other refusals are its driver's to make.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "vmmbase.h"

namespace tv9x {

// devices, when given, runs after the listed VxDs are loaded and before the
// devnodes' drivers are: the machine's own built-in devices; its failure
// ends the boot.
using MachineDevices = std::function<bool(std::ostream& account, std::string* error)>;
__attribute__((visibility("default"))) bool BootMachine(const std::string& descriptionDir, const std::string& vxdDir,
                                                        std::ostream& account, std::string* error,
                                                        const MachineDevices& devices = {});
// Loads registry text in the form of the description's *.reg files on top
// of the registry as it is; the error names the line that failed.
__attribute__((visibility("default"))) bool LoadRegistryText(const std::string& text, std::string* error);
// Sends System_Exit2, then System_Exit, to the loaded VxDs, then unloads
// the VxDs the boot loaded, in reverse order.
__attribute__((visibility("default"))) void ShutdownMachine(std::ostream& account);

}  // namespace tv9x
