// Prints what boost::system::system_error::what() reads for an error of the
// system category and one of a category of our own, with and without a prefix;
// cmake/boost_what.cmake compares the lines with the form the texts rely on.
#include <cerrno>
#include <iostream>
#include <string>

#include <boost/system/system_error.hpp>

namespace {

class check_category_t : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "kx.Error"; }
    std::string message(int) const override { return "No update servers available"; }
};

}  // namespace

int main() {
    static const check_category_t category;
    const boost::system::error_code own(94, category);
    const boost::system::error_code system(ENOENT, boost::system::system_category());
    std::cout << boost::system::system_error(own).what() << "\n"
              << boost::system::system_error(own, "Failed to use fallback for zone BASE").what() << "\n"
              << boost::system::system_error(system, "create_directory").what() << "\n";
    return 0;
}
