/*
 * Points QARN_DATA_DIR at a temporary folder while alive; destruction restores or unsets the
 * previous value.
 */
#include "test_env.h"

ScopedDataDir::ScopedDataDir() : m_previous(qgetenv("QARN_DATA_DIR"))
{
    qputenv("QARN_DATA_DIR", m_dir.path().toUtf8());
}

ScopedDataDir::~ScopedDataDir()
{
    if (m_previous.isEmpty())
        qunsetenv("QARN_DATA_DIR");
    else
        qputenv("QARN_DATA_DIR", m_previous);
}
