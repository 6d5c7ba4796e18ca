// Share links into complete client configurations: the fields each scheme's parser must produce,
// the links that must be refused, and what the installed core makes of the result.
#include "support/core_required.h"

#include "platform/vpncore/core_info.h"
#include "platform/vpncore/links/link_converter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace
{

const QString kId = QStringLiteral("b831381d-6324-4d53-ad4f-8cda48b30811");

// "settings/vnext/0/users/0/id" style lookup.
QJsonValue valueAt(const QJsonValue &root, const QString &path)
{
    QJsonValue node = root;
    for (const QString &step : path.split(u'/')) {
        bool isIndex = false;
        const int index = step.toInt(&isIndex);
        if (isIndex && node.isArray())
            node = node.toArray().at(index);
        else if (node.isObject())
            node = node.toObject().value(step);
        else
            return QJsonValue(QJsonValue::Undefined);
    }
    return node;
}

QString vmessJson(const QJsonObject &object, QByteArray::Base64Options options)
{
    return QStringLiteral("vmess://") +
           QString::fromLatin1(
               QJsonDocument(object).toJson(QJsonDocument::Compact).toBase64(options));
}

QJsonObject proxyOf(const LinkConversion &c)
{
    return c.config.value(QStringLiteral("outbounds")).toArray().at(0).toObject();
}

} // namespace

class TestLinkConverter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void schemes_data();
    void schemes();
    void refused_data();
    void refused();
    void userIds_data();
    void userIds();
    void wholeConfiguration();
    void coreCapability_data();
    void coreCapability();
    void coreAcceptsEveryConfigItCanCarry();
    void coreTestsTheConfiguration();
    void coreBanner_data();
    void coreBanner();
    void discoveryHonoursOverride();
    void qarnctl();
};

struct SchemeRow {
    const char *name;
    QString link;
    QString remark;
    QVariantMap expected; // path in the proxy outbound -> value
};

