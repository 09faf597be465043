/*
 * Renders through the path's stream operator, so its quoting applies unchanged.
 */
#include "framework/quoted.hpp"

#include <sstream>

std::string quoted(const boost::filesystem::path& path) {
    std::ostringstream text;
    text << path;
    return text.str();
}
