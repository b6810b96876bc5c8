// The proxy links on the default machine: the proxy driver stand-in is
// loaded by its service key on the first connect; connects and disconnects
// are counted on both sides, and a disconnect without a connect does nothing.
#include "drvlinks.h"
#include "hostmem.h"
#include "machine.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace {

typedef LONG (*ClientsFn)();

// The proxy stand-in's count of connected clients, read from its image.
LONG ProxyClients()
{
    std::string image = std::string(std::getenv("TV_BINARY_DIR")) + "/images/tvprxynt.sys";
    void* handle = dlopen(image.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return -1;
    auto clients = reinterpret_cast<ClientsFn>(dlsym(handle, "TvProxyClients"));
    LONG n = clients != nullptr ? clients() : -1;
    dlclose(handle);
    return n;
}

TEST(ProxyLinks, ConnectLoadsByServiceKeyAndCountsClients)
{
    tvsim::Machine machine(std::string(std::getenv("TV_SOURCE_DIR")) + "/machines/default");
    std::string error;
    ASSERT_TRUE(machine.Boot(&error)) << error;
    EXPECT_EQ(-1, ProxyClients()) << "the proxy is loaded on demand";

    ASSERT_EQ(STATUS_SUCCESS, Proxy_SYS_Connect({4, 0, 0}));
    EXPECT_EQ(1, ProxyClients());
    ASSERT_EQ(STATUS_SUCCESS, Proxy_SYS_Connect({3, 9, 9}));
    EXPECT_EQ(2, ProxyClients());
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Proxy_SYS_Connect({4, 0, 1})) << "the proxy answers 4.0.0";
    EXPECT_EQ(2, ProxyClients()) << "no connect is sent to a version too old";

    Proxy_SYS_Disconnect();
    Proxy_SYS_Disconnect();
    EXPECT_EQ(0, ProxyClients());
    Proxy_SYS_Disconnect();
    EXPECT_EQ(0, ProxyClients()) << "nothing left to disconnect";
    machine.Shutdown();
}

// A connect whose memory is refused at any of its allocations (the open's
// file object, the requests of the handshake) fails as out of memory, and
// leaves the count as it was; the driver is loaded by then.
TEST(ProxyLinks, AConnectShortOfMemorySaysSo)
{
    tvsim::Machine machine(std::string(std::getenv("TV_SOURCE_DIR")) + "/machines/default");
    std::string error;
    ASSERT_TRUE(machine.Boot(&error)) << error;
    ASSERT_EQ(STATUS_SUCCESS, Proxy_SYS_Connect({4, 0, 0}));
    ULONG refused = 0;
    for (ULONG n = 1; n < 100; ++n) {
        SCOPED_TRACE(::testing::Message() << "allocation " << n);
        ASSERT_TRUE(TvHostMemorySimulate(std::to_string(n).c_str()));
        const NTSTATUS status = Proxy_SYS_Connect({4, 0, 0});
        const bool wasRefused = TvHostMemoryLastRefused(nullptr, 0) != 0;
        TvHostMemorySimulate(nullptr);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(2, ProxyClients());
            Proxy_SYS_Disconnect();
        } else {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            ++refused;
        }
        EXPECT_EQ(1, ProxyClients());
        if (!wasRefused) break;
    }
    EXPECT_GT(refused, 0u);
    Proxy_SYS_Disconnect();
    machine.Shutdown();
}

}  // namespace
