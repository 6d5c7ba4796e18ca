#pragma once

#include "secure_store.h"

#include <QHash>

// A secure store that lives in memory only, for unit tests. `failing` makes every access fail
// the way an unavailable keychain does.
class MemoryStore : public SecureStore
{
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    QHash<QString, QString> values;
    bool failing = false;
};
