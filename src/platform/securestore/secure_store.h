#pragma once

#include "core/error.h"

#include <QCoroTask>
#include <QString>

#include <optional>

// Strings by key, protected at rest by the operating system's per-user data protection.
// Every access is asynchronous; failures of the store are raised as SecureStoreError.
class SecureStore
{
public:
    virtual ~SecureStore() = default;

    // The value, or none when the key is absent.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    // Deleting an absent key is not a failure.
    virtual QCoro::Task<> remove(QString key) = 0;
};

class SecureStoreError : public qarn::Error
{
public:
    using qarn::Error::Error;
};
