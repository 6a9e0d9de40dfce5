#pragma once

class MidiIoWorker;

// Returns once every job posted to the worker so far has run (a test failure
// when that takes longer than the wait deadline).
void drainWorker(MidiIoWorker& worker);
