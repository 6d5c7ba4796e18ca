/*
 * Wires storage, secrets and the Api to the scripted peer, and seeds sign-in tokens.
 */
#include "support/client_fixture.h"

#include "support/coro_wait.h"

ClientFixture::ClientFixture()
{
    // The secure store is given to storage before init, which then runs to completion under the
    // event loop.
    storage.setSecureStore(secrets);
    testing::wait(storage.init());
    api.setBaseUrl(peer.baseUrl());
    api.setStorage(&storage);
}

void ClientFixture::signedIn(const QString &access, const QString &refresh)
{
    // The tokens go into the same MemoryStore object that storage was given, under the keys
    // access_token and refresh_token.
    secrets->values.insert(QStringLiteral("access_token"), access);
    secrets->values.insert(QStringLiteral("refresh_token"), refresh);
}
