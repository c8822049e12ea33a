// The library's node on a list it owns, and the node after unloading.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "QO/SoundEngine/Common/QoPluginRegistration.h"
#include "QoHostGlobalContext.h"
#include "QoPluginLibrary.h"

TEST(Registration, LoadPushesOneCompleteNode)
{
    QoPluginLibrary library;
    ASSERT_TRUE(library.Open(QOBONKEL_PLUGIN_PATH)) << library.Error();
    const QoPluginRegistration* node = library.Head();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->next, nullptr);  // the list was empty
    EXPECT_EQ(node->typeCode, 2);
    EXPECT_EQ(node->padding[0] | node->padding[1] | node->padding[2], 0);
    EXPECT_EQ(node->companyId, 0u);
    EXPECT_EQ(node->pluginId, 184u);
    EXPECT_NE(node->createInstance, nullptr);
    EXPECT_NE(node->createParams, nullptr);
    EXPECT_EQ(node->reserved0, nullptr);
    EXPECT_EQ(node->reserved1, nullptr);
    EXPECT_NE(node->registrationCallback, nullptr);
    for (uint32_t word : node->reserved2)
        EXPECT_EQ(word, 0u);
    EXPECT_EQ(library.Find(2, 0, 184), node);
    EXPECT_EQ(library.Find(2, 0, 185), nullptr);

    // The registration callback asks for the teardown at location 128 only
    // for reason 1.
    QoHostGlobalContext host;
    node->registrationCallback(&host, 0);
    node->registrationCallback(&host, 2);
    EXPECT_TRUE(host.Registrations().empty());
    node->registrationCallback(&host, 1);
    ASSERT_EQ(host.Registrations().size(), 1u);
    EXPECT_EQ(host.Registrations()[0].location, 128u);
    EXPECT_EQ(host.Registrations()[0].pluginId, 184u);
    host.RunProcessCallbacks(128);
}

TEST(Registration, NodeStaysValidAfterTheHostUnloadsTheLibrary)
{
    const QoPluginRegistration* node = nullptr;
    {
        QoPluginLibrary library;
        ASSERT_TRUE(library.Open(QOBONKEL_PLUGIN_PATH)) << library.Error();
        node = library.Head();
        ASSERT_NE(node, nullptr);
    }  // dlclose
    // Still mapped: a host can walk its list and even use the factories.
    EXPECT_EQ(node->pluginId, 184u);
    EXPECT_NE(dlopen(QOBONKEL_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
}
