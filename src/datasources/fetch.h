// One HTTP exchange with a data source, under the proxy's limits. Built on
// Boost.Beast's client: the server's own engine already runs on Beast and
// Asio, so the exchange is a coroutine on the request's I/O thread like
// everything else (no thread per request, no second event loop), and its
// deadlines, size cap and connect step are ours to set exactly (libcurl
// would resolve names itself, where the deny list needs to judge the
// addresses before the connect).
//
// What a call guarantees, whatever the data source does:
//  - only the origin of `base_url` is called; a redirect to the same origin
//    is followed (at most three times), one to another origin is an error;
//  - the name is resolved once, every address it gives is judged against
//    the deny list, and the connect goes to exactly those addresses;
//  - resolution and connect end by the connect deadline, and the whole
//    exchange by the total deadline;
//  - an answer larger than max_bytes is cut off with an error.
// Errors are texts for a person; none of them holds the credential.
//
// Thread safety: a call's arguments must live until it is done; calls may
// run on many threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/result.h"
#include "datasources/settings.h"

namespace plexora::datasources {

struct FetchRequest {
  std::string base_url;       // the stored data source's URL
  std::string path;           // appended to its path, e.g. "/api/v1/query"
  std::string query;          // the query string, without "?"; may be empty
  std::string form;           // when not empty: a POST of this form body
  std::string authorization;  // the Authorization header's value, or empty
};

struct FetchReply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

boost::asio::awaitable<Result<FetchReply>> Fetch(const FetchRequest* request,
                                                 const ProxySettings* settings);

}  // namespace plexora::datasources
