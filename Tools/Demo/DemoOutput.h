#pragma once

// What the demo programs share: their command line and their time-stamped, step-by-step output.
// Printing may happen from any thread; lines never interleave.

#include <chrono>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <string>

namespace lumo::demo {

/// The gateway to talk to and the certificate authority to trust.
struct Arguments
{
    std::string url;
    std::string caFile;
};

/// Reads "--url URL --ca FILE"; false, after printing the usage of `program`, when either is missing.
inline bool readArguments(int argc, char** argv, const char* program, Arguments& arguments)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string arg = argv[i];
        if (arg == "--url")
            arguments.url = argv[i + 1];
        else if (arg == "--ca")
            arguments.caFile = argv[i + 1];
    }
    if (!arguments.url.empty() && !arguments.caFile.empty())
        return true;
    std::cerr << "usage: " << program << " --url wss://localhost:PORT --ca CA.pem\n";
    return false;
}

namespace detail {
inline const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
inline std::mutex printing;
}  // namespace detail

/// One line, after the seconds since the program started.
inline void print(const std::string& line)
{
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - detail::started).count();
    std::lock_guard<std::mutex> lock(detail::printing);
    std::cout << "[" << std::fixed << std::setprecision(3) << std::setw(7) << seconds << "s] " << line << std::endl;
}

/// A numbered step, after an empty line.
inline void step(int number, const std::string& what)
{
    {
        std::lock_guard<std::mutex> lock(detail::printing);
        std::cout << "\n";
    }
    print(std::to_string(number) + ". " + what);
}

}  // namespace lumo::demo