QList<SchemeRow> schemeRows()
{
    QList<SchemeRow> rows;

    const QString u = kId;
    rows.append({"vless tls tcp",
                 QStringLiteral("vless://%1@example.com:443?encryption=none&"
                                "security=tls&sni=sni.example&fp=chrome&"
                                "alpn=h2%2Chttp%2F1.1&type=tcp#Name%20One")
                     .arg(u),
                 QStringLiteral("Name One"),
                 QVariantMap{{"protocol", "vless"},
                             {"tag", "proxy"},
                             {"settings/vnext/0/address", "example.com"},
                             {"settings/vnext/0/port", 443},
                             {"settings/vnext/0/users/0/id", u},
                             {"settings/vnext/0/users/0/encryption", "none"},
                             {"streamSettings/network", "tcp"},
                             {"streamSettings/security", "tls"},
                             {"streamSettings/tlsSettings/serverName", "sni.example"},
                             {"streamSettings/tlsSettings/fingerprint", "chrome"},
                             {"streamSettings/tlsSettings/alpn/1", "http/1.1"}}});
    rows.append({"vless reality vision",
                 QStringLiteral(
                     "vless://%1@1.2.3.4:8443?security=reality&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-"
                     "ed4eEE7YnRc&sid=6ba85179e30d4fc2&spx=%2F&fp=firefox&sni=www.example.org&"
                     "flow=xtls-rprx-vision&type=tcp&headerType=none#r")
                     .arg(u),
                 QStringLiteral("r"),
                 QVariantMap{{"settings/vnext/0/users/0/flow", "xtls-rprx-vision"},
                             {"streamSettings/security", "reality"},
                             {"streamSettings/realitySettings/publicKey",
                              "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc"},
                             {"streamSettings/realitySettings/shortId", "6ba85179e30d4fc2"},
                             {"streamSettings/realitySettings/spiderX", "/"},
                             {"streamSettings/realitySettings/fingerprint", "firefox"},
                             {"streamSettings/realitySettings/serverName", "www.example.org"}}});
    rows.append(
        {"vless ws ipv6",
         QStringLiteral("vless://%1@[2001:db8::1]:2053?type=ws&security=tls&host=cdn.example&"
                        "path=%2Fws%3Fed%3D2048&allowInsecure=1#%E2%9C%93%20v6")
             .arg(u),
         QStringLiteral("✓ v6"),
         QVariantMap{{"settings/vnext/0/address", "2001:db8::1"},
                     {"settings/vnext/0/port", 2053},
                     {"streamSettings/network", "ws"},
                     {"streamSettings/wsSettings/path", "/ws?ed=2048"},
                     {"streamSettings/wsSettings/host", "cdn.example"},
                     {"streamSettings/wsSettings/headers/Host", "cdn.example"},
                     {"streamSettings/tlsSettings/allowInsecure", true}}});
    rows.append({"vless grpc",
                 QStringLiteral("vless://%1@g.example:443?type=grpc&serviceName=svc&"
                                "mode=multi&authority=auth.example&security=tls")
                     .arg(u),
                 QString(),
                 QVariantMap{{"streamSettings/network", "grpc"},
                             {"streamSettings/grpcSettings/serviceName", "svc"},
                             {"streamSettings/grpcSettings/multiMode", true},
                             {"streamSettings/grpcSettings/authority", "auth.example"}}});
    rows.append({"vless xhttp",
                 QStringLiteral("vless://%1@x.example:443?type=xhttp&path=%2Fx&"
                                "mode=packet-up&host=h.example&security=tls")
                     .arg(u),
                 QString(),
                 QVariantMap{{"streamSettings/network", "xhttp"},
                             {"streamSettings/xhttpSettings/path", "/x"},
                             {"streamSettings/xhttpSettings/mode", "packet-up"},
                             {"streamSettings/xhttpSettings/host", "h.example"}}});
    rows.append(
        {"vless httpupgrade",
         QStringLiteral("vless://%1@u.example:80?type=httpupgrade&path=/up&host=h.example").arg(u),
         QString(),
         QVariantMap{{"streamSettings/network", "httpupgrade"},
                     {"streamSettings/httpupgradeSettings/path", "/up"},
                     {"streamSettings/httpupgradeSettings/host", "h.example"},
                     {"streamSettings/security", "none"}}});
    rows.append({"vless h2",
                 QStringLiteral("vless://%1@h.example:443?type=http&host=a.example%2C"
                                "b.example&path=%2Fh2&security=tls")
                     .arg(u),
                 QString(),
                 QVariantMap{{"streamSettings/network", "http"},
                             {"streamSettings/httpSettings/host/1", "b.example"},
                             {"streamSettings/httpSettings/path", "/h2"}}});
    rows.append(
        {"vless tcp http header",
         QStringLiteral("vless://%1@t.example:80?type=tcp&headerType=http&host=h.example&path=%2Fp")
             .arg(u),
         QString(),
         QVariantMap{{"streamSettings/tcpSettings/header/type", "http"},
                     {"streamSettings/tcpSettings/header/request/path/0", "/p"},
                     {"streamSettings/tcpSettings/header/request/headers/Host/0", "h.example"}}});
    rows.append({"vless kcp",
                 QStringLiteral("vless://%1@k.example:1000?type=kcp&headerType=wechat-"
                                "video&seed=s33d")
                     .arg(u),
                 QString(),
                 QVariantMap{{"streamSettings/kcpSettings/header/type", "wechat-video"},
                             {"streamSettings/kcpSettings/seed", "s33d"}}});
    rows.append({"vless quic",
                 QStringLiteral("vless://%1@q.example:443?type=quic&quicSecurity=aes-"
                                "128-gcm&key=k&headerType=srtp")
                     .arg(u),
                 QString(),
                 QVariantMap{{"streamSettings/quicSettings/security", "aes-128-gcm"},
                             {"streamSettings/quicSettings/key", "k"},
                             {"streamSettings/quicSettings/header/type", "srtp"}}});

    rows.append({"vmess url",
                 QStringLiteral("vmess://%1@vm.example:443?encryption=auto&type=ws&"
                                "security=tls&path=%2Fv&host=h.example#Vm")
                     .arg(u),
                 QStringLiteral("Vm"),
                 QVariantMap{{"protocol", "vmess"},
                             {"settings/vnext/0/users/0/id", u},
                             {"settings/vnext/0/users/0/alterId", 0},
                             {"settings/vnext/0/users/0/security", "auto"},
                             {"streamSettings/wsSettings/path", "/v"},
                             {"streamSettings/security", "tls"}}});
    const QJsonObject vmessWs{{"v", "2"},
                              {"ps", "Köln ✓"},
                              {"add", "vm.example"},
                              {"port", "8443"},
                              {"id", u},
                              {"aid", "0"},
                              {"scy", "aes-128-gcm"},
                              {"net", "ws"},
                              {"type", "none"},
                              {"host", "cdn.example"},
                              {"path", "/vm"},
                              {"tls", "tls"},
                              {"sni", "sni.example"},
                              {"alpn", "h2"},
                              {"fp", "safari"}};
    rows.append({"vmess json padded", vmessJson(vmessWs, QByteArray::Base64Encoding),
                 QStringLiteral("Köln ✓"),
                 QVariantMap{{"settings/vnext/0/address", "vm.example"},
                             {"settings/vnext/0/port", 8443},
                             {"settings/vnext/0/users/0/security", "aes-128-gcm"},
                             {"streamSettings/network", "ws"},
                             {"streamSettings/wsSettings/host", "cdn.example"},
                             {"streamSettings/wsSettings/headers/Host", "cdn.example"},
                             {"streamSettings/wsSettings/path", "/vm"},
                             {"streamSettings/tlsSettings/serverName", "sni.example"},
                             {"streamSettings/tlsSettings/fingerprint", "safari"},
                             {"streamSettings/tlsSettings/alpn/0", "h2"}}});
    const QJsonObject vmessGrpc{{"v", "2"},      {"ps", "g"},       {"add", "2001:db8::2"},
                                {"port", 443},   {"id", u},         {"aid", 0},
                                {"net", "grpc"}, {"type", "multi"}, {"host", "auth.example"},
                                {"path", "svc"}, {"tls", ""}};
    rows.append(
        {"vmess json urlsafe unpadded",
         vmessJson(vmessGrpc, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
         QStringLiteral("g"),
         QVariantMap{{"settings/vnext/0/address", "2001:db8::2"},
                     {"settings/vnext/0/port", 443},
                     {"streamSettings/grpcSettings/serviceName", "svc"},
                     {"streamSettings/grpcSettings/multiMode", true},
                     {"streamSettings/grpcSettings/authority", "auth.example"},
                     {"streamSettings/security", "none"}}});
    const QJsonObject vmessHttp{{"v", "2"},
                                {"add", "a.example"},
                                {"port", "443"},
                                {"id", u},
                                {"net", "tcp"},
                                {"type", "http"},
                                {"host", "h1.example,h2.example"},
                                {"path", "/a,/b"}};
    rows.append(
        {"vmess json tcp http", vmessJson(vmessHttp, QByteArray::Base64Encoding), QString(),
         QVariantMap{{"settings/vnext/0/users/0/security", "auto"},
                     {"streamSettings/tcpSettings/header/request/headers/Host/1", "h2.example"},
                     {"streamSettings/tcpSettings/header/request/path/1", "/b"}}});

    rows.append({"trojan",
                 QStringLiteral("trojan://p%40ss%2Fw@t.example:443?sni=s.example&type=ws&"
                                "path=%2Ft#Tro%20jan"),
                 QStringLiteral("Tro jan"),
                 QVariantMap{{"protocol", "trojan"},
                             {"settings/servers/0/address", "t.example"},
                             {"settings/servers/0/port", 443},
                             {"settings/servers/0/password", "p@ss/w"},
                             {"streamSettings/security", "tls"},
                             {"streamSettings/tlsSettings/serverName", "s.example"},
                             {"streamSettings/wsSettings/path", "/t"}}});
    rows.append({"trojan legacy peer",
                 QStringLiteral("trojan://pw@[::1]:8443?peer=p.example&allowInsecure=1"), QString(),
                 QVariantMap{{"settings/servers/0/address", "::1"},
                             {"streamSettings/tlsSettings/serverName", "p.example"},
                             {"streamSettings/tlsSettings/allowInsecure", true}}});

    rows.append({"ss sip002 base64",
                 QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#S%20S"),
                 QStringLiteral("S S"),
                 QVariantMap{{"protocol", "shadowsocks"},
                             {"settings/servers/0/address", "1.2.3.4"},
                             {"settings/servers/0/port", 8388},
                             {"settings/servers/0/method", "aes-256-gcm"},
                             {"settings/servers/0/password", "pass"}}});
    rows.append({"ss sip002 base64 padded plugin none",
                 QStringLiteral("ss://YWVzLTEyOC1nY206cGFzcw==@s.example:8388/?plugin=#x"),
                 QStringLiteral("x"),
                 QVariantMap{{"settings/servers/0/method", "aes-128-gcm"},
                             {"settings/servers/0/password", "pass"}}});
    rows.append({"ss sip002 plain 2022",
                 QStringLiteral("ss://2022-blake3-aes-128-gcm:YWJjZGVmZ2hpamtsbW5vcA%3D%3D"
                                "@[2001:db8::3]:8388"),
                 QString(),
                 QVariantMap{{"settings/servers/0/address", "2001:db8::3"},
                             {"settings/servers/0/method", "2022-blake3-aes-128-gcm"},
                             {"settings/servers/0/password", "YWJjZGVmZ2hpamtsbW5vcA=="}}});
    rows.append({"ss legacy",
                 QStringLiteral(
                     "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwQHNzOndAb2xkLmV4YW1wbGU6ODM4OA==#Old"),
                 QStringLiteral("Old"),
                 QVariantMap{{"settings/servers/0/address", "old.example"},
                             {"settings/servers/0/port", 8388},
                             {"settings/servers/0/method", "chacha20-ietf-poly1305"},
                             {"settings/servers/0/password", "p@ss:w"}}});

    rows.append({"socks base64", QStringLiteral("socks://dXNlcjpwYXNz@127.0.0.1:1080#S"),
                 QStringLiteral("S"),
                 QVariantMap{{"protocol", "socks"},
                             {"settings/servers/0/address", "127.0.0.1"},
                             {"settings/servers/0/port", 1080},
                             {"settings/servers/0/users/0/user", "user"},
                             {"settings/servers/0/users/0/pass", "pass"}}});
    rows.append({"socks5 clear", QStringLiteral("socks5://us%20er:pa%3Ass@s.example:1081"),
                 QString(),
                 QVariantMap{{"settings/servers/0/users/0/user", "us er"},
                             {"settings/servers/0/users/0/pass", "pa:ss"}}});
    rows.append({"socks5 anonymous", QStringLiteral("socks5://s.example:1082"), QString(),
                 QVariantMap{{"settings/servers/0/port", 1082}}});

    rows.append({"hysteria2",
                 QStringLiteral("hysteria2://pa%24s@h.example:8443/?sni=s.example&insecure=1&"
                                "obfs=salamander&obfs-password=op&pinSHA256=AB%3ACD#Hy"),
                 QStringLiteral("Hy"),
                 QVariantMap{{"protocol", "hysteria"},
                             {"settings/version", 2},
                             {"settings/address", "h.example"},
                             {"settings/port", 8443},
                             {"streamSettings/network", "hysteria"},
                             {"streamSettings/security", "tls"},
                             {"streamSettings/hysteriaSettings/version", 2},
                             {"streamSettings/hysteriaSettings/auth", "pa$s"},
                             {"streamSettings/tlsSettings/serverName", "s.example"},
                             {"streamSettings/tlsSettings/allowInsecure", true},
                             {"streamSettings/tlsSettings/alpn/0", "h3"},
                             {"streamSettings/tlsSettings/pinnedPeerCertSha256", "AB:CD"},
                             {"streamSettings/finalmask/udp/0/type", "salamander"},
                             {"streamSettings/finalmask/udp/0/settings/password", "op"}}});
    rows.append(
        {"hy2 default port", QStringLiteral("hy2://secret@h.example"), QString(),
         QVariantMap{{"settings/port", 443}, {"streamSettings/hysteriaSettings/auth", "secret"}}});
    rows.append({"hy2 port hopping", QStringLiteral("hy2://secret@h.example:443,5000-6000/"),
                 QString(),
                 QVariantMap{{"settings/port", 443},
                             {"streamSettings/hysteriaSettings/udphop/port", "443,5000-6000"}}});
    return rows;
}

void TestLinkConverter::schemes_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("remark");
    QTest::addColumn<QVariantMap>("expected");
    for (const SchemeRow &row : schemeRows())
        QTest::newRow(row.name) << row.link << row.remark << row.expected;
}

