/*
 * Answers any request with a JSON object of the machine serial and the service version, without
 * reading its method or body.
 */
#include "web/StatusHandler.h"

#include "core/JsonAnswer.h"
#include "core/ServiceInfo.h"
#include "web/MachineSerial.h"

void ApiStatusHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    Poco::JSON::Object answer;
    answer.set("serial", machineserial::serial());
    answer.set("version", service::kVersion);
    sendJson(response, Poco::Net::HTTPResponse::HTTP_OK, toJson(answer));
}
