// One libFuzzer executable per entry point; QARN_FUZZ_ENTRY names it.
#include "fuzz_entries.h"

#include <QCoreApplication>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // Some readers reach for the application's locale and translation tables.
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QarnFuzz::QARN_FUZZ_ENTRY(data, size);
    return 0;
}
