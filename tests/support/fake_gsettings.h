#pragma once

#include <QString>
#include <QTemporaryDir>

// A stand-in "gsettings" first on PATH for the life of the object, keeping values in a
// temporary folder, so tests never touch the machine's real desktop settings.
class FakeGsettings
{
public:
    FakeGsettings();
    ~FakeGsettings();
    bool ok() const { return m_ok; }
    QString get(const QString &schema, const QString &key) const;
    void set(const QString &schema, const QString &key, const QString &value);

private:
    QTemporaryDir m_dir;
    QByteArray m_previousPath;
    bool m_ok = false;
};