void TestLinkConverter::schemes()
{
    QFETCH(QString, link);
    QFETCH(QString, remark);
    QFETCH(QVariantMap, expected);

    const LinkConversion c = LinkConverter::convert(link, LocalPorts{20001, 20002, 20003});
    QVERIFY2(c.ok(), qPrintable(c.error));
    QCOMPARE(c.remark, remark);
    const QJsonObject proxy = proxyOf(c);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QJsonValue actual = valueAt(proxy, it.key());
        QVERIFY2(!actual.isUndefined(), qPrintable(QStringLiteral("missing ") + it.key()));
        QCOMPARE(actual.toVariant(), QJsonValue::fromVariant(it.value()).toVariant());
    }
    // The text is the same configuration.
    QCOMPARE(QJsonDocument::fromJson(c.text).object(), c.config);
}

void TestLinkConverter::refused_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("reason"); // a word the reason must contain

    const QString u = kId;
    auto b64 = [](const QByteArray &text) { return QString::fromLatin1(text.toBase64()); };
    QTest::newRow("empty") << QString() << "empty";
    QTest::newRow("no scheme") << QStringLiteral("example.com:443") << "scheme";
    QTest::newRow("unknown scheme")
        << QStringLiteral("wireguard://key@h.example:51820") << "scheme";
    QTest::newRow("http") << QStringLiteral("http://h.example/") << "scheme";
    QTest::newRow("bare scheme") << QStringLiteral("vless://") << "empty";
    QTest::newRow("vless no id") << QStringLiteral("vless://@h.example:443") << "id";
    QTest::newRow("vless no port") << QStringLiteral("vless://%1@h.example").arg(u) << "port";
    QTest::newRow("vless port range")
        << QStringLiteral("vless://%1@h.example:99999").arg(u) << "port";
    QTest::newRow("vless port text")
        << QStringLiteral("vless://%1@h.example:https").arg(u) << "port";
    QTest::newRow("vless no host") << QStringLiteral("vless://%1@:443").arg(u) << "address";
    QTest::newRow("ipv6 without brackets")
        << QStringLiteral("vless://%1@2001:db8::1:443").arg(u) << "IPv6";
    QTest::newRow("ipv6 unclosed")
        << QStringLiteral("vless://%1@[2001:db8::1:443").arg(u) << "IPv6";
    QTest::newRow("reality without key")
        << QStringLiteral("vless://%1@h.example:443?security=reality").arg(u) << "pbk";
    QTest::newRow("unknown transport")
        << QStringLiteral("vless://%1@h.example:443?type=pigeon").arg(u) << "transport";
    QTest::newRow("unknown security")
        << QStringLiteral("vless://%1@h.example:443?security=magic").arg(u) << "security";
    QTest::newRow("vmess garbage") << QStringLiteral("vmess://not*base64!") << "base64";
    QTest::newRow("vmess json array") << QStringLiteral("vmess://") + b64("[1,2]") << "JSON";
    QTest::newRow("vmess json no address")
        << QStringLiteral("vmess://") + b64(R"({"v":"2","add":"","port":"443","id":"x"})")
        << "address";
    QTest::newRow("vmess json port zero")
        << QStringLiteral("vmess://") + b64(R"({"v":"2","add":"a.example","port":"0","id":"x"})")
        << "port";
    QTest::newRow("vmess json no id")
        << QStringLiteral("vmess://") + b64(R"({"v":"2","add":"a.example","port":"443"})") << "id";
    QTest::newRow("vmess bad cipher")
        << QStringLiteral("vmess://%1@h.example:443?encryption=rot13").arg(u) << "security";
    QTest::newRow("trojan no password") << QStringLiteral("trojan://@h.example:443") << "password";
    QTest::newRow("trojan with flow")
        << QStringLiteral("trojan://pw@h.example:443?flow=xtls-rprx-direct") << "flow";
    QTest::newRow("ss no password separator")
        << QStringLiteral("ss://YWVzLTI1Ni1nY20@h.example:8388") << "method:password";
    QTest::newRow("ss unknown method")
        << QStringLiteral("ss://rc4-md5:pw@h.example:8388") << "method";
    QTest::newRow("ss plugin")
        << QStringLiteral("ss://aes-256-gcm:pw@h.example:8388/?plugin=obfs-local%3Bobfs%3Dhttp")
        << "plugin";
    QTest::newRow("ss legacy garbage") << QStringLiteral("ss://!!!") << "base64";
    QTest::newRow("ss legacy no host")
        << QStringLiteral("ss://") + b64("aes-256-gcm:pw") << "address";
    QTest::newRow("socks no port") << QStringLiteral("socks5://h.example") << "port";
    QTest::newRow("hy2 no auth") << QStringLiteral("hysteria2://@h.example:443") << "password";
    QTest::newRow("hy2 unknown obfs")
        << QStringLiteral("hy2://pw@h.example:443?obfs=gfw") << "obfuscation";
    QTest::newRow("hy2 obfs without password")
        << QStringLiteral("hy2://pw@h.example:443?obfs=salamander") << "obfs-password";
    QTest::newRow("hy2 bad ports") << QStringLiteral("hy2://pw@h.example:443,x") << "port";
    QTest::newRow("hy2 without tls")
        << QStringLiteral("hy2://pw@h.example:443?security=none") << "TLS";
}

