/*
 * Carries the update service's conversation with ConfigD: typed protobuf messages go out through
 * async_send_message, and every incoming one enters at on_message, which switches on its tag.
 * Requests made from here put a callback in a queue for their kind, and an answer takes the front
 * one, so matching rests on order alone. Start requests from ConfigD wait in pending_starts_ until
 * attach supplies the update store; from then on they run at once. The same attach subscribes the
 * link to the run's end, the schedule and the statistics, which are forwarded as notifications.
 * Protocol breaches and link errors leave as exceptions.
 */
#include "service/configd.hpp"

#include <google/protobuf/descriptor.h>

#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/log.hpp"
#include "service/link_io.hpp"
#include "service/scheduler.hpp"
#include "service/stat_store.hpp"
#include "service/update_store.hpp"

namespace upd {

namespace {

using out_t = kx::Update2ConfigdMessage;
using in_t = kx::Configd2UpdateMessage;

// The received tag's name, or its number when the enumeration has no such value.
std::string tag_name(in_t::MessageTag tag) {
    if (const auto* value = in_t::MessageTag_descriptor()->FindValueByNumber(tag))
        return value->name();
    return std::to_string(static_cast<int>(tag));
}

// Throws out of on_message with the tag's name as the error's context. Being noreturn, it lets the
// checks below fall straight into the code that relies on them.
[[noreturn]] void fail(in_t::MessageTag tag, kx::ErrorCode code) {
    throw boost::system::system_error(kx::make_error_code(code), tag_name(tag));
}

}  // namespace

std::shared_ptr<configd_t> configd_t::create(boost::asio::io_context& io_context, int fd) {
    // The shared pointer must own the object before the first read or send, because get_shared
    // calls shared_from_this, which throws on an object no shared pointer owns.
    std::shared_ptr<configd_t> link(new configd_t());
    link->socket_ = adopt_socket(io_context, fd);
    link->async_receive_message();
    link->send_tag(out_t::SUBSCRIBE_TO_APPINFO);
    return link;
}

// Callbacks still waiting for an answer are dropped here without being called.
configd_t::~configd_t() = default;

void configd_t::send_tag(out_t::MessageTag tag) {
    out_t message;
    message.set_tag(tag);
    async_send_message(message);
}

void configd_t::request_config(config_callback_t callback) {
    // Sending comes first: a callback left behind by a failed send would take the next answer and
    // shift every later one by one place. With two requests open, say from start-up and from a
    // SIGHUP, the first response goes to the first callback.
    send_tag(out_t::GET_CONFIG_REQUEST);
    config_callbacks_.push_back(std::move(callback));
}

void configd_t::request_system_uuid(uuid_callback_t callback) {
    send_tag(out_t::GET_SYSTEM_UUID_REQUEST);
    uuid_callbacks_.push_back(std::move(callback));
}

void configd_t::request_install(const std::vector<std::pair<std::string, std::string>>& to_place,
                                const std::vector<std::string>& to_remove,
                                const std::vector<std::string>& up_to_date, install_callback_t callback) {
    out_t message;
    message.set_tag(out_t::INSTALL_UPDATES_REQUEST);
    kx::InstallRequest* install = message.mutable_install();
    for (const auto& path : to_remove)
        install->add_to_remove(path);
    // In each pair, first is the source and second the destination.
    for (const auto& pair : to_place) {
        kx::InstallItem* item = install->add_to_place();
        item->set_source(pair.first);
        item->set_destination(pair.second);
    }
    for (const auto& path : up_to_date)
        install->add_up_to_date(path);
    // Checked before the text is built, so a higher threshold costs no string work. One removal,
    // two placements and three unchanged files log as "removed 1, updated 2, up to date 3".
    if (log_threshold <= cf_log_t::debug)
        log_write(cf_log_t::debug, "Monitor: removed " + std::to_string(to_remove.size()) + ", updated " +
                                       std::to_string(to_place.size()) + ", up to date " +
                                       std::to_string(up_to_date.size()));
    async_send_message(message);
    install_callbacks_.push_back(std::move(callback));
}

void configd_t::send_my_info(const kx::UpdateAppInfo& info, std::uint32_t revision) {
    out_t message;
    message.set_tag(out_t::MY_INFO_NOTIFICATION);
    *message.mutable_info() = info;
    message.set_config_revision(revision);
    async_send_message(message);
}

void configd_t::attach(update_store_t* update_store, scheduler_t* scheduler, stat_store_t* stat_store) {
    // Set before the queue is drained below, since start_update dereferences it.
    update_store_ = update_store;
    // The slot captures a bare this, so the scoped connection must end with the link. Connecting
    // at the back puts it after the slots already on the signal; inventory_t therefore calls
    // attach after starting the other components.
    finished_connection_ = update_store->finished.connect(
        [this](std::exception_ptr error, const worker_t::update_info_t& result) { send_update_error(error, result); },
        boost::signals2::at_back);
    schedule_connection_ =
        scheduler->schedule_signal.connect([this](int seconds) { send_schedule(seconds); }, boost::signals2::at_back);
    stat_connection_ = stat_store->stat_signal.connect([this](const kx::UpdateAppStat& stat) { send_stat(stat); },
                                                       boost::signals2::at_back);
    while (!pending_starts_.empty()) {
        // Taken off the queue before it runs, so a start that throws is not repeated. Requests are
        // answered in order of arrival, one response each.
        start_request_t request = std::move(pending_starts_.front());
        pending_starts_.pop_front();
        start_update(request);
    }
}

void configd_t::send_update_error(std::exception_ptr error, const worker_t::update_info_t&) {
    // A null pointer means the run succeeded, and this notification reports failures only.
    if (!error)
        return;
    out_t message;
    message.set_tag(out_t::UPDATE_ERROR_NOTIFICATION);
    kx::Error* e = message.mutable_error();
    e->set_code(exception_ptr_error_code(error));
    e->set_what(exception_ptr_message(error));
    async_send_message(message);
}

// For seconds = -1 the field carries 18446744073709551615. Widening through an unsigned 32-bit
// value would give 4294967295, a positive count to a 64-bit reader.
void configd_t::send_schedule(int seconds) {
    out_t message;
    message.set_tag(out_t::UPDATE_SCHEDULE_NOTIFICATION);
    // Sign-extended, so that ConfigD reads a negative count back as the same int.
    message.set_next_update_time(static_cast<std::uint64_t>(static_cast<std::int64_t>(seconds)));
    async_send_message(message);
}

void configd_t::send_stat(const kx::UpdateAppStat& stat) {
    out_t message;
    message.set_tag(out_t::MY_STAT_NOTIFICATION);
    *message.mutable_stat() = stat;
    async_send_message(message);
}

// Needs update_store_ set. The response tells only whether the run could be started; a failure
// during the run arrives later through send_update_error.
void configd_t::start_update(const start_request_t& request) {
    out_t message;
    message.set_tag(out_t::START_UPDATE_RESPONSE);
    const boost::system::error_code ec =
        request.offline ? update_store_->start_offline_update(request.from) : update_store_->start_update();
    if (ec)
        message.mutable_error()->set_code(to_proto_error(ec));
    async_send_message(message);
}

namespace {

// UPDATE_PROGRESS_NOTIFICATION with a copy of the report in the one field named.
template <class Progress>
out_t progress_message(Progress* (out_t::*field)(), const Progress& progress) {
    // The member pointer selects which field is filled, and its return type ties the report to
    // that field: passing mutable_check with a download report does not compile.
    out_t message;
    message.set_tag(out_t::UPDATE_PROGRESS_NOTIFICATION);
    *(message.*field)() = progress;
    return message;
}

}  // namespace

void configd_t::on_prepare_progress(const kx::UpdatePrepareProgress& progress) {
    async_send_message(progress_message(&out_t::mutable_prepare, progress));
}

void configd_t::on_check_progress(const kx::UpdateCheckProgress& progress) {
    async_send_message(progress_message(&out_t::mutable_check, progress));
}

void configd_t::on_download_progress(const kx::UpdateDownloadProgress& progress) {
    async_send_message(progress_message(&out_t::mutable_download, progress));
}

void configd_t::on_stop_request() {
    out_t message;
    message.set_tag(out_t::STOP_UPDATE_RESPONSE);
    // Before attach a stop is refused at once, while a start is queued. Either way exactly one
    // response goes out, and one without an error field means the cancel was accepted.
    if (!update_store_) {
        message.mutable_error()->set_code(kx::EC_NOT_READY);
    } else if (const boost::system::error_code ec = update_store_->cancel()) {
        message.mutable_error()->set_code(to_proto_error(ec));
    }
    async_send_message(message);
}

void configd_t::on_install_response(const in_t& message) {
    if (install_callbacks_.empty())
        fail(message.tag(), kx::EC_UNEXPECTED_MESSAGE);
    // Stays null on success. A failure is handed to the callback as an exception pointer instead
    // of being thrown, so a refused installation does not break the link's message handling.
    std::exception_ptr error;
    if (message.has_error()) {
        const kx::Error& e = message.error();
        const std::string what = e.has_what() ? e.what() : error_code_text(e.code());
        error = std::make_exception_ptr(cf_exception_t(boost::system::error_code(e.code(), kx::proto_error_category()),
                                                       "cannot install updates: " + what));
    }
    // Moved out and popped before the call, so the callback may issue another install request
    // without disturbing the queue, and a throw from it leaves no used entry behind.
    install_callback_t callback = std::move(install_callbacks_.front());
    install_callbacks_.pop_front();
    callback(error);
}

void configd_t::on_message(google::protobuf::io::ZeroCopyInputStream* stream) {
    in_t message;
    parse_link_message(stream, message);
    const in_t::MessageTag tag = message.tag();
    switch (tag) {
    case in_t::GET_CONFIG_RESPONSE: {
        // Revision 0 is refused because inventory_t holds 0 until a configuration arrives, and the
        // revision is sent back through send_my_info. The checks come before the queue is touched.
        if (!message.has_config() || !message.has_config_revision() || message.config_revision() == 0)
            fail(tag, kx::EC_PROTOCOL_VIOLATION);
        if (config_callbacks_.empty())
            fail(tag, kx::EC_UNEXPECTED_MESSAGE);
        config_callback_t callback = std::move(config_callbacks_.front());
        config_callbacks_.pop_front();
        callback(message.config(), message.config_revision());
        break;
    }
    case in_t::APPINFO_NOTIFICATION:
        if (message.appinfo_size() == 0)
            fail(tag, kx::EC_PROTOCOL_VIOLATION);
        appinfo(message.appinfo());
        break;
    case in_t::START_UPDATE_REQUEST: {
        start_request_t request;
        // Presence of the field makes the run offline, not its content.
        request.offline = message.has_from();
        request.from = message.from();
        if (update_store_)
            start_update(request);
        else
            pending_starts_.push_back(std::move(request));
        break;
    }
    case in_t::STOP_UPDATE_REQUEST:
        on_stop_request();
        break;
    case in_t::INSTALL_UPDATES_RESPONSE:
        on_install_response(message);
        break;
    case in_t::GET_SYSTEM_UUID_RESPONSE: {
        // Tests presence only; an empty UUID string that was sent is passed on.
        if (!message.has_system_uuid())
            fail(tag, kx::EC_PROTOCOL_VIOLATION);
        if (uuid_callbacks_.empty())
            fail(tag, kx::EC_UNEXPECTED_MESSAGE);
        uuid_callback_t callback = std::move(uuid_callbacks_.front());
        uuid_callbacks_.pop_front();
        callback(message.system_uuid());
        break;
    }
    default:
        fail(tag, kx::EC_UNEXPECTED_MESSAGE);
    }
}

void configd_t::on_error(const boost::system::error_code& ec) {
    if (log_threshold <= cf_log_t::error)
        log_write(cf_log_t::error, "Monitor IPC error: " + ec.message());
    // Throws the bare enumerator, which a handler for std::exception does not catch.
    throw kx::EC_MONITOR_IPC_ERROR;
}

}  // namespace upd
