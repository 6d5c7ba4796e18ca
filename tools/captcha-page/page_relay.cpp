/*
 * Writes one line to the output stream for each event the view reports: every public method maps
 * its event to a fixed word and passes it to say().
 */
#include "page_relay.h"

PageRelay::PageRelay(const QUrl &pageUrl, std::FILE *out, QObject *parent)
    : QObject(parent), m_pageUrl(pageUrl), m_out(out)
{
}

void PageRelay::viewStarted()
{
    say("started");
}

void PageRelay::navigationStarted()
{
    say("navigating");
}

void PageRelay::loadFinished(bool ok)
{
    say(ok ? "loaded 1" : "loaded 0");
}

void PageRelay::engineFailed()
{
    say("failed");
}

void PageRelay::handle(const QString &message, const QUrl &from)
{
    // Percent-encoding both parts keeps spaces and newlines out of them, so the line always splits
    // into exactly three words.
    say("message " + from.toEncoded().toPercentEncoding() + ' ' +
        message.toUtf8().toPercentEncoding());
}

void PageRelay::escape()
{
    say("escape");
}

void PageRelay::say(const QByteArray &line)
{
    // The application reads line by line; an unflushed event would sit in the buffer.
    std::fwrite(line.constData(), 1, size_t(line.size()), m_out);
    std::fputc('\n', m_out);
    std::fflush(m_out);
}
