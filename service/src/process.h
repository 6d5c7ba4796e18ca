#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Starts argv[0] (looked up in PATH) as a child that dies with this process (PR_SET_PDEATHSIG).
// `input` is written to its standard input, which is then closed. Its standard output goes to our
// standard error so that our own standard output stays machine-readable. Returns the pid or -1.
pid_t spawnChild(const std::vector<std::string> &argv, const std::string &input);

// Runs a short command to completion; returns its exit status (-1 on failure to start) and puts
// its standard output into `out`.
int runCommand(const std::vector<std::string> &argv, std::string *out);

// Sends SIGTERM, waits up to `graceMs`, then SIGKILL; reaps the child.
void endChild(pid_t pid, int graceMs = 3000);
