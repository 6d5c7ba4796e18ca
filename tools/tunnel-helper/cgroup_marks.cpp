/*
 * Loads a four-instruction cgroup socket program that writes a fixed mark into each new socket,
 * and keeps one BPF link per cgroup path that runs it. load must succeed before attach can make
 * any link. attach then brings m_links in line with the wanted set, closing links for cgroups that
 * left and making links for new ones. clear, which the destructor also runs, closes every link and
 * then the program.
 */
#include "cgroup_marks.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace CgroupMarks
{

namespace
{

// The full size of the attribute union is passed; fields the callers leave unset stay zero from
// value-initialisation.
int bpf(int command, bpf_attr *attr)
{
    return int(syscall(SYS_bpf, command, attr, sizeof *attr));
}

} // namespace

Marker::~Marker()
{
    clear();
}

bool Marker::load(std::uint32_t mark, std::string *error)
{
    // Loading again with the same mark keeps the existing program and links.
    if (m_program >= 0 && mark == m_mark)
        return true;
    clear();
    // r2 = mark; ((struct bpf_sock *)r1)->mark = r2; return 1 (the socket may be made).
    const bpf_insn program[] = {
        {BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, std::int32_t(mark)},
        {BPF_STX | BPF_MEM | BPF_W, 1, 2, std::int16_t(offsetof(bpf_sock, mark)), 0},
        {BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1},
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
    };
    static const char license[] = "GPL";
    bpf_attr attr{};
    attr.prog_type = BPF_PROG_TYPE_CGROUP_SOCK;
    attr.expected_attach_type = BPF_CGROUP_INET_SOCK_CREATE;
    attr.insns = reinterpret_cast<std::uintptr_t>(program);
    attr.insn_cnt = sizeof program / sizeof *program;
    attr.license = reinterpret_cast<std::uintptr_t>(license);
    std::strncpy(attr.prog_name, "qarn_mark", sizeof attr.prog_name - 1);
    m_program = bpf(BPF_PROG_LOAD, &attr);
    if (m_program < 0) {
        *error = std::strerror(errno);
        return false;
    }
    // The mark is recorded only after a successful load, so a failed load leaves the -1 and 0 that
    // clear set.
    m_mark = mark;
    return true;
}

void Marker::attach(const std::set<AppCgroups::Match> &cgroups,
                    const std::function<int(const AppCgroups::Match &)> &open)
{
    // Removal runs even with no program loaded, so an empty set still ends every link.
    for (auto it = m_links.begin(); it != m_links.end();) {
        if (cgroups.count(AppCgroups::Match{it->first, 0}) != 0) {
            ++it;
            continue;
        }
        if (it->second >= 0)
            close(it->second);
        it = m_links.erase(it);
    }
    if (m_program < 0)
        return;
    for (const AppCgroups::Match &cgroup : cgroups) {
        if (m_links.count(cgroup.nftPath) != 0)
            continue;
        const int dir = open(cgroup);
        // -1 is stored when the open or the link fails, so the count check skips that cgroup on
        // later calls until it leaves the set.
        int link = -1;
        if (dir >= 0) {
            bpf_attr attr{};
            attr.link_create.prog_fd = std::uint32_t(m_program);
            attr.link_create.target_fd = std::uint32_t(dir);
            attr.link_create.attach_type = BPF_CGROUP_INET_SOCK_CREATE;
            link = bpf(BPF_LINK_CREATE, &attr);
            if (link < 0)
                std::fprintf(stderr, "sockets of cgroup %s are not marked: %s\n",
                             cgroup.nftPath.c_str(), std::strerror(errno));
            // The link holds the attachment itself, so the directory descriptor is not needed
            // after the link is made.
            close(dir);
        }
        // Gone before it could be opened: nothing of it makes sockets any more.
        m_links[cgroup.nftPath] = link;
    }
}

void Marker::detachAll()
{
    for (const auto &[path, link] : m_links) {
        if (link >= 0)
            close(link);
    }
    m_links.clear();
}

void Marker::clear()
{
    detachAll();
    if (m_program >= 0)
        close(m_program);
    m_program = -1;
    // With the mark reset, the next load builds a new program instead of returning early.
    m_mark = 0;
}

} // namespace CgroupMarks
