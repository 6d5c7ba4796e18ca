/*
 * Fuzz entry points that feed arbitrary bytes to the share-link converter and to the client's
 * readers of service answers. Each entry checks the rules its inputs must keep and aborts through
 * require on the first broken one, so libFuzzer or a replaying test reports it. link checks that a
 * conversion is all-or-nothing and that the local ports survive a round trip through the config.
 * apiAnswer decodes the bytes once, then passes the same value through every reader of /me,
 * servers, devices, support messages and speed records; most of those results are discarded, so
 * those calls only need to return without crashing.
 */
#include "fuzz_entries.h"

#include "core/api.h"
#include "platform/vpncore/links/link_converter.h"
#include "screens/account/account_controller.h"
#include "screens/devices/devices_controller.h"
#include "screens/home/home_account.h"
#include "screens/home/home_rules.h"
#include "screens/home/server_line.h"
#include "screens/speed/speed_result.h"
#include "screens/support/support_messages.h"
#include "services/server_picker.h"

#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>

using namespace Qt::StringLiterals;

namespace
{

// A finding of the fuzzer: abort so that libFuzzer (or the replaying test) reports it.
void require(bool condition, int line)
{
    // The message names the source line of the broken check, which the macro below passes in, so
    // one abort can be traced to one require.
    if (!condition) {
        std::fprintf(stderr, "fuzz check failed at fuzz_entries.cpp:%d\n", line);
        std::abort();
    }
}
// Defined after the function so the function's own definition is not rewritten; inside the
// expansion the name is not expanded again, so each call reaches the function above with __LINE__
// added.
#define require(condition) require((condition), __LINE__)

QByteArray bytes(const std::uint8_t *data, std::size_t size)
{
    // The fuzzer hands over unsigned bytes; they are reinterpreted as char and the size narrowed
    // to qsizetype without copying semantics changing the content.
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

} // namespace

void QarnFuzz::link(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(bytes(data, size));
    // Three distinct fixed ports, so the round trip below can tell socks, http and api apart if
    // the converter swapped them.
    const LocalPorts ports{10801, 10802, 10803};
    const LinkConversion result = LinkConverter::convert(text, ports);
    // Either a complete configuration or a reason, never both and never neither.
    require(result.ok() != result.config.isEmpty());
    if (!result.ok())
        return;
    // A successful conversion must also carry its text, not only the config object.
    require(!result.text.isEmpty());
    const QJsonArray outbounds = result.config.value(u"outbounds"_s).toArray();
    require(!outbounds.isEmpty());
    // The proxy outbound has to come first in the outbounds list.
    require(outbounds.first().toObject().value(u"tag"_s).toString() == u"proxy"_s);
    // Reading the ports back out of the produced config must give exactly the three passed in.
    const LocalPorts back = LinkConverter::portsOf(result.config);
    require(back.socks == ports.socks && back.http == ports.http && back.api == ports.api);
}

void QarnFuzz::apiAnswer(const std::uint8_t *data, std::size_t size)
{
    const QByteArray body = bytes(data, size);
    const QJsonValue answer = Api::decode(body);
    // Even for bytes that are not JSON, detail must produce some text for each of these statuses,
    // success and failure alike.
    for (qint64 status : {200, 401, 422, 503})
        require(!Api::detail(answer, status).isEmpty());
    // Round trip: what we decoded encodes to JSON we decode to the same value.
    if (!answer.isUndefined())
        require(Api::decode(Api::encode(answer)) == answer);

    // The same body read as each answer the client consumes: /me, /app/info, /servers,
    // /me/devices, /me/support and a stored speed record.
    const QVariantMap me = answer.toObject().toVariantMap();
    // Garbage in /me must still yield a list of server records, possibly empty, from which quota
    // and picking work.
    const QVariantList servers = HomeRules::records(me, u"servers"_s);
    const HomeRules::Quota quota = HomeRules::quota(me, servers);
    // However large or negative the usage and allowance fields are, the fraction stays within 0 to
    // 1 and the percentage within 0 to 100.
    require(quota.fraction >= 0 && quota.fraction <= 1);
    require(quota.percent >= 0 && quota.percent <= 100);
    QVariantList usable;
    for (const QVariant &entry : servers) {
        const QVariantMap server = entry.toMap();
        HomeRules::flag(server.value(u"country"_s));
        HomeRules::upcomingName(server, u"ar"_s);
        HomeRules::loadKey(server);
        HomeRules::serverId(server);
        ServerLine::status(server);
        ServerLine::dot(server);
        // Only servers the picker accepts go on to ranking, mirroring how the client narrows the
        // list before choosing.
        if (ServerPicker::usable(server))
            usable.append(server);
    }
    HomeRules::serverFor(usable, HomeRules::serverId(me));
    const QVariantList ranked = ServerPicker::candidates(usable);
    // Ranking may drop entries but never invents any.
    require(ranked.size() <= usable.size());
    ServerPicker::best(ranked, {});
    AccountController::deviceLimit(me);
    HomeAccount::updateUrl(me.value(u"update"_s).toMap());
    for (const QVariant &device : HomeRules::records(me, u"devices"_s)) {
        DevicesController::iconFor(device.toMap().value(u"platform"_s));
        DevicesController::nameOf(device.toMap());
        DevicesController::subtitleOf(device.toMap());
    }
    SupportMessages thread;
    thread.replace(answer.toObject().value(u"messages"_s).toArray().toVariantList());
    // Every role of every row is read, so each field of a hostile message goes through the model's
    // data path.
    for (int row = 0; row < thread.rowCount(); ++row)
        for (int role : thread.roleNames().keys())
            thread.data(thread.index(row), role);
    // The raw body is also read as a stored speed-test record, which arrives as text rather than
    // decoded JSON.
    SpeedResult::fromJson(QString::fromUtf8(body));
}