void TestLinkConverter::refused()
{
    QFETCH(QString, link);
    QFETCH(QString, reason);
    const LinkConversion c = LinkConverter::convert(link, LocalPorts{20001, 20002, 20003});
    QVERIFY(!c.ok());
    QVERIFY2(c.error.contains(reason, Qt::CaseInsensitive), qPrintable(c.error));
    // Never half a configuration.
    QVERIFY(c.config.isEmpty());
    QVERIFY(c.text.isEmpty());
}

void TestLinkConverter::userIds_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("uuid"); // empty: a malformed link

    // The UUIDs Xray-compatible servers derive from these ids.
    QTest::newRow("text") << "example"
                          << "feb54431-301b-52bb-a6dd-e1e93e81bb9e";
    QTest::newRow("case counts") << "Example"
                                 << "ed22e1e9-a75e-5049-b099-b393db55d463";
    QTest::newRow("one byte") << "a"
                              << "35b65f33-a679-5e76-af3c-273ea349ede4";
    QTest::newRow("thirty bytes") << "012345678901234567890123456789"
                                  << "f419e679-3adc-5ca0-8896-f8785ab48bf9";
    QTest::newRow("chinese") << "中文"
                             << "12241e55-a0ad-5e44-9702-3740569b15ca";
    QTest::newRow("chinese, 18 bytes") << "中文的用户名"
                                       << "33bef0cb-b89d-5577-bb78-9e2e7e5a568b";
    QTest::newRow("cut-off uuid") << "3eae724f-9256"
                                  << "43f096ce-97a3-56bc-9701-83b09a435476";
    QTest::newRow("uuid") << kId << kId;
    QTest::newRow("uuid in capitals") << kId.toUpper() << kId;
    QTest::newRow("uuid without dashes") << QString(kId).remove(u'-') << kId;

    QTest::newRow("31 bytes") << QString(31, u'x') << QString();
    QTest::newRow("uuid one digit short") << kId.chopped(1) << QString();
    QTest::newRow("uuid one digit long") << kId + u'0' << QString();
    QTest::newRow("uuid with a non-hex digit") << u'g' + kId.mid(1) << QString();
    QTest::newRow("chinese, 33 bytes") << "中文的用户名中文的用户" << QString();
}

