/*
 * Implements the secure store on QtKeychain jobs. Each call builds one job for the service and
 * key, starts it, awaits its finished signal and then reads the job's error. A missing entry means
 * no value for read() and no failure for remove(). Any other error becomes a SecureStoreError
 * naming the key and the job's error code and text, never the value.
 */
#include "keychain_store.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include <memory>

namespace
{

template <typename JobT> std::unique_ptr<JobT> makeJob(const QString &service, const QString &key)
{
    auto job = std::make_unique<JobT>(service);
    // Not deleted by QtKeychain when done: the unique_ptr owns the job, so its error and data can
    // still be read after finished has fired.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

QCoro::Task<> run(QKeychain::Job *job)
{
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
}

[[noreturn]] void fail(const char *what, const QString &key, const QKeychain::Job &job)
{
    throw SecureStoreError(QStringLiteral("The system keychain could not %1 \"%2\" (error %3: %4)")
                               .arg(QString::fromLatin1(what), key)
                               .arg(int(job.error()))
                               .arg(job.errorString()));
}

} // namespace

KeychainStore::KeychainStore(QString service) : m_service(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainStore::read(QString key)
{
    auto job = makeJob<QKeychain::ReadPasswordJob>(m_service, key);
    co_await run(job.get());
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        fail("read", key, *job);
    co_return job->textData();
}

QCoro::Task<> KeychainStore::write(QString key, QString value)
{
    auto job = makeJob<QKeychain::WritePasswordJob>(m_service, key);
    job->setTextData(value);
    co_await run(job.get());
    if (job->error() != QKeychain::NoError)
        fail("store", key, *job);
}

QCoro::Task<> KeychainStore::remove(QString key)
{
    auto job = makeJob<QKeychain::DeletePasswordJob>(m_service, key);
    co_await run(job.get());
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        fail("delete", key, *job);
}
