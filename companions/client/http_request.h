#pragma once

#include <stdexcept>
#include <string>

namespace orvex::companion {

// A request the HTTP proxy carries: CONNECT host:port, or one absolute-form
// http:// request whose head is rewritten for the server.
struct ProxyRequest
{
    std::string method;
    std::string host;
    unsigned short port = 0;
    // For absolute-form requests, the head the server gets: origin-form
    // target, Host set to the request's authority, no hop-by-hop header
    // (also none that Connection names), "Connection: close".
    std::string originHead;
};

// A request head the proxy does not carry; the text goes into the 400 answer.
struct BadRequest : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Parses a request head up to and including its empty line. Lines end with
// CRLF only; a header name is followed by its colon directly.
ProxyRequest parseProxyRequest(const std::string &head);

} // namespace orvex::companion
