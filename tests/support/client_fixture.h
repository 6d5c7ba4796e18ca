#pragma once

#include "core/api.h"
#include "core/storage.h"
#include "platform/securestore/memory_store.h"
#include "support/http_peer.h"
#include "support/test_env.h"

#include <memory>

// A client against a scripted peer: a fresh data folder, storage over an in-memory secure store
// and an Api pointed at the peer. Members are torn down in reverse order of declaration.
struct ClientFixture {
    ClientFixture();

    void signedIn(const QString &access = QStringLiteral("acc"),
                  const QString &refresh = QStringLiteral("ref"));

    ScopedDataDir dataDir;
    HttpPeer peer;
    Storage storage;
    std::shared_ptr<MemoryStore> secrets = std::make_shared<MemoryStore>();
    Api api;
};
