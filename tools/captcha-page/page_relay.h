#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QUrl>

#include <cstdio>

// What the page's view reports, as lines on standard output for the application that started
// this program. One line per event:
//   started                  the view has the bridge script and its address
//   navigating               a navigation of the page began
//   loaded 1 | loaded 0      a navigation ended, reached or not
//   failed                   the web engine cannot show the page
//   message <from> <text>    a bridge message and the address of the page that sent it, both
//                            percent-encoded
//   escape                   the user asked to leave the page with the keyboard
// Nothing is decided here: the application judges every message and its origin.
class PageRelay : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the program")
    Q_PROPERTY(QUrl pageUrl READ pageUrl CONSTANT)

public:
    PageRelay(const QUrl &pageUrl, std::FILE *out, QObject *parent = nullptr);

    QUrl pageUrl() const { return m_pageUrl; }

    Q_INVOKABLE void viewStarted();
    Q_INVOKABLE void navigationStarted();
    Q_INVOKABLE void loadFinished(bool ok);
    Q_INVOKABLE void engineFailed();
    Q_INVOKABLE void handle(const QString &message, const QUrl &from);
    void escape();

Q_SIGNALS:
    void reloadRequested();

private:
    void say(const QByteArray &line);

    QUrl m_pageUrl;
    std::FILE *m_out;
};
