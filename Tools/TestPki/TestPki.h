#pragma once

#include <string>

namespace lumo::testpki {

/// One certificate with its private key, as PEM text and as files in the PKI's directory.
struct PemPair
{
    std::string certificate;      ///< PEM text of the certificate
    std::string privateKey;       ///< PEM text of the unencrypted private key
    std::string certificateFile;  ///< path of the file holding `certificate`
    std::string privateKeyFile;   ///< path of the file holding `privateKey`
};

/// A throw-away certificate authority and the server certificates that tests and the demo need.
///
/// Everything is made with fresh P-256 keys when the object is built; no key material exists
/// anywhere else. `ca` is the root to trust; every other leaf is meant to be refused by a client
/// that trusts `ca` alone and checks the host name "localhost".
///
/// Built on any thread; the object is read-only afterwards. Failure to make or write anything
/// throws `std::runtime_error` with OpenSSL's or the file system's reason.
class TestPki
{
public:
    /// Writes the PEM files into `directory` and leaves them there. With an empty `directory`
    /// a fresh temporary directory is made and removed again by the destructor.
    explicit TestPki(std::string directory = {});
    ~TestPki();

    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    PemPair ca;           ///< the trusted root (CA:TRUE)
    PemPair localhost;    ///< signed by `ca`, names "localhost" and 127.0.0.1, valid now
    PemPair expired;      ///< signed by `ca`, names "localhost", expired yesterday
    PemPair otherHost;    ///< signed by `ca`, names "other.invalid" only
    PemPair selfSigned;   ///< names "localhost", signed by its own key
    PemPair otherCa;      ///< a second root that a client is not given
    PemPair foreignLeaf;  ///< signed by `otherCa`, names "localhost", valid now

    /// The directory holding the files.
    const std::string& directory() const { return directory_; }

private:
    std::string directory_;
    bool ownsDirectory_{false};
};

}  // namespace lumo::testpki
