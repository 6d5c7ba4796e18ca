#include "link_check.h"

#include "platform/vpncore/link_converter.h"

LinkCheck checkLink(const QString &link, const CoreInfo &core)
{
    const LinkConversion conversion = LinkConverter::convert(link);
    if (!conversion.ok())
        return {conversion.error, {}};
    return {core.refusal(conversion.config), QString::fromUtf8(conversion.text)};
}
