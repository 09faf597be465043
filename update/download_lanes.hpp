// Runs a zone's downloads on up to N lanes at once: each lane is a thread with
// an event loop of its own, on which the fetcher the updater gives that lane
// runs its exchanges. Jobs start in list order; a cancel of the run reaches
// every lane's loop. Owned by the updater for one run; `run` is called on the
// worker thread, which waits there until every lane has stopped.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "utils/synchronizer.hpp"

namespace upd {

class download_lanes_t {
public:
    // How many files of a zone download at once, as browsers open per server.
    static constexpr std::size_t parallel_downloads = 6;
    // Process-wide, read when a run's lanes are made: tests and benchmarks
    // compare 1 with more. 0 counts as 1.
    static void set_parallel_downloads(std::size_t lanes) noexcept;
    static std::size_t configured_parallel_downloads() noexcept;

    // `lanes` loops, each woken by an interrupt of `synchronizer`.
    download_lanes_t(std::size_t lanes, utils::synchronizer_t& synchronizer);
    ~download_lanes_t();
    download_lanes_t(const download_lanes_t&) = delete;
    download_lanes_t& operator=(const download_lanes_t&) = delete;

    std::size_t size() const { return loops_.size(); }
    // The loop that lane `lane`'s fetcher runs on.
    boost::asio::io_context& io_context(std::size_t lane) { return *loops_[lane]; }

    // Lane thread: one job, `job` of the list, on lane `lane`.
    using job_t = std::function<void(std::size_t job, std::size_t lane)>;

    // Runs jobs 0 to `jobs` - 1, each claimed in that order by the next free
    // lane, at most one per lane at a time. Once a job has failed no further
    // job starts; those under way finish. Returns each job's failure (null
    // for one that succeeded or never started) after every lane has stopped;
    // throws thread_interrupted_t instead when any job was interrupted.
    std::vector<std::exception_ptr> run(std::size_t jobs, const job_t& job);

    // The index of the first failure in list order, or `failures.size()`.
    static std::size_t first_failure(const std::vector<std::exception_ptr>& failures);

private:
    struct batch_t;
    void serve(batch_t& batch, std::size_t lane);

    utils::synchronizer_t& synchronizer_;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<utils::synchronizer_t::hook_id_t> hooks_;
};

}  // namespace upd
