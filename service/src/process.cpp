/*
 * Starts child processes with fork and execvp, and stops them again. cargs builds the
 * null-terminated argument array before fork, so the child only makes async-signal-safe calls
 * before exec. spawnChild writes a fixed input to the child over a pipe and returns without
 * waiting. runCommand collects the child's standard output and waits for it to exit. endChild
 * stops and reaps a child started by spawnChild. Both launchers record the pid before fork so
 * execChild can detect a parent that died early.
 */
#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

std::vector<char *> cargs(const std::vector<std::string> &argv)
{
    // The pointers borrow from argv, so argv must outlive the returned vector; the trailing
    // nullptr ends the list for execvp.
    std::vector<char *> out;
    for (auto &a : argv)
        out.push_back(const_cast<char *>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(char *const *args, int in, int outFd, pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) // the parent died before prctl took effect
        _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and an ignored SIGPIPE survive exec, so both are reset to give the program
    // default signal behavior.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    dup2(in, 0);
    dup2(outFd, 1);
    execvp(args[0], args);
    // Reached only if execvp fails; runCommand then reports exit status 127.
    _exit(127);
}

bool writeAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        // A write interrupted by a signal is retried; a zero-length or failed write stops the loop
        // and returns false.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

} // namespace

pid_t spawnChild(const std::vector<std::string> &argv, const std::string &input)
{
    int in[2];
    // O_CLOEXEC keeps the pipe ends out of the executed program; the copy that dup2 places on fd 0
    // does not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    auto args = cargs(argv);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        execChild(args.data(), in[0], 2, parent);
    close(in[0]);
    if (pid > 0)
        writeAll(in[1], input);
    // Closing the write end lets the child read end of file after the input.
    close(in[1]);
    return pid;
}

int runCommand(const std::vector<std::string> &argv, std::string *out)
{
    int outPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return -1;
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto args = cargs(argv);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        execChild(args.data(), devnull, outPipe[1], parent);
    close(outPipe[1]);
    close(devnull);
    if (pid < 0) {
        close(outPipe[0]);
        return -1;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(outPipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // The pipe is drained to the end so the child never blocks, but only about 1 << 22 bytes
        // (4 MiB) are kept. The check runs before each append, so out can exceed that by up to one
        // 4096-byte read.
        if (out && out->size() < (1 << 22))
            out->append(buf, size_t(n));
    }
    close(outPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives -1, the same value as a failed fork.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void endChild(pid_t pid, int graceMs)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    // Polls every 50 ms; with the default 3000 ms that is 60 checks before SIGKILL.
    for (int waited = 0; waited < graceMs; waited += 50) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}
