// The native request parser's cost per request head: a browser's navigation (a long head of
// seventeen fields, as a desktop browser sends them), an API call (a short head with a small
// JSON body) and the same API call pipelined sixteen deep in one buffer, as a connection hands
// them in. Reported as time per request and bytes per second.
#include <benchmark/benchmark.h>

#include <string>

#include "orvanta/http/http_request.h"

namespace {

const std::string kBrowserHead =
    "GET /wiki/Hypertext_Transfer_Protocol?action=view&section=3 HTTP/1.1\r\n"
    "Host: www.example.org\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Referer: https://www.example.org/wiki/Main_Page\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-GB,en-US;q=0.9,en;q=0.8,de;q=0.7\r\n"
    "Cookie: session=3f9a1c0e7b2d4e6f8a0b1c2d3e4f5a6b; theme=dark; consent=1; lang=en-GB\r\n"
    "If-Modified-Since: Tue, 07 May 2024 10:21:09 GMT\r\n"
    "\r\n";

const std::string kApiRequest =
    "POST /api/v1/orders HTTP/1.1\r\n"
    "Host: api.example.com\r\n"
    "User-Agent: okhttp/4.12.0\r\n"
    "Accept: application/json\r\n"
    "Content-Type: application/json\r\n"
    "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI0MiJ9.dGhpcyBpcyBub3QgYSBrZXk\r\n"
    "Content-Length: 44\r\n"
    "\r\n"
    "{\"item\":\"ab-1234\",\"quantity\":3,\"gift\":false}";

// Parses every request of input (one or more, back to back) as a connection does: the head,
// then the body, then the next request from where the last one ended.
void ParseAll(benchmark::State& state, const std::string& input, int requests) {
    RequestParser parser;
    std::string body;
    for (auto _ : state) {
        size_t at = 0;
        for (int i = 0; i < requests; ++i) {
            parser.Reset();
            body.clear();
            ParseResult r;
            do {
                size_t used = 0;
                r = parser.Feed(input.data() + at, input.size() - at, &used, &body);
                at += used;
            } while (r == ParseResult::kHead);
            if (r != ParseResult::kComplete) state.SkipWithError("a request was not parsed");
        }
        benchmark::DoNotOptimize(body.data());
    }
    state.SetItemsProcessed(state.iterations() * requests);
    state.SetBytesProcessed(state.iterations() * int64_t(input.size()));
}

void BM_BrowserHead(benchmark::State& state) {
    ParseAll(state, kBrowserHead, 1);
}
BENCHMARK(BM_BrowserHead);

void BM_ApiRequest(benchmark::State& state) {
    ParseAll(state, kApiRequest, 1);
}
BENCHMARK(BM_ApiRequest);

constexpr int kPipelineDepth = 16;

void BM_ApiPipelined(benchmark::State& state) {
    std::string input;
    for (int i = 0; i < kPipelineDepth; ++i) input += kApiRequest;
    ParseAll(state, input, kPipelineDepth);
}
BENCHMARK(BM_ApiPipelined);

}  // namespace

BENCHMARK_MAIN();
