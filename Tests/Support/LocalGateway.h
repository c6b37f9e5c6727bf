#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "Gateway.h"
#include "RawClient.h"
#include "TestPki.h"

namespace lumo::test {

/// A local gateway for tests, on 127.0.0.1 and a free port, running on its own thread from
/// construction to destruction: TLS with a fresh throw-away PKI (the default) or plain.
///
/// Clients trust `pki().ca` and connect to `url()` ("wss://localhost:<port>"); the gateway's
/// record and fault controls are reached through `->`. It pings quiet connections as a real
/// gateway does (`GatewayOptions::pingInterval`); a test that reads every frame the gateway sends,
/// or counts what the client answers, turns that off with an interval of zero.
class LocalGateway
{
public:
    explicit LocalGateway(bool tls = true,
                          std::chrono::milliseconds pingInterval = gateway::GatewayOptions().pingInterval);
    ~LocalGateway();

    gateway::Gateway* operator->() { return gateway_.get(); }
    gateway::Gateway& operator*() { return *gateway_; }

    /// The PKI the TLS gateway's certificate comes from; only for a TLS gateway.
    const testpki::TestPki& pki() const { return *pki_; }
    std::string url() const { return gateway_->url(); }
    /// Options for a RawClient that reaches this gateway (and trusts its CA when TLS). Its connect
    /// time-out is only a bound against a hang: a busy machine's handshake is waited for.
    gateway::RawClientOptions rawClientOptions() const;

private:
    std::unique_ptr<testpki::TestPki> pki_;
    std::unique_ptr<gateway::Gateway> gateway_;
};

}  // namespace lumo::test
