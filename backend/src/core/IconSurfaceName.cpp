/*
 * Tells a surface name by its start alone, against two fixed prefixes, case-sensitively.
 */
#include "core/IconSurfaceName.h"

bool isIconSurfaceName(const std::string& name) {
    return name.rfind("iCON P1", 0) == 0 || name.rfind("iCON V1", 0) == 0;
}
