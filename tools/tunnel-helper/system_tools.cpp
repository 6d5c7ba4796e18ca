/*
 * Locates nft and ip once, accepting them only from fixed root-owned paths. run starts a tool with
 * fork and execve and a minimal environment, feeds it standard input through a pipe, and collects
 * standard output and standard error together until both close. It then waits for the child and
 * returns its exit status.
 */
#include "system_tools.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace SystemTools
{

namespace
{

// Returns the first candidate that passes; the empty result makes run fail with "tool not found".
std::string findTool(std::initializer_list<const char *> candidates)
{
    for (const char *path : candidates) {
        struct stat st {
        };
        // Root-owned and not writable by others: a root helper runs nothing a user could swap.
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
            !(st.st_mode & (S_IWGRP | S_IWOTH)) && access(path, X_OK) == 0)
            return path;
    }
    return {};
}

// Reads out and err until both close, keeping at most 64 KiB of each.
void drain(int out, int err, std::string *output, std::string *errors)
{
    // Both pipes are read together, so a child filling either one never blocks.
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string *into[2] = {output, errors};
    std::array<char, 4096> buffer{};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // Closed pipes get fd -1, which poll ignores.
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
            } else if (into[i]->size() < (1 << 16)) {
                into[i]->append(buffer.data(), std::size_t(n));
            }
        }
    }
}

} // namespace

const std::string &nft()
{
    // Looked up once per process; a tool installed later is not seen.
    static const std::string path = findTool({"/usr/sbin/nft", "/sbin/nft"});
    return path;
}

const std::string &ip()
{
    static const std::string path =
        findTool({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    return path;
}

int run(const std::string &tool, const std::vector<std::string> &args, const std::string &input,
        std::string *message, std::string *output)
{
    if (tool.empty()) {
        if (message)
            *message = "tool not found";
        return -1;
    }
    int in[2], out[2], err[2];
    // O_CLOEXEC closes the originals at execve; the dup2 copies on 0 to 2 stay open.
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            close(fd);
        return -1;
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(tool.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The child's environment is only this PATH.
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *envp[] = {path, nullptr};

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(tool.c_str(), argv.data(), envp);
        // _exit skips the parent's atexit handlers and stdio buffers; 127 reports a failed execve.
        _exit(127);
    }
    // The parent drops the child's ends so end of file arrives when the child exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return -1;
    }
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = write(in[1], input.data() + written, input.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += std::size_t(n);
    }
    // Closing stdin tells the tool its input is complete.
    close(in[1]);
    std::string outputs, errors;
    drain(out[0], err[0], &outputs, &errors);
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (message) {
        // Only the first line of standard error is kept, with nonprintable bytes turned into
        // spaces.
        std::string line = errors.substr(0, errors.find('\n'));
        for (char &c : line) {
            if (c < 0x20 || c > 0x7e)
                c = ' ';
        }
        *message = line;
    }
    if (output)
        *output = outputs;
    // A child killed by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace SystemTools
