#pragma once

#include <QtTest>

// Tests that need the VPN core fail without it, so a machine without one never reports them as
// passed. QARN_TESTS_WITHOUT_CORE=1 turns that failure into a skip, and a test binary that skipped
// for it and failed nothing exits with kSkippedExitCode, which ctest lists as "Skipped" in its
// summary (tests/CMakeLists.txt).
namespace CoreRequired
{

inline constexpr int kSkippedExitCode = 77;

bool optedOut();
void noteSkip();
// The exit code of a test binary from QTest::qExec's result.
int exitCode(int failures);

} // namespace CoreRequired

#define QARN_REQUIRE_CORE(present)                                                               \
    do {                                                                                         \
        if (!(present)) {                                                                        \
            if (CoreRequired::optedOut()) {                                                      \
                CoreRequired::noteSkip();                                                        \
                QSKIP("no VPN core, skipped as QARN_TESTS_WITHOUT_CORE asks");                   \
            }                                                                                    \
            QFAIL("no VPN core (v2ray) installed: run ./qarn setup, or set "                     \
                  "QARN_TESTS_WITHOUT_CORE=1 to skip what needs it");                            \
        }                                                                                        \
    } while (false)

// QTEST_GUILESS_MAIN for a test that uses QARN_REQUIRE_CORE.
#define QARN_CORE_TEST_MAIN(TestObject)                                                          \
    int main(int argc, char *argv[])                                                             \
    {                                                                                            \
        QCoreApplication app(argc, argv);                                                        \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                 \
        TestObject tc;                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                               \
        return CoreRequired::exitCode(QTest::qExec(&tc, argc, argv));                            \
    }
