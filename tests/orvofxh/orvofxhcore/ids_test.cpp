// The plug-in system's identifiers against their published registry text,
// and the table slots of the interfaces that outside modules call or
// implement (record sizes are checked by static_assert in the headers).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fxhwrap.h"

namespace {

// Returns a std::string so that EXPECT_EQ compares characters rather than pointers, and a mismatch
// prints both texts in full.
std::string Text(const GUID& g)
{
    // One char more than the text needs, for the terminator: the return statement builds the
    // string from a plain char pointer and stops there.
    char buffer[tvguid::kTextLength + 1];
    tvguid::Format(g, buffer);
    return buffer;
}

// The comparison is exact, so braces, hyphens and upper-case hex digits count as well as the
// value; a change in tvguid::Format can fail it just as a changed constant can.
TEST(PluginIds, MatchTheirRegistryText)
{
    struct Case {
        const GUID& id;
        const char* text;
    };
    // The two Unknown rows at the end are different identifiers: the C opens the last group in
    // IID_IUnknown but the fourth group in IID_IRealUnknown. The second is standard COM's
    // IUnknown, so neither text may be copied over the other.
    const Case cases[] = {
        {CLSID_FXH, "{ABA27940-E2DC-11D2-B0CA-0000E84E5B10}"},
        {IID_IFXHDriver, "{2789F200-E2DC-11D2-B0CA-0000E84E5B10}"},
        {IID_IFXHOSSrv, "{68769021-1BEF-11D2-AB81-0060970DB011}"},
        {IID_IFXHInstance, "{D3C998E0-5042-11D3-868A-0000E84E5B10}"},
        {IID_IPluginManager, "{AAE7F080-1B26-11D2-AB81-0060970DB011}"},
        {IID_IPlugin, "{027A1620-1A5A-11D2-88DD-00A024D13CE1}"},
        {IID_IPluginContainer, "{F59C86A0-1CB5-11D2-88DD-00A024D13CE1}"},
        {IID_IPluginPort, "{083474C0-1A5A-11D2-88DD-00A024D13CE1}"},
        {IID_IPluginParameterSet, "{083474C3-1A5A-11D2-88DD-00A024D13CE1}"},
        {IID_IPluginEngine, "{55B8CBA0-1CB8-11D2-88DD-00A024D13CE1}"},
        {IID_IPluginIOEngine, "{0BB2D6C0-5F5E-11D2-AB81-0060970DB011}"},
        {IID_IPluginIOBackDoor, "{0BB7A130-3018-11D3-8689-0000E84E5B10}"},
        {IID_IPluginNotifySink, "{E91B74C0-1A8C-11D2-88DD-00A024D13CE1}"},
        {IID_ICallbackManager, "{4BB1ED02-5D34-11D2-B612-006097D1FC31}"},
        {IID_INotify, "{4BB1ED01-5D34-11D2-B612-006097D1FC31}"},
        {IID_IUnknown, "{00000000-0000-0000-0000-C00000000046}"},
        {IID_IRealUnknown, "{00000000-0000-0000-C000-000000000046}"},
    };
    // EXPECT rather than ASSERT, so one wrong identifier does not hide those after it.
    for (const Case& c : cases) EXPECT_EQ(Text(c.id), c.text);
}

// The table slot of a virtual method: the Itanium ABI stores its byte offset
// in the table plus one in a pointer to member function.
template <class T, class M>
unsigned Slot(M T::*method)
{
    // Mirrors the two words of a member pointer. For slot 3 with 4-byte table entries the byte
    // offset is 12 and ptr holds 13; (13 - 1) / 4 gives 3 back.
    struct {
        std::uintptr_t ptr;
        // The adjustment to the object pointer. It plays no part in the result and is here so that
        // the sizes match.
        std::ptrdiff_t adj;
    } raw;
    // Stops the build under an ABI whose member pointers have another size, where the copy below
    // would read the wrong bytes.
    static_assert(sizeof(method) == sizeof(raw), "pointer to member function layout");
    // The language has no cast from a member pointer to an integer, so the bytes are copied.
    std::memcpy(&raw, &method, sizeof(raw));
    // Holds for virtual methods only: for any other, ptr is a code address and the quotient is no
    // slot.
    return unsigned((raw.ptr - 1) / sizeof(void*));
}

// Outside modules reach methods by position, so a shifted table still compiles but calls the wrong
// one. Slots count from 0, with QueryInterface, AddRef and Release first in IPlugin. A row notices
// a virtual method added or removed ahead of it, so a late row such as IPlugin::Unadvise at 19
// covers the length of the table before it.
TEST(PluginInterfaces, SlotsAreInTheirPublishedOrder)
{
    struct Case {
        const char* name;
        unsigned slot;
        unsigned expected;
    };
    // DeletingDestructor has to stay an ordinary named method. C++ gives no address for a
    // destructor, and a real virtual one takes two slots in the Itanium ABI, which would push
    // IFXHDriver::SyncWithLibrarian from 7 to 8.
    const Case cases[] = {
        {"IPlugin::Initialize", Slot(&IPlugin::Initialize), 3},
        {"IPlugin::IsLoadable", Slot(&IPlugin::IsLoadable), 8},
        {"IPlugin::GetClassID", Slot(&IPlugin::GetClassID), 15},
        {"IPlugin::Unadvise", Slot(&IPlugin::Unadvise), 19},
        {"IPluginContainer::AddPlugin", Slot(&IPluginContainer::AddPlugin), 20},
        {"IPluginContainer::GetBridgePort", Slot(&IPluginContainer::GetBridgePort), 26},
        {"IPluginPort::Connect", Slot(&IPluginPort::Connect), 7},
        {"IPluginPort::Unadvise", Slot(&IPluginPort::Unadvise), 12},
        {"IPluginParameterSet::SetValue", Slot(&IPluginParameterSet::SetValue), 15},
        {"IPluginParameterSet::Unadvise", Slot(&IPluginParameterSet::Unadvise), 19},
        {"ITimerCallback::OnTimer", Slot(&ITimerCallback::OnTimer), 3},
        {"IPluginEngine::Unlock", Slot(&IPluginEngine::Unlock), 6},
        {"IPluginIOEngine::GetDevicePort", Slot(&IPluginIOEngine::GetDevicePort), 5},
        {"IPluginIOEngine::UnregisterMasterPatch", Slot(&IPluginIOEngine::UnregisterMasterPatch), 11},
        {"IPluginIOBackDoor::UnadviseSink", Slot(&IPluginIOBackDoor::UnadviseSink), 6},
        {"IBackDoorNotifySink::OnEvent", Slot(&IBackDoorNotifySink::OnEvent), 3},
        {"IFXEngine::PatchPort", Slot(&IFXEngine::PatchPort), 12},
        {"IFXEngine::UnregisterCallback", Slot(&IFXEngine::UnregisterCallback), 18},
        {"IFXEngineProgram::ReadGPRArray", Slot(&IFXEngineProgram::ReadGPRArray), 13},
        {"IFXEngineProgram::StopAllInterpolators", Slot(&IFXEngineProgram::StopAllInterpolators), 18},
        {"IFXEngineProgram::GetPhysicalInputGPR", Slot(&IFXEngineProgram::GetPhysicalInputGPR), 30},
        {"IPluginManager::LoadPlugin", Slot(&IPluginManager::LoadPlugin), 6},
        {"IPluginManager::GetInstanceID", Slot(&IPluginManager::GetInstanceID), 15},
        {"IPluginManager::Unadvise", Slot(&IPluginManager::Unadvise), 17},
        {"IFXHDriver::DeletingDestructor", Slot(&IFXHDriver::DeletingDestructor), 5},
        {"IFXHDriver::SyncWithLibrarian", Slot(&IFXHDriver::SyncWithLibrarian), 7},
        {"IFXHInstance::GetInstanceID", Slot(&IFXHInstance::GetInstanceID), 3},
        {"IFXHOSSrv::osDeleteCallback", Slot(&IFXHOSSrv::osDeleteCallback), 6},
        {"IFXHOSSrv::modf", Slot(&IFXHOSSrv::modf), 28},
        {"IFXHOSSrv::vsprintf", Slot(&IFXHOSSrv::vsprintf), 31},
        {"IFXHOSSrv::free", Slot(&IFXHOSSrv::free), 33},
        {"IFXHOSSrv::rifxWriteCLSID", Slot(&IFXHOSSrv::rifxWriteCLSID), 43},
        {"IFXHOSSrv::DeletingDestructor", Slot(&IFXHOSSrv::DeletingDestructor), 44},
        {"IPluginNotifySink::OnEvent", Slot(&IPluginNotifySink::OnEvent), 3},
    };
    // The name is streamed because two bare numbers would not tell which row failed.
    for (const Case& c : cases) EXPECT_EQ(c.slot, c.expected) << c.name;
}

}  // namespace