// The id of every form that carries one: VLESS, VMess as URL and as base64 JSON.
void TestLinkConverter::userIds()
{
    QFETCH(QString, id);
    QFETCH(QString, uuid);
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(id));
    const QStringList links{
        QStringLiteral("vless://%1@h.example:443?encryption=none&security=tls&sni=h.example#x")
            .arg(encoded),
        QStringLiteral("vmess://%1@h.example:443?encryption=auto").arg(encoded),
        vmessJson(QJsonObject{{"v", "2"}, {"add", "h.example"}, {"port", "443"}, {"id", id}},
                  QByteArray::Base64Encoding)};
    for (const QString &link : links) {
        const LinkConversion c = LinkConverter::convert(link, LocalPorts{1, 2, 3});
        if (uuid.isEmpty()) {
            QVERIFY2(!c.ok(), qPrintable(link));
            QVERIFY2(c.error.contains(QStringLiteral("user id")), qPrintable(c.error));
            QVERIFY2(!c.error.contains(id), qPrintable(c.error)); // a credential
        } else {
            QVERIFY2(c.ok(), qPrintable(link + u' ' + c.error));
            QCOMPARE(valueAt(proxyOf(c), "settings/vnext/0/users/0/id").toString(), uuid);
        }
    }
}

void TestLinkConverter::wholeConfiguration()
{
    const LinkConversion c =
        LinkConverter::convert(QStringLiteral("vless://%1@h.example:443?security=tls").arg(kId),
                               LocalPorts{21001, 21002, 21003});
    QVERIFY(c.ok());

    const QJsonArray outbounds = c.config.value("outbounds").toArray();
    QCOMPARE(outbounds.size(), 3);
    QCOMPARE(outbounds.at(0)["tag"].toString(), QStringLiteral("proxy"));
    QCOMPARE(outbounds.at(1)["tag"].toString(), QStringLiteral("direct"));
    QCOMPARE(outbounds.at(1)["protocol"].toString(), QStringLiteral("freedom"));
    QCOMPARE(outbounds.at(2)["tag"].toString(), QStringLiteral("block"));
    QCOMPARE(outbounds.at(2)["protocol"].toString(), QStringLiteral("blackhole"));

    const LocalPorts ports = LinkConverter::portsOf(c.config);
    QCOMPARE(ports.socks, 21001);
    QCOMPARE(ports.http, 21002);
    QCOMPARE(ports.api, 21003);
    for (const QJsonValue &in : c.config.value("inbounds").toArray())
        QCOMPARE(in["listen"].toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(valueAt(c.config, "inbounds/0/protocol").toString(), QStringLiteral("socks"));
    QCOMPARE(valueAt(c.config, "inbounds/1/protocol").toString(), QStringLiteral("http"));

    // Private ranges go direct by literal ranges, the API inbound to the API.
    const QJsonArray rules = valueAt(c.config, "routing/rules").toArray();
    bool privateDirect = false, apiRule = false;
    for (const QJsonValue &rule : rules) {
        const QJsonArray ip = rule["ip"].toArray();
        if (rule["outboundTag"] == QStringLiteral("direct") &&
            ip.contains(QStringLiteral("10.0.0.0/8")) &&
            ip.contains(QStringLiteral("192.168.0.0/16")) &&
            ip.contains(QStringLiteral("fc00::/7")))
            privateDirect = true;
        if (rule["outboundTag"] == QStringLiteral("api") &&
            rule["inboundTag"].toArray().contains(QStringLiteral("api")))
            apiRule = true;
    }
    QVERIFY(privateDirect);
    QVERIFY(apiRule);
    QCOMPARE(valueAt(c.config, "policy/system/statsOutboundUplink").toBool(), true);
    QCOMPARE(valueAt(c.config, "policy/system/statsOutboundDownlink").toBool(), true);
    QVERIFY(valueAt(c.config, "stats").isObject());
    QCOMPARE(valueAt(c.config, "api/services/0").toString(), QStringLiteral("StatsService"));

    // Two blanks per level.
    QVERIFY(c.text.startsWith("{\n  \""));
    QVERIFY(c.text.contains("\n    {\n      \""));
    QVERIFY(!c.text.contains('\t'));

    // Free ports when none are given: three distinct ones.
    const LocalPorts free = LocalPorts::pickFree();
    QVERIFY(free.socks > 0 && free.http > 0 && free.api > 0);
    QVERIFY(free.socks != free.http && free.http != free.api && free.socks != free.api);
}

void TestLinkConverter::coreCapability_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("refusal"); // empty: v2ray 4 can carry it

    const QString u = kId;
    QTest::newRow("vless tls")
        << QStringLiteral("vless://%1@h.example:443?security=tls&type=ws").arg(u) << "";
    QTest::newRow("reality")
        << QStringLiteral("vless://%1@h.example:443?security=reality&pbk=k").arg(u) << "REALITY";
    QTest::newRow("flow")
        << QStringLiteral("vless://%1@h.example:443?security=tls&flow=xtls-rprx-vision").arg(u)
        << "flow";
    QTest::newRow("xhttp") << QStringLiteral("vless://%1@h.example:443?type=xhttp").arg(u)
                           << "xhttp";
    QTest::newRow("grpc")
        << QStringLiteral("vless://%1@h.example:443?type=grpc&serviceName=s").arg(u) << "grpc";
    QTest::newRow("httpupgrade")
        << QStringLiteral("vless://%1@h.example:443?type=httpupgrade").arg(u) << "httpupgrade";
    QTest::newRow("hysteria2") << QStringLiteral("hy2://pw@h.example:443") << "Hysteria2";
    QTest::newRow("ss 2022") << QStringLiteral("ss://2022-blake3-aes-256-gcm:a2V5@h.example:1")
                             << "2022-blake3";
    QTest::newRow("ss xchacha") << QStringLiteral("ss://xchacha20-ietf-poly1305:pw@h.example:1")
                                << "xchacha";
    QTest::newRow("vless encryption")
        << QStringLiteral("vless://%1@h.example:443?encryption=mlkem768x25519plus.x").arg(u)
        << "encryption";
    QTest::newRow("pinned certificate")
        << QStringLiteral("trojan://pw@h.example:443?pinSHA256=abcd") << "pin";
    QTest::newRow("trojan") << QStringLiteral("trojan://pw@h.example:443") << "";
    QTest::newRow("ss gcm") << QStringLiteral("ss://aes-128-gcm:pw@h.example:1") << "";
}

