// What an update run needs of the program that installs its files: ConfigD's link
// implements it. Called on the main thread only, once per run at most; the callback
// is called once, on the main thread, when the installation has ended.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace upd {

class installer_t {
public:
    // Null on success, else the installation's failure.
    using install_callback_t = std::function<void(std::exception_ptr)>;

    // `to_place` holds (source, destination) pairs, in order.
    virtual void request_install(const std::vector<std::pair<std::string, std::string>>& to_place,
                                 const std::vector<std::string>& to_remove,
                                 const std::vector<std::string>& up_to_date,
                                 install_callback_t callback) = 0;

protected:
    ~installer_t() = default;
};

}  // namespace upd
