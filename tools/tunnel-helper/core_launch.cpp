/*
 * Starts a v2ray or xray core for the unprivileged user named by pkexec, with CAP_NET_ADMIN as its
 * only capability. parse checks the caller's uid, the core's path and the argument list. exec must
 * then run as root: it copies the core into a root-only folder, and become drops to the caller and
 * replaces the process with that copy, giving it the configuration on standard input. When
 * execution fails the copy is unlinked, and removeCopies deletes copies by name.
 */
#include "core_launch.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace CoreLaunch
{

namespace
{

// Each name may be started with either argument form in kArgs.
const std::vector<std::string> kNames = {"v2ray", "xray"};
const std::vector<std::vector<std::string>> kArgs = {{"-config", "stdin:"},
                                                     {"run", "-c", "stdin:"}};

bool onlyRootMayWrite(const struct stat &st)
{
    return st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

std::string base(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Version 3 takes two data words. Only the first, for capabilities 0 to 31, is filled, so all
// higher ones are cleared. Inheritable is set because raising an ambient capability needs it both
// permitted and inheritable.
bool setCapabilities(std::uint32_t mask)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = data[0].inheritable = mask;
    return syscall(SYS_capset, &header, data) == 0;
}

std::string failed(const char *step)
{
    return std::string(step) + ": " + std::strerror(errno);
}

// Returns true only at end of input with everything written. Interrupted calls are retried, and
// short writes carry on from where they stopped.
bool copyAll(int from, int to)
{
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(to, buffer + done, std::size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
    }
}

// A root-owned copy of the core without its extended attributes; its path, or empty.
std::string freshCopy(const std::string &core, std::string *error)
{
    const std::string dir = kCopies;
    struct stat st {
    };
    // lstat refuses a symlink in place of the folder, and the mode must be exactly 0700, with no
    // special bits.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 07777) != 0700) {
        *error = "the core's folder is not root's alone";
        return {};
    }
    const int from = open(core.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        *error = failed("reading the core");
        return {};
    }
    std::string temporary = dir + "/.core-XXXXXX";
    const int to = mkostemp(temporary.data(), O_CLOEXEC);
    if (to < 0) {
        close(from);
        *error = failed("copying the core");
        return {};
    }
    // The new file carries none of the original's extended attributes, and 0755 lets everyone read
    // and execute it.
    const bool copied = copyAll(from, to) && fchmod(to, 0755) == 0;
    close(from);
    const std::string target = dir + "/" + base(core);
    // Renamed into place: a core still running from an earlier copy keeps its own file.
    if (close(to) != 0 || !copied || rename(temporary.c_str(), target.c_str()) != 0) {
        *error = failed("copying the core");
        unlink(temporary.c_str());
        return {};
    }
    return target;
}

// Drops to the caller with CAP_NET_ADMIN alone and executes program; returns why it could not.
std::string become(const Launch &launch, const std::string &program, const std::string &config)
{
    // Executed through a descriptor: the folder stays root's alone.
    const int image = open(program.c_str(), O_PATH | O_CLOEXEC);
    if (image < 0)
        return failed("opening the core's copy");
    // The configuration as standard input, read by the core like the client's pipe.
    const int input = memfd_create("core-config", MFD_CLOEXEC);
    // dup2 does not carry the close-on-exec flag, so descriptor 0 survives execveat while the
    // memfd's own descriptor does not. The rewind makes the core read from the start.
    if (input < 0 || write(input, config.data(), config.size()) != ssize_t(config.size()) ||
        lseek(input, 0, SEEK_SET) != 0 || dup2(input, 0) != 0)
        return failed("passing the configuration");
    close(input);
    // Groups are set while still root; once the uid has changed they could no longer be set.
    if (initgroups(launch.user.c_str(), launch.gid) != 0)
        return failed("initgroups");
    if (setresgid(launch.gid, launch.gid, launch.gid) != 0)
        return failed("setresgid");
    // Nothing else can come back later, whatever the core executes. CAP_NET_BIND_SERVICE stays
    // bounded: a core installed with it as a file capability (as Debian's v2ray is) would
    // otherwise be refused execution.
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
        // EINVAL is ignored because CAP_LAST_CAP from the headers may name capabilities that the
        // running kernel lacks.
        if (cap != CAP_NET_ADMIN && cap != CAP_NET_BIND_SERVICE &&
            prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
            return failed("dropping capabilities");
    }
    // Without this, setresuid would clear the permitted set once no uid is 0.
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        return failed("keepcaps");
    if (setresuid(launch.uid, launch.uid, launch.uid) != 0)
        return failed("setresuid");
    if (!setCapabilities(1u << CAP_NET_ADMIN))
        return failed("capset");
    // An ambient capability survives execve of a file without file capabilities, and that is how
    // the core gets CAP_NET_ADMIN.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0)
        return failed("ambient capability");
    // With no new privileges, the core cannot gain more through set-user-id bits or file
    // capabilities.
    if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return failed("prctl");
    if (chdir(launch.home.c_str()) != 0 && chdir("/") != 0)
        return failed("chdir");

    // The environment is built from scratch, so nothing of the helper's own environment passes on.
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + launch.home,
                                    "USER=" + launch.user, "LOGNAME=" + launch.user};
    std::vector<char *> envp;
    for (std::string &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = launch.args;
    std::string name = program;
    std::vector<char *> argv{name.data()};
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // An empty path with AT_EMPTY_PATH executes the file behind image; on success this call does
    // not return.
    syscall(SYS_execveat, image, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    return failed("execve");
}

} // namespace

// Example: "/usr/bin/xray" resolves and is checked as a file, then "/usr/bin" and "/usr" are
// checked as folders; the loop ends when cutting at the last slash leaves an empty string.
bool trustedProgram(const std::string &path, std::string *canonical, std::string *error)
{
    if (path.empty() || path.front() != '/') {
        *error = "the core's path must be absolute";
        return false;
    }
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) {
        *error = "the core was not found";
        return false;
    }
    const std::string file = resolved;
    struct stat st {
    };
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(file.c_str(), X_OK) != 0) {
        *error = "the core is not an executable file";
        return false;
    }
    if (!onlyRootMayWrite(st)) {
        *error = "the core may be changed by others than root";
        return false;
    }
    if ((st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) {
        *error = "the core is not readable and executable by everyone";
        return false;
    }
    for (std::string dir = file.substr(0, file.rfind('/')); !dir.empty();
         dir = dir.substr(0, dir.rfind('/'))) {
        if (stat(dir.c_str(), &st) != 0 || !onlyRootMayWrite(st)) {
            *error = "the core's folder may be changed by others than root";
            return false;
        }
    }
    *canonical = file;
    return true;
}

std::optional<Launch> parse(const std::vector<std::string> &argv, const char *pkexecUid,
                            std::string *error)
{
    auto fail = [error](const std::string &why) -> std::optional<Launch> {
        *error = why;
        return std::nullopt;
    };
    // Only pkexec says who asked; a root caller starts its core itself.
    const std::string uidText = pkexecUid ? pkexecUid : "";
    // Digits only and at most ten of them: "1000" passes, while "-1" or " 1000" fail before
    // conversion.
    if (uidText.empty() || uidText.size() > 10 ||
        uidText.find_first_not_of("0123456789") != std::string::npos)
        return fail("no unprivileged caller (start through pkexec)");
    const unsigned long uid = std::strtoul(uidText.c_str(), nullptr, 10);
    // 0 is root, and 0xffffffff is (uid_t)-1.
    if (uid == 0 || uid > 0xfffffffeUL)
        return fail("no unprivileged caller (start through pkexec)");
    const struct passwd *account = getpwuid(uid_t(uid));
    if (!account)
        return fail("the caller has no account");

    if (argv.empty())
        return fail("no core named");
    Launch launch;
    if (!trustedProgram(argv.front(), &launch.path, error))
        return std::nullopt;
    bool known = false;
    for (const std::string &name : kNames)
        known = known || base(launch.path) == name;
    if (!known)
        return fail("not a known VPN core");
    // Example: "xray run -c stdin:" matches the second form; extra or reordered words are refused.
    launch.args.assign(argv.begin() + 1, argv.end());
    bool fixed = false;
    for (const auto &args : kArgs)
        fixed = fixed || launch.args == args;
    if (!fixed)
        return fail("the core's arguments are not one of the fixed forms");
    launch.uid = account->pw_uid;
    launch.gid = account->pw_gid;
    launch.user = account->pw_name;
    launch.home = account->pw_dir;
    return launch;
}

// Errors are ignored, so a missing copy is not a failure.
void removeCopies()
{
    for (const std::string &name : kNames)
        unlink((std::string(kCopies) + "/" + name).c_str());
}

std::string exec(const Launch &launch, const std::string &config)
{
    if (geteuid() != 0)
        return "the helper must run as root";
    std::string why;
    const std::string program = freshCopy(launch.path, &why);
    if (program.empty())
        return why;
    why = become(launch, program, config);
    // Still root when it failed early; after that the session removes it as the launcher ends.
    unlink(program.c_str());
    return why;
}

} // namespace CoreLaunch