void TestLinkConverter::coreCapability()
{
    QFETCH(QString, link);
    QFETCH(QString, refusal);
    const LinkConversion c = LinkConverter::convert(link, LocalPorts{1, 2, 3});
    QVERIFY2(c.ok(), qPrintable(c.error));

    const CoreInfo v2ray = CoreInfo::fromBanner(QStringLiteral("/usr/bin/v2ray"),
                                                QStringLiteral("V2Ray 4.34.0 (user) 20230518"));
    const QString why = v2ray.refusal(c.config);
    if (refusal.isEmpty())
        QVERIFY2(why.isEmpty(), qPrintable(why));
    else
        QVERIFY2(why.contains(refusal, Qt::CaseInsensitive), qPrintable(why));

    const CoreInfo xray =
        CoreInfo::fromBanner(QStringLiteral("/usr/bin/xray"),
                             QStringLiteral("Xray 25.1.30 (Xray, Penetrates Everything.)"));
    QVERIFY(xray.refusal(c.config).isEmpty());
}

// Every configuration the installed core says it can carry must pass the core's own config test.
void TestLinkConverter::coreAcceptsEveryConfigItCanCarry()
{
    const CoreInfo core = QCoro::waitFor(CoreInfo::discover());
    QARN_REQUIRE_CORE(core.found());

    QStringList links;
    const QString u = kId;
    links << QStringLiteral("vless://%1@h.example:443?security=tls&type=ws&host=w.example&path=/w")
                 .arg(u)
          << QStringLiteral("ss://chacha20-poly1305:pw@h.example:8388")
          << QStringLiteral("vmess://%1@h.example:443?encryption=zero&type=kcp").arg(u)
          << QStringLiteral("vless://example@h.example:443?encryption=none&security=tls&"
                            "sni=h.example#x")
          << QStringLiteral("vmess://%E4%B8%AD%E6%96%87@h.example:443?encryption=auto");
    for (const SchemeRow &row : schemeRows())
        links << row.link;
    int tested = 0;
    for (const QString &link : links) {
        const LinkConversion c = LinkConverter::convert(link);
        QVERIFY2(c.ok(), qPrintable(c.error));
        if (!core.refusal(c.config).isEmpty())
            continue;
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        QStringList args = core.runArguments();
        args.insert(core.kind == CoreInfo::Kind::Xray ? 1 : 0, QStringLiteral("-test"));
        process.start(core.path, args);
        QVERIFY(process.waitForStarted());
        process.write(c.text);
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(20000));
        QVERIFY2(
            process.exitCode() == 0,
            qPrintable(link.left(60) + u'\n' + QString::fromUtf8(process.readAll()).right(400)));
        ++tested;
    }
    QVERIFY(tested > 10);
}

