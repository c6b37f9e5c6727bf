#pragma once

// The protocol exception. The frame writer throws it with Error::ENCODE_ERROR, the frame parser with
// Error::PARSE_ERROR and a copy of the whole received frame. Its content travels as Boost error-info records;
// catch it as lumo::pellwire::exception (or std::exception) and read the records with
// boost::get_error_info, or log boost::diagnostic_information of it through maskSecrets (LogMask.h),
// since the attached frame may hold a token.
//
// Always thrown through BOOST_THROW_EXCEPTION, which records function, file and line and makes the
// exception clonable for boost::current_exception.

#include <exception>
#include <string>

#include <boost/exception/error_info.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

#include <ostream>

#include "Pellwire/Error.h"

namespace lumo::pellwire {

struct tag_pellwire_message_xcp_info {};
struct tag_pellwire_code_xcp_info {};
struct tag_pellwire_parse_xcp_info {};

/// The error text.
using pellwire_message_xcp_info = boost::error_info<tag_pellwire_message_xcp_info, std::string>;
/// The error code: Error::PARSE_ERROR from the parser, Error::ENCODE_ERROR from the frame writer.
using pellwire_code_xcp_info = boost::error_info<tag_pellwire_code_xcp_info, Error>;
/// The whole received frame, zero bytes included (parse errors only).
using pellwire_parse_xcp_info = boost::error_info<tag_pellwire_parse_xcp_info, std::string>;

struct exception : virtual boost::exception, virtual std::exception
{
};

/// Writes the code's number, so that Boost's diagnostic information shows it as the client reports it.
inline std::ostream& operator<<(std::ostream& out, Error error)
{
    return out << static_cast<std::int32_t>(error);
}

}  // namespace lumo::pellwire
