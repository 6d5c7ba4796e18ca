#pragma once

// What the benchmark programs share: one "name: value" line per figure (the bench scripts read
// them), medians, and the program's own CPU time.

#include <QList>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

// Flushed at once: the scripts show each figure while the next is still measured.
inline void print(const QString &name, double value, const char *format = "%.3f")
{
    std::printf("%s: ", qPrintable(name));
    std::printf(format, value);
    std::printf("\n");
    std::fflush(stdout);
}

// -1 when nothing was measured, which no real figure can be.
inline double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1 : values.at(values.size() / 2);
}

inline double ownCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