// The core's own verdict, as the pre-start check and `qarnctl check` use it.
void TestLinkConverter::coreTestsTheConfiguration()
{
    const CoreInfo core = QCoro::waitFor(CoreInfo::discover());
    QARN_REQUIRE_CORE(core.found());

    const LinkConversion mapped = LinkConverter::convert(
        QStringLiteral("vless://example@h.example:443?encryption=none&security=tls#x"));
    QVERIFY2(mapped.ok(), qPrintable(mapped.error));
    const QString accepted = QCoro::waitFor(CoreInfo::testConfig(core, mapped.text));
    QVERIFY2(accepted.isEmpty(), qPrintable(accepted));

    // The id as it was before the mapping: what the core refuses, with its reason, and without
    // quoting the id.
    QJsonObject config = mapped.config;
    QJsonArray outbounds = config["outbounds"].toArray();
    QJsonObject proxy = outbounds.at(0).toObject();
    QJsonObject settings = proxy["settings"].toObject();
    QJsonArray vnext = settings["vnext"].toArray();
    QJsonObject server = vnext.at(0).toObject();
    const QString secret = QStringLiteral("not-a-uuid-but-a-secret-longer-than-36-bytes");
    server["users"] = QJsonArray{QJsonObject{{"id", secret}, {"encryption", "none"}}};
    vnext[0] = server;
    settings["vnext"] = vnext;
    proxy["settings"] = settings;
    outbounds[0] = proxy;
    config["outbounds"] = outbounds;
    const QString refused =
        QCoro::waitFor(CoreInfo::testConfig(core, QJsonDocument(config).toJson()));
    QVERIFY2(refused.contains(QStringLiteral("rejects")), qPrintable(refused));
    QVERIFY2(refused.contains(QStringLiteral("ID")), qPrintable(refused)); // "parse ID", "UUID"
    QVERIFY2(!refused.contains(secret), qPrintable(refused));
}

