#pragma once

#include "Pellwire/Websocket/ITNTlsCertificatesCollection.h"

#include <string>
#include <vector>

/// The root certificates that the library trusts, cut out of the PEM bundle that ships with it.
///
/// Built once from the bundle's text; read-only afterwards, so safe from any thread. Each entry
/// runs from a "-----BEGIN CERTIFICATE-----" line through its "-----END CERTIFICATE-----" line,
/// in bundle order; text outside the certificates is dropped, and a bundle without any
/// certificate gives an empty list. Never throws once built.
class CertificateCollection : public lumo::ITNTlsCertificatesCollection
{
public:
    explicit CertificateCollection(const std::string& bundle);

    std::vector<std::string> certificates() const override;

private:
    std::vector<std::string> certificates_;
};
