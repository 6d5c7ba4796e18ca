#pragma once

#include <cstdint>
#include <ctime>
#include <string>

inline int64_t nowSeconds()
{
    return int64_t(std::time(nullptr));
}

inline std::string isoTime(int64_t t)
{
    std::time_t tt = std::time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Allowances renew every day at 03:00 local time: the usage day is the local date three hours ago.
inline std::string usageDay(int64_t t = nowSeconds())
{
    std::time_t tt = std::time_t(t - 3 * 3600);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}
