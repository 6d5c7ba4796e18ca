/*
 * Records whether any test skipped for lack of the VPN core, and turns that record into the test
 * binary's exit code.
 */
#include "core_required.h"

namespace
{

// This flag is shared by the whole process: one noteSkip from any test sets it for the final exit
// code.
bool skipped = false;

} // namespace

namespace CoreRequired
{

bool optedOut()
{
    return qEnvironmentVariableIntValue("QARN_TESTS_WITHOUT_CORE") != 0;
}

void noteSkip()
{
    skipped = true;
}

int exitCode(int failures)
{
    // Any failure wins: the skip code is returned only when nothing failed and at least one skip
    // was noted.
    if (failures == 0 && skipped) {
        std::fputs("Skipped what needs the VPN core (QARN_TESTS_WITHOUT_CORE)\n", stderr);
        return kSkippedExitCode;
    }
    return failures;
}

} // namespace CoreRequired
