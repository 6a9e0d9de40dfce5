#include "core/MidiService.h"

int MidiService::runService(int argc, char** argv) {
    MidiService service;
    return service.run(argc, argv);
}

int MidiService::main(const std::vector<std::string>&) {
    waitForTerminationRequest();
    return 0;
}
