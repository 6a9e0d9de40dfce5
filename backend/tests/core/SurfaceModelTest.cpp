/*
 * Checks isIconSurfaceName against a table. Accepted names begin with "iCON P1" or "iCON V1-M" in
 * exactly that case; other casings, other models and names wrapped in a sub-port label are
 * refused.
 */
#include "core/SurfaceModel.h"

#include <gtest/gtest.h>

TEST(IconSurfaceName, Table) {
    const struct {
        const char* name;
        bool icon;
    } cases[] = {
        {"iCON P1", true},
        {"iCON P1-M", true},
        {"iCON V1-M Port 2", true},
        {"iCON P1-X", true},
        {"ICON P1-M", false},
        {"icon p1-m", false},
        {"iCON P2-M", false},
        {"iCON Q1", false},
        {"iCON P", false},
        {"", false},
        {"MIDIIN2 (iCON P1-M)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isIconSurfaceName(c.name), c.icon) << '"' << c.name << '"';
}
