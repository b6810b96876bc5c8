// The proxy links on the default machine: the proxy driver stand-in is
// loaded by its service key on the first connect; connects and disconnects
// are counted on both sides, and a disconnect without a connect does nothing.
#include "drvlinks.h"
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

}  // namespace
