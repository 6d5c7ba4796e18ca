#include "link_check.h"

#include "platform/vpncore/links/link_converter.h"

QCoro::Task<LinkCheck> checkLink(QString link, CoreInfo core)
{
    const LinkConversion conversion = LinkConverter::convert(link);
    if (!conversion.ok())
        co_return LinkCheck{conversion.error, {}};
    const QString config = QString::fromUtf8(conversion.text);
    QString refusal = core.refusal(conversion.config);
    // Last, the core's own test: any gap between the checks above and the core shows here
    // rather than at connecting.
    if (refusal.isEmpty())
        refusal = co_await CoreInfo::testConfig(core, conversion.text);
    co_return LinkCheck{refusal, config};
}
