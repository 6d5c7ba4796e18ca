// qarn-service: a local imitation of the QarnVPN service for development and end-to-end tests.
#include "admin.h"
#include "core.h"
#include "crypto.h"
#include "service.h"

#include <csignal>
#include <filesystem>
#include <httplib.h>
#include <iostream>
#include <sys/prctl.h>
#include <thread>

namespace
{

void usage()
{
    std::cerr << "usage: qarn-service serve --port P --data DIR [--no-core] [--no-demo] [options]\n"
                 "       qarn-service admin <verb> --data DIR [options]\n\n"
                 "serve options:\n"
              << settingsUsage() << "\n"
              << adminUsage();
}

int serve(const std::vector<std::string> &args)
{
    Settings settings;
    // A bad option prints the reason and the usage and exits with 2, the same code as a missing
    // command.
    if (auto err = loadSettings(settings, args); !err.empty()) {
        std::cerr << "qarn-service: " << err << "\n";
        usage();
        return 2;
    }
    std::error_code ec;
    // Failures are kept in ec and ignored; the folder is then limited to its owner, rwx------.
    std::filesystem::create_directories(settings.dataDir, ec);
    std::filesystem::permissions(settings.dataDir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    if (!cryptoInit()) {
        std::cerr << "qarn-service: libsodium failed to start\n";
        return 1;
    }
    if (settings.exitWithParent)
        prctl(PR_SET_PDEATHSIG, SIGTERM);
    setPasswordCost(settings.pwhashCost == "min");
    // Signals are taken by one thread with sigwait; every other thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // Done before Service, the server pool and Core start threads: a thread created earlier would
    // not share the block and could take the signal with its default action, ending the process.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a socket the peer has closed then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    Service svc(settings);
    if (settings.demo)
        svc.seedDemo();

    httplib::Server srv;
    // Each request runs on one of 32 pool threads; the 2-second keep-alive frees idle connections
    // soon after stop.
    srv.new_task_queue = [] { return new httplib::ThreadPool(32); };
    srv.set_keep_alive_timeout(2);
    svc.install(srv);
    int port = settings.port;
    // Port 0 lets the OS choose; the port actually bound is the one logged.
    if (port == 0)
        port = srv.bind_to_any_port("127.0.0.1");
    else if (!srv.bind_to_port("127.0.0.1", port))
        port = -1;
    if (port <= 0) {
        std::cerr << "qarn-service: cannot listen on 127.0.0.1:" << settings.port << "\n";
        return 1;
    }

    // Started only after the HTTP port is bound, so a busy port ends the process before any core
    // runs.
    Core core(svc);
    core.start();

    svc.log("listening on 127.0.0.1:" + std::to_string(port));
    if (settings.demo)
        svc.log("demo account: " + settings.demoEmail + " / " + settings.demoPassword);
    svc.log("dev mailbox: http://127.0.0.1:" + std::to_string(port) + "/dev/mailbox?email=ADDRESS");

    std::thread([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        svc.log("stopping (signal " + std::to_string(sig) + ")");
        core.stop(); // first: open keep-alive connections may hold the server a little longer
        srv.stop();
    }).detach();
    srv.listen_after_bind();
    // Reached once srv.stop ends listen_after_bind; a second stop after the signal thread's is
    // serialised by Core's stop lock.
    core.stop();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        usage();
        return 2;
    }
    const std::string cmd = args[0];
    args.erase(args.begin());
    if (cmd == "serve")
        return serve(args);
    if (cmd == "admin")
        return runAdmin(args);
    usage();
    // --help and -h print usage and exit 0; an unknown command exits 2.
    return cmd == "--help" || cmd == "-h" ? 0 : 2;
}
