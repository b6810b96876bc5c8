// Port I/O: claimed ports and their handlers; accesses split into bytes.
#include "vmmport.h"

#include <map>
#include <mutex>

namespace {

struct Claim {
    IO_HANDLER Handler;
    PVOID Ref;
};

struct PortState {
    std::recursive_mutex Lock;
    std::map<DWORD, Claim> Claims;
};

PortState& Ports()
{
    static PortState p;
    return p;
}

BYTE ByteIn(DWORD port)
{
    PortState& p = Ports();
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    auto it = p.Claims.find(port & 0xFFFF);
    if (it == p.Claims.end())
        return 0xFF;
    BYTE data = 0xFF;
    it->second.Handler(Get_Cur_VM_Handle(), port & 0xFFFF, FALSE, &data, it->second.Ref);
    return data;
}

void ByteOut(DWORD port, BYTE value)
{
    PortState& p = Ports();
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    auto it = p.Claims.find(port & 0xFFFF);
    if (it != p.Claims.end())
        it->second.Handler(Get_Cur_VM_Handle(), port & 0xFFFF, TRUE, &value, it->second.Ref);
}

} // namespace

VXDAPI BOOL Install_IO_Handler(DWORD port, IO_HANDLER handler, PVOID refData)
{
    if (port > 0xFFFF || !handler)
        return FALSE;
    PortState& p = Ports();
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    return p.Claims.emplace(port, Claim{handler, refData}).second;
}

VXDAPI BOOL Remove_IO_Handler(DWORD port)
{
    PortState& p = Ports();
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    return p.Claims.erase(port) != 0;
}

VXDAPI DWORD Tv9xPortIn(DWORD port, DWORD size)
{
    DWORD value = 0;
    for (DWORD i = 0; i < size && i < 4; ++i)
        value |= static_cast<DWORD>(ByteIn(port + i)) << (8 * i);
    return value;
}

VXDAPI VOID Tv9xPortOut(DWORD port, DWORD size, DWORD value)
{
    for (DWORD i = 0; i < size && i < 4; ++i)
        ByteOut(port + i, static_cast<BYTE>(value >> (8 * i)));
}
