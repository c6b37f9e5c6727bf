/*
 * Splits a PEM bundle at each END marker, trims every piece to start at its BEGIN marker and adds
 * the END marker back; certificates() returns a copy of the list.
 */
#include "CertificateCollection.h"

namespace {
const std::string kBegin = "-----BEGIN CERTIFICATE-----";
const std::string kEnd = "-----END CERTIFICATE-----";
}  // namespace

CertificateCollection::CertificateCollection(const std::string& bundle)
{
    size_t start = 0;
    // Each piece runs from just after the previous END marker to the next one, so text after the
    // last END marker is dropped.
    for (size_t end = bundle.find(kEnd); end != std::string::npos; end = bundle.find(kEnd, start))
    {
        std::string chunk = bundle.substr(start, end - start);
        if (!chunk.empty())
        {
            // Text before BEGIN is cut; a piece with no BEGIN marker is kept whole.
            if (size_t begin = chunk.find(kBegin); begin != std::string::npos)
                chunk.erase(0, begin);
            certificates_.push_back(chunk + kEnd);
        }
        start = end + kEnd.size();
    }
}

std::vector<std::string> CertificateCollection::certificates() const
{
    return certificates_;
}
