#pragma once
// Turning a Reply into bytes on the wire, including the deliberately broken ones: a dropped
// connection, a body cut short, a content coding.
#include <httplib.h>

#include "tools/testbackend/script.hpp"

namespace tavik::testbackend {

// Fills `res` so that cpp-httplib sends exactly `reply`: the body as given (or encoded with
// its coding), never compressed again on its own, with a Content-Length of the whole body.
void write_reply(const httplib::Request& req, httplib::Response& res, const Reply& reply);

// Shuts the request's connection down so the client gets no reply at all.
void drop_connection(const httplib::Request& req);

}  // namespace tavik::testbackend
