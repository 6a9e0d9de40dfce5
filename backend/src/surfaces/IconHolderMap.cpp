/*
 * Keeps the driver attached to each input port in a map and mirrors every change into the router,
 * with the wiring jobs' queued and failed ports kept beside it under their own lock. set holds
 * setMutex around both the router update and the map update, so concurrent sets reach the two in
 * the same order; readers take only mapMutex and get copies.
 */
#include "surfaces/IconHolderMap.h"

#include "midi/IconControl.h"
#include "midi/MidiRouter.h"

#include <sstream>

IconHolderMap::IconHolderMap(MidiRouter* router_, Clock& clock_)
    : router(router_), clock(clock_), logger(Poco::Logger::get("IconHolderMap")) {}

void IconHolderMap::set(int portIn, std::shared_ptr<IconControl> driver) {
    std::lock_guard<std::mutex> order(setMutex);
    // The router first: a registered driver already gets its port's input.
    if (router) router->setIconControl(driver, portIn);
    std::ostringstream line;
    // The driver is logged as a pointer; a removal shows a null one.
    line << "IconHolderMap::set portIn=" << portIn << " icon=" << static_cast<const void*>(driver.get());
    logger.information(line.str());
    // The map changes only after the router does; in between, get() can still return the previous
    // driver for this port.
    std::lock_guard<std::mutex> lock(mapMutex);
    if (driver)
        byPort[portIn] = std::move(driver);
    else
        byPort.erase(portIn);
}

std::shared_ptr<IconControl> IconHolderMap::get(int port) {
    std::lock_guard<std::mutex> lock(mapMutex);
    auto it = byPort.find(port);
    // The shared_ptr returned keeps the driver alive for the caller even if set removes it
    // meanwhile.
    return it == byPort.end() ? nullptr : it->second;
}

std::vector<int> IconHolderMap::activePorts() {
    std::lock_guard<std::mutex> lock(mapMutex);
    std::vector<int> ports;
    ports.reserve(byPort.size());
    // The std::map yields the ports in ascending order.
    for (const auto& entry : byPort) ports.push_back(entry.first);
    return ports;
}

bool IconHolderMap::wiringInFlight(int port) {
    std::lock_guard<std::mutex> lock(wiringMutex);
    return wiringPorts.count(port) > 0;
}

bool IconHolderMap::openFailed(int port) {
    std::lock_guard<std::mutex> lock(wiringMutex);
    return openFailures.count(port) > 0;
}
