#pragma once

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QRect>
#include <QUrl>
#include <QWindow>

// The application's end of qarnvpn-captcha, the program that shows the captcha page inside a
// window of ours. The web engine never loads into this process: once the check is done, its code,
// its memory and its helper processes are gone. Stopping closes the program's input, which ends
// it; one that does not end in time is killed.
class CaptchaPageProcess : public QObject
{
    Q_OBJECT

public:
    explicit CaptchaPageProcess(QObject *parent = nullptr);
    ~CaptchaPageProcess() override;

    // Beside the program, or where a package installs helpers; empty when neither has it.
    static QString locate();
    void setProgram(const QString &path) { m_program = path; }
    QString program() const { return m_program.isEmpty() ? locate() : m_program; }

    // Shows `url` in a child window of `parent` at `rect` (the parent's logical pixels), hidden
    // until setShown(true). False when the program cannot be found.
    bool start(const QUrl &url, WId parent, const QRect &rect);
    void setGeometry(const QRect &rect);
    void setShown(bool shown);
    void reload();
    // Gives the page the keyboard.
    void focusPage();
    void stop();
    bool running() const;
    // The program's process id, 0 when none runs.
    qint64 processId() const;

Q_SIGNALS:
    void started();
    void navigationStarted();
    void loadFinished(bool ok);
    // The page cannot be shown: the program is missing, could not start its web engine, or ended
    // while the page was on screen.
    void engineFailed();
    void message(const QString &text, const QUrl &from);
    void escaped();

private:
    void send(const QByteArray &line);
    void readEvents();
    void parse(const QByteArray &line);

    QString m_program;
    QPointer<QProcess> m_process;
    QByteArray m_pending;
    QRect m_rect;
    bool m_shown = false;
};
