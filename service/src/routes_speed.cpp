// The two endpoints of the speed test: a download of N zero bytes, streamed, and an upload sink.
#include "api_error.h"
#include "service.h"

#include <httplib.h>

namespace
{
// A single 64 KiB block of zeros is shared by every download; it is const and never written.
constexpr size_t kChunk = 64 * 1024;
const char kZeros[kChunk] = {};
} // namespace

void Service::installSpeed(httplib::Server &srv)
{
    srv.Get("/__down", [this](const httplib::Request &req, httplib::Response &res) {
        int64_t bytes = 0;
        if (req.has_param("bytes")) {
            const std::string v = req.get_param_value("bytes");
            // At most 15 digits keeps std::stoll in range, and the downCap check then bounds the
            // size.
            if (v.empty() || v.size() > 15 ||
                v.find_first_not_of("0123456789") != std::string::npos)
                throw ApiError(422, json::array({{{"loc", {"query", "bytes"}},
                                                  {"msg", "value is not a valid integer"},
                                                  {"type", "type_error.integer"}}}));
            bytes = std::stoll(v);
        }
        if (bytes > settings.downCap)
            throw ApiError(413, "too_large");
        res.set_header("Cache-Control", "no-store");
        // bytes cannot be negative here, so 0 is the only empty case and gets a plain empty body.
        if (bytes == 0) {
            res.set_content("", "application/octet-stream");
            return;
        }
        // Streamed from a fixed buffer: memory stays flat whatever the size.
        res.set_content_provider(size_t(bytes), "application/octet-stream",
                                 [](size_t, size_t length, httplib::DataSink &sink) {
                                     // Each call writes at most one chunk of the remaining length.
                                     // For example, 150000 bytes goes out as 65536, 65536 and
                                     // 18928.
                                     return sink.write(kZeros, std::min(length, kChunk));
                                 });
    });

    srv.Post("/__up", [this](const httplib::Request &req, httplib::Response &res,
                             const httplib::ContentReader &reader) {
        int64_t total = 0;
        bool over = false;
        // The bytes are counted, not kept. Returning false once total passes upCap stops the
        // reader, and the request then ends in 413.
        reader([&](const char *, size_t n) {
            total += int64_t(n);
            over = total > settings.upCap;
            return !over;
        });
        if (over)
            throw ApiError(413, "too_large");
        res.set_header("Cache-Control", "no-store");
        res.set_content(json{{"received", total}}.dump(), "application/json");
        (void)req;
    });
}