void TestLinkConverter::coreBanner_data()
{
    QTest::addColumn<QString>("banner");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("version");
    QTest::newRow("v2ray 4")
        << "V2Ray 4.34.0 (user) 20230518-074445 (go1.19.8 linux/amd64)\nA unified platform"
        << "v2ray"
        << "4.34.0";
    QTest::newRow("xray")
        << "Xray 25.1.30 (Xray, Penetrates Everything.) 1d5da9e (go1.23.5 linux/amd64)"
        << "xray"
        << "25.1.30";
    QTest::newRow("unknown") << "usage: something else"
                             << "none"
                             << "";
}

void TestLinkConverter::coreBanner()
{
    QFETCH(QString, banner);
    QFETCH(QString, kind);
    QFETCH(QString, version);
    const CoreInfo info = CoreInfo::fromBanner(QStringLiteral("/x/core"), banner);
    QCOMPARE(info.kindName(), kind);
    QCOMPARE(info.version, version);
    if (kind == u"xray") {
        QCOMPARE(info.runArguments(), QStringList({"run", "-c", "stdin:"}));
    } else if (kind == u"v2ray") {
        QCOMPARE(info.runArguments(), QStringList({"-config", "stdin:"}));
    }
}

void TestLinkConverter::discoveryHonoursOverride()
{
    const QString v2ray = QStandardPaths::findExecutable(QStringLiteral("v2ray"));
    QARN_REQUIRE_CORE(!v2ray.isEmpty());
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("my-core"));
    QVERIFY(QFile::link(v2ray, link));
    qputenv("QARN_CORE", link.toUtf8());
    const CoreInfo info = QCoro::waitFor(CoreInfo::discover());
    qunsetenv("QARN_CORE");
    QCOMPARE(info.path, link);
    QCOMPARE(info.kind, CoreInfo::Kind::V2Ray);
    QVERIFY(!info.version.isEmpty());
}

void TestLinkConverter::qarnctl()
{
#ifndef QARN_BIN_QARNCTL
    QSKIP("qarnctl is not part of this build");
#else
    auto run = [](const QStringList &args, QByteArray *out, QByteArray *err) {
        QProcess p;
        p.start(QStringLiteral(QARN_BIN_QARNCTL), args);
        p.waitForFinished(30000);
        *out = p.readAllStandardOutput();
        *err = p.readAllStandardError();
        return p.exitCode();
    };
    QByteArray out, err;
    QCOMPARE(run({"convert", QStringLiteral("trojan://pw@h.example:443")}, &out, &err), 0);
    QCOMPARE(QJsonDocument::fromJson(out)["outbounds"][0]["protocol"].toString(),
             QStringLiteral("trojan"));
    QCOMPARE(run({"convert", QStringLiteral("gopher://h.example")}, &out, &err), 2);
    QVERIFY(out.isEmpty());
    QVERIFY(err.contains("scheme"));
    QARN_REQUIRE_CORE(!QStandardPaths::findExecutable(QStringLiteral("v2ray")).isEmpty());
    QCOMPARE(run({"core"}, &out, &err), 0);
    QVERIFY(out.contains("kind:"));
    QCOMPARE(run({"check", QStringLiteral("trojan://pw@h.example:443")}, &out, &err), 0);
    QVERIFY(!out.contains("note:"));
    if (out.contains("v2ray")) {
        QCOMPARE(run({"check",
                      QStringLiteral("vless://%1@h.example:443?security=reality&pbk=k").arg(kId)},
                     &out, &err),
                 2);
        QVERIFY(err.contains("REALITY"));
        // Carried, but without the fingerprint: said in one line, and convert is unchanged.
        const QString fp = QStringLiteral("vless://%1@h.example:443?security=tls&fp=chrome").arg(kId);
        QCOMPARE(run({"check", fp}, &out, &err), 0);
        QVERIFY2(out.contains("can carry"), out.constData());
        QCOMPARE(out.count("\n"), 2);
        QVERIFY2(out.contains("note: ") && out.contains("fingerprint \"chrome\""), out.constData());
        QCOMPARE(run({"convert", fp}, &out, &err), 0);
        QCOMPARE(QJsonDocument::fromJson(out)["outbounds"][0]["streamSettings"]["tlsSettings"]
                                               ["fingerprint"]
                     .toString(),
                 QStringLiteral("chrome"));
    }
    // An id in text is carried as its UUID.
    QCOMPARE(run({"check", QStringLiteral("vless://example@h.example:443?encryption=none&"
                                          "security=tls&sni=h.example#x")},
                 &out, &err),
             0);
    QVERIFY2(out.contains("can carry"), err.constData());
    // A header type the converter passes on and the core does not know: only the core's own
    // test can tell, and check must say so rather than "can carry".
    QCOMPARE(run({"check", QStringLiteral("vless://%1@h.example:443?type=kcp&headerType=pigeon")
                               .arg(kId)},
                 &out, &err),
             2);
    QVERIFY2(!out.contains("can carry"), out.constData());
    QVERIFY2(err.contains("rejects the configuration"), err.constData());
#endif
}

QARN_CORE_TEST_MAIN(TestLinkConverter)
#include "tst_link_converter.moc"
