#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

// An answer other than success: the status and the body {"detail": code}, or, for 422, a
// validation list in `detail` (the shape a FastAPI service sends).
struct ApiError : std::runtime_error {
    int status;
    nlohmann::json detail;
    ApiError(int st, const char *code) : ApiError(st, std::string(code)) {}
    ApiError(int st, const std::string &code) : std::runtime_error(code), status(st), detail(code)
    {
    }
    ApiError(int st, nlohmann::json d)
        : std::runtime_error("invalid"), status(st), detail(std::move(d))
    {
    }
};

inline ApiError invalidField(const std::string &field, const std::string &msg)
{
    return ApiError(422, nlohmann::json::array(
                             {{{"loc", {"body", field}}, {"msg", msg}, {"type", "value_error"}}}));
}
