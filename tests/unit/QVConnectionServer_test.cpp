#include <gtest/gtest.h>

#include "QVConnection.h"

// Which listening addresses are warned of: only four-number 127.x.y.z is taken for loopback;
// any other text that the socket layer may still accept (a short form, a name) is warned of.
TEST (QVConnectionServer, LoopbackAddresses)
{
    struct Case { const char* address; bool loopback; };
    const Case cases[] = {
        { "127.0.0.1",       true },
        { "127.255.10.2",    true },
        { "0.0.0.0",         false },
        { "",                false },
        { "192.168.1.20",    false },
        { "128.0.0.1",       false },
        { "127.1",           false },
        { "127.0.0.256",     false },
        { "127.0.0.1 ",      false },
        { "127.0.0.0x1",     false },
        { "localhost",       false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (QVConnectionServer::isLoopbackAddress (c.address), c.loopback) << "'" << c.address << "'";
}
