// A path as log lines and error texts print it: boost::filesystem::path's stream
// output, in double quotes with '&' escaping '"' and '&'. A free function, safe on
// any thread.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

std::string quoted(const boost::filesystem::path& path);
