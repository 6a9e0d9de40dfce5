/*
 * Declares the service as a Poco server application, with a static entry taking the process
 * arguments.
 */
#pragma once

#include <Poco/Util/ServerApplication.h>

class MidiService : public Poco::Util::ServerApplication {
public:
    static int runService(int argc, char** argv);

protected:
    int main(const std::vector<std::string>& args) override;
};
