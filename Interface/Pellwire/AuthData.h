#pragma once

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "Pellwire/ITContinuationTokenStorage.h"

namespace lumo {

class ITNTlsCertificatesCollection;

/// Credentials and settings that the Pellwire client starts with.
struct AuthData
{
    AuthData(std::string token,
             std::string activeGrant,
             const ITNTlsCertificatesCollection& certificates,
             std::shared_ptr<ITContinuationTokenStorage> tokenStorage = {},
             nlohmann::json tweaks = nullptr)
        : token(std::move(token))
        , activeGrant(std::move(activeGrant))
        , certificates(certificates)
        , tokenStorage(std::move(tokenStorage))
        , tweaks(std::move(tweaks))
    {
    }

    /// The access token; replaced by every token update and sent with the session start. UTF-8
    /// text: the client refuses any other token, at creation and at update.
    std::string token;
    /// The grant sent with the session start and every upstream request ("data_sync").
    const std::string activeGrant;
    /// Root certificates for the TLS session; the collection outlives the client.
    const ITNTlsCertificatesCollection& certificates;
    /// May be empty: the client then keeps the continuation token in memory.
    std::shared_ptr<ITContinuationTokenStorage> tokenStorage;
    /// Optional test settings passed into the session start; null when not given.
    nlohmann::json tweaks;
};

}  // namespace lumo
