#include "platform/vpncore/core_info.h"
#include "platform/vpncore/link_converter.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

namespace
{

int usage()
{
    std::fputs("usage: qarnctl convert '<link>' | check '<link>' | core\n", stderr);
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
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const QString command = args.first();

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
        const QString refusal = core.refusal(conversion.config);
        if (!refusal.isEmpty()) {
            err(refusal);
            return 2;
        }
        // Last, the core's own test: any gap between the two checks above and the core shows
        // here rather than at connecting.
        const QString rejection = QCoro::waitFor(CoreInfo::testConfig(core, conversion.text));
        if (!rejection.isEmpty()) {
            err(rejection);
            return 2;
        }
        std::printf("ok: %s %s can carry this link\n", qPrintable(core.kindName()),
                    qPrintable(core.version));
        if (const QString shortfall = core.shortfall(conversion.config); !shortfall.isEmpty())
            std::printf("note: %s\n", qPrintable(shortfall));
        return 0;
    }
    return usage();
}
