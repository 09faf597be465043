// The service's side of the control protocol in client mode: hands the client's one
// CREATE_MIRROR_REQUEST to the service object, forwards the mirror run's progress and
// reports the run's end with FINISHED. Created by the service object's client mode and
// held by shared pointers (its pending operations among them); main thread only.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/local/stream_protocol.hpp>

#include "framework/cf_basic_ipc_link.hpp"
#include "schemas/update_ctl_ipc.pb.h"
#include "update/progress.hpp"

namespace upd {

class ctl_tie_t : public std::enable_shared_from_this<ctl_tie_t>,
                  public cf_ipc_link_t,
                  public progress_t::delegate_t {
public:
    using socket_t = boost::asio::local::stream_protocol::socket;
    // Called on the main thread at most once, with the first complete request.
    using request_callback_t = std::function<void(Ctl2UpdateMessage request)>;
    // Called on the main thread once, when FINISHED has left completely.
    using written_callback_t = std::function<void()>;

    // Adopts the connected socket and starts reading.
    static std::shared_ptr<ctl_tie_t> create(std::shared_ptr<socket_t> socket, request_callback_t callback);
    ~ctl_tie_t() override;

    void on_prepare_progress(const kx::UpdatePrepareProgress& progress) override;
    void on_check_progress(const kx::UpdateCheckProgress& progress) override;
    void on_download_progress(const kx::UpdateDownloadProgress& progress) override;

    // Sends FINISHED for the run's result (null: success). `written` runs once every
    // byte of it is on the socket, so an owner that ends the process there loses
    // nothing; a failed write reaches on_error instead.
    void send_finished(std::exception_ptr error, written_callback_t written = nullptr);

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream* stream) override;
    void on_error(const boost::system::error_code& ec) override;
    std::shared_ptr<cf_ipc_link_t> get_shared() override { return shared_from_this(); }
    void on_all_sent() override;

private:
    explicit ctl_tie_t(request_callback_t callback);

    request_callback_t request_callback_;
    written_callback_t finished_written_;
};

}  // namespace upd
