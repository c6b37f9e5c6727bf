/*
 * Builds a throw-away test certificate authority with OpenSSL and writes each certificate and its
 * private key as PEM files. The constructor drives each step: makeKey makes a P-256 key,
 * makeCertificate fills in and signs a certificate, and store turns both into PEM text through
 * memory BIOs and writes them out with writeFile. Every certificate made in the process takes its
 * serial number from one shared atomic counter. A directory made here is removed by the
 * destructor, or at once if building fails. Every OpenSSL failure goes through fail, which throws
 * std::runtime_error.
 */
#include "TestPki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace lumo::testpki {
namespace {

// Lets unique_ptr call an OpenSSL free function, so every handle is released on any exit path,
// including the throws from fail.
template <typename T, void (*Free)(T*)>
struct Deleter
{
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Adds only the oldest queued OpenSSL error to the message, then clears the queue so that later
// failures do not report stale codes.
[[noreturn]] void fail(const std::string& what)
{
    std::string reason = what;
    if (unsigned long code = ERR_get_error(); code != 0)
    {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        reason += ": ";
        reason += buffer;
    }
    ERR_clear_error();
    throw std::runtime_error("TestPki: " + reason);
}

KeyPtr makeKey()
{
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        fail("EVP_EC_gen");
    return key;
}

// Setting issuer and subject in the context lets values such as "hash" and "keyid:always" read
// their key identifiers; the extension is appended after any already present (-1).
void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
        fail(std::string("extension ") + value);
}

// Offsets are in seconds and are applied to the current time by X509_gmtime_adj.
struct Validity
{
    long notBeforeSeconds;  ///< relative to now
    long notAfterSeconds;   ///< relative to now
};

// kValid runs from 3600 s before now to 604800 s (seven days) after; kExpired runs from 172800 s
// before to 86400 s before, so it lapsed a day ago.
constexpr Validity kValid{-3600, 7 * 24 * 3600};
constexpr Validity kExpired{-2 * 24 * 3600, -24 * 3600};

/// Makes a certificate for `key`. A null `issuer` makes it self-signed (issuerKey is then `key`).
CertPtr makeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                        bool isCa, const std::string& subjectAltName, Validity validity)
{
    // Shared by all instances and threads; the atomic increment gives each certificate a distinct
    // serial. For example, one TestPki uses serials 1 to 7, and the next instance starts at 8.
    static std::atomic<long> serial{1};
    CertPtr cert(X509_new());
    if (!cert)
        fail("X509_new");
    // Version value 2 encodes X.509 v3, which is needed for the extensions added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.notBeforeSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.notAfterSeconds);
    X509_set_pubkey(cert.get(), key);

    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("lumo test PKI"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // The subject name must be complete before this line, because a self-signed certificate copies
    // its own subject as the issuer name.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

    if (isCa)
    {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    else
    {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    // "hash" is computed from the public key set above; a child's "keyid:always" authority
    // identifier then depends on this extension being present in its issuer.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer)
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (!subjectAltName.empty())
        addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltName.c_str());

    // Signing comes last because the signature covers every field and extension set before it.
    if (X509_sign(cert.get(), issuer ? issuerKey : key, EVP_sha256()) == 0)
        fail("X509_sign " + commonName);
    return cert;
}

// The data still belongs to the BIO, so it is copied before the caller's BioPtr frees it.
std::string bioText(BIO* bio)
{
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size));
}

std::string certificatePem(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        fail("PEM_write_bio_X509");
    return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The null cipher and password arguments write the key unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("PEM_write_bio_PrivateKey");
    return bioText(bio.get());
}

void writeFile(const std::string& path, const std::string& text)
{
    // An existing file is truncated; the single check after writing catches both a failed open and
    // a failed write.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("TestPki: cannot write " + path);
}

// With name "other-host", for example, the files are directory/other-host.crt.pem and
// directory/other-host.key.pem; the key file is then limited to owner read and write.
PemPair store(const std::string& directory, const std::string& name, X509* cert, EVP_PKEY* key)
{
    PemPair pair;
    pair.certificate = certificatePem(cert);
    pair.privateKey = keyPem(key);
    pair.certificateFile = directory + "/" + name + ".crt.pem";
    pair.privateKeyFile = directory + "/" + name + ".key.pem";
    writeFile(pair.certificateFile, pair.certificate);
    writeFile(pair.privateKeyFile, pair.privateKey);
    std::filesystem::permissions(pair.privateKeyFile, std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
    return pair;
}

// mkdtemp replaces the trailing XXXXXX in place, so it needs a mutable, NUL-terminated buffer.
std::string makeTemporaryDirectory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "lumo-test-pki-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("TestPki: cannot make a temporary directory");
    return std::string(buffer.data());
}

}  // namespace

TestPki::TestPki(std::string directory)
    : directory_(std::move(directory))
{
    // Only a directory made here is owned and later removed; a directory the caller passes in is
    // created if missing and is kept.
    if (directory_.empty())
    {
        directory_ = makeTemporaryDirectory();
        ownsDirectory_ = true;
    }
    else
    {
        std::filesystem::create_directories(directory_);
    }

    // Each root is made before the leaves it signs, because a leaf needs its issuer's certificate
    // and key.
    try
    {
        const std::string localhostNames = "DNS:localhost,IP:127.0.0.1";

        KeyPtr caKey = makeKey();
        CertPtr caCert = makeCertificate("lumo test root", caKey.get(), nullptr, nullptr, true, {}, kValid);
        ca = store(directory_, "ca", caCert.get(), caKey.get());

        KeyPtr leafKey = makeKey();
        CertPtr leaf =
            makeCertificate("localhost", leafKey.get(), caCert.get(), caKey.get(), false, localhostNames, kValid);
        localhost = store(directory_, "localhost", leaf.get(), leafKey.get());

        KeyPtr expiredKey = makeKey();
        CertPtr expiredCert = makeCertificate("localhost", expiredKey.get(), caCert.get(), caKey.get(), false,
                                              localhostNames, kExpired);
        expired = store(directory_, "expired", expiredCert.get(), expiredKey.get());

        KeyPtr otherKey = makeKey();
        CertPtr otherCert = makeCertificate("other.invalid", otherKey.get(), caCert.get(), caKey.get(), false,
                                            "DNS:other.invalid", kValid);
        otherHost = store(directory_, "other-host", otherCert.get(), otherKey.get());

        KeyPtr selfKey = makeKey();
        CertPtr selfCert = makeCertificate("localhost", selfKey.get(), nullptr, nullptr, false, localhostNames, kValid);
        selfSigned = store(directory_, "self-signed", selfCert.get(), selfKey.get());

        KeyPtr otherCaKey = makeKey();
        CertPtr otherCaCert =
            makeCertificate("lumo other root", otherCaKey.get(), nullptr, nullptr, true, {}, kValid);
        otherCa = store(directory_, "other-ca", otherCaCert.get(), otherCaKey.get());

        KeyPtr foreignKey = makeKey();
        CertPtr foreignCert = makeCertificate("localhost", foreignKey.get(), otherCaCert.get(), otherCaKey.get(),
                                              false, localhostNames, kValid);
        foreignLeaf = store(directory_, "foreign-leaf", foreignCert.get(), foreignKey.get());
    }
    catch (...)
    {
        if (ownsDirectory_)
        {
            std::error_code ignored;
            std::filesystem::remove_all(directory_, ignored);
        }
        throw;
    }
}

TestPki::~TestPki()
{
    // Passing an error_code makes remove_all report errors instead of throwing, so the destructor
    // cannot throw.
    if (ownsDirectory_)
    {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

}  // namespace lumo::testpki
