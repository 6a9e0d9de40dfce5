/*
 * Sends the event-stream head once, then writes and flushes each piece at once; after the first
 * failed write `ok` stays false and later writes are skipped.
 */
#include "web/EventWriter.h"

using Poco::Net::HTTPResponse;

EventWriter::EventWriter(Poco::Net::HTTPServerResponse& response) {
    response.setStatus(HTTPResponse::HTTP_OK);
    response.setContentType("text/event-stream; charset=utf-8");
    response.set("Cache-Control", "no-cache");
    response.set("Connection", "keep-alive");
    response.set("X-Accel-Buffering", "no");
    response.setChunkedTransferEncoding(false);
    out = &response.send();
    ok = true;
    write("retry: 3000\n\n");
}

bool EventWriter::write(const std::string& piece) {
    if (!ok) return false;
    try {
        out->write(piece.data(), static_cast<std::streamsize>(piece.size()));
        out->flush();
        // good() after the flush also catches a closed peer that raised no exception.
        ok = out->good();
    } catch (...) {
        ok = false;
    }
    return ok;
}
