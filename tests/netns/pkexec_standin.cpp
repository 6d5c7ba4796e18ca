// What pkexec does for an authorised caller, for the tests of a client that is not root (this
// machine has no polkit): installed set-user-ID root in a folder only the test's user can reach,
// it runs the tunnel helper, and nothing else, as root with PKEXEC_UID naming the caller.
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2 || std::strcmp(argv[1], QARN_TUNNEL_HELPER) != 0) {
        std::fprintf(stderr, "pkexec stand-in: runs %s only\n", QARN_TUNNEL_HELPER);
        return 127;
    }
    const std::string caller = "PKEXEC_UID=" + std::to_string(getuid());
    if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) {
        std::perror("pkexec stand-in");
        return 127;
    }
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *envp[] = {path, const_cast<char *>(caller.c_str()), nullptr};
    execve(argv[1], argv + 1, envp);
    std::perror("pkexec stand-in");
    return 127;
}
