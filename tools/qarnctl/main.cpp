/*
 * Entry point of qarnctl: the first argument picks the command. core, convert and check run their
 * coroutines to completion with QCoro::waitFor, while connect hands over to ForegroundTunnel and
 * its event loop. Status 2 means no core or a link that cannot be carried, 64 a usage error, and
 * an unknown command or a wrong argument count prints the usage.
 */
#include "connect_command.h"
#include "link_check.h"
#include "platform/vpncore/core_info.h"
#include "platform/vpncore/links/link_converter.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

namespace
{

int usage()
{
    std::fputs("usage: qarnctl convert '<link>'      print the core configuration of a link\n"
               "       qarnctl check '<link>'        say whether the found core can carry it\n"
               "       qarnctl core                  show the core that would be used\n"
               "       qarnctl connect '<link>' [--mode full|proxy] [--kill-switch]\n"
               "                       [--except APP]... [--only APP]... [--bypass RANGE|HOST]...\n"
               "                                     run the tunnel in the foreground until\n"
               "                                     SIGINT/SIGTERM (full: whole device, the\n"
               "                                     default; proxy: the system proxy only;\n"
               "                                     APP: a desktop id or a program's path)\n",
               stderr);
    // 64 is the status for every malformed command line.
    return 64;
}

void err(const QString &text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The application's names: the same data folder, so the same session marker.
    QCoreApplication::setApplicationName(QStringLiteral("QarnVPN"));
    QCoreApplication::setOrganizationName(QStringLiteral("QarnVPN"));
    // The program's own path is dropped, so args.first() is the command.
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const QString command = args.first();

    // `core` takes no further argument; `qarnctl core x` falls through to usage.
    if (command == u"core" && args.size() == 1) {
        const CoreInfo core = QCoro::waitFor(CoreInfo::discover());
        if (!core.found()) {
            err(QStringLiteral("no VPN core found (QARN_CORE, xray or v2ray on PATH)"));
            return 2;
        }
        std::printf("path: %s\nkind: %s\nversion: %s\n", qPrintable(core.path),
                    qPrintable(core.kindName()), qPrintable(core.version));
        return 0;
    }
    // Both commands convert the link first, so a link that does not convert gives status 2 before
    // any core is looked for.
    if ((command == u"convert" || command == u"check") && args.size() == 2) {
        const LinkConversion conversion = LinkConverter::convert(args.at(1));
        if (!conversion.ok()) {
            err(conversion.error);
            return 2;
        }
        if (command == u"convert") {
            std::fwrite(conversion.text.constData(), 1, conversion.text.size(), stdout);
            std::fputc('\n', stdout);
            return 0;
        }
        const CoreInfo core = QCoro::waitFor(CoreInfo::discover());
        // checkLink converts the link again, then adds the core's refusal and the core's own test.
        const QString refusal = QCoro::waitFor(checkLink(args.at(1), core)).refusal;
        if (!refusal.isEmpty()) {
            err(refusal);
            return 2;
        }
        std::printf("ok: %s %s can carry this link\n", qPrintable(core.kindName()),
                    qPrintable(core.version));
        // Gaps that do not refuse the link are printed as a note, and the status stays 0.
        if (const QString shortfall = core.shortfall(conversion.config); !shortfall.isEmpty())
            std::printf("note: %s\n", qPrintable(shortfall));
        return 0;
    }
    if (command == u"connect") {
        QString why;
        const std::optional<ForegroundTunnel::Options> options =
            ForegroundTunnel::parse(args.mid(1), &why);
        // A reason means a value was understood but cannot be used: it is printed alone with
        // status 64. Without a reason the whole usage is shown.
        if (!options && !why.isEmpty()) {
            err(why);
            return 64;
        }
        if (!options)
            return usage();
        ForegroundTunnel tunnel(*options);
        return tunnel.exec();
    }
    return usage();
}
