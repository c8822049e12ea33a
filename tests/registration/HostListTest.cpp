// A host that owns the list head receives the library's node first.
#include <gtest/gtest.h>

#include "QO/SoundEngine/Common/QoPluginRegistration.h"
#include "QoPluginLibrary.h"

namespace
{
QoPluginRegistration g_second = {nullptr, 1, {0, 0, 0}, 5, 6, nullptr, nullptr, nullptr, nullptr, nullptr, {}};
QoPluginRegistration g_first = {&g_second, 1, {0, 0, 0}, 3, 4, nullptr, nullptr, nullptr, nullptr, nullptr, {}};
}  // namespace

// The host's own definition; exported so the library's push resolves to it.
__attribute__((visibility("default"))) QoPluginRegistration* g_pQOPluginList = &g_first;

TEST(HostList, LibraryNodeGoesFirstAndLinksTheFormerHead)
{
    QoPluginLibrary library;
    ASSERT_TRUE(library.Open(QOBONKEL_PLUGIN_PATH)) << library.Error();
    QoPluginRegistration* head = g_pQOPluginList;
    ASSERT_NE(head, &g_first);
    EXPECT_EQ(head->pluginId, 184u);
    EXPECT_EQ(head->next, &g_first);
    EXPECT_EQ(g_first.next, &g_second);
    EXPECT_EQ(g_second.next, nullptr);
}
