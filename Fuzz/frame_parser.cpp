// Feeds arbitrary bytes to the Pellwire frame parser as one received frame. Besides crashes and
// sanitizer reports (every read outside the frame shows up here) it checks that a frame the parser
// accepts encodes again to a frame that parses to the same message, byte for byte, and it runs the log
// masking over the same bytes, since every logged frame goes through it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "Pellwire/Protocol/Exception.h"
#include "Pellwire/Protocol/LogMask.h"
#include "Pellwire/Protocol/Parser.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using lumo::pellwire::Parser;

    const char* begin = reinterpret_cast<const char*>(data);
    // An exact-size vector, so that AddressSanitizer catches a read one byte past the frame.
    auto frame = std::make_shared<std::vector<char>>(begin, begin + size);
    frame->shrink_to_fit();

    (void)lumo::pellwire::maskSecrets(*frame);

    std::shared_ptr<lumo::pellwire::messages::Message> message;
    try
    {
        message = Parser::parse(frame);
    }
    catch (const lumo::pellwire::exception&)
    {
        return 0;
    }
    catch (const std::exception&)
    {
        return 0;  // the JSON library's type errors pass through the parser by design
    }
    check(message != nullptr);
    check(*frame == std::vector<char>(begin, begin + size));

    const auto encoded = message->encode();
    const auto again = Parser::parse(encoded);
    check(again->getMethod() == message->getMethod());
    check(again->getId() == message->getId());
    check(*again->encode() == *encoded);
    return 0;
}
