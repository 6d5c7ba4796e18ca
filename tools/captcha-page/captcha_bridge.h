#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QUrl>

// The host end of the captcha page bridge. The page calls three functions of `window.QarnApp`,
// which the bridge script defines at every document creation, before the page's own scripts; each
// posts one text message ("token:<t>", "error:<c>", "expired:") to this object over the web
// channel. The object only passes messages on: deciding what they mean, and whether their sender
// may speak at all, is the application's business.
class CaptchaBridge : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString script READ script CONSTANT)

public:
    explicit CaptchaBridge(QObject *parent = nullptr);

    // The document-creation script: the web channel client, then `window.QarnApp`. Messages posted
    // before the channel is connected and the document has loaded are queued and sent in order
    // then.
    static QString script();

    // The only function that the page's side can call.
    Q_INVOKABLE void post(const QString &message);

Q_SIGNALS:
    void message(const QString &message);
};
