// The frame writer shared by every message: layout, the members it adds, payload rules and its one error.

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "Pellwire/Protocol/Exception.h"
#include "Pellwire/Protocol/Messages/Message.h"
#include "Pellwire/Protocol/ProtocolTestSupport.h"

namespace lumo::pellwire {
namespace {

using messages::Message;
using test::typedPayload;

// Exposes the frame writer with a header chosen by the test.
class RawMessage : public Message
{
public:
    // Exposes the protected frame writer; the id given here is added to any header that has none.
    explicit RawMessage(std::string_view id) : Message(id) {}
    TNRawBytesPtr encode() const override { return write({{"method", "ping"}}, {}); }
    messages::MessageMethod getMethod() const override { return messages::PING; }

    // Passes the header and optional payload unchanged to Message::encode, so each test controls
    // the whole header.
    TNRawBytesPtr write(nlohmann::json header, optional<TypedPayloadPtr> payload) const
    {
        return Message::encode(std::move(header), std::move(payload));
    }
};

TEST(FrameWriter, KeepsAnIdTheHeaderAlreadyHas)
{
    RawMessage message("mine");
    // The header's own id wins over the message's; 28 is the byte count of the JSON line,
    // excluding the CR LF.
    EXPECT_EQ(test::text(message.write({{"id", "theirs"}, {"method", "x"}}, {})),
              "PELLWIRE V3.0 28\r\n"
              R"({"id":"theirs","method":"x"})"
              "\r\n");
}

TEST(FrameWriter, PayloadWithoutBytesWritesNoPayloadSection)
{
    RawMessage message("i");
    const std::string expected = "PELLWIRE V3.0 23\r\n"
                                 R"({"id":"i","method":"x"})"
                                 "\r\n";
    const nlohmann::json header = {{"method", "x"}};
    // An absent payload, a null pointer, a payload with null bytes and one with empty bytes all
    // give this frame, with no payload_size or payload_type member.
    EXPECT_EQ(test::text(message.write(header, {})), expected);
    EXPECT_EQ(test::text(message.write(header, TypedPayloadPtr())), expected);
    EXPECT_EQ(test::text(message.write(header, std::make_shared<TypedPayload>(TypedPayload{"a/b", nullptr}))),
              expected);
    EXPECT_EQ(test::text(message.write(header, typedPayload("a/b", ""))), expected);
}

TEST(FrameWriter, PayloadBytesAreWrittenUnchanged)
{
    RawMessage message("i");
    // Embedded CR LF and NUL show the payload is copied by its size, not scanned for line ends;
    // payload_size is 5.
    const std::string binary("a\r\n\0b", 5);
    EXPECT_EQ(test::text(message.write({{"method", "x"}}, typedPayload("application/octet-stream", binary))),
              "PELLWIRE V3.0 82\r\n"
              R"({"id":"i","method":"x","payload_size":5,"payload_type":"application/octet-stream"})"
              "\r\n" +
                  binary + "\r\n");
}

TEST(FrameWriter, SizeCountsUtf8BytesAndKeysAreSorted)
{
    RawMessage message("i");
    // "é" is two bytes: the header is one byte longer than its character count.
    const auto a = test::text(message.write({{"z", "\xc3\xa9"}, {"method", "x"}}, {}));
    const auto b = test::text(message.write({{"method", "x"}, {"z", "\xc3\xa9"}}, {}));
    // Both member orders give the same bytes because keys are written sorted; 32 counts é as two
    // bytes.
    EXPECT_EQ(a, "PELLWIRE V3.0 32\r\n"
                 R"({"id":"i","method":"x","z":"é"})"
                 "\r\n");
    EXPECT_EQ(a, b);
}

TEST(FrameWriter, EmptyHeaderIsAnEncodeError)
{
    RawMessage message("i");
    // A null value, an empty object and an empty array each count as having no header.
    for (const auto& header : {nlohmann::json(), nlohmann::json::object(), nlohmann::json::array()})
    {
        try
        {
            message.write(header, {});
            ADD_FAILURE() << "no exception for " << header.dump();
        }
        catch (const exception& e)
        {
            ASSERT_NE(boost::get_error_info<pellwire_message_xcp_info>(e), nullptr);
            EXPECT_EQ(*boost::get_error_info<pellwire_message_xcp_info>(e),
                      "Can not encode message. At least one header must be present");
            EXPECT_EQ(*boost::get_error_info<pellwire_code_xcp_info>(e), Error::ENCODE_ERROR);
        }
    }
}

TEST(FrameWriter, HeaderThatIsNotAnObjectFailsWithTheJsonTypeError)
{
    RawMessage message("i");
    EXPECT_THROW(message.write(nlohmann::json::array({1}), {}), nlohmann::json::type_error);
    // Invalid UTF-8 in a header value surfaces as the JSON library's type_error when the header is
    // dumped, not as ENCODE_ERROR.
    EXPECT_THROW(message.write({{"method", "\xff"}}, {}), nlohmann::json::type_error);
}

}  // namespace
}  // namespace lumo::pellwire
