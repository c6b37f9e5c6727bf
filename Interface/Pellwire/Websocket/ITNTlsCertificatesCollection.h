#pragma once

#include <string>
#include <vector>

namespace lumo {

/// The trusted root certificates that a TLS websocket session accepts, as PEM texts.
///
/// The platform layer implements it over its root-certificate bundle. The transport asks once
/// for every TLS session that it builds, from its own strand, so an implementation must be safe
/// to read from any thread and must outlive the transport. Every certificate of every entry is
/// trusted and nothing else; an entry holding no certificate adds nothing.
class ITNTlsCertificatesCollection
{
public:
    virtual ~ITNTlsCertificatesCollection() = default;

    virtual std::vector<std::string> certificates() const = 0;
};

}  // namespace lumo
