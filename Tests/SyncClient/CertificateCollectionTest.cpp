/*
 * Checks that CertificateCollection cuts a PEM bundle into certificate strings. Each case pairs a
 * bundle with the list it must yield, and each result is compared under a trace of the case's
 * name.
 */
#include "CertificateCollection.h"

#include <gtest/gtest.h>

namespace {

const std::string B = "-----BEGIN CERTIFICATE-----";
const std::string E = "-----END CERTIFICATE-----";

TEST(CertificateCollection, CutsEachCertificateFromItsBeginLineThroughItsEndLine)
{
    struct Case
    {
        const char* name;
        std::string bundle;
        std::vector<std::string> expected;
    };
    // Text outside a begin/end pair is dropped, as is a trailing begin line with no end line. A
    // second end line right after the first adds nothing, and a chunk with no begin line is kept
    // from its start.
    const std::vector<Case> cases = {
        {"empty bundle", "", {}},
        {"no end line", B + "\nAAA\n", {}},
        {"one", B + "\nAAA\n" + E + "\n", {B + "\nAAA\n" + E}},
        {"two in order, text around dropped",
         "# comment\n" + B + "\nAAA\n" + E + "\nbetween\n" + B + "\nBBB\n" + E + "\ntrailing " + B,
         {B + "\nAAA\n" + E, B + "\nBBB\n" + E}},
        {"end lines back to back", B + "\nAAA\n" + E + E, {B + "\nAAA\n" + E}},
        {"chunk without a begin line is kept whole", "AAA\n" + E, {"AAA\n" + E}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CertificateCollection(c.bundle).certificates(), c.expected);
    }
}

}  // namespace
