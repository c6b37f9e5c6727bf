/*
 * Starts a gateway with the given ping interval; with TLS it first makes a fresh PKI whose
 * localhost files the gateway serves, and its RawClient options aim at the gateway's port.
 */
#include "Support/LocalGateway.h"

namespace lumo::test {

LocalGateway::LocalGateway(bool tls, std::chrono::milliseconds pingInterval)
{
    gateway::GatewayOptions options;
    options.pingInterval = pingInterval;
    if (tls)
    {
        // The PKI must exist before the gateway, which is given its certificate and key file
        // paths.
        pki_ = std::make_unique<testpki::TestPki>();
        options.certificateFile = pki_->localhost.certificateFile;
        options.keyFile = pki_->localhost.privateKeyFile;
    }
    gateway_ = std::make_unique<gateway::Gateway>(options);
}

LocalGateway::~LocalGateway()
{
    // The gateway goes first: its certificate files live in the PKI's directory.
    gateway_.reset();
}

gateway::RawClientOptions LocalGateway::rawClientOptions() const
{
    gateway::RawClientOptions options;
    options.port = gateway_->port();
    options.connectTimeout = std::chrono::minutes(1);
    // pki_ is set only by a TLS construction, so it also decides whether the client uses TLS and
    // trusts the CA.
    if (pki_)
    {
        options.tls = true;
        options.caFile = pki_->ca.certificateFile;
    }
    return options;
}

}  // namespace lumo::test
