#pragma once
// The FTP-over-HTTP gateway's client side: what an "ftp://" request asks for, and the FTP
// dialogue that fetches it. FtpGatewayFetch uses blocking sockets and is run off the HTTP
// workers (ftp_gateway_jobs.h); the lookup, every read and the whole dialogue have time limits
// (FtpGatewayLimits), so an unresponsive or endlessly talking server holds a gateway thread
// for a bounded time only.
//
// Texts that reach FTP commands (user, password, path) are percent-decoded from the URL and
// refused when they hold a line end or a zero byte, so a URL can never add a command.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/policy/destination_policy.h"
#include "platform/resolver.h"

namespace tw {

constexpr size_t kFtpMaxField = 255;                // longest user, password or path
constexpr size_t kFtpMaxListing = 4 * 1024 * 1024;  // a longer listing is cut here

// The time limits of one fetch, in milliseconds.
struct FtpGatewayLimits {
  uint32_t readMs = 30000;       // each reply, send and connect of the dialogue
  uint32_t dialogueMs = 120000;  // the whole dialogue, lookup to the start of the transfer
                                 // (a listing is read within it too)
  uint32_t lookupMs = kDefaultLookupTimeoutMs;  // the server's name
};

// The login and path of a "GET ftp://" request.
struct FtpRequest {
  std::string user = "anonymous";
  std::string password = "WebUsr@";
  std::string path = "/";
};

// Reads user, password and path from the request line that begins with "GET ftp://" (any
// case): "ftp://user:password@host/path". Each is percent-decoded. False when the line does
// not begin so, or a text is longer than kFtpMaxField, decodes badly or holds CR, LF or NUL.
bool ParseFtpRequest(std::string_view request_line, FtpRequest* out);

// %XX sequences become their byte; false on a "%" without two hex digits.
bool PercentDecode(std::string_view in, std::string* out);

// The data port of a 227 reply ("227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)"); false when
// the six numbers are not there or out of range.
bool ParseGatewayPassivePort(std::string_view reply, uint16_t* port);

// The file size in a SIZE reply: the decimal number after its first blank; 0 when none.
int64_t ParseSizeReply(std::string_view reply);

struct FtpFetchResult {
  int dataFd = -1;       // a file: the open data connection of the transfer (caller closes)
  int64_t fileSize = 0;  // the size the server reported; 0 = unknown
  std::string listing;   // a directory: the raw LIST output
  std::string refused;   // "address:port" the destination policy refused; empty otherwise
};

// Looks host up with resolver, logs in to host:port, and either starts the transfer of the
// file that path names (result dataFd) or reads the listing of the directory it names. True
// when the dialogue reached its end (a path that is neither gives an empty listing); false
// when the name does not resolve, the server cannot be reached, refuses the login, does not
// answer within the limits, or breaks the protocol; also when rules refuse the server's
// resolved address or its data port (result->refused says which, and nothing was sent there).
bool FtpGatewayFetch(const std::string& host, uint16_t port, const FtpRequest& request,
                     const DestinationRules& rules, const FtpGatewayLimits& limits,
                     ResolverPool* resolver, FtpFetchResult* result);

}  // namespace tw
