/*
 * Carries one mirror run's conversation with its client over a framed protobuf link. The first
 * complete request passes from on_message to the owner's callback; messages then flow the other
 * way, progress reports first and the result last. The two callbacks are held in members and
 * emptied before they are called, so a stored callback runs at most once.
 */
#include "service/ctl_tie.hpp"

#include <utility>

#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/log.hpp"
#include "service/link_io.hpp"

namespace upd {

std::shared_ptr<ctl_tie_t> ctl_tie_t::create(std::shared_ptr<socket_t> socket, request_callback_t callback) {
    // The shared pointer has to own the link before reading starts, because the pending read gets
    // its reference through shared_from_this.
    std::shared_ptr<ctl_tie_t> link(new ctl_tie_t(std::move(callback)));
    link->socket_ = std::move(socket);
    link->async_receive_message();
    return link;
}

ctl_tie_t::ctl_tie_t(request_callback_t callback)
    : cf_ipc_link_t(cf_ipc_max_message_size), request_callback_(std::move(callback)) {}

ctl_tie_t::~ctl_tie_t() = default;

namespace {

// A progress message with a copy of the report in the one field named.
template <class Progress>
Update2CtlMessage progress_message(Update2CtlMessage::MessageTag tag, Progress* (Update2CtlMessage::*field)(),
                                   const Progress& progress) {
    Update2CtlMessage message;
    message.set_tag(tag);
    *(message.*field)() = progress;
    return message;
}

}  // namespace

void ctl_tie_t::on_prepare_progress(const kx::UpdatePrepareProgress& progress) {
    async_send_message(
        progress_message(Update2CtlMessage::PREPARE_PROGRESS, &Update2CtlMessage::mutable_prepare_progress, progress));
}

void ctl_tie_t::on_check_progress(const kx::UpdateCheckProgress& progress) {
    async_send_message(
        progress_message(Update2CtlMessage::CHECK_PROGRESS, &Update2CtlMessage::mutable_check_progress, progress));
}

void ctl_tie_t::on_download_progress(const kx::UpdateDownloadProgress& progress) {
    async_send_message(progress_message(Update2CtlMessage::DOWNLOAD_PROGRESS,
                                        &Update2CtlMessage::mutable_download_progress, progress));
}

void ctl_tie_t::send_finished(std::exception_ptr error, written_callback_t written) {
    Update2CtlMessage message;
    message.set_tag(Update2CtlMessage::FINISHED);
    // A null error still fills the field, with EC_OK and the text "Success", so the client finds a
    // result in either case.
    fill_error_from_exception_ptr(message.mutable_error(), error);
    async_send_message(message);
    // FINISHED is the last thing queued: the pump finds nothing left only once the
    // write that carries it has completed.
    finished_written_ = std::move(written);
}

void ctl_tie_t::on_all_sent() {
    if (written_callback_t written = std::move(finished_written_)) {
        // Cleared before the call, as a moved-from std::function has no specified state and the
        // callback may send another FINISHED with its own callback.
        finished_written_ = nullptr;
        written();
    }
}

void ctl_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream* stream) {
    Ctl2UpdateMessage message;
    parse_link_message(stream, message);
    // CREATE_MIRROR_REQUEST is the only tag that parses.
    if (!message.has_path() || !message.has_system_uuid() || !message.has_config())
        throw boost::system::system_error(kx::make_error_code(kx::EC_PROTOCOL_VIOLATION));
    // The checks above apply to later requests too: an incomplete one throws even after the first
    // has been handed over.
    if (!request_callback_)
        return;  // a later request
    request_callback_t callback = std::move(request_callback_);
    request_callback_ = nullptr;
    callback(Ctl2UpdateMessage(std::move(message)));
}

void ctl_tie_t::on_error(const boost::system::error_code& ec) {
    if (log_threshold <= cf_log_t::error)
        log_write(cf_log_t::error, "Ctl IPC error: " + ec.message());
    // Leaves the loop as a bare code, which carries no text, so the reason is found in the log
    // line alone.
    throw kx::EC_MONITOR_IPC_ERROR;
}

}  // namespace upd
