#pragma once

#include <QString>
#include <QTemporaryDir>

// Points everything the client writes (preferences, markers, logs) at a fresh temporary folder for
// the life of the object, so a test never touches a real profile.
class ScopedDataDir
{
public:
    ScopedDataDir();
    ~ScopedDataDir();
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
};
