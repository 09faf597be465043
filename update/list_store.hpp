// The last verified copy of each server list URL, as its server sent it, with
// the validators that came with it, so that the next run asks only whether
// the list changed. One file per URL under "tavik-update.lists" in the
// update directory. Owned by an online or mirror run's delegate; worker
// thread only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "net/url.hpp"
#include "net/url_fetcher.hpp"

namespace upd {

class list_store_t {
public:
    static const char dir_name[];  // "tavik-update.lists"
    // Far more than the zones' servers times their two lists; beyond it the
    // copies used least recently go.
    static constexpr std::size_t max_entries = 64;
    // A validator longer than this is not kept: no server needs one.
    static constexpr std::size_t max_validator_size = 1024;

    struct copy_t {
        url_fetcher_t::validators_t validators;
        std::vector<char> bytes;
    };

    // With no `update_dir` nothing is kept.
    explicit list_store_t(const std::string& update_dir);

    // The copy kept for `url`, none when there is none, it is larger than
    // `size_limit` or it is damaged (then it is removed).
    boost::optional<copy_t> find(const url_t& url, std::size_t size_limit);
    // Keeps `bytes` as the copy of `url`; without a usable validator (or
    // above the fetcher's cap) the old copy is dropped instead.
    void keep(const url_t& url, const std::vector<char>& bytes, const url_fetcher_t::validators_t& validators);
    void drop(const url_t& url);

    // The entry's file name: a digest of the URL, so no server text reaches a path.
    static std::string entry_name(const url_t& url);
    const boost::filesystem::path& dir() const { return dir_; }

private:
    boost::filesystem::path entry_path(const url_t& url) const { return dir_ / entry_name(url); }
    // False when the directory cannot be had (logged).
    bool make_dir();
    // Removes the oldest entries beyond max_entries and temporaries left by
    // an interrupted write.
    void trim();

    boost::filesystem::path dir_;
};

}  // namespace upd
