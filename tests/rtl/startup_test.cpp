// Unit start-up: the table's initialisations run in table order.
#include <gtest/gtest.h>
#include <string>
#include "System.h"

static std::string order;
static void InitA() { order += "A"; }
static void InitB() { order += "B"; }
static void InitC() { order += "C"; }

TEST(StartExe, RunsInitialisationsInTableOrder) {
    // B comes before A so that a sorted run would show, and the entry with two nulls still counts
    // towards the 4 but adds nothing to the result.
    static const TUnitEntry units[] = {{InitB, nullptr}, {nullptr, nullptr}, {InitA, nullptr}, {InitC, nullptr}};
    static const TUnitTable table = {4, units};
    order.clear();
    System_StartExe(&table);
    EXPECT_EQ(order, "BAC");
}
