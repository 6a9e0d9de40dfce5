/*
 * Runs the MIDI service and returns its exit code.
 */
#include "app/MidiService.h"

int main(int argc, char** argv) {
    return MidiService::runService(argc, argv);
}
