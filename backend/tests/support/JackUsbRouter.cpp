/*
 * Wires a USB endpoint and a router over one shared JACK port layer, and hands every endpoint
 * input to the router.
 */
#include "support/JackUsbRouter.h"

void JackUsbRouter::start(MidiEventBus* bus) {
    ports = std::make_shared<RtMidiPortLayer>(RtMidiPortLayer::Api::jack);
    usb = std::make_unique<MidiUsb>(ports);
    router = std::make_unique<MidiRouter>(ports);
    router->setUsb(usb.get());
    router->start();
    if (bus) usb->setBus(bus);
    MidiRouter* r = router.get();
    usb->start([r](int port, const std::vector<unsigned char>& bytes) { r->routeUsb(port, bytes); });
    started = true;
}

void JackUsbRouter::stop() {
    // The flag lets the destructor call this after an explicit stop without stopping anything
    // twice.
    if (!started) return;
    started = false;
    usb->stop();
    router->stop();
}
