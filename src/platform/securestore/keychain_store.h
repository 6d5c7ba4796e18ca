#pragma once

#include "secure_store.h"

// The system keychain through QtKeychain (Windows credential store, Secret Service elsewhere).
// There is deliberately no plain-text fallback: when no keychain answers, every access fails
// with a SecureStoreError that says so.
class KeychainStore : public SecureStore
{
public:
    explicit KeychainStore(QString service = QStringLiteral("QarnVPN"));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    QString m_service;
};
