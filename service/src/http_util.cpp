/*
 * Turns HTTP request bodies into checked values, throwing ApiError with a status and a field-level
 * message for anything oversized, malformed or of the wrong type. It also normalises and checks
 * email addresses and recognises loopback peers.
 */
#include "api_error.h"
#include "service.h"

#include <httplib.h>
#include <regex>

json bodyObject(const httplib::Request &req, int64_t cap)
{
    // The size cap is tested before parsing, so an oversized body costs no JSON work.
    if (int64_t(req.body.size()) > cap)
        throw ApiError(413, "too_large");
    // With exceptions off, bad JSON comes back as a discarded value; arrays and scalars are
    // rejected as well.
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        throw ApiError(422, json::array({{{"loc", {"body"}},
                                          {"msg", "a JSON object is required"},
                                          {"type", "value_error.jsondecode"}}}));
    return j;
}

std::string needString(const json &body, const char *field, size_t minLen, size_t maxLen)
{
    auto it = body.find(field);
    // An explicit null counts as missing. Lengths are in bytes, so a non-ASCII character uses
    // several units of maxLen.
    if (it == body.end() || it->is_null())
        throw invalidField(field, "field required");
    if (!it->is_string())
        throw invalidField(field, "str type expected");
    std::string v = it->get<std::string>();
    if (v.size() < minLen)
        throw invalidField(field, "ensure this value has at least " + std::to_string(minLen) +
                                      " characters");
    if (v.size() > maxLen)
        throw invalidField(field, "ensure this value has at most " + std::to_string(maxLen) +
                                      " characters");
    return v;
}

std::optional<std::string> optString(const json &body, const char *field, size_t maxLen)
{
    auto it = body.find(field);
    if (it == body.end() || it->is_null())
        return std::nullopt;
    return needString(body, field, 0, maxLen);
}

DeviceInfo deviceInfo(const json &body)
{
    DeviceInfo d;
    d.key = needString(body, "device_id", 1, 128);
    d.name = optString(body, "device_name", 100).value_or("");
    d.platform = optString(body, "platform", 20).value_or("");
    // app_version_code must be a JSON integer: 12.0 or "12" is rejected, while null or absence
    // leaves it unset.
    if (auto it = body.find("app_version_code"); it != body.end() && !it->is_null()) {
        if (!it->is_number_integer())
            throw invalidField("app_version_code", "value is not a valid integer");
        d.versionCode = it->get<int64_t>();
    }
    return d;
}

bool validEmail(const std::string &email)
{
    static const std::regex re(
        R"(^[A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,}$)");
    // The length test runs first, so over-long input never reaches the regex.
    return email.size() <= 254 && std::regex_match(email, re);
}

std::string normalEmail(std::string email)
{
    const char *ws = " \t\r\n";
    email.erase(0, email.find_first_not_of(ws));
    // For an all-whitespace string the first erase empties it; find_last_not_of then gives npos,
    // and npos + 1 wraps to 0, so this erase does nothing.
    email.erase(email.find_last_not_of(ws) + 1);
    for (auto &c : email)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return email;
}

bool isLoopback(const std::string &addr)
{
    return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}
